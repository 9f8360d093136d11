#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace service {

// A token bucket per peer address: `burst` requests at once, then one more every `interval`
// seconds. Times are whole seconds from the service's clock, so tests move time instead of
// sleeping. The table forgets peers whose bucket is full again, and refuses everyone new once
// it holds max_peers, so a flood of addresses cannot grow it without end.
class PeerRateLimiter {
 public:
  PeerRateLimiter(double burst, double interval_seconds, std::size_t max_peers = 65536);

  // 0 when the request may go ahead (and is counted), else the seconds until it may.
  std::int64_t take(std::string_view peer, std::int64_t now);

  // The key a peer is counted under: its IP address, IPv6 addresses by their /64 prefix
  // (one host usually holds a whole /64). Takes "address:port" as the service's log lines
  // write it (IPv6 without brackets), and an address alone as a trusted proxy reports it
  // ("203.0.113.7", IPv6 in brackets).
  static std::string peer_key(std::string_view peer);

 private:
  struct Bucket {
    double tokens = 0;
    std::int64_t updated = 0;
  };
  void forget_full(std::int64_t now);

  double burst_;
  double interval_;
  std::size_t max_peers_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace service
