/*
 * Serves the MCP JSON-RPC endpoint over HTTP. The router's token gate calls gate, which runs admit
 * to check origin, host, method and bearer token before any body is read; handle then processes
 * the admitted request and turns service faults into 503 or 500 answers. post validates one
 * JSON-RPC message, acknowledges notifications and client responses with 202, and sends
 * initialize, the stateless modern revision and the session-based legacy revisions down separate
 * paths. Legacy calls need a session opened by initialize and looked up with the caller's grant id
 * on the database thread. Answers to a page on an allowed origin carry CORS headers.
 */
#include "mcp/endpoint.hpp"

#include "store/database.hpp"
#include "http/json_limit.hpp"
#include "http/log.hpp"
#include "store/access_tokens.hpp"
#include "mcp/tools.hpp"
#include "http/responses.hpp"

#include <kavro/version.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace service::mcp {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using json = nlohmann::json;

namespace {

// The 401's hint of what a client should ask the authorization server for.
std::string scope_list() {
  // Joins the known scopes with single spaces: {"a", "b"} gives "a b", and no scopes give an empty
  // string.
  std::string out;
  for (const auto& scope : known_scopes()) out += (out.empty() ? "" : " ") + scope;
  return out;
}

constexpr std::string_view kModernVersion = "2026-07-28";
// The handshake revisions, newest first; an initialize asking for another gets the first.
constexpr std::array<std::string_view, 4> kLegacyVersions{"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// Before this revision, invalid tool arguments are a JSON-RPC error rather than a tool error.
constexpr std::string_view kToolErrorsForArguments = "2025-11-25";

constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

// JSON-RPC error codes: the standard ones and those of revision 2026-07-28.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;
constexpr int kHeaderMismatch = -32020;
constexpr int kUnsupportedVersion = -32022;

// CORS for pages on an allowed origin: the headers MCP clients send, and those they must read.
constexpr std::string_view kAllowedRequestHeaders =
    "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Mcp-Method, Mcp-Name, Last-Event-ID";
constexpr std::string_view kExposedHeaders = "Mcp-Session-Id, WWW-Authenticate";
constexpr int kPreflightMaxAgeSeconds = 10 * 60;

// How long clients may keep a discovery result and a tool list.
constexpr int kDiscoverTtlMs = 60 * 60 * 1000;
constexpr int kToolsTtlMs = 5 * 60 * 1000;

constexpr std::string_view kInstructions =
    "Kavro reaches the user's own computers. Call list_devices to see them; the other tools "
    "read, change and run things on one device, always within that device's own access "
    "settings. A refusal by the device comes back as the tool's error.";

// Only an exact match counts; the modern revision is not in this list.
bool legacy_version(std::string_view version) {
  return std::find(kLegacyVersions.begin(), kLegacyVersions.end(), version) != kLegacyVersions.end();
}

// The modern revision comes first, then the legacy ones newest first: five entries in all.
json supported_versions() {
  json list = json::array({kModernVersion});
  for (const auto v : kLegacyVersions) list.push_back(v);
  return list;
}

json server_info() { return json{{"name", "kavro-service"}, {"version", kavro::version}}; }

Response reply(http::status status, const Request& request) { return base_response(status, request); }

// An answer to a page on an allowed origin (already checked) carries the CORS members.
Response with_cors(Response response, std::string_view origin) {
  // No Origin header means no browser page is involved, so the answer is left without CORS
  // members.
  if (origin.empty()) return response;
  response.set(http::field::access_control_allow_origin, origin);
  response.set(http::field::access_control_expose_headers, kExposedHeaders);
  // The allowed-origin value echoes the request, so caches must key on Origin.
  response.set(http::field::vary, "Origin");
  return response;
}

Response json_reply(http::status status, const Request& request, const json& body) {
  auto response = reply(status, request);
  response.set(http::field::content_type, "application/json");
  // Header values are echoed in some errors and need not be UTF-8.
  response.body() = body.dump(-1, ' ', false, json::error_handler_t::replace);
  return response;
}

// data is added only when it is not null. A JSON null id (used for parse errors) is still written
// as "id": null; only the discarded marker drops the member.
json rpc_error(const json& id, int code, std::string_view message, const json& data = nullptr) {
  json error{{"code", code}, {"message", message}};
  if (!data.is_null()) error["data"] = data;
  json body{{"jsonrpc", "2.0"}, {"error", error}};
  // An error about no particular request carries no id.
  if (!id.is_discarded()) body["id"] = id;
  return body;
}

json rpc_result(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// A discarded value serves as the "no id member" marker, distinct from a JSON null id.
const json kNoId = json(json::value_t::discarded);

std::string lower(std::string_view text) {
  std::string out(text);
  // Converts through unsigned char so bytes above 127 are valid arguments to tolower; only ASCII
  // letters change.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A header value in the "=?base64?...?=" form decoded, any other value as it is; nothing when
// the base64 text is not canonical (padding only at the end, at most two characters of it).
std::optional<std::string> header_value(std::string_view value) {
  constexpr std::string_view head = "=?base64?";
  constexpr std::string_view tail = "?=";
  // A value that is not wrapped is returned unchanged. This includes "=?base64?=", whose head and
  // tail overlap because it is shorter than the two together.
  if (!(value.starts_with(head) && value.ends_with(tail) && value.size() >= head.size() + tail.size())) {
    return std::string(value);
  }
  const auto encoded = value.substr(head.size(), value.size() - head.size() - tail.size());
  // Canonical base64 comes in groups of four characters.
  if (encoded.size() % 4 != 0) return std::nullopt;
  const auto data_end = encoded.find('=');
  // Padding is everything from the first '='. For an 8-character text whose first '=' is at index
  // 7, padding is 1.
  const std::size_t padding = data_end == std::string_view::npos ? 0 : encoded.size() - data_end;
  // A non-'=' character after the first '=' is refused: in "YW=I" the padding starts at index 2,
  // but 'I' follows it.
  if (padding > 2 || encoded.find_first_not_of('=', encoded.size() - padding) != std::string_view::npos) {
    return std::nullopt;
  }
  // Three bytes come from each group of four, including the zero bytes produced for padding.
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int size =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                      reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  // EVP_DecodeBlock returns -1 on characters outside the alphabet, and otherwise the full 3-per-4
  // count, padding bytes included.
  if (size < 0 || static_cast<std::size_t>(size) != decoded.size()) return std::nullopt;
  // Drops one decoded byte per '=', so 4 characters with one '=' give 2 bytes.
  decoded.resize(decoded.size() - padding);
  return decoded;
}

}  // namespace

// One JSON-RPC request on its way through the endpoint.
struct Endpoint::Call {
  // Holds references into the request and its parsed body, so a Call must not outlive either; only
  // id and method are copies.
  const Request& request;
  const Caller& caller;
  json id;
  std::string method;
  const json& params;  // an object, within the request's body: never copied

  // Defaults to 200. Errors choose their own HTTP status, and several are sent with 200 as
  // JSON-RPC errors.
  Response answer(json result, http::status status = http::status::ok) const {
    return json_reply(status, request, rpc_result(id, std::move(result)));
  }
  Response fail(http::status status, int code, std::string_view message, const json& data = nullptr) const {
    return json_reply(status, request, rpc_error(id, code, message, data));
  }
};

// runner_ takes the per-call time limit from the settings, while the sessions use the store's
// database and the clock.
Endpoint::Endpoint(Store& store, DatabaseWork& database_work, ActivityWriter& activity, Gateway& gateway,
                   Authenticator& authenticator, const Clock& clock, EndpointSettings settings)
    : authenticator_(authenticator),
      database_work_(database_work),
      settings_(std::move(settings)),
      sessions_(store.database(), clock),
      runner_(store, database_work, activity, gateway, clock, settings_.time_limit) {}

bool Endpoint::origin_allowed(std::string_view origin) const {
  // Only the request's origin is lowercased, so allowed_origins entries match only if stored
  // lowercase. Unlike the hosts, an empty list admits no origin.
  const auto wanted = lower(origin);
  return std::find(settings_.allowed_origins.begin(), settings_.allowed_origins.end(), wanted) !=
         settings_.allowed_origins.end();
}

bool Endpoint::host_allowed(std::string_view host) const {
  // With no hosts configured, any Host header is accepted.
  if (settings_.allowed_hosts.empty()) return true;
  const auto wanted = lower(host);
  return std::find(settings_.allowed_hosts.begin(), settings_.allowed_hosts.end(), wanted) !=
         settings_.allowed_hosts.end();
}

Response Endpoint::unauthorized(const Request& request) const {
  // Carries no id, because the body has not been read yet.
  auto response = json_reply(
      http::status::unauthorized, request,
      rpc_error(kNoId, kInvalidRequest, "Unauthorized: send Authorization: Bearer with a Kavro access token"));
  // Points the client at the resource metadata on the origin serving the request's host, and lists
  // every known scope it may ask for.
  response.set(http::field::www_authenticate,
               "Bearer resource_metadata=\"" + settings_.origins.for_host(request[http::field::host]) +
                   std::string(kResourceMetadataPath) + "\", scope=\"" + scope_list() + "\"");
  return response;
}

std::variant<Caller, Response> Endpoint::admit(const Request& header) {
  // DNS rebinding: a page on another origin, or a name that merely resolves to us.
  const auto origin = header[http::field::origin];
  // Clients that send no Origin header, such as non-browser agents, skip this check.
  if (!origin.empty() && !origin_allowed(origin)) {
    log_line("MCP request refused: origin " + std::string(origin) + " is not allowed");
    // The forbidden answers carry no CORS members, so a refused page cannot read them.
    return json_reply(http::status::forbidden, header, rpc_error(kNoId, kInvalidRequest, "Forbidden: origin not allowed"));
  }
  if (!host_allowed(header[http::field::host])) {
    return json_reply(http::status::forbidden, header, rpc_error(kNoId, kInvalidRequest, "Forbidden: host not allowed"));
  }
  // A page on an allowed origin gets CORS on every answer, so that a browser lets it send and
  // read; its preflight is answered before any credential is asked for.
  if (!origin.empty() && header.method() == http::verb::options) return with_cors(preflight(header), origin);
  const auto method = header.method();
  if (method != http::verb::post && method != http::verb::delete_) {
    auto response = reply(http::status::method_not_allowed, header);
    response.set(http::field::allow, "POST, DELETE");
    return with_cors(std::move(response), origin);
  }
  // An absent or unrecognized token both end in the 401 with its WWW-Authenticate hint.
  auto caller = authenticator_.authenticate(header[http::field::authorization]);
  if (!caller) return with_cors(unauthorized(header), origin);
  return std::move(*caller);
}

// Used for the router's own refusals. Origin and host are checked again because those refusals may
// come from before or instead of admit.
Response Endpoint::readable_by_page(const Request& header, Response refusal) const {
  const auto origin = header[http::field::origin];
  if (origin.empty() || !origin_allowed(origin) || !host_allowed(header[http::field::host])) return refusal;
  return with_cors(std::move(refusal), origin);
}

Response Endpoint::preflight(const Request& request) {
  // 204 with the allowed methods and headers, cacheable by the browser for ten minutes.
  auto response = reply(http::status::no_content, request);
  response.set(http::field::access_control_allow_methods, "POST, DELETE");
  response.set(http::field::access_control_allow_headers, kAllowedRequestHeaders);
  response.set(http::field::access_control_max_age, std::to_string(kPreflightMaxAgeSeconds));
  return response;
}

// The response from handle_admitted gets CORS here, whether it is a success or an error. A thrown
// failure is recorded in the two locals and answered after the try block.
asio::awaitable<Response> Endpoint::handle(const Request& request, const Caller& caller) {
  // A fault of the service's own (the database, a bug) still ends in an answer.
  std::string failure;
  std::string_view unavailable;
  try {
    auto response = co_await handle_admitted(request, caller);
    co_return with_cors(std::move(response), request[http::field::origin]);
  } catch (const DatabaseUnreachable& error) {
    failure = error.what();
    unavailable = unavailable_text(error);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  log_line("MCP request failed: " + failure);
  if (!unavailable.empty()) {
    auto response = json_reply(http::status::service_unavailable, request,
                               rpc_error(kNoId, kInternalError, "Service unavailable: " + std::string(unavailable)));
    // Invites the client to retry after five seconds.
    response.set(http::field::retry_after, "5");
    co_return with_cors(std::move(response), request[http::field::origin]);
  }
  co_return with_cors(
      json_reply(http::status::internal_server_error, request,
                 rpc_error(kNoId, kInternalError, "Internal error: the service could not complete the request")),
      request[http::field::origin]);
}

asio::awaitable<Response> Endpoint::handle_admitted(const Request& request, const Caller& caller) {
  // DELETE ends a legacy session. A request with no session header, or with a header naming the
  // modern revision, gets 405 with Allow: POST.
  if (request.method() == http::verb::delete_) {
    // Only handshake sessions can be ended; the stateless revision has none.
    const auto session = request["Mcp-Session-Id"];
    if (session.empty() || request["MCP-Protocol-Version"] == kModernVersion) {
      auto response = reply(http::status::method_not_allowed, request);
      response.set(http::field::allow, "POST");
      co_return response;
    }
    // Runs on the database thread with the caller's grant id. A false result, whether the session
    // is unknown or the close fails, answers 404.
    const auto closed =
        co_await database_work_.run([&] { return sessions_.close(std::string(session), caller.grant_id); });
    if (!closed) {
      co_return json_reply(http::status::not_found, request, rpc_error(kNoId, kInvalidRequest, "Session not found"));
    }
    co_return reply(http::status::ok, request);
  }
  co_return co_await post(request, caller);
}

asio::awaitable<Response> Endpoint::post(const Request& request, const Caller& caller) {
  // The same limited parse as every other body: nothing below may copy, compare or write out
  // a value nested deeper than kMaxJsonDepth.
  auto parsed = parse_json(request.body());
  // Per JSON-RPC, an error for an unreadable body has a null id.
  if (parsed.error != JsonError::none) {
    co_return json_reply(http::status::bad_request, request,
                         rpc_error(nullptr, kParseError,
                                   parsed.error == JsonError::too_deep
                                       ? std::string("Parse error: ") + json_error_text(parsed.error)
                                       : std::string("Parse error: the body is not JSON")));
  }
  const json& body = parsed.value;
  // value() yields null for a missing member, so a missing or non-"2.0" jsonrpc member is refused.
  // An array gets its own message because it is a batch.
  if (!body.is_object() || body.value("jsonrpc", json()) != "2.0") {
    co_return json_reply(http::status::bad_request, request,
                         rpc_error(nullptr, kInvalidRequest,
                                   body.is_array() ? "Invalid Request: batches are not supported"
                                                   : "Invalid Request: expected one JSON-RPC 2.0 message"));
  }
  const auto method = body.find("method");
  const auto id = body.find("id");
  const bool has_id = id != body.end();

  if (method == body.end()) {
    // A response from the client: nothing here ever asks the client anything.
    if (has_id && (body.contains("result") || body.contains("error"))) {
      co_return reply(http::status::accepted, request);
    }
    co_return json_reply(http::status::bad_request, request,
                         rpc_error(nullptr, kInvalidRequest, "Invalid Request: no method"));
  }
  // An id must be a string or an integer: "id": null or 1.5 is refused, while an absent id makes a
  // notification.
  if (!method->is_string() || (has_id && !id->is_string() && !id->is_number_integer())) {
    co_return json_reply(http::status::bad_request, request,
                         rpc_error(nullptr, kInvalidRequest, "Invalid Request: bad method or id"));
  }
  const auto params = body.find("params");
  if (params != body.end() && !params->is_object()) {
    co_return json_reply(http::status::bad_request, request,
                         rpc_error(has_id ? *id : kNoId, kInvalidParams, "Invalid params: params must be an object"));
  }
  // Notifications get 202. A named legacy session is touched to confirm it exists, and an unknown
  // one answers 404. Without a session header, or under the modern revision, nothing is checked.
  if (!has_id) {
    // Notifications (initialized, cancelled) need no answer; a session they name must exist.
    const auto session = request["Mcp-Session-Id"];
    if (!session.empty() && request["MCP-Protocol-Version"] != kModernVersion &&
        !co_await database_work_.run([&] { return sessions_.touch(std::string(session), caller.grant_id); })) {
      co_return json_reply(http::status::not_found, request, rpc_error(kNoId, kInvalidRequest, "Session not found"));
    }
    co_return reply(http::status::accepted, request);
  }

  // A static empty object, so Call::params always refers to a live object even when the body has
  // no params.
  static const json no_params = json::object();
  Call call{request, caller, *id, method->get<std::string>(), params != body.end() ? *params : no_params};
  // initialize runs wholly on the database thread because it opens the session synchronously. No
  // version header or session is needed.
  if (call.method == "initialize") co_return co_await database_work_.run([&] { return initialize(call); });

  const std::string version(request["MCP-Protocol-Version"]);
  if (version == kModernVersion) co_return co_await modern(call);
  // An unknown non-empty version is refused with -32022, listing the supported versions and the
  // one requested. An empty header or a legacy one takes the session path.
  if (!version.empty() && !legacy_version(version)) {
    co_return call.fail(http::status::bad_request, kUnsupportedVersion, "Unsupported protocol version",
                        json{{"supported", supported_versions()}, {"requested", version}});
  }
  const auto session = request["Mcp-Session-Id"];
  if (session.empty()) {
    const auto meta = call.params.find("_meta");
    // A _meta version key without the header means the client speaks the modern revision but left
    // out its header.
    if (meta != call.params.end() && meta->is_object() && meta->contains(kVersionKey)) {
      co_return call.fail(http::status::bad_request, kHeaderMismatch,
                          "Header mismatch: the MCP-Protocol-Version header is missing");
    }
    co_return call.fail(http::status::bad_request, kInvalidRequest,
                        "Bad Request: no Mcp-Session-Id header; start with initialize");
  }
  // use returns the revision agreed at initialize for this session and grant, or nothing when
  // there is no such session.
  const auto session_version =
      co_await database_work_.run([&] { return sessions_.use(std::string(session), caller.grant_id); });
  if (!session_version) {
    co_return call.fail(http::status::not_found, kInvalidRequest, "Session not found");
  }
  // Any handshake revision may be named in the header; the one agreed at initialize decides.
  co_return co_await legacy(call, *session_version);
}

Response Endpoint::initialize(Call& call) {
  // protocolVersion must be a string. An unknown one, including the modern revision, which
  // legacy_version does not match, is answered with the newest legacy revision.
  const auto asked = call.params.value("protocolVersion", json());
  if (!asked.is_string()) {
    return call.fail(http::status::bad_request, kInvalidParams, "Invalid params: protocolVersion is required");
  }
  const auto text = asked.get<std::string>();
  const std::string version(legacy_version(text) ? std::string_view(text) : kLegacyVersions.front());
  const auto session = sessions_.open(call.caller.grant_id, version);
  auto response = call.answer(json{{"protocolVersion", version},
                                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                                   {"serverInfo", server_info()},
                                   {"instructions", kInstructions}});
  // The session id goes back in a header, and the client must send it on every later legacy call.
  response.set("Mcp-Session-Id", session);
  return response;
}

json Endpoint::tools_list(const Caller& caller) const {
  json list = json::array();
  for (const auto& tool : tools()) {
    // A tool with an empty scope is listed for every caller.
    if (caller.may(tool.scope)) list.push_back(describe(tool));
  }
  return list;
}

asio::awaitable<Response> Endpoint::legacy(Call& call, const std::string& version) {
  if (call.method == "ping") co_return call.answer(json::object());
  if (call.method == "tools/list") co_return call.answer(json{{"tools", tools_list(call.caller)}});
  if (call.method == "tools/call") co_return co_await tools_call(call, version);
  // Under the legacy revisions an unknown method is a JSON-RPC error sent with HTTP 200; the
  // modern path answers 404.
  co_return call.fail(http::status::ok, kMethodNotFound, "Method not found: " + call.method);
}

asio::awaitable<Response> Endpoint::modern(Call& call) {
  const auto& request = call.request;
  // The modern revision repeats the method in the Mcp-Method header, and the header must equal the
  // body's method exactly.
  if (request["Mcp-Method"] != call.method) {
    co_return call.fail(http::status::bad_request, kHeaderMismatch,
                        "Header mismatch: Mcp-Method does not match the body's method");
  }
  const auto meta = call.params.find("_meta");
  if (meta == call.params.end() || !meta->is_object() || !meta->contains(kVersionKey) ||
      !meta->at(kVersionKey).is_string() || !meta->contains(kCapabilitiesKey) ||
      !meta->at(kCapabilitiesKey).is_object()) {
    co_return call.fail(http::status::bad_request, kInvalidParams,
                        "Invalid params: _meta needs io.modelcontextprotocol/protocolVersion and "
                        "io.modelcontextprotocol/clientCapabilities");
  }
  // The _meta version must name the modern revision; this path is only reached when the header
  // already does.
  if (meta->at(kVersionKey) != kModernVersion) {
    co_return call.fail(http::status::bad_request, kHeaderMismatch,
                        "Header mismatch: MCP-Protocol-Version does not match _meta");
  }
  if (call.method == "tools/call") {
    const auto name = header_value(request["Mcp-Name"]);
    const auto body_name = call.params.find("name");
    // Emptiness is checked on the raw header because header_value returns an empty value
    // unchanged. A non-string params.name never equals the decoded string.
    if (request["Mcp-Name"].empty() || !name || body_name == call.params.end() || *body_name != *name) {
      co_return call.fail(http::status::bad_request, kHeaderMismatch,
                          "Header mismatch: Mcp-Name does not match the tool's name");
    }
  }

  json result;
  if (call.method == "server/discover") {
    result = json{{"supportedVersions", supported_versions()},
                  {"capabilities", {{"tools", json::object()}}},
                  {"instructions", kInstructions},
                  {"ttlMs", kDiscoverTtlMs},
                  {"cacheScope", "public"}};
  } else if (call.method == "tools/list") {
    // The list depends on the token's scopes.
    result = json{{"tools", tools_list(call.caller)}, {"ttlMs", kToolsTtlMs}, {"cacheScope", "private"}};
  } else if (call.method == "tools/call") {
    // tools_call adds resultType and _meta itself for the modern revision, so its answer returns
    // here directly.
    auto response = co_await tools_call(call, std::string(kModernVersion));
    co_return response;
  } else {
    co_return call.fail(http::status::not_found, kMethodNotFound, "Method not found: " + call.method);
  }
  // Every other modern result is marked complete and carries the server info in _meta.
  result["resultType"] = "complete";
  result["_meta"] = json{{kServerInfoKey, server_info()}};
  co_return call.answer(std::move(result));
}

asio::awaitable<Response> Endpoint::tools_call(Call& call, const std::string& version) {
  const bool modern_era = version == kModernVersion;
  const auto name = call.params.find("name");
  if (name == call.params.end() || !name->is_string()) {
    // A missing name or an unknown tool is a JSON-RPC error sent with HTTP 200.
    co_return call.fail(http::status::ok, kInvalidParams, "Invalid params: the tool name is missing");
  }
  const auto* tool = find_tool(name->get<std::string>());
  if (!tool) {
    co_return call.fail(http::status::ok, kInvalidParams, "Unknown tool: " + name->get<std::string>());
  }
  if (!call.caller.may(tool->scope)) {
    // A missing scope is a 403 whose WWW-Authenticate names the scope needed, so the client can
    // ask the authorization server for it.
    auto response = call.fail(http::status::forbidden, kInvalidRequest,
                              "Forbidden: " + std::string(tool->name) + " needs the scope " + std::string(tool->scope));
    response.set(http::field::www_authenticate, "Bearer error=\"insufficient_scope\", scope=\"" +
                                                    std::string(tool->scope) + "\", resource_metadata=\"" +
                                                    settings_.origins.for_host(call.request[http::field::host]) +
                                                    std::string(kResourceMetadataPath) + "\"");
    co_return response;
  }
  // An absent arguments member is treated as an empty object.
  const auto arguments = call.params.value("arguments", json::object());
  json result;
  if (const auto error = argument_error(*tool, arguments); !error.empty()) {
    // From 2025-11-25 on, invalid arguments are a tool error the model can correct.
    if (version < kToolErrorsForArguments) {
      co_return call.fail(http::status::ok, kInvalidParams, "Invalid params: " + error);
    }
    result = tool_error("Invalid arguments for " + std::string(tool->name) + ": " + error);
  } else {
    // Runs the tool for this caller through runner_, whose time limit comes from the settings.
    result = co_await runner_.call(call.caller, *tool, arguments);
  }
  if (modern_era) {
    result["resultType"] = "complete";
    result["_meta"] = json{{kServerInfoKey, server_info()}};
  }
  co_return call.answer(std::move(result));
}

std::vector<Route> Endpoint::routes() {
  const auto answer = [this](const RouteCall& call) {
    // Relies on gate having stored a Caller in the admission; any_cast throws if it holds anything
    // else.
    return handle(call.request, std::any_cast<const Caller&>(call.caller));
  };
  const auto readable = [this](const Request& header, Response refusal) {
    return readable_by_page(header, std::move(refusal));
  };
  // POST gets a JSON body of up to 1 MiB. Every other method matches the second route with the
  // small limit, and the router prefers the method-specific route.
  std::vector<Route> routes{
      {kPost, std::string(kEndpointPath), {1024 * 1024, true}, Access::token, answer},
      {kAnyMethod, std::string(kEndpointPath), kSmallBody, Access::token, answer},
  };
  for (auto& route : routes) {
    // JSON-RPC's own error for a body nested too deeply.
    route.own_depth_errors = true;
    // An abandoned tool call stops being awaited once the client disconnects.
    route.ends_when_caller_leaves = true;
    // Router refusals to an allowed page get CORS, so the page can read why it was refused.
    route.dress_refusal = readable;
  }
  return routes;
}

Admission Endpoint::gate(const Request& header) {
  Admission admission;
  auto admitted = admit(header);
  // A refusal leaves authenticated false, so the router keeps the smaller body limit. Only an
  // admitted caller marks the admission authenticated and carries the Caller for the handler.
  if (auto* refusal = std::get_if<Response>(&admitted)) {
    admission.refusal = std::move(*refusal);
  } else {
    admission.caller = std::move(std::get<Caller>(admitted));
    admission.authenticated = true;
  }
  return admission;
}

}  // namespace service::mcp
