/*
 * Rate-limits callers with a token bucket per peer key. take refills a bucket by elapsed time
 * divided by the interval and spends one token when it can; otherwise it reports the wait.
 * peer_key folds addresses so that one host shares a bucket.
 */
#include "http/rate_limit.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cmath>

namespace service {

PeerRateLimiter::PeerRateLimiter(double burst, double interval_seconds, std::size_t max_peers)
    : burst_(std::max(1.0, burst)), interval_(std::max(0.001, interval_seconds)), max_peers_(max_peers) {}

std::string PeerRateLimiter::peer_key(std::string_view peer) {
  std::string_view host = peer;
  if (peer.starts_with('[')) {
    // "[2001:db8::7]" or "[2001:db8::7]:443"
    host = peer.substr(1, peer.find(']') == std::string_view::npos ? std::string_view::npos : peer.find(']') - 1);
  } else if (const auto colon = peer.rfind(':'); colon != std::string_view::npos) {
    host = peer.substr(0, colon);
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::string(host);
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Zeroing the low eight bytes keeps the /64 prefix, so "2001:db8::7" and "2001:db8::8" both give
  // "2001:db8::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

void PeerRateLimiter::forget_full(std::int64_t now) {
  std::erase_if(buckets_, [&](const auto& entry) {
    const auto& bucket = entry.second;
    // A bucket that would have refilled to burst by now acts like a new one, so forgetting it
    // changes no answer.
    return bucket.tokens + static_cast<double>(now - bucket.updated) / interval_ >= burst_;
  });
}

std::int64_t PeerRateLimiter::take(std::string_view peer, std::int64_t now) {
  const std::string key = peer_key(peer);
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    if (buckets_.size() >= max_peers_) forget_full(now);
    // When no bucket can be forgotten, a new peer is told to wait one interval, rounded up.
    if (buckets_.size() >= max_peers_) return static_cast<std::int64_t>(std::ceil(interval_));
    found = buckets_.emplace(key, Bucket{burst_, now}).first;
  }
  auto& bucket = found->second;
  const auto elapsed = static_cast<double>(std::max<std::int64_t>(0, now - bucket.updated));
  bucket.tokens = std::min(burst_, bucket.tokens + elapsed / interval_);
  bucket.updated = now;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return 0;
  }
  // With burst 10 and interval 6, ten takes at time t leave 0 tokens. A take at t+3 refills 0.5
  // tokens and answers ceil(0.5 × 6) = 3 seconds.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil((1 - bucket.tokens) * interval_)));
}

}  // namespace service
