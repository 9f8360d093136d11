#include "operations/route.hpp"

#include <utility>

#include "core/environment.hpp"
#include "core/messages.hpp"
#include "core/policy.hpp"
#include "core/response.hpp"
#include "operations/dispatch.hpp"

namespace operations {

boost::asio::awaitable<std::string> answer(nlohmann::json request) {
  // Read for every request, so that a change made by the desktop app applies from the next
  // one on. Without a home folder there is no policy file: full access, and the dispatcher
  // answers that the home is unavailable (the demonstration folder, that the policy is missing).
  // A request that names no operation is answered before any setting is looked at.
  auto home = environment::home_directory();
  auto settings = home && does_file_work(request) ? policy::AccessSettings::load(policy::AccessSettings::file_in(*home))
                                                  : policy::AccessSettings{};
  co_return co_await handle_text(std::move(request), std::move(home), std::move(settings));
}

bool does_file_work(const nlohmann::json& request) { return names_an_operation(request); }

std::string busy_answer(const nlohmann::json& request) { return response_text(request_id(request), messages::busy); }

}  // namespace operations
