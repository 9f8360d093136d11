#pragma once

#include "http/limits.hpp"

#include <kavro/channels.hpp>
#include <kavro/operations.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace service {

// How long an operation request waits for its device by default: longer than a command may run
// there, so that a command's own time-out reaches the caller rather than the service's.
inline constexpr std::chrono::seconds kDefaultFsTimeout{30};
static_assert(kDefaultFsTimeout > kavro::command_time_limit);

struct Config {
  std::string address = "127.0.0.1";
  unsigned short port = kavro::local_service_port;  // 0 picks a free port
  std::filesystem::path database;
  std::string email = "owner@localhost";
  std::filesystem::path tls_certificate;
  std::filesystem::path tls_key;
  bool insecure_listen = false;
  std::chrono::milliseconds fs_timeout{kDefaultFsTimeout};
  Limits limits;
  // Tests only: client metadata documents may come from loopback, signed by this authority.
  std::filesystem::path testing_client_metadata_ca;
  // Browser origins, beside the service's own, that may call /mcp.
  std::vector<std::string> allowed_origins;
  // "https://name[:port]" when a reverse proxy serves the service under that origin.
  std::string public_origin;
  // Addresses of reverse proxies whose X-Forwarded-For (last entry) names the peer.
  std::vector<std::string> trusted_proxies;
};

// Why the configuration may not be served, or empty when it may: a listener outside loopback
// needs TLS or an explicit --insecure-listen, and the --public-origin that clients reach it by.
// This and the next are the listener's own checks (server.cpp), asked before a service exists.
std::string listen_refusal(const Config& config);
// Why a --public-origin or --allowed-origin value is not an origin, or empty when it is one.
std::string origin_refusal(const std::string& origin);

}  // namespace service
