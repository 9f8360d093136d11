/*
 * Runs an OAuth 2 authorization server for the service's /mcp resource: discovery metadata, client
 * registration, the authorization-code flow with S256 PKCE, refresh-token rotation, revocation,
 * and the check of bearer access tokens. routes() maps each path to a member, and all of them but
 * authorize run whole on the database thread through database_work_. A login moves through the
 * members in order: authorize keeps a PendingAuthorization under a random id, continue_to_consent
 * and consent_page show it to a signed-in user, and consent_decision takes it, stores a Grant and
 * a one-time code. token then trades the code, and later refresh tokens, for new token pairs.
 * Codes and tokens are kept only as SHA-256 hashes.
 */
#include "oauth/authorization_server.hpp"

#include "http/log.hpp"
#include "oauth/consent_page.hpp"
#include "oauth/rules.hpp"
#include "http/rate_limit.hpp"
#include "http/responses.hpp"
#include "store/secrets.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace service::oauth {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using json = nlohmann::json;

namespace {

// Codes end 60 seconds after consent. code_grant compares this with `<=`, so a code issued at 1000
// still works at 1059 and fails at 1060.
constexpr std::int64_t kCodeLifetimeSeconds = 60;
// An access token lives one hour, and this same number is sent to the client as expires_in.
constexpr std::int64_t kAccessLifetimeSeconds = 3600;
// A refresh token lives 30 days, which is 2,592,000 seconds.
constexpr std::int64_t kRefreshLifetimeSeconds = 30 * 24 * 3600;
// A pending request lasts ten minutes, and consent_page gives the return cookie the same Max-Age.
constexpr std::int64_t kPendingLifetimeSeconds = 600;
// authenticate writes a grant's last-use time at most once per interval. With a last use at 1000,
// a call at 1030 writes nothing and a call at 1060 writes 1060.
constexpr std::int64_t kTouchIntervalSeconds = 60;
// The prefixes tell the token kinds apart. refresh_grant and authenticate turn away a string
// without the right prefix before they look anything up.
constexpr std::string_view kAccessPrefix = "kvr_oat_";
constexpr std::string_view kRefreshPrefix = "kvr_ort_";
// A signed-in browser sends this cookie. signin_ maps its value to the session's CSRF token.
constexpr std::string_view kSessionCookie = "kavro_session";
// This cookie carries a pending request id through sign-in. Its Path limits it to the sign-in
// pages.
constexpr std::string_view kReturnCookie = "kavro_return";

// Metadata, registration, token and revocation take no cookies, so any web client may call them.
Response json_reply(http::status status, const Request& request, const json& body) {
  auto response = base_response(status, request);
  response.set(http::field::content_type, "application/json");
  // A wildcard origin is enough because these endpoints never read cookies or other credentials.
  response.set(http::field::access_control_allow_origin, "*");
  response.body() = body.dump();
  return response;
}

// Error bodies take the RFC 6749 shape of `error` plus `error_description`.
Response oauth_error(http::status status, const Request& request, std::string_view error,
                     std::string_view description) {
  return json_reply(status, request, json{{"error", error}, {"error_description", description}});
}

// Unmatched paths and methods under /oauth/ get the JSON error form, not an HTML page.
Response not_found(const Request& request) {
  return oauth_error(http::status::not_found, request, "invalid_request", "not found");
}

// A CORS preflight answer with 204 and no body. It lets browser clients send the Authorization and
// MCP-Protocol-Version headers.
Response cross_origin_preflight(const Request& request) {
  auto response = base_response(http::status::no_content, request);
  response.set(http::field::access_control_allow_origin, "*");
  response.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
  response.set(http::field::access_control_allow_headers, "Content-Type, Authorization, MCP-Protocol-Version");
  return response;
}

// Pages a person sees: never framed, no scripts.
Response html_reply(http::status status, const Request& request, std::string body) {
  auto response = base_response(status, request);
  response.set(http::field::content_type, "text/html; charset=utf-8");
  // Only same-origin stylesheets may load. No scripts run and no other site may frame the page.
  // X-Frame-Options repeats the framing rule for browsers that ignore frame-ancestors.
  response.set("Content-Security-Policy",
               "default-src 'none'; style-src 'self'; frame-ancestors 'none'; base-uri 'none'");
  response.set("X-Frame-Options", "DENY");
  response.body() = std::move(body);
  return response;
}

// Splits the Cookie header on ';', drops leading spaces, and returns the value of the first item
// whose name matches exactly and is followed by '='. For "a=1; kavro_session=xyz" and
// kavro_session it returns "xyz". It returns empty when the header or the cookie is missing, or
// when the value is empty.
std::string cookie(const Request& request, std::string_view name) {
  std::string_view rest = request[http::field::cookie];
  while (!rest.empty()) {
    const auto end = rest.find(';');
    auto item = rest.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=') {
      return std::string(item.substr(name.size() + 1));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// Form fields by name; nullopt when malformed or a field repeats (RFC 6749 section 3.1).
std::optional<std::map<std::string, std::string>> form_fields(std::string_view body) {
  // parse_form reports malformed bodies. Every field name must then be unique.
  const auto fields = parse_form(body);
  if (!fields) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : *fields) {
    // A repeated field makes the whole form invalid, not just that one field.
    if (!out.emplace(name, value).second) return std::nullopt;
  }
  return out;
}

// A missing field reads as an empty string, so callers cannot tell missing from empty. authorize
// checks `contains` where that difference matters.
std::string field(const std::map<std::string, std::string>& fields, const std::string& name) {
  const auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

bool form_content(const Request& request) {
  const std::string_view type = request[http::field::content_type];
  // Only the media type before any ';' is compared, so "application/x-www-form-urlencoded;
  // charset=utf-8" passes. The comparison is case-sensitive.
  return type.substr(0, type.find(';')) == "application/x-www-form-urlencoded";
}

// RFC 7636: 43 to 128 characters of [A-Za-z0-9-._~].
bool valid_verifier(std::string_view verifier) {
  // The length comes first, so the character loop runs over at most 128 characters.
  if (verifier.size() < 43 || verifier.size() > 128) return false;
  for (char c : verifier) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

// The S256 challenge of RFC 7636 is the base64url of a 32-byte SHA-256 digest. Without padding it
// is 43 characters, the length authorize requires.
std::string s256(std::string_view verifier) {
  const auto digest = secrets::sha256(verifier);
  return secrets::base64url(digest.data(), digest.size());
}

bool has_prefix(std::string_view text, std::string_view prefix) {
  // The text must be strictly longer than the prefix, so the bare prefix with nothing after it
  // does not count.
  return text.size() > prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// clients_ reads settings_.clients and store_, so it depends on those members being declared, and
// so built, before it.
AuthorizationServer::AuthorizationServer(Database& database, DatabaseWork& database_work, SignIn& signin,
                                         const Clock& clock, Settings settings)
    : store_(database),
      database_work_(database_work),
      signin_(signin),
      clock_(clock),
      settings_(std::move(settings)),
      clients_(store_, database_work_, clock_, settings_.clients),
      pending_(database, {settings_.pending_per_peer, settings_.max_pending}) {}

// The issuer is the origin that settings_.origins gives for the request's Host header. The
// metadata URLs, the default resource and the `iss` parameter are all built from it.
std::string AuthorizationServer::issuer(const Request& request) const {
  return settings_.origins.for_host(request[http::field::host]);
}

bool AuthorizationServer::own_resource(std::string_view uri) const {
  constexpr std::string_view path = "/mcp";
  return uri.ends_with(path) && settings_.origins.ours(uri.substr(0, uri.size() - path.size()));
}

std::vector<Route> AuthorizationServer::routes() {
  // Each of these but the authorization itself uses only the database (and the registrations'
  // rate limit): it runs on the database's thread whole.
  const auto on_database = [this](Response (AuthorizationServer::*answer)(const Request&)) {
    // The handler captures `call` by reference, so it relies on the route call staying alive until
    // the database work finishes.
    return [this, answer](const RouteCall& call) {
      return database_work_.run([this, answer, &call] { return (this->*answer)(call.request); });
    };
  };
  // Used for answers that need neither the database nor `this`.
  const auto at_once = [](Response answer(const Request&)) {
    return [answer](const RouteCall& call) -> asio::awaitable<Response> { co_return answer(call.request); };
  };
  const Methods options{http::verb::options};
  return {
      {kGet, "/.well-known/oauth-protected-resource", kSmallBody, Access::anyone,
       [this](const RouteCall& call) -> asio::awaitable<Response> { co_return protected_resource_metadata(call.request); }},
      {kGet, "/.well-known/oauth-protected-resource/mcp", kSmallBody, Access::anyone,
       [this](const RouteCall& call) -> asio::awaitable<Response> { co_return protected_resource_metadata(call.request); }},
      {kGet, "/.well-known/oauth-authorization-server", kSmallBody, Access::anyone,
       [this](const RouteCall& call) -> asio::awaitable<Response> { co_return authorization_server_metadata(call.request); }},
      {kGet, "/.well-known/openid-configuration", kSmallBody, Access::anyone,
       [this](const RouteCall& call) -> asio::awaitable<Response> { co_return authorization_server_metadata(call.request); }},
      {kPost, "/oauth/register", {16 * 1024, true}, Access::anyone,
       [this](const RouteCall& call) {
         // Registration gets the peer so the client registry can rate-limit by address. Its body
         // may be up to 16 KiB.
         return database_work_.run([this, &call] { return register_client(call.request, call.peer); });
       }},
      {kGet, "/oauth/authorize", kSmallBody, Access::anyone,
       [this](const RouteCall& call) { return authorize(call.request, call.peer); }},
      {kGet, "/oauth/continue", kSmallBody, Access::anyone, on_database(&AuthorizationServer::continue_to_consent)},
      {kGet, "/oauth/consent", kSmallBody, Access::anyone, on_database(&AuthorizationServer::consent_page)},
      {kPost, "/oauth/consent", kSmallBody, Access::anyone, on_database(&AuthorizationServer::consent_decision)},
      {kPost, "/oauth/token", kSmallBody, Access::anyone, on_database(&AuthorizationServer::token)},
      {kPost, "/oauth/revoke", kSmallBody, Access::anyone, on_database(&AuthorizationServer::revoke)},
      // Clients in a browser may call the discovery documents and the endpoints from any page;
      // the steps the user sees are pages of ours, never called across origins.
      {options, "/.well-known/*", kSmallBody, Access::anyone, at_once(cross_origin_preflight)},
      {options, "/oauth/*", kSmallBody, Access::anyone, at_once(cross_origin_preflight)},
      {options, "/oauth/authorize", kSmallBody, Access::anyone, at_once(not_found)},
      {options, "/oauth/continue", kSmallBody, Access::anyone, at_once(not_found)},
      {options, "/oauth/consent", kSmallBody, Access::anyone, at_once(not_found)},
      {kAnyMethod, "/oauth/*", kSmallBody, Access::anyone, at_once(not_found)},
  };
}

// Serves RFC 9728 protected-resource metadata on both well-known paths. It names this same origin
// as the only authorization server.
Response AuthorizationServer::protected_resource_metadata(const Request& request) const {
  const auto origin = issuer(request);
  auto response = json_reply(http::status::ok, request,
                             json{{"resource", origin + "/mcp"},
                                  {"authorization_servers", {origin}},
                                  {"scopes_supported", split_scope(kSupportedScopes)},
                                  {"bearer_methods_supported", {"header"}},
                                  {"resource_name", "Kavro"}});
  // Both metadata documents may be cached for an hour, so a change in settings can take that long
  // to reach clients.
  response.set(http::field::cache_control, "public, max-age=3600");
  return response;
}

Response AuthorizationServer::authorization_server_metadata(const Request& request) const {
  const auto origin = issuer(request);
  // Only public clients are advertised: no client authentication, only the code grant with S256
  // PKCE. The response also carries `iss`, which redirect_with adds.
  auto response = json_reply(http::status::ok, request,
                             json{{"issuer", origin},
                                  {"authorization_endpoint", origin + "/oauth/authorize"},
                                  {"token_endpoint", origin + "/oauth/token"},
                                  {"registration_endpoint", origin + "/oauth/register"},
                                  {"revocation_endpoint", origin + "/oauth/revoke"},
                                  {"response_types_supported", {"code"}},
                                  {"response_modes_supported", {"query"}},
                                  {"grant_types_supported", {"authorization_code", "refresh_token"}},
                                  {"code_challenge_methods_supported", {"S256"}},
                                  {"token_endpoint_auth_methods_supported", {"none"}},
                                  {"revocation_endpoint_auth_methods_supported", {"none"}},
                                  {"scopes_supported", split_scope(kSupportedScopes)},
                                  {"client_id_metadata_document_supported", true},
                                  {"authorization_response_iss_parameter_supported", true}});
  response.set(http::field::cache_control, "public, max-age=3600");
  return response;
}

Response AuthorizationServer::register_client(const Request& request, std::string_view peer) {
  const auto result = clients_.register_client(request.body(), peer);
  // The registry decides the status code and body. This only turns them into a reply and adds
  // Retry-After when it is positive.
  auto response = json_reply(static_cast<http::status>(result.status), request, result.body);
  if (result.retry_after > 0) response.set(http::field::retry_after, std::to_string(result.retry_after));
  return response;
}

std::string AuthorizationServer::redirect_with(const PendingAuthorization& pending,
                                               const std::vector<std::pair<std::string, std::string>>& params) const {
  boost::urls::url url(pending.redirect_uri);
  for (const auto& [name, value] : params) url.params().append({name, value});
  if (!pending.state.empty()) url.params().append({"state", pending.state});
  url.params().append({"iss", pending.issuer});
  return std::string(url.buffer());
}

asio::awaitable<Response> AuthorizationServer::authorize(const Request& request, std::string_view peer) {
  const auto target = boost::urls::parse_origin_form(request.target());
  std::map<std::string, std::string> params;
  for (const auto& param : target->params()) {
    // RFC 6749 forbids repeated parameters, so the first repeat stops the request.
    if (!params.emplace(param.key, param.value).second) {
      co_return html_reply(http::status::bad_request, request,
                           pages::error("The request repeats the parameter \"" + param.key + "\"."));
    }
  }
  const auto client_id = field(params, "client_id");
  if (client_id.empty()) {
    co_return html_reply(http::status::bad_request, request, pages::error("The request names no app (client_id)."));
  }
  const auto executor = co_await asio::this_coro::executor;
  // The lookup is awaited on this coroutine's executor, and its error text is shown to the user as
  // it is.
  const auto lookup = co_await clients_.find(executor, client_id);
  if (!lookup.client) co_return html_reply(http::status::bad_request, request, pages::error(lookup.error));
  const auto& client = *lookup.client;

  std::string redirect_uri = field(params, "redirect_uri");
  // With exactly one registered URI, an omitted redirect_uri defaults to it. Otherwise the empty
  // string still goes through redirect_matches.
  if (redirect_uri.empty() && client.redirect_uris.size() == 1) redirect_uri = client.redirect_uris.front();
  bool registered = false;
  // The `||` short-circuits, so redirect_matches stops being called after the first match.
  for (const auto& uri : client.redirect_uris) registered = registered || redirect_matches(uri, redirect_uri);
  if (!registered) {
    co_return html_reply(http::status::bad_request, request,
                         pages::error("The address this app wants to return to is not one it registered."));
  }

  PendingAuthorization pending;
  pending.client_id = client.id;
  pending.client_name = client.name;
  pending.self_named = client.registered;
  pending.redirect_uri = redirect_uri;
  pending.state = field(params, "state");
  // The issuer is recorded now, so the final redirect's `iss` names the origin the client actually
  // used.
  pending.issuer = issuer(request);
  // Until the user has answered, errors stay on this page: sending them to the redirect URI
  // would let anyone use this service to send a browser to any address a client registered.
  const auto refuse = [&](std::string_view description) {
    return html_reply(http::status::bad_request, request,
                      pages::error("The app's request cannot be used: " + std::string(description) + "."));
  };
  if (field(params, "response_type") != "code") co_return refuse("only response_type=code is supported");
  pending.code_challenge = field(params, "code_challenge");
  // The method must be given as S256. An absent method is refused, not assumed.
  if (pending.code_challenge.size() != 43 || field(params, "code_challenge_method") != "S256") {
    co_return refuse("PKCE with code_challenge_method S256 is required");
  }
  // Without a scope the app gets the least there is.
  const auto scope = supported_scope(params.contains("scope") ? field(params, "scope") : std::string(kDefaultScope));
  if (!scope || scope->empty()) co_return refuse("scopes must be among: " + std::string(kSupportedScopes));
  pending.scope = *scope;
  pending.resource = field(params, "resource");
  // With no resource given, the default is this issuer's own /mcp, which always passes
  // own_resource.
  if (pending.resource.empty()) pending.resource = pending.issuer + "/mcp";
  if (!own_resource(pending.resource)) co_return refuse("the only resource here is " + pending.issuer + "/mcp");

  const auto now = clock_.now();
  // The peer key lets pending_ enforce settings_.pending_per_peer along with the overall
  // max_pending.
  pending.peer = PeerRateLimiter::peer_key(peer);
  pending.expires_at = now + kPendingLifetimeSeconds;
  const auto id = secrets::new_token();
  // The reference capture holds because the coroutine waits here until the work is done.
  co_await database_work_.run([&] { pending_.add(id, pending, now); });
  // The consent page is where people sign in. A client that reached us by another of our names
  // goes there through one more step on that origin, since the strict session cookie does not
  // come along on a step from another site.
  const auto& home = settings_.origins.home();
  if (pending.issuer == home) {
    co_return html_reply(http::status::ok, request, pages::continue_to("/oauth/consent?request=" + id));
  }
  // An absolute URL to the home origin, so the next step is a same-site navigation there.
  co_return html_reply(http::status::ok, request, pages::continue_to(home + "/oauth/continue?request=" + id));
}

// Reads `request` from the query and looks it up without removing it. It returns nullopt for a
// missing parameter or an unknown or expired id. Only consent_decision uses take.
std::optional<AuthorizationServer::Waiting> AuthorizationServer::waiting(const Request& request) {
  const auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return std::nullopt;
  const auto param = target->params().find("request");
  if (param == target->params().end()) return std::nullopt;
  std::string id((*param).value);
  auto pending = pending_.find(id, clock_.now());
  if (!pending) return std::nullopt;
  return Waiting{std::move(id), std::move(*pending)};
}

// Runs on the home origin. Its only job is a same-origin step on to /oauth/consent, so the session
// cookie comes along.
Response AuthorizationServer::continue_to_consent(const Request& request) {
  const auto found = waiting(request);
  if (!found) {
    return html_reply(http::status::bad_request, request,
                      pages::error("This request has expired or was already answered. "
                                   "Start connecting the app again."));
  }
  const std::string& id = found->id;
  // The id is ours (URL-safe base64), so it is safe inside the page's refresh address.
  return html_reply(http::status::ok, request, pages::continue_to("/oauth/consent?request=" + id));
}

// Returns nullopt when there is no session cookie. Otherwise signin_ decides whether the session
// is valid.
std::optional<std::string> AuthorizationServer::session_csrf(const Request& request) {
  const auto session = cookie(request, kSessionCookie);
  if (session.empty()) return std::nullopt;
  return signin_.session_csrf(session);
}

Response AuthorizationServer::consent_page(const Request& request) {
  const auto found = waiting(request);
  if (!found) {
    return html_reply(http::status::bad_request, request,
                      pages::error("This request has expired or was already answered. "
                                   "Start connecting the app again."));
  }
  const std::string& id = found->id;
  // When no user is signed in, the sign-in page is shown and the pending id is kept in a cookie so
  // resume_after_sign_in can come back here.
  const auto csrf = session_csrf(request);
  if (!csrf) {
    auto response = html_reply(http::status::ok, request, pages::sign_in_first());
    // SameSite=Lax lets the cookie travel on the top-level navigation back after sign-in.
    std::string value =
        std::string(kReturnCookie) + "=" + id +
        "; Path=/account/signin; HttpOnly; SameSite=Lax; Max-Age=" + std::to_string(kPendingLifetimeSeconds);
    // Secure is added only when settings_.secure is set, so the cookie also works over plain HTTP
    // when that is off.
    if (settings_.secure) value += "; Secure";
    response.set(http::field::set_cookie, value);
    return response;
  }
  const auto& pending = found->pending;
  // The page gets the id and the session's CSRF token for its form. It shows only the redirect
  // host, not the full URI.
  return html_reply(http::status::ok, request,
                    pages::consent({id, *csrf, pending.client_name, pending.self_named, pending.client_id,
                                    redirect_host(pending.redirect_uri), split_scope(pending.scope)}));
}

Response AuthorizationServer::consent_decision(const Request& request) {
  // A body that is not a form gives nullopt, and that is answered with 403 below.
  const auto form = form_content(request) ? form_fields(request.body()) : std::nullopt;
  const auto csrf = session_csrf(request);
  // The CSRF check comes before take, so a forged post cannot use up someone's pending request.
  if (!form || !csrf || !secrets::equal(field(*form, "csrf"), *csrf)) {
    return html_reply(http::status::forbidden, request,
                      pages::error("This answer did not come from your signed-in account page."));
  }
  // take removes the entry, so allowing or denying works once. A second post with the same id
  // finds nothing.
  const auto taken = pending_.take(field(*form, "request"), clock_.now());
  if (!taken) {
    return html_reply(http::status::bad_request, request,
                      pages::error("This request has expired or was already answered."));
  }
  const PendingAuthorization& pending = *taken;
  auto response = base_response(http::status::see_other, request);
  // Any value other than "allow", including a missing field, counts as a denial and is sent to the
  // client as access_denied.
  if (field(*form, "decision") != "allow") {
    log_line("OAuth authorization denied for " + pending.client_id);
    response.set(http::field::location, redirect_with(pending, {{"error", "access_denied"},
                                                                {"error_description", "the user denied the request"}}));
    return response;
  }
  const auto now = clock_.now();
  // A new grant has no last-use time and is not revoked. Its approval time is now.
  Grant grant{secrets::new_uuid(),
              pending.client_id,
              pending.client_name,
              pending.redirect_uri,
              pending.scope,
              pending.resource,
              now,
              std::nullopt,
              std::nullopt};
  // The grant is stored before its code, and the code itself is stored only as a hash. The plain
  // code appears only in the redirect.
  store_.add_grant(grant);
  const auto code = secrets::new_token();
  store_.add_code(secrets::sha256(code),
                  CodeRecord{grant.id, pending.client_id, pending.redirect_uri, pending.code_challenge,
                             pending.resource, pending.scope, now + kCodeLifetimeSeconds, std::nullopt});
  log_line("OAuth authorization allowed for " + pending.client_id + " (" + pending.scope + ")");
  // 303 makes the browser follow the redirect with GET.
  response.set(http::field::location, redirect_with(pending, {{"code", code}}));
  return response;
}

Response AuthorizationServer::token(const Request& request) {
  const auto form = form_content(request) ? form_fields(request.body()) : std::nullopt;
  if (!form) {
    return oauth_error(http::status::bad_request, request, "invalid_request",
                       "expected a form body (application/x-www-form-urlencoded) without repeats");
  }
  // Expired codes and tokens are cleared before any lookup on each token request.
  store_.delete_expired(clock_.now());
  const auto grant_type = field(*form, "grant_type");
  if (grant_type == "authorization_code") return code_grant(request, *form);
  if (grant_type == "refresh_token") return refresh_grant(request, *form);
  return oauth_error(http::status::bad_request, request, "unsupported_grant_type",
                     "grant_type must be authorization_code or refresh_token");
}

// The steps are: required fields, a known code, single use, expiry, client, redirect_uri, PKCE,
// resource, and a live grant. Each failure returns its own error.
Response AuthorizationServer::code_grant(const Request& request, const std::map<std::string, std::string>& form) {
  const auto code = field(form, "code");
  const auto client_id = field(form, "client_id");
  const auto verifier = field(form, "code_verifier");
  if (code.empty() || client_id.empty() || verifier.empty()) {
    return oauth_error(http::status::bad_request, request, "invalid_request",
                       "code, client_id and code_verifier are required");
  }
  const auto hash = secrets::sha256(code);
  const auto record = store_.code(hash);
  if (!record) return oauth_error(http::status::bad_request, request, "invalid_grant", "unknown code");
  const auto now = clock_.now();
  // Every code is good for one attempt; a second one means it leaked, so its tokens go too.
  if (!store_.use_code(hash, now)) {
    store_.revoke_grant(record->grant_id, now);
    log_line("OAuth code used twice; grant " + record->grant_id + " revoked");
    return oauth_error(http::status::bad_request, request, "invalid_grant", "the code was used already");
  }
  if (record->expires_at <= now) {
    return oauth_error(http::status::bad_request, request, "invalid_grant", "the code has expired");
  }
  if (record->client_id != client_id) {
    return oauth_error(http::status::bad_request, request, "invalid_grant", "the code was issued to another client");
  }
  // Compared as exact strings, with an omitted field read as empty.
  if (field(form, "redirect_uri") != record->redirect_uri) {
    return oauth_error(http::status::bad_request, request, "invalid_grant",
                       "redirect_uri does not match the authorization request");
  }
  // Malformed verifiers are refused before hashing. Only a well-formed one has its S256 compared
  // with the stored challenge.
  if (!valid_verifier(verifier) || !secrets::equal(s256(verifier), record->code_challenge)) {
    return oauth_error(http::status::bad_request, request, "invalid_grant", "the PKCE code_verifier does not match");
  }
  const auto resource_given = field(form, "resource");
  // resource may be left out. If it is given, it must equal the resource recorded at
  // authorization.
  if (!resource_given.empty() && resource_given != record->resource) {
    return oauth_error(http::status::bad_request, request, "invalid_target",
                       "resource does not match the authorization request");
  }
  const auto grant = store_.grant(record->grant_id);
  if (!grant || grant->revoked_at) {
    return oauth_error(http::status::bad_request, request, "invalid_grant", "the authorization was withdrawn");
  }
  // A code exchange always gets the grant's full scope.
  return issue_tokens(request, *grant, grant->scope);
}

Response AuthorizationServer::refresh_grant(const Request& request, const std::map<std::string, std::string>& form) {
  const auto refresh = field(form, "refresh_token");
  const auto client_id = field(form, "client_id");
  if (refresh.empty() || client_id.empty()) {
    return oauth_error(http::status::bad_request, request, "invalid_request",
                       "refresh_token and client_id are required");
  }
  const auto hash = secrets::sha256(refresh);
  // A string without the refresh prefix is treated as unknown, and so is an access token presented
  // here because its kind is checked.
  const auto record = has_prefix(refresh, kRefreshPrefix) ? store_.token(hash) : std::nullopt;
  const auto grant = record && record->kind == TokenKind::refresh ? store_.grant(record->grant_id) : std::nullopt;
  // A token of another client gets the same answer as an unknown one.
  if (!grant || grant->client_id != client_id) {
    return oauth_error(http::status::bad_request, request, "invalid_grant", "unknown refresh token");
  }
  const auto now = clock_.now();
  // An expired or revoked token is refused without revoking the grant. Only reuse of a rotated
  // token does that.
  if (grant->revoked_at || record->revoked_at || record->expires_at <= now) {
    return oauth_error(http::status::bad_request, request, "invalid_grant", "the refresh token is no longer valid");
  }
  // Rotation: each refresh token is good once; a second use means it was copied, so the whole
  // grant ends for whoever holds any of its tokens.
  const auto replayed = [&] {
    store_.revoke_grant(grant->id, now);
    log_line("OAuth refresh token replayed; grant " + grant->id + " revoked");
    return oauth_error(http::status::bad_request, request, "invalid_grant", "the refresh token was used already");
  };
  if (record->rotated_at) return replayed();
  // A request that cannot be granted leaves the token unused, so the client may simply retry.
  const auto granted = split_scope(grant->scope);
  std::string access_scope = grant->scope;
  // Narrowing only. With a grant of "a b", asking "a" gives an access token for "a" and asking "c"
  // is refused. If supported_scope yields nothing usable, the grant's full scope is used.
  if (!field(form, "scope").empty()) {
    const auto asked = split_scope(field(form, "scope"));
    for (const auto& item : asked) {
      if (std::find(granted.begin(), granted.end(), item) == granted.end()) {
        return oauth_error(http::status::bad_request, request, "invalid_scope",
                           "a refresh cannot widen the approved scopes");
      }
    }
    const auto narrowed = supported_scope(field(form, "scope"));
    if (narrowed && !narrowed->empty()) access_scope = *narrowed;
  }
  const auto resource_given = field(form, "resource");
  if (!resource_given.empty() && resource_given != grant->resource) {
    return oauth_error(http::status::bad_request, request, "invalid_target", "resource does not match the grant");
  }
  // rotate_token fails when a concurrent request rotated the token first, which is treated as a
  // replay.
  if (!store_.rotate_token(hash, now)) return replayed();
  return issue_tokens(request, *grant, access_scope);
}

Response AuthorizationServer::issue_tokens(const Request& request, const Grant& grant,
                                           const std::string& access_scope) {
  const auto now = clock_.now();
  const auto access = std::string(kAccessPrefix) + secrets::new_token();
  const auto refresh = std::string(kRefreshPrefix) + secrets::new_token();
  // A narrower access token keeps its own scope; the refresh token always carries the grant's.
  store_.add_token(secrets::sha256(access), TokenRecord{grant.id,
                                                        TokenKind::access,
                                                        now + kAccessLifetimeSeconds,
                                                        {},
                                                        {},
                                                        access_scope == grant.scope ? std::string() : access_scope});
  store_.add_token(secrets::sha256(refresh),
                   TokenRecord{grant.id, TokenKind::refresh, now + kRefreshLifetimeSeconds, {}, {}, {}});
  // Issuing tokens also records the grant as used now.
  store_.touch_grant(grant.id, now);
  auto response = json_reply(http::status::ok, request,
                             json{{"access_token", access},
                                  {"token_type", "Bearer"},
                                  {"expires_in", kAccessLifetimeSeconds},
                                  {"refresh_token", refresh},
                                  {"scope", access_scope}});
  response.set(http::field::pragma, "no-cache");
  return response;
}

Response AuthorizationServer::revoke(const Request& request) {
  // A missing token, or a body that is not a form, is the only failure. Everything else is
  // answered with 200.
  const auto form = form_content(request) ? form_fields(request.body()) : std::nullopt;
  if (!form || field(*form, "token").empty()) {
    return oauth_error(http::status::bad_request, request, "invalid_request", "token is required");
  }
  const auto token = field(*form, "token");
  const auto hash = secrets::sha256(token);
  const auto record = store_.token(hash);
  const auto grant = record ? store_.grant(record->grant_id) : std::nullopt;
  const auto client_id = field(*form, "client_id");
  // RFC 7009: an unknown token, or one of another client, is answered like a revoked one.
  if (grant && (client_id.empty() || client_id == grant->client_id)) {
    const auto now = clock_.now();
    if (record->kind == TokenKind::refresh) {
      store_.revoke_grant(grant->id, now);
    } else {
      store_.revoke_token(hash, now);
    }
    log_line("OAuth token revoked for " + grant->client_id);
  }
  // The same empty 200 answer whether or not anything was revoked.
  return json_reply(http::status::ok, request, json::object());
}

// Returns the caller for a valid bearer token, or nullopt if the prefix, kind, expiry or
// revocation of the token or its grant fails.
std::optional<TokenCaller> AuthorizationServer::authenticate(std::string_view access_token) {
  if (!has_prefix(access_token, kAccessPrefix)) return std::nullopt;
  const auto record = store_.token(secrets::sha256(access_token));
  const auto now = clock_.now();
  if (!record || record->kind != TokenKind::access || record->revoked_at || record->expires_at <= now) {
    return std::nullopt;
  }
  const auto grant = store_.grant(record->grant_id);
  // Tokens whose grant names a resource other than our /mcp are refused.
  if (!grant || grant->revoked_at || !own_resource(grant->resource)) return std::nullopt;
  if (!grant->last_used_at || *grant->last_used_at + kTouchIntervalSeconds <= now) {
    store_.touch_grant(grant->id, now);
  }
  // The access token's own narrowed scope wins. When it is empty, the grant's scope applies.
  return TokenCaller{grant->client_name, split_scope(record->scope.empty() ? grant->scope : record->scope), grant->id};
}

// After sign-in, gives the consent URL and a Set-Cookie value that clears the return cookie. It
// returns nullopt when the cookie is missing or its request has expired or been answered.
std::optional<std::pair<std::string, std::string>> AuthorizationServer::resume_after_sign_in(const Request& request) {
  const auto id = cookie(request, kReturnCookie);
  if (!pending_.find(id, clock_.now())) return std::nullopt;
  // The id is ours (URL-safe base64), so it is safe inside the page's refresh address.
  return std::pair{"/oauth/consent?request=" + id,
                   std::string(kReturnCookie) + "=; Path=/account/signin; Max-Age=0; HttpOnly; SameSite=Lax"};
}

json AuthorizationServer::connected_apps() {
  json apps = json::array();
  // Only active grants are listed. lastUsedAt becomes JSON null for a grant never used.
  for (const auto& grant : store_.active_grants()) {
    apps.push_back(json{{"id", grant.id},
                        {"clientId", grant.client_id},
                        {"name", grant.client_name},
                        {"redirectHost", redirect_host(grant.redirect_uri)},
                        {"scopes", split_scope(grant.scope)},
                        {"approvedAt", grant.approved_at},
                        {"lastUsedAt", grant.last_used_at ? json(*grant.last_used_at) : json(nullptr)}});
  }
  return json{{"apps", apps}};
}

bool AuthorizationServer::disconnect(const std::string& grant_id) {
  const auto grant = store_.grant(grant_id);
  // Returns false for an unknown or already revoked grant, so disconnecting twice changes nothing.
  if (!grant || grant->revoked_at) return false;
  store_.revoke_grant(grant_id, clock_.now());
  log_line("OAuth app disconnected: " + grant->client_name + " (" + grant->client_id + ")");
  return true;
}

}  // namespace service::oauth
