#include "main/supervise.hpp"

#include <algorithm>
#include <boost/beast/http/status.hpp>

#include "connection_status.hpp"
#include "main/clock.hpp"
#include "main/interrupt.hpp"
#include "main/log.hpp"
#include "main/platform.hpp"
#include "main/gateway/session.hpp"

namespace {

constexpr long kFirstRetrySeconds = 1;
constexpr long kMaxRetrySeconds = 30;

// "403 Forbidden", or "499 <unknown status code>" for a code without a standard phrase.
std::string status_text(int code) {
  namespace http = boost::beast::http;
  std::string text = std::to_string(code) + " ";
  const auto status = http::int_to_status(static_cast<unsigned>(code));
  // The library also names a few codes of particular servers (444, 499, 599); they have no
  // standard phrase.
  const bool standard = status != http::status::unknown && status != http::status::connection_closed_without_response &&
                        status != http::status::client_closed_request &&
                        status != http::status::network_connect_timeout_error;
  if (!standard) return text + "<unknown status code>";
  return text + std::string(http::obsolete_reason(status));
}

}  // namespace

long next_retry_delay(long delay) { return std::min(delay * 2, kMaxRetrySeconds); }

std::string failure_line(Channel channel, const SessionOutcome& outcome) {
  const std::string prefix = "Kavro " + std::string(display_name(channel));
  switch (outcome.kind) {
    case SessionOutcome::Kind::success:
      return {};
    case SessionOutcome::Kind::refused:
      if (outcome.status == 401) return prefix + " authorization rejected (HTTP 401); retrying only that channel.";
      return prefix + " Gateway refused WebSocket (HTTP " + status_text(outcome.status) + ").";
    case SessionOutcome::Kind::transport:
      return prefix + " transport unavailable; retrying.";
    case SessionOutcome::Kind::session:
      return prefix + " connection unavailable; retrying.";
  }
  return {};
}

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
