#pragma once

#include "http/responses.hpp"

#include <optional>
#include <string>

namespace service {

// The client a trusted reverse proxy speaks for: the last address in the request's last
// X-Forwarded-For field, the one the proxy itself added. IPv4 as "203.0.113.7", IPv6 in
// brackets, "[2001:db8::7]" (PeerRateLimiter::peer_key reads both). Nothing when the field is
// missing or its last entry is not an IP address.
std::optional<std::string> forwarded_peer(const Request& header);

}  // namespace service
