#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace service {

// The origin in the addresses the service hands out (OAuth issuer, resource, endpoints). With
// --public-origin it is that one for every request. Without it, a client that reached a loopback
// listener by one of the names the listener answers to (its own address, "localhost") gets
// addresses with the name it used, because RFC 9728 makes it check that the resource it is
// given is the URL it asked. Any other Host gets the home origin.
class Origins {
 public:
  Origins() = default;
  // One origin for every request, e.g. "https://kavro.example.org" (lower case, no slash).
  explicit Origins(std::string home);
  // scheme "http" or "https"; names as they appear in a Host header ("127.0.0.1", "[::1]",
  // "localhost"), the first being the home origin's.
  Origins(std::string scheme, std::vector<std::string> names, unsigned short port);

  // Where people sign in: the origin of sign-in addresses and of the account pages.
  const std::string& home() const { return home_; }
  // The origin for a request's Host header: the host's own when it names this listener, else home().
  std::string for_host(std::string_view host) const;
  // Whether for_host() can answer this origin.
  bool ours(std::string_view origin) const;

 private:
  std::string home_;
  std::string scheme_;
  std::vector<std::string> names_;  // empty with a single origin
  unsigned short port_ = 0;
};

}  // namespace service
