/*
 * Runs the agent's coroutine operations synchronously for tests. Each helper spawns the coroutine
 * on a fresh io_context and runs the context until no work is left. It then takes the result from
 * the future, which rethrows any exception the coroutine ended with.
 */
#include "support/dispatch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "operations/dispatch.hpp"
#include "operations/route.hpp"

namespace testing_support {

nlohmann::json dispatch(nlohmann::json request, std::optional<std::filesystem::path> home,
                        policy::AccessSettings settings) {
  boost::asio::io_context context;
  auto response = boost::asio::co_spawn(
      context, operations::handle(std::move(request), std::move(home), std::move(settings)), boost::asio::use_future);
  context.run();
  return response.get();
}

nlohmann::json dispatch(nlohmann::json request, const std::filesystem::path& home) {
  // Reads the policy file in home on every call, so a test that rewrites it between calls sees the
  // change.
  return dispatch(std::move(request), home, policy::AccessSettings::load(policy::AccessSettings::file_in(home)));
}

nlohmann::json answer(nlohmann::json request) {
  boost::asio::io_context context;
  auto text = boost::asio::co_spawn(context, operations::answer(std::move(request)), boost::asio::use_future);
  context.run();
  // operations::answer yields text, so it is parsed back into JSON for inspection.
  return nlohmann::json::parse(text.get());
}

}  // namespace testing_support
