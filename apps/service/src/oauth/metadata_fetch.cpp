/*
 * Fetches a client metadata document from a URL chosen by an outside party, under a time limit, a
 * size limit and a rule that only checked addresses are contacted. fetch reserves a place in a
 * counter it shares with every Slot. It then fixes one deadline and hands both to fetch_within.
 * fetch_within parses the URL and resolves the host through resolve_within, which runs the lookup
 * on a detached thread and is told that the thread finished when a socket pair closes. Every
 * resolved address must pass public_address before the code connects over TLS, sends a GET and
 * reads the reply. The outcome is a Fetched that holds either an error sentence or the body and
 * its max-age.
 */
#include "oauth/metadata_fetch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <system_error>
#include <thread>

namespace service::oauth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// The refusal for an oversized body names 64 KiB in its text, so changing this value means
// changing that message too.
constexpr std::size_t kMaxDocumentBytes = 64 * 1024;
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;

struct V4Range {
  std::uint32_t network;
  int bits;
};

// Builds the mask from the prefix length: bits 12 gives 0xfff00000. Bits 0 gives a mask of 0
// without shifting a 32-bit value by 32, which the language leaves undefined. A range only matches
// if its network value has no bits set outside its mask.
bool in(std::uint32_t address, const V4Range& range) {
  const std::uint32_t mask = range.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - range.bits);
  return (address & mask) == range.network;
}

