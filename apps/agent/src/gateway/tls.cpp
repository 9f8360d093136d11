#include "gateway/tls.hpp"

#include <boost/asio/buffer.hpp>

#include "gateway/root_certificates.hpp"

boost::asio::ssl::context& tls_context() {
  static boost::asio::ssl::context context = [] {
    boost::asio::ssl::context built(boost::asio::ssl::context::tls_client);
    built.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                      boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                      boost::asio::ssl::context::no_tlsv1_1);
    // Only the authorities built in; the system's trust store is never consulted.
    const auto pem = public_root_certificates();
    boost::system::error_code ignored;
    built.add_certificate_authority(boost::asio::buffer(pem.data(), pem.size()), ignored);
    built.set_verify_mode(boost::asio::ssl::verify_peer);
    return built;
  }();
  return context;
}
