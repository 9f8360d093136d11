#include "operations/response.hpp"

#include <algorithm>
#include <kavro/channels.hpp>

#include "json_text.hpp"

namespace operations {

std::string request_id(const nlohmann::json& request) {
  if (request.is_object()) {
    const auto it = request.find("id");
    if (it != request.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool is_valid_request_id(std::string_view id) {
  constexpr std::size_t kRequestIdBytes = 36;
  return id.size() == kRequestIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
         });
}

nlohmann::json response(std::string_view id, const Outcome& outcome) {
  nlohmann::json out = {{"type", kavro::result_type}, {"id", id}};
  if (const auto* data = std::get_if<nlohmann::json>(&outcome)) {
    out["ok"] = true;
    out["data"] = *data;
  } else {
    out["ok"] = false;
    out["error"] = std::get<Message>(outcome).text;
  }
  return out;
}

std::string response_text(std::string_view id, const Outcome& outcome) {
  // Members in ascending byte order, as every JSON text of the agent has them.
  std::string out;
  const auto* data = std::get_if<nlohmann::json>(&outcome);
  if (data != nullptr) {
    out += R"({"data":)";
    append_json(out, *data);
  } else {
    out += R"({"error":)";
    append_json_string(out, std::get<Message>(outcome).text);
  }
  out += R"(,"id":)";
  append_json_string(out, id);
  static_assert(kavro::result_type == "fs_result", "the tail spells out the answer's type");
  out += data != nullptr ? R"(,"ok":true,"type":"fs_result"})" : R"(,"ok":false,"type":"fs_result"})";
  return out;
}

}  // namespace operations
