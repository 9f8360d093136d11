#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace service::oauth {

struct FetchRules {
  // Tests only: loopback addresses are allowed too, and this authority is trusted besides the
  // system's roots.
  std::filesystem::path testing_ca_file;
  // The whole fetch, name resolution included.
  std::chrono::milliseconds deadline{5000};
  // Fetches at once; a name lookup that outlasts its fetch counts until it ends.
  std::size_t max_concurrent = 8;
  // Tests only: answers a host name's addresses in place of the system's resolver (on a thread
  // of its own, like the system's).
  std::function<std::vector<boost::asio::ip::address>(const std::string& host)> testing_resolve;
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

// GETs client metadata documents at URLs that someone outside chose: https only, no redirects,
// at most 64 KiB within the deadline, and only to addresses that were checked after resolving.
// The system's resolver cannot be cancelled, so each lookup runs on a thread that is left behind
// when the deadline comes first; the cap on fetches at once counts such threads until they end.
class MetadataFetcher {
 public:
  explicit MetadataFetcher(FetchRules rules);

  boost::asio::awaitable<Fetched> fetch(boost::asio::any_io_executor executor, std::string url);
  // Fetches and name lookups under way, left-behind lookups included.
  std::size_t in_flight() const { return in_flight_->load(); }

 private:
  FetchRules rules_;
  std::shared_ptr<std::atomic<std::size_t>> in_flight_;
};

}  // namespace service::oauth
