// The dispatcher's order of checks: id, home, operation, access-mode gate, path.
#include <gtest/gtest.h>

#include "support/dispatch.hpp"
#include "support/temp_home.hpp"

namespace dispatch_test {

using nlohmann::json;
using testing_support::TempHome;

constexpr const char* kValidId = "0123abcd-ABCD-4ef0-89ab-0123456789ab";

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
  // Without a home folder the caller has no policy file to read: full access.
  const json response = row.home_known ? testing_support::dispatch(row.request, home.path())
                                       : testing_support::dispatch(row.request, std::nullopt, {});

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
const char* kRestrictedToRoot = R"({"mode":"restricted","allowedPaths":["/"]})";

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchOrder,
    testing::Values(
        DispatchCase{"id_with_letter_g", nullptr, true,
                     request({{"id", "0123abcd-ABCD-4ef0-89ab-0123456789ag"}, {"mode", "stat"}, {"path", "~/"}}),
                     "invalid request id"},
        DispatchCase{"id_with_underscore", nullptr, true,
                     request({{"id", "0123abcd_ABCD-4ef0-89ab-0123456789ab"}, {"mode", "stat"}}), "invalid request id"},
        DispatchCase{"id_missing", nullptr, true, request({{"mode", "stat"}}), "invalid request id"},
        DispatchCase{"id_a_number", nullptr, true, request({{"id", 7}, {"mode", "stat"}}), "invalid request id"},
        DispatchCase{"id_35_bytes", nullptr, true, request({{"id", std::string(35, 'a')}, {"mode", "stat"}}),
                     "invalid request id"},
        DispatchCase{"id_all_hyphens", nullptr, true,
                     request({{"id", std::string(36, '-')}, {"mode", "mkdir"}, {"path", "~/made"}}), json::object()},
        DispatchCase{"invalid_id_before_missing_home", nullptr, false, request({{"id", "x"}, {"mode", "nothing"}}),
                     "invalid request id"},
        DispatchCase{"missing_home_before_unknown_operation", nullptr, false,
                     request({{"id", kValidId}, {"mode", "nothing"}}), "home unavailable"},
        DispatchCase{"mode_in_other_case", nullptr, true, request({{"id", kValidId}, {"mode", "Read"}}),
                     "unknown operation"},
        DispatchCase{"mode_missing", nullptr, true, request({{"id", kValidId}}), "unknown operation"},
        DispatchCase{"mode_not_a_string", nullptr, true, request({{"id", kValidId}, {"mode", 3}}), "unknown operation"},
        DispatchCase{"restricted_write_without_path", kRestrictedToRoot, true,
                     request({{"id", kValidId}, {"mode", "write"}}),
                     "file modifications require Full Access in local settings"},
        DispatchCase{"restricted_exec", kRestrictedToRoot, true,
                     request({{"id", kValidId}, {"mode", "exec"}, {"command", "true"}}),
                     "shell requires Full Access in local Kavro settings"},
        DispatchCase{"status_only_read", kStatusOnly, true,
                     request({{"id", kValidId}, {"mode", "read"}, {"path", "~/x"}}),
                     "access disabled in local Kavro settings"},
        // A reading operation names a malformed path before the disabled access.
        DispatchCase{"status_only_read_without_path", kStatusOnly, true, request({{"id", kValidId}, {"mode", "read"}}),
                     "missing string argument"},
        DispatchCase{"status_only_list_with_traversal", kStatusOnly, true,
                     request({{"id", kValidId}, {"mode", "list"}, {"path", "~/a/../b"}}),
                     "parent-directory traversal denied"},
        DispatchCase{"status_only_search_without_query", kStatusOnly, true,
                     request({{"id", kValidId}, {"mode", "search"}, {"path", "~"}}),
                     "access disabled in local Kavro settings"},
        DispatchCase{"restricted_move_without_destination", kRestrictedToRoot, true,
                     request({{"id", kValidId}, {"mode", "move"}, {"path", "~/x"}}),
                     "file modifications require Full Access in local settings"},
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

}  // namespace dispatch_test
