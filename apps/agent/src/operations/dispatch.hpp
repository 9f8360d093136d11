#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/policy.hpp"

namespace operations {

// Answers one "fs_request" with its "fs_result", under the access settings and in the home
// folder (nothing when it is unknown) that the caller read for this request; a "read" or "list"
// whose `demo` is true is served in the demonstration folder instead (demo_folder.hpp). Never
// fails: every problem is an `ok` false response. Only "exec" suspends.
boost::asio::awaitable<nlohmann::json> handle(nlohmann::json request, std::optional<std::filesystem::path> home,
                                              policy::AccessSettings settings);

// Whether the request names one of the operations; one that does not is answered from its id and
// the home folder's name alone, without touching a file or reading the access settings.
bool names_an_operation(const nlohmann::json& request);

// The same answer as the JSON text that goes on the wire, without an intermediate object.
boost::asio::awaitable<std::string> handle_text(nlohmann::json request, std::optional<std::filesystem::path> home,
                                                policy::AccessSettings settings);

}  // namespace operations
