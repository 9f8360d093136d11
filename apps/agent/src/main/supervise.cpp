#include "main/supervise.hpp"

#include "connection_status.hpp"
#include "main/clock.hpp"
#include "main/gateway/session.hpp"
#include "main/interrupt.hpp"
#include "main/log.hpp"
#include "main/platform.hpp"
#include "main/retry_policy.hpp"

boost::asio::awaitable<void> reconnect(std::string address, std::string credential, Channel channel,
                                       Interrupt& interrupt) {
  // Never set back: once at the ceiling, every later retry of this channel waits that long.
  long delay = kFirstRetrySeconds;
  for (;;) {
    const SessionOutcome outcome = co_await connect(address, credential, channel, interrupt);
    connection_status::disconnected(channel);
    if (outcome.kind == SessionOutcome::Kind::success) co_return;
    // Whatever the ended session held (a refused message of a MiB, say) goes back to the system.
    platform::return_freed_memory();
    agent_log::err(failure_line(channel, outcome));
    if (co_await interrupt.sleep(agent_clock::seconds(delay))) co_return;
    delay = next_retry_delay(delay);
  }
}
