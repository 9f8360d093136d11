/*
 * Resolves a client_id to the client it names and registers new public clients. A client_id that
 * is not an https document URL is looked up among registered clients on the database thread; a
 * document URL is fetched, parsed and checked, then cached for a bounded time. Both routes, and
 * registration, pass the metadata through check_metadata, so the redirect URI, auth method, grant
 * type and name rules are the same everywhere. Registration checks the body first, then takes one
 * unit from the per-peer limiter, clears out unused clients and enforces the cap before storing.
 */
#include "oauth/clients.hpp"

#include "http/json_limit.hpp"
#include "http/log.hpp"
#include "oauth/rules.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

namespace service::oauth {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// Bounds for caching a fetched document: a max-age below 60 s is raised to 60 and one above a day
// is cut to a day. With no max-age given, the default of 300 s applies.
constexpr std::int64_t kMinCacheSeconds = 60;
constexpr std::int64_t kDefaultCacheSeconds = 300;
constexpr std::int64_t kMaxCacheSeconds = 24 * 3600;
constexpr std::size_t kMaxCachedDocuments = 256;
// How long a registered client may go with no grant, and how long with no grant approved or used,
// before forget_unused removes it.
constexpr std::int64_t kUngrantedClientSeconds = 24 * 3600;
constexpr std::int64_t kUnusedClientSeconds = 90 * 24 * 3600;
constexpr std::size_t kMaxRedirectUris = 10;
constexpr std::size_t kMaxNameBytes = 100;

// Builds the RFC 7591 style error body, with the `error` code and a human-readable description.
Registration refused(int status, const char* error, std::string description) {
  return {status, json{{"error", error}, {"error_description", std::move(description)}}};
}

// Rejects control bytes and DEL. Bytes from 0x80 up pass because of the unsigned cast, so UTF-8
// names are accepted.
bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7f; });
}

// The fields both kinds of client share: a usable name and redirect URIs that follow our rules.
// Answers an error sentence, or empty when the metadata is acceptable.
std::string check_metadata(const json& metadata, Client& client) {
  // An absent, non-array or empty list, or one of more than kMaxRedirectUris entries, is refused
  // before any URI is examined.
  const auto uris = metadata.find("redirect_uris");
  if (uris == metadata.end() || !uris->is_array() || uris->empty() || uris->size() > kMaxRedirectUris) {
    return "redirect_uris must list one to ten redirect URIs";
  }
  for (const auto& uri : *uris) {
    if (!uri.is_string() || !acceptable_redirect_uri(uri.get<std::string>())) {
      return "every redirect URI must be https, http on a loopback address, or an app's own scheme";
    }
    // URIs are appended as they pass. A later failure returns an error, and the caller then
    // discards the partly filled client.
    client.redirect_uris.push_back(uri.get<std::string>());
  }
  // An absent auth method counts as "none"; any other value, or one that is not a string, is
  // refused.
  const auto method = metadata.find("token_endpoint_auth_method");
  if (method != metadata.end() && (!method->is_string() || *method != "none")) {
    return "only public clients (token_endpoint_auth_method \"none\") are supported";
  }
  const auto grants = metadata.find("grant_types");
  if (grants != metadata.end()) {
    if (!grants->is_array()) return "grant_types must be a list";
    // A non-string entry compares unequal to both names and is refused. An absent grant_types list
    // is accepted.
    for (const auto& grant : *grants) {
      if (grant != "authorization_code" && grant != "refresh_token") {
        return "only the authorization_code and refresh_token grants are supported";
      }
    }
  }
  const auto name = metadata.find("client_name");
  // A missing, non-string or empty name is ignored and leaves client.name empty; the callers then
  // fill in a default.
  if (name != metadata.end() && name->is_string() && !name->get<std::string>().empty()) {
    client.name = name->get<std::string>();
    // The limit counts bytes, so a name of multibyte UTF-8 characters reaches it in fewer than 100
    // characters.
    if (client.name.size() > kMaxNameBytes || !printable(client.name)) {
      return "client_name must be at most 100 printable characters";
    }
  }
  return {};
}

}  // namespace

// fetcher_ and registrations_ read rules_ after it has been moved in. This depends on rules_ being
// declared before both members in the class.
Clients::Clients(GrantStore& store, DatabaseWork& database_work, const Clock& clock, ClientRules rules)
    : store_(store),
      database_work_(database_work),
      clock_(clock),
      rules_(std::move(rules)),
      fetcher_(rules_.fetch),
      registrations_(rules_.registration_burst, rules_.registration_interval_seconds) {}

void Clients::forget_unused() {
  const auto now = clock_.now();
  // With now = 1,000,000, clients created before 913,600 with no grant go, and so do clients
  // created before now − 7,776,000 with no grant approved or used since then.
  const auto removed = store_.remove_unused_clients(now - kUngrantedClientSeconds, now - kUnusedClientSeconds);
  if (removed > 0) log_line("OAuth clients removed as unused: " + std::to_string(removed));
}

bool Clients::is_document_url(std::string_view client_id) {
  const auto parsed = boost::urls::parse_absolute_uri(client_id);
  if (!parsed || parsed->scheme() != "https" || parsed->encoded_host().empty()) return false;
  if (parsed->has_userinfo() || parsed->has_fragment()) return false;
  const auto path = parsed->encoded_path();
  if (path.empty() || path == "/") return false;
  // Paths containing "/./" or "/../" are refused, so the URL names one document as written.
  return path.find("/./") == std::string_view::npos && path.find("/../") == std::string_view::npos;
}

