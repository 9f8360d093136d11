// A text frame from a device, on either channel, while one operation request waits for its
// answer. The first byte picks the channel, the rest is the frame; "@ID@" stands for the
// waiting request's id.
//
// Whatever the frame, the gateway takes it without an exception, and the waiting request
// completes as answered exactly when the frame was that request's "fs_result" on the mcp
// channel.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz_service.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  auto& b = service_fuzz::base();
  const auto channel = data[0] % 2 == 0 ? service::Channel::mcp : service::Channel::account;

  boost::asio::io_context io;
  service::Gateway gateway(io.get_executor(), *b.pairings, *b.activity, b.clock, std::chrono::hours(1),
                           service_fuzz::limits());
  auto link = std::make_shared<service_fuzz::AnsweringLink>(io, gateway, b.device_id);
  link->answer = false;
  gateway.attach(b.device_id, service::Channel::mcp, link);
  if (channel == service::Channel::account)
    gateway.attach(b.device_id, channel, std::make_shared<service_fuzz::AnsweringLink>(io, gateway, b.device_id));

  auto outcome = boost::asio::co_spawn(io, gateway.request(b.device_id, {{"mode", "stat"}, {"path", "~"}}),
                                       boost::asio::use_future);
  io.poll();
  const auto sent = nlohmann::json::parse(link->last_sent, nullptr, false);
  if (sent.is_discarded() || !sent.contains("id")) std::abort();
  const std::string id = sent["id"].get<std::string>();

  const std::string text =
      service_fuzz::substitute(std::string(reinterpret_cast<const char*>(data + 1), size - 1),
                               [&](std::string_view name) { return name == "ID" ? id : std::string(); });
  const service::Received received = gateway.receive(b.device_id, channel, text);
  io.poll();

  // A request that no frame answered ends when its channel goes.
  gateway.detach(b.device_id, service::Channel::mcp, link.get());
  io.run();
  const service::FsOutcome result = outcome.get();

  const auto message = nlohmann::json::parse(text, nullptr, false);
  const bool answers = channel == service::Channel::mcp && message.is_object() &&
                       message.value("type", nlohmann::json()) == "fs_result" &&
                       message.value("id", nlohmann::json()) == id;
  const bool answered =
      result.kind == service::FsOutcome::Kind::answered || result.kind == service::FsOutcome::Kind::busy;
  if (answers != answered || (answers && received != service::Received::result) ||
      (!answered && result.kind != service::FsOutcome::Kind::disconnected)) {
    std::fprintf(stderr, "gateway_message_fuzz: frame %s answered %d received %d\n", text.c_str(),
                 static_cast<int>(result.kind), static_cast<int>(received));
    std::abort();
  }
  return 0;
}