// An address is public when it falls in none of the listed ranges; to_uint gives the value in host
// order, the same order the table uses.
bool public_v4(const asio::ip::address_v4& address) {
  static constexpr V4Range kNotPublic[] = {
      {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
      {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6120000, 15},
      {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
  };
  const auto value = address.to_uint();
  for (const auto& range : kNotPublic) {
    if (in(value, range)) return false;
  }
  return true;
}

// Any "no-store" or "no-cache" anywhere in the header gives 0, and a missing "max-age=" gives -1.
// Otherwise from_chars reads the leading digits: "max-age=600, private" gives 600 because parsing
// stops at the comma. A value with no digits leaves the result at -1.
std::int64_t max_age(std::string_view cache_control) {
  if (cache_control.find("no-store") != std::string_view::npos ||
      cache_control.find("no-cache") != std::string_view::npos) {
    return 0;
  }
  const auto at = cache_control.find("max-age=");
  if (at == std::string_view::npos) return -1;
  const auto digits = cache_control.substr(at + 8);
  std::int64_t value = -1;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

// Builds a failed Fetched: ok stays false and only the error sentence is set.
Fetched refusal(std::string error) {
  Fetched fetched;
  fetched.error = std::move(error);
  return fetched;
}

bool loopback(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// Whole seconds are written as seconds, anything else as milliseconds: 5000 gives "5 seconds",
// 1000 gives "1 second" and 1500 gives "1500 ms".
std::string deadline_text(std::chrono::milliseconds deadline) {
  const auto ms = deadline.count();
  if (ms % 1000 != 0) return std::to_string(ms) + " ms";
  return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
}

Fetched too_slow(const FetchRules& rules) {
  return refusal("the client metadata URL did not answer within " + deadline_text(rules.deadline));
}

// Holds one of the fetcher's places while a fetch or its name lookup runs.
class Slot {
 public:
  // Takes over a place already counted by fetch. The coroutine and a lookup thread share the Slot
  // through a shared_ptr, so the place is given back only when the last of them lets go.
  explicit Slot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
  ~Slot() { --*count_; }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

// A blocking lookup on an io_context of its own. The service "443" only shapes the query, because
// only the addresses are kept. Any error yields an empty list, which resolve_within reports as
// failed.
std::vector<asio::ip::address> system_resolve(const std::string& host) {
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code error;
  const auto results = resolver.resolve(host, "443", error);
  std::vector<asio::ip::address> addresses;
  if (error) return addresses;
  for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
  return addresses;
}

// What a lookup thread leaves for its fetch, which may have given up on it already.
struct Lookup {
  // Guards the addresses between the lookup thread that writes them and the coroutine that reads
  // them after the signal.
  std::mutex mutex;
  std::vector<asio::ip::address> addresses;
};

enum class Resolution { done, failed, too_slow };

// Resolves on a thread of its own, which ends by closing its end of a socket pair: the fetch
// waits for that or the deadline, whichever comes first, and touches nothing the thread uses
// afterwards. A thread left behind holds the slot until its lookup ends.
asio::awaitable<Resolution> resolve_within(asio::any_io_executor executor, const std::string& host,
                                           const FetchRules& rules, asio::steady_timer::time_point deadline,
                                           const std::shared_ptr<Slot>& slot, std::vector<asio::ip::address>& out) {
  // An IP literal needs no lookup and no thread, so it is answered at once.
  boost::system::error_code literal_error;
  const auto literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    out = {literal};
    co_return Resolution::done;
  }
  // The thread keeps one end of the pair as a raw descriptor. Closing that end makes the other end
  // readable at end of file, and that readability is the signal this coroutine waits for.
  asio::local::stream_protocol::socket finished(executor);
  asio::local::stream_protocol::socket signal(executor);
  boost::system::error_code pair_error;
  asio::local::connect_pair(finished, signal, pair_error);
  if (pair_error) co_return Resolution::failed;
  // release takes the descriptor out of asio's hands so the socket's destructor does not close it.
  // The thread's ::close is then the only close.
  const int signal_fd = signal.release();
  auto lookup = std::make_shared<Lookup>();
  // A test resolver, when one is given, replaces the system's but still runs on the thread.
  auto resolve = rules.testing_resolve ? rules.testing_resolve : system_resolve;
  try {
    // Everything the thread needs is captured by value. The shared Lookup and Slot outlive this
    // coroutine if the deadline comes first. An exception from the resolver becomes an empty
    // result instead of escaping the thread.
    std::thread([lookup, slot, signal_fd, host, resolve = std::move(resolve)] {
      std::vector<asio::ip::address> addresses;
      try {
        addresses = resolve(host);
      } catch (...) {
        addresses.clear();
      }
      {
        std::lock_guard lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
      }
      ::close(signal_fd);
    }).detach();
  } catch (const std::system_error&) {
    ::close(signal_fd);
    // Only reached when std::thread cannot start a thread, after the descriptor the thread would
    // have closed has been closed here.
    co_return Resolution::failed;
  }
  // The timer uses the fetch's one deadline, so time spent resolving counts against the whole
  // fetch.
  asio::steady_timer timer(executor, deadline);
  // The || operator finishes with whichever wait completes first and cancels the other. Index 0
  // means the signal socket became readable, index 1 means the timer fired.
  const auto outcome =
      co_await (finished.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // The thread is left running with its own references to the Lookup and the Slot. Its result is
  // never read.
  if (outcome.index() == 1) co_return Resolution::too_slow;
  // The lock is taken even after the signal, because that is what orders the thread's write before
  // this read.
  std::lock_guard lock(lookup->mutex);
  out = lookup->addresses;
  co_return out.empty() ? Resolution::failed : Resolution::done;
}

asio::awaitable<Fetched> fetch_within(asio::any_io_executor executor, std::string url, const FetchRules& rules,
                                      asio::steady_timer::time_point deadline, std::shared_ptr<Slot> slot) {
  // Requires an absolute URI with the https scheme, a non-empty host and no userinfo. Anything
  // else is refused before any network step.
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->scheme() != "https" || parsed->encoded_host().empty() || parsed->has_userinfo()) {
    co_return refusal("the client metadata URL must be an https URL");
  }
  // host_address is the decoded host used for lookup, SNI and certificate checks. With no port the
  // default is 443, and an empty target becomes "/".
  std::string host(parsed->host_address());
  const unsigned short port = parsed->has_port() ? parsed->port_number() : 443;
  std::string target(parsed->encoded_target());
  if (target.empty()) target = "/";

  std::vector<asio::ip::address> addresses;
  // Resolution shares the deadline with every later step.
  switch (co_await resolve_within(executor, host, rules, deadline, slot, addresses)) {
    case Resolution::too_slow:
      co_return too_slow(rules);
    case Resolution::failed:
      co_return refusal("the client metadata host does not resolve");
    case Resolution::done:
      break;
  }
  // Every address the name resolves to must be public, and we connect only to those: a name
  // that also points inward is refused rather than raced.
  std::vector<tcp::endpoint> endpoints;
  for (const auto& address : addresses) {
    // One non-public address refuses the whole fetch. Loopback is let through only when a test CA
    // file is set.
    const bool allowed = public_address(address) || (!rules.testing_ca_file.empty() && loopback(address));
    if (!allowed) co_return refusal("the client metadata URL points to a non-public address");
    endpoints.emplace_back(address, port);
  }

  // Trusts the system's default roots, plus the test authority when one is set. An error loading
  // that file is ignored, which leaves only the system roots.
  ssl::context context(ssl::context::tls_client);
  context.set_default_verify_paths();
  if (!rules.testing_ca_file.empty()) {
    boost::system::error_code ignored;
    context.load_verify_file(rules.testing_ca_file.string(), ignored);
  }
  context.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  boost::system::error_code ip_error;
  // SNI is set only for host names. For an IP literal, make_address succeeds and no server name is
  // sent.
  asio::ip::make_address(host, ip_error);
  if (ip_error && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    co_return refusal("cannot set the TLS server name");
  }
  // The peer's certificate must match host, checked during the handshake on top of chain
  // verification.
  stream.set_verify_callback(ssl::host_name_verification(host));
  // From here on every step of the stream ends at the same deadline.
  beast::get_lowest_layer(stream).expires_at(deadline);

  // Tries the checked endpoints in order until one connects. A timeout is reported as too slow,
  // and any other failure as a plain refusal.
  auto [connect_error, endpoint] =
      co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  (void)endpoint;
  if (connect_error == beast::error::timeout) co_return too_slow(rules);
  if (connect_error) co_return refusal("cannot connect to the client metadata host");
  auto [handshake_error] =
      co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (handshake_error == beast::error::timeout) co_return too_slow(rules);
  if (handshake_error) co_return refusal("the client metadata host's certificate is not trusted");

  // An HTTP/1.1 GET whose Host header repeats the URL's host and port as written in it.
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, std::string(parsed->encoded_host_and_port()));
  request.set(http::field::user_agent, "kavro-service");
  request.set(http::field::accept, "application/json");
  auto [write_error, written] = co_await http::async_write(stream, request, asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (write_error == beast::error::timeout) co_return too_slow(rules);
  if (write_error) co_return refusal("cannot send the client metadata request");

  beast::flat_buffer buffer;
  // The parser stops with body_limit past 64 KiB of body and with a header error past 16 KiB of
  // headers; the latter lands in the generic read refusal.
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxDocumentBytes);
  parser.header_limit(kMaxHeaderBytes);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (read_error == beast::error::timeout) co_return too_slow(rules);
  if (read_error == http::error::body_limit) co_return refusal("the client metadata document is over 64 KiB");
  if (read_error) co_return refusal("cannot read the client metadata document");
  auto response = parser.release();
  // A 3xx status is refused and its Location is never followed. Any other status that is not 200
  // is refused with its number in the message.
  if (response.result_int() >= 300 && response.result_int() < 400) {
    co_return refusal("the client metadata URL redirects, which is not allowed");
  }
  if (response.result() != http::status::ok) {
    co_return refusal("the client metadata URL answered HTTP " + std::to_string(response.result_int()));
  }
  Fetched fetched;
  fetched.ok = true;
  fetched.body = std::move(response.body());
  // A missing Cache-Control header gives an empty value, which max_age turns into -1.
  fetched.max_age_seconds = max_age(response[http::field::cache_control]);
  co_return fetched;
}

}  // namespace

bool public_address(const asio::ip::address& address) {
  if (address.is_v4()) return public_v4(address.to_v4());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return public_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_link_local() || v6.is_site_local() || v6.is_multicast()) {
    return false;
  }
  const auto bytes = v6.to_bytes();
  if ((bytes[0] & 0xfe) == 0xfc) return false;  // fc00::/7 unique local
  if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0d && bytes[3] == 0xb8) return false;
  if (bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xff && bytes[3] == 0x9b) return false;
  if (bytes[0] == 0x00) return false;  // ::/8 reserved, v4-compatible
  return (bytes[0] & 0xe0) == 0x20;    // only 2000::/3 is global
}

// The counter starts at zero and is shared with every Slot, so fetches and lookup threads that
// outlive them count in the same place.
MetadataFetcher::MetadataFetcher(FetchRules rules)
    : rules_(std::move(rules)), in_flight_(std::make_shared<std::atomic<std::size_t>>(0)) {}

asio::awaitable<Fetched> MetadataFetcher::fetch(asio::any_io_executor executor, std::string url) {
  // fetch_add returns the count before this fetch. With max_concurrent 8 and 8 places already
  // taken it returns 8, so the fetch is refused and the count is put back to 8.
  if (in_flight_->fetch_add(1) >= rules_.max_concurrent) {
    --*in_flight_;
    co_return refusal("too many client metadata documents are being fetched; try again in a moment");
  }
  // From here the Slot owns the place taken above, and its destructor returns it.
  auto slot = std::make_shared<Slot>(in_flight_);
  // One deadline for the whole fetch: resolving, connecting, the handshake, writing and reading.
  const auto deadline = asio::steady_timer::clock_type::now() + rules_.deadline;
  co_return co_await fetch_within(std::move(executor), std::move(url), rules_, deadline, std::move(slot));
}

}  // namespace service::oauth
