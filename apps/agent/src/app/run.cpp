#include "app/run.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/config.hpp"
#include "app/credential.hpp"
#include "core/clock.hpp"
#include "core/connection_status.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/policy.hpp"
#include "gateway/interrupt.hpp"
#include "gateway/supervise.hpp"
#include "operations/shell.hpp"

namespace asio = boost::asio;

namespace {

// One thread runs the event loop; a second joins it only while an operation blocks for long
// (gateway/stall_watch.hpp). The hint says that more than one thread may run it.
constexpr int kEventLoopThreadsAtMost = 2;

// How long the mcp channel may take to close its session once the account loop has returned.
constexpr std::chrono::seconds kShutdownGrace{2};

void remove_status_files() {
  connection_status::disconnected(Channel::account);
  connection_status::disconnected(Channel::mcp);
}

// The mode noted once at start-up, for the log; every operation reads the policy itself.
void write_access_note() {
  auto mode = policy::AccessMode::full;
  if (const auto file = policy::AccessSettings::default_path()) mode = policy::AccessSettings::load(*file).mode;
  if (mode == policy::AccessMode::full)
    agent_log::err("Full Access enabled; scope-authorized MCP operations use saved local permissions");
}

}  // namespace

int run_agent() {
  platform::limit_memory_arenas();
  agent_clock::configure_from_environment();

  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(kEventLoopThreadsAtMost);
  } catch (const std::exception&) {
    agent_log::err("Failed building the Runtime");
    std::abort();
  }
  asio::io_context& context = *runtime;
  Interrupt interrupt(context);

  const auto addresses = gateway_addresses();
  if (const auto* error = std::get_if<StartupError>(&addresses)) {
    agent_log::err(startup_error_line(*error));
    return 1;
  }
  const auto& gateways = std::get<GatewayAddresses>(addresses);

  remove_status_files();

  const auto credential = token();
  if (const auto* error = std::get_if<StartupError>(&credential)) {
    agent_log::err(startup_error_line(*error));
    return 1;
  }

  write_access_note();

  // Each channel on a strand of its own; they share nothing but copies of the credential.
  // The runtime stops when the account loop has returned and the mcp loop has either returned
  // too (it saw the same interrupt and said goodbye to its gateway) or had a short grace period
  // to do so; whatever it is still doing then is cancelled.
  auto stopping = asio::make_strand(context);
  asio::steady_timer grace(stopping);
  bool account_done = false;
  bool mcp_done = !gateways.mcp;
  const auto stop_when_done = [&] {
    if (account_done && mcp_done) context.stop();
  };
  if (gateways.mcp) {
    asio::co_spawn(asio::make_strand(context),
                   reconnect(*gateways.mcp, std::get<std::string>(credential), Channel::mcp, interrupt),
                   asio::bind_executor(stopping, [&](std::exception_ptr) {
                     mcp_done = true;
                     stop_when_done();
                   }));
  }
  asio::co_spawn(asio::make_strand(context),
                 reconnect(gateways.account, std::get<std::string>(credential), Channel::account, interrupt),
                 asio::bind_executor(stopping, [&](std::exception_ptr) {
                   account_done = true;
                   stop_when_done();
                   grace.expires_after(kShutdownGrace);
                   grace.async_wait([&](const boost::system::error_code& error) {
                     if (!error) context.stop();
                   });
                 }));

  context.run();
  context.stop();

  operations::stop_running_shells();
  remove_status_files();
  return 0;
}
