#include "http/json_limit.hpp"

#include <kavro/json_nesting.hpp>

namespace service {

bool json_too_deep(std::string_view text, std::size_t max_depth) { return !kavro::nesting_within(text, max_depth); }

namespace {

// nlohmann's own builder of values, stopped at the first array or object nested too deep: one
// pass over the text instead of a scan for the depth and then the parse.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Builder = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  DepthLimitedBuilder(nlohmann::json& root, std::size_t max_depth) : Builder(root, false), max_depth_(max_depth) {}

  bool start_object(std::size_t size) { return deeper() && Builder::start_object(size); }
  bool end_object() {
    --depth_;
    return Builder::end_object();
  }
  bool start_array(std::size_t size) { return deeper() && Builder::start_array(size); }
  bool end_array() {
    --depth_;
    return Builder::end_array();
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool deeper() {
    too_deep_ = ++depth_ > max_depth_;
    return !too_deep_;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

ParsedJson parse_json(std::string_view text, std::size_t max_depth) {
  nlohmann::json value;
  DepthLimitedBuilder builder(value, max_depth);
  const bool parsed = nlohmann::json::sax_parse(text, &builder);
  if (builder.too_deep()) return {nlohmann::json(), JsonError::too_deep};
  // A text that is malformed before it gets too deep is still refused for its depth, the
  // answer that names the limit.
  if (!parsed || builder.is_errored()) {
    return {nlohmann::json(), json_too_deep(text, max_depth) ? JsonError::too_deep : JsonError::malformed};
  }
  return {std::move(value), JsonError::none};
}

static_assert(kMaxJsonDepth == 32, "the refusal text names the depth");

const char* json_error_text(JsonError error) {
  switch (error) {
    case JsonError::none:
      return "";
    case JsonError::malformed:
      return "malformed JSON";
    case JsonError::too_deep:
      return "JSON nested deeper than 32 levels";
  }
  return "";
}

}  // namespace service
