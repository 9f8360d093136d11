#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <filesystem>
#include <string>

namespace service::oauth {

struct FetchRules {
  // Tests only: loopback addresses are allowed too, and this authority is trusted besides the
  // system's roots.
  std::filesystem::path testing_ca_file;
};

struct Fetched {
  bool ok = false;
  std::string error;  // why not, in one sentence
  std::string body;
  std::int64_t max_age_seconds = -1;  // from Cache-Control, -1 when absent
};

// Whether an address is one that a stranger's URL may make us connect to: not loopback,
// private, link-local, shared, documentation, multicast or reserved.
bool public_address(const boost::asio::ip::address& address);

// GETs a client metadata document at a URL that someone outside chose: https only, no redirects,
// at most 64 KiB within 5 seconds, and only to addresses that were checked after resolving.
boost::asio::awaitable<Fetched> fetch_metadata_document(boost::asio::any_io_executor executor, std::string url,
                                                        FetchRules rules);

}  // namespace service::oauth
