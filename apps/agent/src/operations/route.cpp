#include "operations/route.hpp"

#include <utility>

#include "core/environment.hpp"
#include "core/json_text.hpp"
#include "core/messages.hpp"
#include "core/policy.hpp"
#include "core/response.hpp"
#include "operations/demo_folder.hpp"
#include "operations/dispatch.hpp"

namespace operations {
namespace {

// "read" or "list" with `demo` the JSON boolean true; a `demo` of any other type does not count.
bool is_demo_request(const nlohmann::json& request) {
  const auto mode = request.find("mode");
  const auto demo = request.find("demo");
  return mode != request.end() && (*mode == "read" || *mode == "list") && demo != request.end() && demo->is_boolean() &&
         demo->get<bool>();
}

}  // namespace

boost::asio::awaitable<std::string> answer(nlohmann::json request) {
  if (is_demo_request(request)) co_return json_text(demo_folder::handle(request));

  // Read for every request, so that a change made by the desktop app applies from the next
  // one on. Without a home folder there is no policy file: full access, and the dispatcher
  // answers that the home is unavailable.
  auto home = environment::home_directory();
  auto settings =
      home ? policy::AccessSettings::load(policy::AccessSettings::file_in(*home)) : policy::AccessSettings{};
  co_return co_await handle_text(std::move(request), std::move(home), std::move(settings));
}

std::string busy_answer(const nlohmann::json& request) { return response_text(request_id(request), messages::busy); }

}  // namespace operations
