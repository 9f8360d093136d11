/*
 * Fetches a one-time sign-in address from a running service for the command line.
 * request_signin_link checks --public-origin, reads the admin token file and dials the listener,
 * using loopback for wildcard listen addresses. It then runs exchange over plain TCP, or over TLS
 * trusting the configured certificate when one is set. Every failure becomes a runtime_error
 * worded for the user. The returned path is joined to the public origin, or else to the scheme and
 * authority it dialled.
 */
#include "cli/signin_link.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAnswerLimit = std::chrono::seconds(10);

// Trailing \n and \r are stripped, so "abc\r\n" gives "abc"; a file that cannot be read, or that
// holds only line breaks, throws.
std::string read_admin_token(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto token = text.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (!in || token.empty()) {
    throw std::runtime_error("cannot read the admin token from " + file.string() +
                             "; is kavro-service running with this database?");
  }
  return token;
}

// Where to reach the listener from this computer: its own address, or loopback for a wildcard.
std::string connect_host(const std::string& listen) {
  if (listen == "localhost" || listen == "0.0.0.0") return "127.0.0.1";
  if (listen == "::") return "::1";
  return listen;
}

// Sends one HTTP/1.1 POST with body "{}" and the token as a bearer credential, then does one
// blocking read. Being a template, the same code runs on the TCP stream and on the TLS stream. I/O
// errors throw system_error.
template <class Stream>
http::response<http::string_body> exchange(Stream& stream, const std::string& host, const std::string& token) {
  http::request<http::string_body> request{http::verb::post, "/api/admin/signin-link", 11};
  request.set(http::field::host, host);
  request.set(http::field::authorization, "Bearer " + token);
  request.set(http::field::content_type, "application/json");
  request.body() = "{}";
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return response;
}

}  // namespace

std::string request_signin_link(const Options& options) {
  const auto& config = options.config;
  // This is checked first, so a bad --public-origin fails before the token file or the network is
  // touched.
  if (!config.public_origin.empty()) {
    if (const auto refusal = origin_refusal(config.public_origin); !refusal.empty()) {
      throw std::runtime_error("--public-origin: " + refusal);
    }
  }
  const auto token = read_admin_token(options.admin_token_file);
  const auto host = connect_host(config.address);
  const bool tls = !config.tls_certificate.empty();
  const std::string port = std::to_string(config.port);
  // IPv6 hosts are bracketed, so ::1 on port 8788 gives "[::1]:8788". That string serves as both
  // the Host header and the default origin, while the resolver gets the bare host.
  const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;

  asio::io_context io;
  tcp::resolver resolver(io);
  beast::tcp_stream tcp_stream(io);
  tcp_stream.expires_after(kAnswerLimit);
  boost::system::error_code ec;
  const auto endpoints = resolver.resolve(host, port, ec);
  if (!ec) tcp_stream.connect(endpoints, ec);
  if (ec) {
    throw std::runtime_error("cannot reach kavro-service at " + authority + " (" + ec.message() +
                             "); is it running? Give the same --listen and --port as the service");
  }
  http::response<http::string_body> response;
  try {
    if (tls) {
      // The service's own certificate is the trust anchor: this is our own listener.
      asio::ssl::context context(asio::ssl::context::tls_client);
      context.load_verify_file(config.tls_certificate.string());
      // Partial chains let the loaded certificate anchor verification even when it is not a
      // self-signed root.
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context.native_handle()), X509_V_FLAG_PARTIAL_CHAIN);
      context.set_verify_mode(asio::ssl::verify_peer);
      beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), context);
      stream.handshake(asio::ssl::stream_base::client);
      response = exchange(stream, authority, token);
    } else {
      response = exchange(tcp_stream, authority, token);
    }
  } catch (const boost::system::system_error& error) {
    throw std::runtime_error("kavro-service at " + authority + " did not answer: " + error.code().message());
  }
  if (response.result() == http::status::unauthorized || response.result() == http::status::forbidden) {
    throw std::runtime_error("the service at " + authority +
                             " did not accept the admin token; is it running with this database?");
  }
  // Parsed without exceptions: bad JSON yields a discarded value, which fails is_object and
  // reaches the generic error below.
  const auto body = nlohmann::json::parse(response.body(), nullptr, false);
  if (response.result() != http::status::ok || !body.is_object() || !body.contains("path") ||
      !body["path"].is_string()) {
    throw std::runtime_error("unexpected answer from the service: HTTP " + std::to_string(response.result_int()));
  }
  // Behind a proxy the listener's own address is not one a browser can reach.
  auto origin =
      config.public_origin.empty() ? std::string(tls ? "https://" : "http://") + authority : config.public_origin;
  // Only one trailing slash is removed before the path is appended as it came.
  if (origin.ends_with('/')) origin.pop_back();
  return origin + body["path"].get<std::string>();
}

}  // namespace service
