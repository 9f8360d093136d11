#include "main/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <thread>
#include <vector>

#include "connection_status.hpp"
#include "environment.hpp"
#include "main/clock.hpp"
#include "main/config.hpp"
#include "main/credential.hpp"
#include "main/interrupt.hpp"
#include "main/log.hpp"
#include "main/platform.hpp"
#include "main/supervise.hpp"
#include "operations/shell.hpp"
#include "policy.hpp"

namespace asio = boost::asio;

namespace {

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

  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context context(static_cast<int>(threads));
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
  if (gateways.mcp) {
    asio::co_spawn(asio::make_strand(context),
                   reconnect(*gateways.mcp, std::get<std::string>(credential), Channel::mcp, interrupt),
                   asio::detached);
  }
  asio::co_spawn(asio::make_strand(context),
                 reconnect(gateways.account, std::get<std::string>(credential), Channel::account, interrupt),
                 [&context](std::exception_ptr) { context.stop(); });

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&context] { context.run(); });
  context.run();
  // The account loop has returned; stopping the runtime cancels the mcp loop wherever it is.
  context.stop();
  for (auto& worker : workers) worker.join();

  operations::stop_running_shells();
  remove_status_files();
  return 0;
}
