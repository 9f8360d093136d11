#include "gateway/classify.hpp"

#include <kavro/channels.hpp>
#include <kavro/json_nesting.hpp>
#include <kavro/operations.hpp>
#include <string>

namespace incoming {

Classified classify(std::string_view text, Channel channel) {
  if (text == kavro::ready_word || text == kavro::pong_word) return Acknowledgment{};
  if (channel == Channel::account) return Refusal{account_operations};

  // Nesting beyond any valid request is refused before a document is built: a text of a
  // million `[` would otherwise cost tens of MiB for a moment.
  if (!kavro::nesting_within(text, kavro::max_request_nesting)) return Refusal{nested_too_deeply};
  nlohmann::json request = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (request.is_discarded()) return Refusal{not_json};
  const auto type = request.is_object() ? request.find("type") : request.end();
  if (!request.is_object() || type == request.end() || !type->is_string() ||
      type->get_ref<const std::string&>() != kavro::request_type)
    return Refusal{unsupported};
  return Request{std::move(request)};
}

}  // namespace incoming
