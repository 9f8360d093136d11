/*
 * Builds the "fs_result" answer to a request in two forms: a JSON value (response) and its compact
 * text written into one string (response_text), with request_id giving the id to echo back. Both
 * set ok true with `data` for a JSON value or a JsonText, and ok false with `error` for a Message.
 * response parses a JsonText back into a value, while response_text copies its bytes unchanged.
 */
#include "core/response.hpp"

#include <kavro/channels.hpp>

#include "core/json_text.hpp"

namespace operations {

std::string request_id(const nlohmann::json& request) {
  if (request.is_object()) {
    const auto it = request.find("id");
    if (it != request.end() && it->is_string()) return it->get<std::string>();
  }
  // A non-object request, a missing id or a non-string id all give the empty string.
  return {};
}

nlohmann::json response(std::string_view id, const Outcome& outcome) {
  nlohmann::json out = {{"type", kavro::result_type}, {"id", id}};
  if (const auto* data = std::get_if<nlohmann::json>(&outcome)) {
    out["ok"] = true;
    out["data"] = *data;
  } else if (const auto* text = std::get_if<JsonText>(&outcome)) {
    out["ok"] = true;
    out["data"] = nlohmann::json::parse(text->text);
  } else {
    out["ok"] = false;
    out["error"] = std::get<Message>(outcome).text;
  }
  return out;
}

std::string response_text(std::string_view id, const Outcome& outcome) {
  // Members in ascending byte order, as every JSON text of the agent has them.
  std::string out;
  const auto* message = std::get_if<Message>(&outcome);
  if (const auto* data = std::get_if<nlohmann::json>(&outcome)) {
    out += R"({"data":)";
    append_json(out, *data);
  } else if (const auto* text = std::get_if<JsonText>(&outcome)) {
    // Room for the result text plus 128 bytes for the members around it, so a large answer is
    // copied into place once.
    out.reserve(text->text.size() + 128);
    out += R"({"data":)";
    out += text->text;
  } else {
    out += R"({"error":)";
    append_json_string(out, message->text);
  }
  out += R"(,"id":)";
  append_json_string(out, id);
  static_assert(kavro::result_type == "fs_result", "the tail spells out the answer's type");
  // The members stay in ascending byte order: data or error, then id, ok and type.
  out += message == nullptr ? R"(,"ok":true,"type":"fs_result"})" : R"(,"ok":false,"type":"fs_result"})";
  return out;
}

}  // namespace operations
