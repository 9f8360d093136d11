// What the session makes of each text frame, before anything acts on it.
#include "gateway/classify.hpp"

#include <gtest/gtest.h>

#include <string>

namespace classify_test {

using incoming::Acknowledgment;
using incoming::Refusal;
using incoming::Request;

// One frame: the channel it arrived on, its text, and the verdict expected. A non-null refusal
// wins, and request is read only when refusal is null.
struct ClassifyCase {
  const char* name;
  Channel channel;
  std::string text;
  const char* refusal;  // nullptr: not refused
  bool request;         // an operation request (else an acknowledgment), when not refused
};

// Names a failing parameter by its case name.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class Classify : public testing::TestWithParam<ClassifyCase> {};

// What a verdict reads as, so that a failure shows what came back.
std::string describe(const incoming::Classified& classified) {
  if (const auto* refusal = std::get_if<Refusal>(&classified)) return "refused: " + std::string(refusal->reason);
  if (std::holds_alternative<Acknowledgment>(classified)) return "acknowledgment";
  return "request " + std::get<Request>(classified).request.dump();
}

TEST_P(Classify, Decides) {
  const auto& c = GetParam();
  // classify yields one of Refusal, Acknowledgment or Request. Refusals are checked through
  // describe, so the reason text itself is compared.
  const auto classified = incoming::classify(c.text, c.channel);
  if (c.refusal != nullptr) {
    EXPECT_EQ(describe(classified), "refused: " + std::string(c.refusal));
  } else if (c.request) {
    ASSERT_TRUE(std::holds_alternative<Request>(classified)) << describe(classified);
    // Handed on whole.
    EXPECT_EQ(std::get<Request>(classified).request, nlohmann::json::parse(c.text));
  } else {
    EXPECT_EQ(describe(classified), "acknowledgment");
  }
}

// Refusal reasons, compared word for word with what classify returns.
constexpr const char* kAccount = "Account Gateway cannot issue file or terminal operations";
constexpr const char* kNotJson = "Remote message is not valid JSON";
constexpr const char* kUnsupported = "Unsupported remote message";
constexpr const char* kTooDeep = "Remote message nested too deeply";
// A well-formed operation request used on both channels. The account channel must refuse it, while
// the mcp channel must pass it on unchanged.
const std::string kRequest = R"({"id":"x","mode":"stat","path":"~","type":"fs_request"})";

// The account channel accepts exactly "ready" and refuses everything else, even with a different
// case or a trailing line feed. On mcp, "pong" is an acknowledgment. Other text that does not
// parse is not JSON. JSON that is not an object with a string type fs_request is unsupported. The
// outer object plus 255 nested arrays passes, while 256 arrays is one level too deep.
INSTANTIATE_TEST_SUITE_P(
    Cases, Classify,
    testing::Values(ClassifyCase{"account_ready", Channel::account, "ready", nullptr, false},
                    ClassifyCase{"mcp_pong", Channel::mcp, "pong", nullptr, false},
                    ClassifyCase{"account_capital_ready", Channel::account, "Ready", kAccount, false},
                    ClassifyCase{"account_pong_with_line_feed", Channel::account, "pong\n", kAccount, false},
                    ClassifyCase{"account_request", Channel::account, kRequest, kAccount, false},
                    ClassifyCase{"mcp_request", Channel::mcp, kRequest, nullptr, true},
                    ClassifyCase{"mcp_capital_pong", Channel::mcp, "PONG", kNotJson, false},
                    ClassifyCase{"mcp_cut_object", Channel::mcp, R"({"type":"fs_request")", kNotJson, false},
                    ClassifyCase{"mcp_json_heartbeat", Channel::mcp, R"({"type":"heartbeat"})", kUnsupported, false},
                    ClassifyCase{"mcp_type_not_a_string", Channel::mcp, R"({"type":1})", kUnsupported, false},
                    ClassifyCase{"mcp_array", Channel::mcp, "[1,2]", kUnsupported, false},
                    ClassifyCase{"mcp_nested_past_the_limit", Channel::mcp,
                                 R"({"type":"fs_request","n":)" + std::string(256, '[') + std::string(256, ']') + "}",
                                 kTooDeep, false},
                    ClassifyCase{"mcp_nested_to_the_limit", Channel::mcp,
                                 R"({"type":"fs_request","n":)" + std::string(255, '[') + std::string(255, ']') + "}",
                                 nullptr, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace classify_test
