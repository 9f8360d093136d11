// wss:// gateways: the certificate must chain to a built-in public authority and name the host.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "support/agent_process.hpp"
#include "support/temp_home.hpp"

namespace tls_gateway_test {

namespace asio = boost::asio;
using asio::ip::tcp;

// A freshly made self-signed certificate for "localhost", PEM.
struct SelfSigned {
  std::string certificate;
  std::string key;
};

// Builds a P-256 key and a certificate signed with that same key, whose issuer is its own subject,
// so it chains to no authority. Version value 2 selects X.509 v3, which the extension below needs.
// Validity runs from an hour before now to an hour after, so the certificate is neither expired
// nor not yet valid.
SelfSigned make_self_signed() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  if (X509_EXTENSION* san =
          X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")) {
    X509_add_ext(certificate.get(), san, -1);
    X509_EXTENSION_free(san);
  }
  X509_sign(certificate.get(), key.get(), EVP_sha256());

  // Writes one object into a memory BIO and copies its bytes out as a string before the BIO is
  // freed.
  const auto to_pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  };
  return {to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate.get()); }),
          to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

// Accepts TLS connections on 127.0.0.1 with the self-signed certificate and records what the
// client said before the handshake ended.
class SelfSignedServer {
 public:
  SelfSignedServer() : tls_(asio::ssl::context::tls_server) {
    const auto made = make_self_signed();
    tls_.use_certificate_chain(asio::buffer(made.certificate));
    tls_.use_private_key(asio::buffer(made.key), asio::ssl::context::pem);
    // Registers a callback that records the server name a client offers; `this` is passed as the
    // callback argument so the static callback can reach server_name_.
    SSL_CTX_set_tlsext_servername_callback(tls_.native_handle(), &SelfSignedServer::on_server_name);
    SSL_CTX_set_tlsext_servername_arg(tls_.native_handle(), this);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system choose a free port, which is read back into port_ for the agent's
    // URL.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~SelfSignedServer() {
    // Set before the shutdown so that serve, if it is between connections, leaves its loop instead
    // of accepting again.
    stopping_ = true;
    // Wakes the blocking accept.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  unsigned short port() const { return port_; }
  int handshakes_completed() const { return completed_; }
  int handshakes_failed() const { return failed_; }
  std::string server_name() {
    std::lock_guard lock(mutex_);
    return server_name_;
  }

 private:
  // Stores the offered host name under the mutex, with a missing name stored as an empty string.
  // It returns OK, so the name never decides whether the handshake goes on.
  static int on_server_name(SSL* ssl, int*, void* self) {
    auto* server = static_cast<SelfSignedServer*>(self);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    std::lock_guard lock(server->mutex_);
    server->server_name_ = name ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }

  // Handles one connection at a time: it accepts, runs the server side of the handshake, counts
  // the outcome, and lets the stream close the socket at the end of the iteration. No application
  // data is read or written. An accept error, as caused by the destructor's shutdown, ends the
  // thread.
  void serve() {
    while (!stopping_) {
      asio::ssl::stream<tcp::socket> stream(context_, tls_);
      boost::system::error_code error;
      acceptor_.accept(stream.next_layer(), error);
      if (error) return;
      stream.handshake(asio::ssl::stream_base::server, error);
      if (error) {
        ++failed_;
      } else {
        ++completed_;
      }
    }
  }

  asio::io_context context_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{context_};
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> completed_{0};
  std::atomic<int> failed_{0};
  std::mutex mutex_;
  std::string server_name_;
};

// The agent is pointed at a wss URL on localhost. It must treat the untrusted certificate as a
// transport failure and retry. The server must see no completed handshake and at least one failed
// one, the hello must carry the host name, and nothing may reach standard output.
TEST(TlsGateway, SelfSignedCertificateIsATransportFailure) {
  SelfSignedServer server;
  testing_support::TempHome home;
  const testing_support::Environment environment = {
      {"HOME", home.path().string()},
      {"KAVRO_WS_URL", "wss://localhost:" + std::to_string(server.port()) + "/agent/ws"},
      {"KAVRO_DEVICE_TOKEN", std::string(testing_support::kTestCredential)},
      {"KAVRO_TEST_TIME_SCALE_MS", "10"}};
  testing_support::AgentProcess agent(environment);
  ASSERT_TRUE(agent.wait_stderr("Kavro account transport unavailable; retrying.", 2)) << agent.output();
  EXPECT_EQ(server.handshakes_completed(), 0);
  EXPECT_GE(server.handshakes_failed(), 1);
  EXPECT_EQ(server.server_name(), "localhost");
  EXPECT_TRUE(agent.stdout_lines().empty()) << agent.output();
}

}  // namespace tls_gateway_test
