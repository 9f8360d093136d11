/*
 * Maps a session outcome to its log line and doubles the retry delay up to a 30-second ceiling.
 * The status of a refused handshake is spelled with its standard reason phrase.
 */
#include "gateway/retry_policy.hpp"

#include <algorithm>
#include <boost/beast/http/status.hpp>

#include "gateway/session.hpp"

namespace {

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

// Doubles and then caps, so 16 gives 30 and 30 stays 30.
long next_retry_delay(long delay) { return std::min(delay * 2, kMaxRetrySeconds); }

std::string failure_line(Channel channel, const SessionOutcome& outcome) {
  const std::string prefix = "Kavro " + std::string(display_name(channel));
  switch (outcome.kind) {
    case SessionOutcome::Kind::success:
      // Success logs nothing; the caller gets an empty string.
      return {};
    case SessionOutcome::Kind::refused:
      // A 401 gets its own line, without the reason phrase.
      if (outcome.status == 401) return prefix + " authorization rejected (HTTP 401); retrying only that channel.";
      return prefix + " Gateway refused WebSocket (HTTP " + status_text(outcome.status) + ").";
    case SessionOutcome::Kind::transport:
      return prefix + " transport unavailable; retrying.";
    case SessionOutcome::Kind::session:
      return prefix + " connection unavailable; retrying.";
  }
  // Reached only for a kind value outside the enumerators.
  return {};
}
