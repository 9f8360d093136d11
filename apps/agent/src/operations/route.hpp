#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

// What the session hands each "fs_request" to, and what it answers when it is busy.
namespace operations {

// The JSON text of the request's "fs_result", from the dispatcher, with the home folder and the
// access settings read afresh for this request.
boost::asio::awaitable<std::string> answer(nlohmann::json request);

// Whether `answer` may touch files (and so block); false for a request that names no operation.
bool does_file_work(const nlohmann::json& request);

// The "fs_result" text for a request that arrives while another operation is under way.
std::string busy_answer(const nlohmann::json& request);

}  // namespace operations
