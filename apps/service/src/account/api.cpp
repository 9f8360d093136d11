/*
 * Answers the service's HTTP routes: the desktop app's pairing calls, the signed-in account pages'
 * API and operation requests forwarded to a device. routes() builds the table, where each entry
 * gives a method, a path, body limits, whether account access is needed and a handler. Handlers
 * that only use the database run whole through database_work_, while the others await it just for
 * their lookups and also await the gateway. admit() decides account access from an admin bearer
 * token, or from a session cookie plus the CSRF header. Every JSON answer goes through
 * json_response, so each error body has the shape {"error": message}.
 */
#include "account/api.hpp"

#include "http/bearer.hpp"
#include "http/json_limit.hpp"
#include "http/log.hpp"
#include "oauth/authorization_server.hpp"

#include <boost/url/parse.hpp>
#include <kavro/pairing_api.hpp>
#include <nlohmann/json.hpp>

namespace service {

namespace http = boost::beast::http;
namespace asio = boost::asio;
using json = nlohmann::json;
namespace pairing_member = kavro::pairing_member;

namespace {

// Name of the cookie that sign_in sets, sign_out clears and session_cookie reads back.
constexpr std::string_view kCookieName = "kavro_session";
// Limits on what a pairing start may give. They are compared with size(), so they count UTF-8
// bytes rather than characters.
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxOsBytes = 40;

// Every JSON answer of this file is built here on base_response. The dump is compact (indent -1)
// and keeps non-ASCII text unescaped (ensure_ascii false).
Response json_response(http::status status, const Request& request, const json& body) {
  auto response = base_response(status, request);
  response.set(http::field::content_type, "application/json");
  // Texts from outside (a path, a header) need not be UTF-8.
  response.body() = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return response;
}

Response error_response(http::status status, const Request& request, std::string_view message) {
  return json_response(status, request, json{{"error", message}});
}

// Gives the body only when parse_json reports no error and the value is an object. A parse
// failure, or a top-level array, string or number, gives nullopt, so each caller answers all of
// these with the same 400.
std::optional<json> json_body(const Request& request) {
  auto parsed = parse_json(request.body());
  if (parsed.error != JsonError::none || !parsed.value.is_object()) return std::nullopt;
  return std::move(parsed.value);
}

// The Retry-After value is sent as given, in seconds: pair_start passes either the limiter's wait
// or a fixed 60.
Response too_many_requests(const Request& request, std::int64_t retry_after, std::string_view message) {
  auto response = error_response(http::status::too_many_requests, request, message);
  response.set(http::field::retry_after, std::to_string(retry_after));
  return response;
}

// A member counts only when present and a string. Both {"name": 5} and a missing key give nullopt,
// while {"name": ""} gives an empty string, which callers must reject themselves.
std::optional<std::string> string_member(const json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An empty string stands for "no bearer credential". authorized then falls back to the cookie, and
// pair_verify answers unknown.
std::string bearer(const Request& request) {
  const auto credential = bearer_credential(request[http::field::authorization]);
  return credential ? std::string(*credential) : std::string();
}

// Missing times become JSON null, so each listed object keeps the same keys.
json optional_time(const std::optional<std::int64_t>& time) { return time ? json(*time) : json(nullptr); }

// The JSON parser has checked the UTF-8 already; names shown on the account page must also
// be free of control characters.
bool printable(std::string_view text) {
  // Rejects C0 controls and DEL. Bytes 0x80 and above pass, so multibyte UTF-8 letters stay
  // allowed, while "Mac\n" fails on 0x0a.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// The pairing-start limiter takes its burst and its interval from the stored settings' limits.
Api::Api(DatabaseWork& database_work, Pairings& pairings, Gateway& gateway, SignIn& signin, Store& store,
         ActivityWriter& activity, mcp::AccessTokens& access_tokens, oauth::AuthorizationServer& oauth,
         ApiSettings settings)
    : database_work_(database_work),
      pairings_(pairings),
      gateway_(gateway),
      signin_(signin),
      store_(store),
      activity_(activity),
      access_tokens_(access_tokens),
      oauth_(oauth),
      settings_(std::move(settings)),
      pair_starts_(settings_.limits.pair_start_burst, settings_.limits.pair_start_interval_seconds) {}

// Scans the Cookie header's ';'-separated items, dropping leading spaces, for the first item whose
// name is exactly kavro_session followed by '='. For "a=1; kavro_session=xyz" it gives "xyz".
// "kavro_session2=x" fails the '=' check, and a bare "kavro_session" is too short to match.
// "kavro_session=" gives an empty value, which callers treat as no cookie, and trailing spaces are
// kept.
std::string Api::session_cookie(const Request& request) {
  const auto header = request[http::field::cookie];
  std::string_view rest = header;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    auto item = rest.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    if (item.size() > kCookieName.size() && item.substr(0, kCookieName.size()) == kCookieName &&
        item[kCookieName.size()] == '=') {
      return std::string(item.substr(kCookieName.size() + 1));
    }
    // The last item has no ';' after it, so reaching it ends the scan.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// A bearer token, when present, decides alone: a wrong token is refused even if a valid session
// cookie also came. Without one, the cookie must name a live session, and for GET or HEAD that is
// enough.
bool Api::authorized(const Request& request) {
  if (const auto token = bearer(request); !token.empty()) return signin_.is_admin(token);
  const auto cookie = session_cookie(request);
  if (cookie.empty()) return false;
  const auto csrf = signin_.session_csrf(cookie);
  if (!csrf) return false;
  if (request.method() == http::verb::get || request.method() == http::verb::head) return true;
  // Every state change must carry the session's CSRF token, which only our own pages can read.
  return secrets::equal(request["X-CSRF-Token"], *csrf);
}

Response Api::sign_in_required(const Request& request) {
  return error_response(http::status::unauthorized, request, "sign-in required");
}

// Sets either authenticated or a refusal, never both. The refusal is the 401 "sign-in required"
// answer.
Admission Api::admit(const Request& header) {
  Admission admission;
  if (authorized(header)) {
    admission.authenticated = true;
  } else {
    admission.refusal = sign_in_required(header);
  }
  return admission;
}

std::vector<Route> Api::routes() {
  // The routes that only use the database (and what only they use, such as the pairing starts'
  // rate limit) run on its thread whole; the others ask it for what they need.
  const auto on_database = [this](Response (Api::*answer)(const Request&)) {
    // on_database turns a member that answers from the request alone into a handler that runs it
    // through database_work_.run. on_database_with_id does the same for members that also take the
    // path's {id}, copied into a string.
    return [this, answer](const RouteCall& call) {
      return database_work_.run([this, answer, &call] { return (this->*answer)(call.request); });
    };
  };
  const auto on_database_with_id = [this](Response (Api::*answer)(const Request&, const std::string&)) {
    return [this, answer](const RouteCall& call) {
      return database_work_.run([this, answer, &call] { return (this->*answer)(call.request, std::string(call.id)); });
    };
  };
  // Body limits: pairing_json allows 4 * 1024 = 4096 bytes, and the operations route allows 1 MiB
  // = 1048576.
  constexpr std::size_t KiB = 1024;
  constexpr std::size_t MiB = 1024 * KiB;
  constexpr RouteLimits pairing_json{4 * KiB, true};
  // Shared by the three catch-all entries below: a 404 JSON error for any method.
  const auto not_found = [](const RouteCall& call) -> asio::awaitable<Response> {
    co_return error_response(http::status::not_found, call.request, "not found");
  };
  return {
      {kGet, "/healthz", kSmallBody, Access::anyone, [this](const RouteCall& call) { return health(call.request); }},
      {kGet, "/account/signin", kSmallBody, Access::anyone,
       [this](const RouteCall& call) { return database_work_.run([this, &call] { return sign_in_link(call.request); }); }},

      // The pairing API of the desktop app.
      {kPost, std::string(kavro::pairing_start_path), pairing_json, Access::anyone,
       [this](const RouteCall& call) {
         // The pairing start also needs the caller's peer address, which keys its rate limit, so
         // it is wrapped here rather than by on_database.
         return database_work_.run([this, &call] { return pair_start(call.request, call.peer); });
       }},
      {kPost, std::string(kavro::pairing_status_path), pairing_json, Access::anyone, on_database(&Api::pair_status)},
      {kPost, std::string(kavro::pairing_verify_path), {4 * KiB, false}, Access::anyone,
       on_database(&Api::pair_verify)},

      // The account pages' API, and the operations route.
      {kGet, "/api/account/session", kSmallBody, Access::account, on_database(&Api::account_session)},
      {kPost, "/api/account/signout", kSmallBody, Access::account, on_database(&Api::sign_out)},
      {kPost, "/api/admin/signin-link", kSmallBody, Access::account,
       [this](const RouteCall& call) { return admin_signin_link(call.request); }},
      {kGet, "/api/account/devices", kSmallBody, Access::account,
       [this](const RouteCall& call) { return devices_list(call.request); }},
      {kPost, "/api/account/pairings/{id}/approve", kSmallBody, Access::account,
       on_database_with_id(&Api::pairing_approve)},
      {kPost, "/api/account/pairings/{id}/deny", kSmallBody, Access::account, on_database_with_id(&Api::pairing_deny)},
      {kGet, "/api/account/pairings/{id}", kSmallBody, Access::account, on_database_with_id(&Api::pairing_get)},
      {kGet, "/api/account/apps", kSmallBody, Access::account, on_database(&Api::apps_list)},
      {kPost, "/api/account/apps/{id}/disconnect", kSmallBody, Access::account,
       on_database_with_id(&Api::app_disconnect)},
      {kPost, "/api/account/devices/{id}/revoke", kSmallBody, Access::account,
       [this](const RouteCall& call) -> asio::awaitable<Response> {
         co_return co_await device_revoke(call.request, std::string(call.id));
       }},
      {kGet, "/api/account/tokens", kSmallBody, Access::account, on_database(&Api::tokens_list)},
      {kPost, "/api/account/tokens", {4 * KiB, true}, Access::account, on_database(&Api::token_create)},
      {kPost, "/api/account/tokens/{id}/revoke", kSmallBody, Access::account, on_database_with_id(&Api::token_revoke)},
      {kGet, "/api/account/devices/{id}/activity", kSmallBody, Access::account,
       on_database_with_id(&Api::device_activity)},
      {kPost, "/api/devices/{id}/fs", {1 * MiB, true}, Access::account,
       [this](const RouteCall& call) -> asio::awaitable<Response> {
         co_return co_await device_fs(call.request, std::string(call.id));
       }},
      // Any other path under these needs the sign-in too before it is told that it is unknown.
      {kAnyMethod, "/api/account/*", kSmallBody, Access::account, not_found},
      {kAnyMethod, "/api/devices/*", kSmallBody, Access::account, not_found},
      {kAnyMethod, "/api/admin/*", kSmallBody, Access::account, not_found},
  };
}

// Reads the target's percent-decoded "token" query parameter. A target that fails origin-form
// parsing, or one without that parameter, reaches sign_in with an empty token, which is refused
// with 403.
Response Api::sign_in_link(const Request& request) {
  const auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return sign_in(request, {});
  const auto params = target->params();
  const auto token = params.find("token");
  return sign_in(request, token != params.end() ? std::string((*token).value) : std::string());
}

// Ends whatever session the cookie names (an empty name when there is no cookie). It always
// answers 200 with {} and tells the browser to drop the cookie with Max-Age=0.
Response Api::sign_out(const Request& request) {
  signin_.end_session(session_cookie(request));
  auto response = json_response(http::status::ok, request, json::object());
  response.set(http::field::set_cookie, std::string(kCookieName) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  return response;
}

// The route already needs account access, but this handler also demands the admin bearer token, so
// a caller signed in by cookie alone gets 403. The new link token is returned inside a relative
// sign-in path.
asio::awaitable<Response> Api::admin_signin_link(const Request& request) {
  if (!signin_.is_admin(bearer(request))) {
    co_return error_response(http::status::forbidden, request, "admin token required");
  }
  const auto link_token = co_await database_work_.run([&] { return signin_.issue_link_token(); });
  co_return json_response(http::status::ok, request, json{{"path", "/account/signin?token=" + link_token}});
}

Response Api::apps_list(const Request& request) {
  return json_response(http::status::ok, request, oauth_.connected_apps());
}

// grant_id comes from the path's {id}. When disconnect finds no grant, the answer is 404.
Response Api::app_disconnect(const Request& request, const std::string& grant_id) {
  if (!oauth_.disconnect(grant_id)) return error_response(http::status::not_found, request, "unknown app");
  return json_response(http::status::ok, request, json{{"disconnected", true}});
}

// Approve and deny share pairing_decide, and the path's {id} is the pairing's user code.
Response Api::pairing_approve(const Request& request, const std::string& code) {
  return pairing_decide(request, code, true);
}

Response Api::pairing_deny(const Request& request, const std::string& code) {
  return pairing_decide(request, code, false);
}

// The rate limit is taken before the body is read, so malformed bodies still use up a peer's
// budget. Validation comes next, and only then pairings_.start, which can fail when too many
// pairings already wait; that case gets 429 with a fixed 60 seconds.
Response Api::pair_start(const Request& request, std::string_view peer) {
  if (const auto wait = pair_starts_.take(peer, pairings_.now()); wait > 0) {
    log_line("pairing start refused: too many from " + PeerRateLimiter::peer_key(peer));
    return too_many_requests(request, wait, "too many pairing requests; try again later");
  }
  const auto body = json_body(request);
  const auto name = body ? string_member(*body, pairing_member::name) : std::nullopt;
  const auto os = body ? string_member(*body, pairing_member::os) : std::nullopt;
  // For example, a 201-byte name, an empty os or a name holding a tab each give this 400.
  if (!name || !os || name->empty() || name->size() > kMaxNameBytes || os->empty() || os->size() > kMaxOsBytes ||
      !printable(*name) || !printable(*os)) {
    return error_response(http::status::bad_request, request, "expected {\"name\",\"os\"} as non-empty strings");
  }
  const auto started = pairings_.start(*name, *os);
  if (!started) {
    log_line("pairing start refused: too many pairings wait for approval");
    return too_many_requests(request, 60, "too many pairings are waiting for approval; try again later");
  }
  log_line("pairing started: " + started->pairing_id + " code " + started->user_code);
  return json_response(http::status::ok, request,
                       json{{pairing_member::pairing_id, started->pairing_id},
                            {pairing_member::user_code, started->user_code},
                            {pairing_member::credential, started->credential},
                            {pairing_member::expires_in_seconds, started->expires_in_seconds}});
}

// Needs both the pairing id and its credential from the body. When status finds no match for the
// two, the answer is 404.
Response Api::pair_status(const Request& request) {
  const auto body = json_body(request);
  const auto id = body ? string_member(*body, pairing_member::pairing_id) : std::nullopt;
  const auto credential = body ? string_member(*body, pairing_member::credential) : std::nullopt;
  if (!id || !credential) {
    return error_response(http::status::bad_request, request, "expected {\"pairingId\",\"credential\"} as strings");
  }
  const auto view = pairings_.status(*id, *credential);
  if (!view) return error_response(http::status::not_found, request, "unknown pairing");
  // "approved" is derived from the state string. deviceId and the account email are added only
  // when the state is approved and a device id is recorded.
  json state{{pairing_member::approved, view->state == "approved"}, {"status", view->state}};
  if (view->state == "approved" && view->pairing.device_id) {
    state[pairing_member::device_id] = *view->pairing.device_id;
    state[pairing_member::email] = settings_.email;
  }
  return json_response(http::status::ok, request, state);
}

// Mapping: an active credential gives 200 {"valid":true}, a revoked one 403, and an unknown one or
// no bearer at all gives 401.
Response Api::pair_verify(const Request& request) {
  const auto credential = bearer(request);
  const auto result = credential.empty() ? Verification::unknown : pairings_.verify(credential);
  switch (result) {
    case Verification::active:
      return json_response(http::status::ok, request, json{{"valid", true}});
    case Verification::revoked:
      return error_response(http::status::forbidden, request, "device revoked");
    case Verification::unknown:
      break;
  }
  return error_response(http::status::unauthorized, request, "unknown device");
}

// An empty token never reaches redeem. A refused link gets a plain-text 403 page. On success the
// session cookie is HttpOnly and SameSite=Strict, lasts kSessionLifetimeSeconds and carries Secure
// only when settings_.secure is set. The page's CSP default-src 'none' allows it no scripts,
// styles or frames.
Response Api::sign_in(const Request& request, const std::string& token) {
  const auto session = token.empty() ? std::nullopt : signin_.redeem(token);
  if (!session) {
    log_line("sign-in refused: the link is unknown, used or expired");
    auto response = base_response(http::status::forbidden, request);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() =
        "This sign-in address is unknown, has been used already or has expired. "
        "Restart kavro-service for a new one.\n";
    return response;
  }
  log_line("signed in: " + settings_.email);
  auto response = base_response(http::status::ok, request);
  std::string cookie = std::string(kCookieName) + "=" + *session + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                       std::to_string(SignIn::kSessionLifetimeSeconds);
  if (settings_.secure) cookie += "; Secure";
  response.set(http::field::set_cookie, cookie);
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
  // An app's authorization that sent the user here to sign in continues where it stopped.
  std::string next = "/account/";
  if (auto resume = oauth_.resume_after_sign_in(request)) {
    next = std::move(resume->first);
    // insert rather than set, so the session cookie above stays and the authorization's cookie
    // goes out as a second Set-Cookie header.
    response.insert(http::field::set_cookie, resume->second);
  }
  // A same-origin refresh rather than a redirect, so the strict cookie goes with the next load.
  response.body() =
      "<!doctype html><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
      "content=\"0;url=" +
      next +
      "\"><title>Signed in</title><p>Signed in. "
      "<a href=\"" +
      next + "\">Continue</a>.</p>\n";
  return response;
}

// Always answers 200. A caller admitted by the admin bearer token has no session cookie, so
// csrfToken comes back as an empty string.
Response Api::account_session(const Request& request) {
  const auto csrf = signin_.session_csrf(session_cookie(request));
  return json_response(http::status::ok, request, json{{"email", settings_.email}, {"csrfToken", csrf ? *csrf : ""}});
}

Response Api::pairing_get(const Request& request, const std::string& code) {
  // A malformed code gets the same 404 as an unknown one, without a lookup.
  if (!kavro::is_user_code(code)) return error_response(http::status::not_found, request, "unknown code");
  const auto view = pairings_.by_code(code);
  if (!view) return error_response(http::status::not_found, request, "unknown code");
  return json_response(http::status::ok, request,
                       json{{"name", view->pairing.name},
                            {"os", view->pairing.os},
                            {"userCode", view->pairing.user_code},
                            {"state", view->state},
                            {"expiresAt", view->pairing.expires_at}});
}

// Mapping: done gives 200, expired 410, already_decided 409 and unknown 404. device_id is filled
// only by approve and is only reported for it.
Response Api::pairing_decide(const Request& request, const std::string& code, bool approve) {
  if (!kavro::is_user_code(code)) return error_response(http::status::not_found, request, "unknown code");
  std::string device_id;
  const auto decision = approve ? pairings_.approve(code, &device_id) : pairings_.deny(code);
  switch (decision) {
    case Decision::done:
      log_line(approve ? "pairing approved: code " + code + ", device " + device_id : "pairing denied: code " + code);
      return json_response(http::status::ok, request,
                           approve ? json{{"approved", true}, {"deviceId", device_id}} : json{{"approved", false}});
    case Decision::expired:
      return error_response(http::status::gone, request, "This request has expired.");
    case Decision::already_decided:
      return error_response(http::status::conflict, request, "This request was already decided.");
    case Decision::unknown:
      break;
  }
  return error_response(http::status::not_found, request, "unknown code");
}

// Flushes and reads the devices in one database run, then awaits the gateway's online channels
// outside it. Each device's two online flags come from membership in those sets, and "revoked" is
// derived from whether revokedAt is present.
asio::awaitable<Response> Api::devices_list(const Request& request) {
  json list = json::array();
  const auto devices = co_await database_work_.run([this] {
    // Last-seen times waiting in the writer count too.
    activity_.flush();
    return store_.devices().all();
  });
  // Held here or at another instance.
  const auto online = co_await gateway_.online_channels();
  for (const auto& d : devices) {
    list.push_back(json{{"id", d.id},
                        {"name", d.name},
                        {"os", d.os},
                        {"pairedAt", d.paired_at},
                        {"revoked", d.revoked_at.has_value()},
                        {"revokedAt", optional_time(d.revoked_at)},
                        {"lastSeenAccount", optional_time(d.last_seen_account)},
                        {"lastSeenMcp", optional_time(d.last_seen_mcp)},
                        {"accountOnline", online.account.contains(d.id)},
                        {"mcpOnline", online.mcp.contains(d.id)}});
  }
  co_return json_response(http::status::ok, request, json{{"devices", list}});
}

asio::awaitable<Response> Api::device_revoke(const Request& request, const std::string& device_id) {
  // The lookup and the revocation run together in a single database run. An unknown id returns
  // false without touching the gateway.
  const bool known = co_await database_work_.run([&] {
    if (!store_.devices().device(device_id)) return false;
    store_.devices().revoke_device(device_id, pairings_.now());
    return true;
  });
  if (!known) co_return error_response(http::status::not_found, request, "unknown device");
  // Only a known device has its channels closed.
  gateway_.close_device(device_id);
  log_line("device revoked: " + device_id);
  co_return json_response(http::status::ok, request, json{{"revoked", true}});
}

// Lists each token's metadata. The token text itself appears only in token_create's answer.
Response Api::tokens_list(const Request& request) {
  json list = json::array();
  for (const auto& t : store_.tokens().all()) {
    list.push_back(json{{"id", t.id},
                        {"name", t.name},
                        {"scopes", t.scopes},
                        {"createdAt", t.created_at},
                        {"expiresAt", optional_time(t.expires_at)},
                        {"lastUsedAt", optional_time(t.last_used_at)},
                        {"revoked", t.revoked_at.has_value()}});
  }
  return json_response(http::status::ok, request, json{{"tokens", list}});
}

Response Api::token_create(const Request& request) {
  const auto body = json_body(request);
  const auto name = body ? string_member(*body, "name") : std::nullopt;
  const auto scopes = body ? string_member(*body, "scopes") : std::nullopt;
  // A missing or non-string name or scopes becomes "", which leaves refusal() to judge it.
  mcp::TokenRequest wanted{name.value_or(""), scopes.value_or(""), std::nullopt};
  // An absent or null expiresInDays means no expiry. 7 gives 7 days, while 7.5 or "7" gives the
  // 400 below.
  if (body && body->contains("expiresInDays") && !body->at("expiresInDays").is_null()) {
    const auto& days = body->at("expiresInDays");
    if (!days.is_number_integer()) {
      return error_response(http::status::bad_request, request, "expiresInDays must be a whole number");
    }
    wanted.expires_in_days = days.get<long>();
  }
  if (const auto why = mcp::AccessTokens::refusal(wanted); !why.empty()) {
    return error_response(http::status::bad_request, request, why);
  }
  const auto created = access_tokens_.create(wanted);
  log_line("access token created: \"" + created.record.name + "\" (" + created.record.scopes + ")");
  return json_response(http::status::ok, request,
                       json{{"id", created.record.id},
                            {"name", created.record.name},
                            {"scopes", created.record.scopes},
                            {"expiresAt", optional_time(created.record.expires_at)},
                            {"token", created.token}});
}

// revoke_access_token returns false both for an unknown id and for an already revoked one, so both
// get this 404.
Response Api::token_revoke(const Request& request, const std::string& token_id) {
  if (!store_.tokens().revoke_access_token(token_id, pairings_.now())) {
    return error_response(http::status::not_found, request, "unknown or already revoked token");
  }
  log_line("access token revoked: " + token_id);
  return json_response(http::status::ok, request, json{{"revoked", true}});
}

Response Api::device_activity(const Request& request, const std::string& device_id) {
  // Only existence is checked, so a revoked device's calls are still listed.
  if (!store_.devices().device(device_id)) return error_response(http::status::not_found, request, "unknown device");
  // Calls waiting in the writer count too.
  activity_.flush();
  json calls = json::array();
  for (const auto& c : store_.activity().tool_calls(device_id)) {
    calls.push_back(json{{"time", c.time},
                         {"token", c.token_name},
                         {"tool", c.tool},
                         {"path", c.path},
                         {"outcome", c.outcome},
                         {"durationMs", c.duration_ms}});
  }
  return json_response(http::status::ok, request, json{{"calls", calls}});
}

// The stopping check comes first and needs no database call. A database failure gives 503 with its
// reason logged, and otherwise the answer is 200 "ok".
asio::awaitable<Response> Api::health(const Request& request) {
  auto response = base_response(http::status::ok, request);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  // A balancer takes a stopping instance out of rotation before its channels are gone.
  if (gateway_.stopping()) {
    response.result(http::status::service_unavailable);
    response.body() = "stopping\n";
    co_return response;
  }
  if (const auto failure = co_await database_work_.run([this] { return store_.unreachable(); })) {
    log_line("health check: database unreachable: " + *failure);
    response.result(http::status::service_unavailable);
    response.body() = "database unreachable\n";
    co_return response;
  }
  response.body() = "ok\n";
  co_return response;
}

asio::awaitable<Response> Api::device_fs(const Request& request, const std::string& device_id) {
  // The body must be an object with a string "mode". The whole object, mode included, is what goes
  // to the device.
  auto body = json_body(request);
  if (!body || !string_member(*body, "mode")) {
    co_return error_response(http::status::bad_request, request, "expected a JSON object with a \"mode\" string");
  }
  const auto device = co_await database_work_.run([&] { return store_.devices().device(device_id); });
  // A revoked device gets the same 404 as an unknown one.
  if (!device || device->revoked_at) {
    co_return error_response(http::status::not_found, request, "unknown device");
  }
  // value() cannot be empty here, because the check above already found a string mode.
  const auto mode = string_member(*body, "mode").value();
  log_line("fs_request to device " + device_id + ": " + mode);
  // The body is moved into the request and is not read again after this point.
  auto outcome = co_await gateway_.request(device_id, std::move(*body));
  switch (outcome.kind) {
    case FsOutcome::Kind::answered: {
      // The device's own text, which parsed as JSON: sent on as it came, not written out again.
      auto response = base_response(http::status::ok, request);
      response.set(http::field::content_type, "application/json");
      response.body() = std::move(outcome.text);
      co_return response;
    }
    // A busy device gives 409 together with the result the gateway reported.
    case FsOutcome::Kind::busy:
      co_return json_response(http::status::conflict, request,
                              json{{"error", "device is busy with another operation"}, {"result", outcome.result}});
    case FsOutcome::Kind::offline:
      co_return error_response(http::status::service_unavailable, request,
                               "device is offline (no mcp channel connected)");
    case FsOutcome::Kind::disconnected:
      co_return error_response(http::status::bad_gateway, request, "device disconnected before answering");
    case FsOutcome::Kind::stopping:
      co_return error_response(http::status::service_unavailable, request, kStoppingText);
    // A timeout leaves the switch and ends in the 504 below.
    case FsOutcome::Kind::timed_out:
      break;
  }
  co_return error_response(http::status::gateway_timeout, request, "device did not answer in time");
}

}  // namespace service
