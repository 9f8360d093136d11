#pragma once

// What both service fuzz targets stand on: one store in a temporary folder with one paired
// device, and a device channel that answers every operation request it carries.
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "store/clock.hpp"
#include "store/database_work.hpp"
#include "gateway/gateway.hpp"
#include "http/limits.hpp"
#include "store/access_tokens.hpp"
#include "oauth/authorization_server.hpp"
#include "pairing/pairing.hpp"
#include "store/signin.hpp"
#include "store/store.hpp"

namespace service_fuzz {

namespace fs = std::filesystem;

// The service's own limits, as it runs with no options.
inline const service::Limits& limits() {
  static const service::Limits defaults;
  return defaults;
}

struct Base {
  service::SystemClock clock;
  fs::path folder;
  std::unique_ptr<service::Store> store;
  // A SQLite file: every call runs inline.
  service::DatabaseWork database_work;
  std::unique_ptr<service::ActivityWriter> activity;
  std::unique_ptr<service::Pairings> pairings;
  std::unique_ptr<service::SignIn> signin;
  std::unique_ptr<service::mcp::AccessTokens> access_tokens;
  std::unique_ptr<service::oauth::AuthorizationServer> oauth;
  std::string admin_token = std::string(64, 'a');
  std::string device_id;
  std::string credential;
  // A pairing left pending, for the status and approval routes.
  service::StartedPairing pending;
};

inline Base& base() {
  static Base* made = [] {
    auto* b = new Base;
    const fs::path shm = "/dev/shm";
    static std::string folder =
        ((fs::is_directory(shm) ? shm : fs::temp_directory_path()) / "kavro-service-fuzz-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    });
    b->folder = folder;
    b->store = std::make_unique<service::Store>(b->folder / "kavro.db");
    b->activity = std::make_unique<service::ActivityWriter>(std::make_unique<service::Store>(b->folder / "kavro.db"));
    b->pairings = std::make_unique<service::Pairings>(*b->store, b->clock, limits().max_pending_pairings);
    b->signin = std::make_unique<service::SignIn>(b->store->database(), b->clock, b->admin_token);
    b->access_tokens = std::make_unique<service::mcp::AccessTokens>(*b->store, b->clock);
    b->oauth = std::make_unique<service::oauth::AuthorizationServer>(
        b->store->database(), b->database_work, *b->signin, b->clock,
        service::oauth::Settings{service::Origins("http://127.0.0.1:8788"), false, {}});
    const auto paired = b->pairings->start("Fuzz Mac", "macOS");
    if (!paired || b->pairings->approve(paired->user_code, &b->device_id) != service::Decision::done) std::abort();
    b->credential = paired->credential;
    const auto pending = b->pairings->start("Pending Mac", "macOS");
    if (!pending) std::abort();
    b->pending = *pending;
    return b;
  }();
  return *made;
}

// Replaces every "@NAME@" of the input with the fixture's value, so that seeds can name the
// device, its credential or the pending request without knowing their random values.
inline std::string substitute(std::string text, const std::function<std::string(std::string_view)>& value) {
  for (std::size_t at = text.find('@'); at != std::string::npos;) {
    const auto end = text.find('@', at + 1);
    if (end == std::string::npos) break;
    const std::string name = text.substr(at + 1, end - at - 1);
    const std::string replacement = value(name);
    if (replacement.empty()) {
      at = text.find('@', at + 1);
      continue;
    }
    text.replace(at, end - at + 1, replacement);
    at = text.find('@', at + replacement.size());
  }
  return text;
}

// A device's mcp channel that answers each "fs_request" at once with a successful result
// echoing the request, as an agent would.
class AnsweringLink final : public service::DeviceLink {
 public:
  AnsweringLink(boost::asio::io_context& io, service::Gateway& gateway, std::string device_id)
      : io_(io), gateway_(gateway), device_id_(std::move(device_id)) {}

  void send(std::string text) override {
    last_sent = text;
    const auto request = nlohmann::json::parse(text, nullptr, false);
    if (!answer || !request.is_object() || !request.contains("id")) return;
    nlohmann::json result = {{"type", "fs_result"}, {"id", request["id"]}, {"ok", true}, {"data", request}};
    boost::asio::post(io_, [this, result] { gateway_.deliver(device_id_, result, result.dump()); });
  }
  void close() override { closed = true; }

  bool answer = true;
  bool closed = false;
  std::string last_sent;

 private:
  boost::asio::io_context& io_;
  service::Gateway& gateway_;
  std::string device_id_;
};

}  // namespace service_fuzz
