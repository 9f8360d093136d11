#include "gateway/supervise.hpp"

#include "core/clock.hpp"
#include "core/connection_status.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "gateway/interrupt.hpp"
#include "gateway/retry_policy.hpp"
#include "gateway/session.hpp"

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
