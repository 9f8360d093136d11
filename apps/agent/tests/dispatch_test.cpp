// The dispatcher's order of checks: id, policy, home, operation, access-mode gate.
#include "operations/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::TempHome;

constexpr const char* kValidId = "0123abcd-ABCD-4ef0-89ab-0123456789ab";

json dispatch(json request) {
  boost::asio::io_context context;
  auto result = boost::asio::co_spawn(context, operations::handle(std::move(request)), boost::asio::use_future);
  context.run();
  return result.get();
}

struct DispatchCase {
  const char* name;
  const char* policy;  // content of the policy file; nullptr for none
  bool home_known;
  json request;
  json expected;  // the whole response, or only `error` when a string
};

class DispatchOrder : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchOrder, AnswersTheFirstFailingCheck) {
  const auto& row = GetParam();
  TempHome home;
  if (row.policy) home.write(".config/kavro/access-policy.json", row.policy);
  const std::optional<std::string> old_home = std::getenv("HOME") ? std::optional(std::getenv("HOME")) : std::nullopt;
  const std::optional<std::string> old_profile =
      std::getenv("USERPROFILE") ? std::optional(std::getenv("USERPROFILE")) : std::nullopt;
  ::unsetenv("USERPROFILE");
  if (row.home_known) {
    ::setenv("HOME", home.path().c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }

  const json response = dispatch(row.request);

  if (old_home) ::setenv("HOME", old_home->c_str(), 1);
  if (old_profile) ::setenv("USERPROFILE", old_profile->c_str(), 1);

  if (row.expected.is_string()) {
    const json id = row.request.contains("id") && row.request["id"].is_string() ? row.request["id"] : json("");
    EXPECT_EQ(response, json({{"type", "fs_result"}, {"id", id}, {"ok", false}, {"error", row.expected}}))
        << response.dump();
  } else {
    EXPECT_EQ(response.value("ok", false), true) << response.dump();
  }
}

json request(json members) {
  members["type"] = "fs_request";
  return members;
}

const char* kStatusOnly = R"({"mode":"status_only","allowedPaths":[]})";
const char* kRestricted = R"({"mode":"restricted","allowedPaths":["/"]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchOrder,
    testing::Values(
        DispatchCase{"id_with_letter_g", nullptr, true,
                     request({{"id", "0123abcd-ABCD-4ef0-89ab-0123456789ag"}, {"mode", "stat"}, {"path", "~/"}}),
                     "invalid request id"},
        DispatchCase{"id_with_underscore", nullptr, true,
                     request({{"id", "0123abcd_ABCD-4ef0-89ab-0123456789ab"}, {"mode", "stat"}}),
                     "invalid request id"},
        DispatchCase{"id_missing", nullptr, true, request({{"mode", "stat"}}), "invalid request id"},
        DispatchCase{"id_a_number", nullptr, true, request({{"id", 7}, {"mode", "stat"}}), "invalid request id"},
        DispatchCase{"id_35_bytes", nullptr, true, request({{"id", std::string(35, 'a')}, {"mode", "stat"}}),
                     "invalid request id"},
        DispatchCase{"id_all_hyphens", nullptr, true, request({{"id", std::string(36, '-')}, {"mode", "mkdir"},
                                                               {"path", "~/made"}}),
                     json::object()},
        DispatchCase{"invalid_id_before_missing_home", nullptr, false, request({{"id", "x"}, {"mode", "nothing"}}),
                     "invalid request id"},
        DispatchCase{"missing_home_before_unknown_operation", nullptr, false,
                     request({{"id", kValidId}, {"mode", "nothing"}}), "home unavailable"},
        DispatchCase{"mode_in_other_case", nullptr, true, request({{"id", kValidId}, {"mode", "Read"}}),
                     "unknown operation"},
        DispatchCase{"mode_missing", nullptr, true, request({{"id", kValidId}}), "unknown operation"},
        DispatchCase{"mode_not_a_string", nullptr, true, request({{"id", kValidId}, {"mode", 3}}),
                     "unknown operation"},
        DispatchCase{"restricted_write_without_path", kRestricted, true,
                     request({{"id", kValidId}, {"mode", "write"}}),
                     "file modifications require Full Access in local settings"},
        DispatchCase{"restricted_exec", kRestricted, true,
                     request({{"id", kValidId}, {"mode", "exec"}, {"command", "true"}}),
                     "shell requires Full Access in local Kavro settings"},
        DispatchCase{"status_only_read", kStatusOnly, true,
                     request({{"id", kValidId}, {"mode", "read"}, {"path", "~/x"}}),
                     "access disabled in local Kavro settings"},
        DispatchCase{"status_only_move", kStatusOnly, true,
                     request({{"id", kValidId}, {"mode", "move"}, {"path", "~/x"}, {"destination", "~/y"}}),
                     "file modifications require Full Access in local settings"},
        DispatchCase{"status_only_exec", kStatusOnly, true,
                     request({{"id", kValidId}, {"mode", "exec"}, {"command", "true"}}),
                     "shell requires Full Access in local Kavro settings"},
        DispatchCase{"malformed_policy_counts_as_status_only", R"({"mode":"Full"})", true,
                     request({{"id", kValidId}, {"mode", "delete"}, {"path", "~/x"}}),
                     "file modifications require Full Access in local settings"},
        DispatchCase{"no_policy_means_full", nullptr, true,
                     request({{"id", kValidId}, {"mode", "mkdir"}, {"path", "~/made"}}), json::object()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Dispatch, PolicyIsReadAfreshForEveryRequest) {
  TempHome home;
  ::setenv("HOME", home.path().c_str(), 1);
  const json write = request({{"id", kValidId}, {"mode", "mkdir"}, {"path", "~/first"}});
  EXPECT_EQ(dispatch(write).value("ok", false), true);

  home.write(".config/kavro/access-policy.json", kStatusOnly);
  const json refused = dispatch(request({{"id", kValidId}, {"mode", "mkdir"}, {"path", "~/second"}}));
  EXPECT_EQ(refused.value("error", ""), "file modifications require Full Access in local settings") << refused.dump();
  EXPECT_FALSE(fs::exists(home.path() / "second"));
}

}  // namespace
