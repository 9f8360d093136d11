/*
 * Picks the client address out of the last X-Forwarded-For field of a request header. It returns
 * the address as canonical text: plain for IPv4 and bracketed for IPv6, so the same client gives
 * the same string.
 */
#include "http/forwarded_peer.hpp"

#include <boost/asio/ip/address.hpp>

namespace service {

std::optional<std::string> forwarded_peer(const Request& header) {
  std::string_view last;
  bool found = false;
  const auto [first, end] = header.equal_range("X-Forwarded-For");
  for (auto field = first; field != end; ++field) {
    last = field->value();
    found = true;
  }
  if (!found) return std::nullopt;
  if (const auto comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  if (last.size() > 2 && last.front() == '[' && last.back() == ']') last = last.substr(1, last.size() - 2);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(last, ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_v4() ? address.to_string() : "[" + address.to_string() + "]";
}

}  // namespace service
