#pragma once

#include "clock.hpp"
#include "oauth/grant_store.hpp"
#include "oauth/metadata_fetch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace service::oauth {

struct Client {
  std::string id;
  std::string name;
  std::vector<std::string> redirect_uris;
};

struct ClientLookup {
  std::optional<Client> client;
  std::string error;  // why there is none, shown to the user on the authorization page
};

struct Registration {
  int status = 0;  // 201 on success
  nlohmann::json body;
};

// Who a client_id names: a client registered here (RFC 7591), or an https URL whose client
// metadata document says who it is. Documents are cached by their caching headers within bounds.
class Clients {
 public:
  Clients(GrantStore& store, const Clock& clock, FetchRules rules);

  boost::asio::awaitable<ClientLookup> find(boost::asio::any_io_executor executor, const std::string& client_id);
  // Dynamic registration, rate-limited and capped in number.
  Registration register_client(const nlohmann::json& metadata);

  // A client_id that names a metadata document: https with a path, no fragment or credentials.
  static bool is_document_url(std::string_view client_id);

 private:
  struct Cached {
    Client client;
    std::int64_t expires_at = 0;
  };

  GrantStore& store_;
  const Clock& clock_;
  FetchRules rules_;
  std::map<std::string, Cached> cache_;
};

}  // namespace service::oauth