asio::awaitable<ClientLookup> Clients::find(asio::any_io_executor executor, const std::string& client_id) {
  if (!is_document_url(client_id)) {
    // forget_unused runs just before the lookup, so a client past its unused period is not found.
    // The lambda captures by reference, which holds because the coroutine waits for it within this
    // frame.
    auto registered = co_await database_work_.run([&] {
      forget_unused();
      return store_.client(client_id);
    });
    if (registered) {
      co_return ClientLookup{Client{registered->client_id, registered->name, registered->redirect_uris, true}, {}};
    }
    co_return ClientLookup{std::nullopt, "This app is not registered with this Kavro service."};
  }
  const auto now = clock_.now();
  if (const auto cached = cache_.find(client_id); cached != cache_.end()) {
    // An entry that is still live is answered without fetching. An expired one is dropped, and the
    // code falls through to a new fetch.
    if (cached->second.expires_at > now) co_return ClientLookup{cached->second.client, {}};
    cache_.erase(cached);
  }
  const auto fetched = co_await fetcher_.fetch(executor, client_id);
  if (!fetched.ok) {
    log_line("client metadata document " + client_id + " refused: " + fetched.error);
    co_return ClientLookup{std::nullopt, "The app's description could not be used: " + fetched.error + "."};
  }
  const auto parsed = parse_json(fetched.body);
  const auto& document = parsed.value;
  if (parsed.error != JsonError::none || !document.is_object()) {
    co_return ClientLookup{std::nullopt, "The app's description is not a JSON object."};
  }
  const auto named = document.find("client_id");
  // The document must name itself by exactly the URL it was fetched from; otherwise one URL could
  // describe another client.
  if (named == document.end() || !named->is_string() || *named != client_id) {
    co_return ClientLookup{std::nullopt, "The app's description names a different client."};
  }
  if (document.contains("client_secret") || document.contains("client_secret_expires_at")) {
    co_return ClientLookup{std::nullopt, "The app's description carries a client secret."};
  }
  // registered is false: the name of a document client is backed by its https URL, not only by
  // what it says about itself.
  Client client{client_id, {}, {}, false};
  if (auto problem = check_metadata(document, client); !problem.empty()) {
    co_return ClientLookup{std::nullopt, "The app's description is not acceptable: " + problem + "."};
  }
  // The parse succeeds here because is_document_url already accepted this client_id. The host
  // becomes the name, for example "app.example".
  if (client.name.empty()) client.name = std::string(boost::urls::parse_absolute_uri(client_id)->encoded_host());
  // A max-age of 0 means the document is not cached. A negative value means none was given and
  // gets 300 s; otherwise it is clamped, so 30 becomes 60 and 100000 becomes 86400.
  if (fetched.max_age_seconds != 0) {
    const auto age = fetched.max_age_seconds < 0
                         ? kDefaultCacheSeconds
                         : std::clamp(fetched.max_age_seconds, kMinCacheSeconds, kMaxCacheSeconds);
    // When the cache is full, every entry is dropped before the new one is added, so it never
    // holds more than kMaxCachedDocuments.
    if (cache_.size() >= kMaxCachedDocuments) cache_.clear();
    cache_[client_id] = {client, now + age};
  }
  co_return ClientLookup{client, {}};
}

Registration Clients::register_client(std::string_view body, std::string_view peer) {
  const auto parsed = parse_json(body);
  const auto& metadata = parsed.value;
  if (parsed.error != JsonError::none || !metadata.is_object()) {
    return refused(400, "invalid_client_metadata", "expected a JSON object");
  }
  Client client;
  if (auto problem = check_metadata(metadata, client); !problem.empty()) {
    // The OAuth error code is chosen from the first words of check_metadata's sentences. Changing
    // those sentences changes the code the client receives.
    const bool uri_problem = problem.starts_with("redirect") || problem.starts_with("every redirect");
    return refused(400, uri_problem ? "invalid_redirect_uri" : "invalid_client_metadata", problem);
  }
  const auto now = clock_.now();
  // The limiter is consulted only after the metadata is valid, so a malformed body uses up none of
  // the peer's allowance. A positive wait is passed on as Retry-After.
  if (const auto wait = registrations_.take(peer, now); wait > 0) {
    log_line("OAuth registration refused: too many from " + PeerRateLimiter::peer_key(peer));
    auto answer = refused(429, "temporarily_unavailable", "too many registrations; try again later");
    answer.retry_after = wait;
    return answer;
  }
  // Unused clients are removed before counting, so expired registrations free room under the cap.
  forget_unused();
  if (store_.client_count() >= static_cast<std::int64_t>(rules_.max_registered_clients)) {
    return refused(403, "access_denied", "this service has as many registered apps as it keeps");
  }
  if (client.name.empty()) client.name = "Unnamed app";
  // The id is a fixed prefix plus the first 22 characters of a fresh token.
  client.id = "kvr_client_" + secrets::new_token().substr(0, 22);
  store_.add_client(RegisteredClient{client.id, client.name, client.redirect_uris, now});
  log_line("OAuth client registered: " + client.id + " (" + client.name + ")");
  return {201, json{{"client_id", client.id},
                    {"client_id_issued_at", now},
                    {"client_name", client.name},
                    {"redirect_uris", client.redirect_uris},
                    {"grant_types", {"authorization_code", "refresh_token"}},
                    {"response_types", {"code"}},
                    {"token_endpoint_auth_method", "none"}}};
}

}  // namespace service::oauth
