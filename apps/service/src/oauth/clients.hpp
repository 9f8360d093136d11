#pragma once

#include "store/clock.hpp"
#include "store/database_work.hpp"
#include "oauth/grant_store.hpp"
#include "oauth/metadata_fetch.hpp"
#include "http/rate_limit.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace service::oauth {

struct Client {
  std::string id;
  std::string name;
  std::vector<std::string> redirect_uris;
  // Registered here: its name is only what it calls itself. A metadata document's client is
  // named by its https URL, which the fetch has checked.
  bool registered = false;
};

struct ClientLookup {
  std::optional<Client> client;
  std::string error;  // why there is none, shown to the user on the authorization page
};

struct Registration {
  int status = 0;  // 201 on success
  nlohmann::json body;
  std::int64_t retry_after = 0;  // seconds, with 429
};

// What registrations and metadata fetches may use.
struct ClientRules {
  FetchRules fetch;
  double registration_burst = 10;
  double registration_interval_seconds = 120;
  std::size_t max_registered_clients = 1000;
};

// Who a client_id names: a client registered here (RFC 7591), or an https URL whose client
// metadata document says who it is. Documents are cached by their caching headers within bounds.
class Clients {
 public:
  Clients(GrantStore& store, DatabaseWork& database_work, const Clock& clock, ClientRules rules);

  boost::asio::awaitable<ClientLookup> find(boost::asio::any_io_executor executor, const std::string& client_id);
  // Dynamic registration (a JSON text), rate-limited per peer address and capped in number.
  // Asks the database: on its thread (see DatabaseWork).
  // Registered clients that never got a grant go after a day, the others after 90 days unused.
  Registration register_client(std::string_view body, std::string_view peer);

  // A client_id that names a metadata document: https with a path, no fragment or credentials.
  static bool is_document_url(std::string_view client_id);

 private:
  struct Cached {
    Client client;
    std::int64_t expires_at = 0;
  };

  void forget_unused();

  GrantStore& store_;
  DatabaseWork& database_work_;
  const Clock& clock_;
  ClientRules rules_;
  MetadataFetcher fetcher_;
  PeerRateLimiter registrations_;
  std::map<std::string, Cached> cache_;
};

}  // namespace service::oauth
