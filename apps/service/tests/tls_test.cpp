// With a certificate and key the one listener serves https:// and wss://, and plain HTTP on the
// same port is not answered as if it were secure.
#include "support/service_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>

namespace service_test {
namespace tls_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Each test gets a service whose configuration make_certificate adjusted before it started, so its
// single listener speaks TLS.
class ServiceTls : public ::testing::Test {
 protected:
  // Points the configuration at cert.pem and key.pem in the service's folder and makes them with
  // the openssl command line: a self-signed P-256 certificate valid two days whose subject
  // alternative name is IP 127.0.0.1. A failing command throws, which fails the fixture.
  static void make_certificate(service::Config& config, const std::filesystem::path& folder) {
    config.tls_certificate = folder / "cert.pem";
    config.tls_key = folder / "key.pem";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        config.tls_key.string() + "' -out '" + config.tls_certificate.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
  }

  // A client context that trusts only the service's own certificate and checks the host.
  ssl::context client_context() {
    ssl::context context(ssl::context::tls_client);
    // The self-signed certificate serves as its own trust anchor, so only that one file is loaded.
    context.load_verify_file((svc.folder() / "cert.pem").string());
    context.set_verify_mode(ssl::verify_peer);
    return context;
  }

  RunningService svc{&ServiceTls::make_certificate};
};

TEST_F(ServiceTls, ServesThePairingApiOverHttps) {
  EXPECT_TRUE(svc.service().origin().starts_with("https://127.0.0.1:")) << svc.service().origin();
  asio::io_context io;
  auto context = client_context();
  ssl::stream<tcp::socket> stream(io, context);
  stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), svc.port()});
  // The handshake throws if the certificate does not verify, which fails the test.
  stream.handshake(ssl::stream_base::client);
  http::request<http::string_body> request{http::verb::post, "/api/desktop/pair/start", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.body() = R"({"name":"Secure Mac","os":"macos"})";
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  EXPECT_EQ(response.result_int(), 200) << response.body();
  EXPECT_NE(response.body().find("\"userCode\""), std::string::npos) << response.body();
}

TEST_F(ServiceTls, AcceptsDevicesOverWssAndMarksTheCookieSecure) {
  const auto device = [&] {
    // Pair through the secure listener with the admin token.
    asio::io_context io;
    auto context = client_context();
    // Each call opens a fresh TLS connection for one request; targets under /account (the sign-in
    // link) go as GET, all others as POST.
    auto call = [&](const std::string& target, const std::string& body, const std::string& auth) {
      ssl::stream<tcp::socket> stream(io, context);
      stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), svc.port()});
      stream.handshake(ssl::stream_base::client);
      http::request<http::string_body> request{target.starts_with("/account") ? http::verb::get : http::verb::post,
                                               target, 11};
      request.set(http::field::host, "127.0.0.1");
      if (!auth.empty()) request.set(http::field::authorization, "Bearer " + auth);
      if (!body.empty()) request.set(http::field::content_type, "application/json");
      request.body() = body;
      request.prepare_payload();
      http::write(stream, request);
      beast::flat_buffer buffer;
      http::response<http::string_body> response;
      http::read(stream, buffer, response);
      return response;
    };
    const auto started = json::parse(call("/api/desktop/pair/start", R"({"name":"M","os":"macos"})", "").body());
    const auto code = started.value("userCode", "");
    // Approves the pairing by its user code with the admin token as bearer; 200 is expected.
    EXPECT_EQ(call("/api/account/pairings/" + code + "/approve", "{}", svc.service().admin_token()).result_int(), 200);
    const auto url = svc.service().signin_url();
    // signin_url() answers a full URL, so the part from /account/signin onward is used as the
    // request target; its Set-Cookie must carry the Secure attribute.
    const auto signin = call(url.substr(url.find("/account/signin")), "", "");
    EXPECT_NE(std::string(signin[http::field::set_cookie]).find("; Secure"), std::string::npos);
    return started.value("credential", "");
  }();

  asio::io_context io;
  auto context = client_context();
  websocket::stream<ssl::stream<tcp::socket>> ws(io, context);
  // The layers are opened from the bottom: TCP connect, then the TLS handshake, then the WebSocket
  // upgrade carrying the device credential as bearer.
  ws.next_layer().next_layer().connect({asio::ip::make_address("127.0.0.1"), svc.port()});
  ws.next_layer().handshake(ssl::stream_base::client);
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& request) { request.set(http::field::authorization, "Bearer " + device); }));
  ws.handshake("127.0.0.1", "/agent/ws");
  beast::flat_buffer buffer;
  ws.read(buffer);
  // The first frame after the upgrade is expected to be the text "ready".
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "ready");
  ws.close(websocket::close_code::normal);
}

TEST_F(ServiceTls, PlainHttpOnTheSecurePortGetsNoAnswer) {
  // Plain HTTP bytes sent to the TLS port must make send_request throw rather than return any
  // reply.
  EXPECT_ANY_THROW(send_request(svc.port(), "POST", "/api/desktop/pair/start", R"({"name":"M","os":"macos"})"));
}

}  // namespace tls_test
}  // namespace service_test
