#pragma once

#include "gateway/gateway.hpp"
#include "http/json_limit.hpp"
#include "http/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <kavro/channels.hpp>
#include <kavro/heartbeat.hpp>

#include <deque>
#include <memory>
#include <string>
#include <type_traits>

namespace service {

// One device channel over a WebSocket (plain or TLS). Answers "ready" once open and "pong" to
// every heartbeat; on the mcp channel it also carries "fs_request"s out and "fs_result"s in.
// One reader and at most one writer share the stream, as Beast allows. The writer runs only while
// something waits to be written, so an idle channel holds no writer, no timer and no frame for it.
// What waits to be written is bounded: a device that lets more pile up is not reading, and
// its connection is dropped rather than left to grow.
template <class Stream>
class WsSession final : public DeviceLink,
                        public DeviceChannel,
                        public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  using Upgrade = boost::beast::http::request<boost::beast::http::string_body>;

  WsSession(Stream stream, Gateway& gateway, std::string device_id, Channel channel, Upgrade request)
      : ws_(std::move(stream)),
        request_(std::move(request)),
        gateway_(gateway),
        device_id_(std::move(device_id)),
        channel_(channel) {}

  void send(std::string text) override {
    if (done_ || dropped_ || closing_) return;
    const auto& limits = gateway_.limits();
    // One frame larger than the byte limit may still go out alone.
    if (!outbox_.empty() &&
        (outbox_.size() + 1 > limits.ws_queue_frames || queued_bytes_ + text.size() > limits.ws_queue_bytes)) {
      drop();
      return;
    }
    queued_bytes_ += text.size();
    outbox_.push_back({std::move(text), false});
    start_writer();
  }

  void close() override { close_with(boost::beast::websocket::close_code::normal); }
  void go_away() override { close_with(boost::beast::websocket::close_code::going_away); }

  boost::asio::awaitable<void> run() override {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace websocket = beast::websocket;
    auto self = this->shared_from_this();

    if constexpr (!kPlainSocket) beast::get_lowest_layer(ws_).expires_never();
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // A minute of silence, six missed heartbeats, means the agent is gone.
    timeouts.idle_timeout = 6 * kavro::heartbeat_period;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(16 * 1024 * 1024);
    auto [accept_error] = co_await ws_.async_accept(request_, asio::as_tuple(asio::use_awaitable));
    // The upgrade request's fields are not needed for the rest of the channel's life.
    request_ = {};
    if (accept_error) {
      log_line(std::string(channel_name(channel_)) + " handshake failed for device " + device_id_ + ": " +
               accept_error.message());
      co_return;
    }
    gateway_.attach(device_id_, channel_, self);
    log_line(std::string(channel_name(channel_)) + " channel connected: device " + device_id_);
    send(std::string(kavro::ready_word));

    beast::flat_buffer buffer;
    std::string text;
    for (;;) {
      auto [error, size] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)size;
      if (error) break;
      const bool text_frame = ws_.got_text();
      text.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
      buffer.consume(buffer.size());
      if (!text_frame) {
        log_line(std::string(channel_name(channel_)) + " channel of device " + device_id_ +
                 " sent a binary frame; ignored");
        continue;
      }
      handle_text(text);
    }

    done_ = true;
    gateway_.detach(device_id_, channel_, this);
    log_line(std::string(channel_name(channel_)) + " channel closed: device " + device_id_);
  }

 private:
  // A plain channel runs on the bare socket; a TLS one on its stream with timers.
  static constexpr bool kPlainSocket = std::is_same_v<Stream, boost::asio::ip::tcp::socket>;

  boost::asio::ip::tcp::socket& socket() {
    if constexpr (kPlainSocket) {
      return ws_.next_layer();
    } else {
      return boost::beast::get_lowest_layer(ws_).socket();
    }
  }

  struct Outgoing {
    std::string text;
    bool close = false;
    boost::beast::websocket::close_reason reason;
  };

  void close_with(boost::beast::websocket::close_reason reason) {
    if (done_ || dropped_ || closing_) return;
    outbox_.push_back({{}, true, std::move(reason)});
    start_writer();
  }

  void start_writer() {
    if (writing_) return;
    writing_ = true;
    boost::asio::co_spawn(ws_.get_executor(), write_queued(this->shared_from_this()), boost::asio::detached);
  }

  // Ends the connection at once: a peer that reads nothing would not read a close frame either.
  void drop() {
    log_line(std::string(channel_name(channel_)) + " channel of device " + device_id_ +
             " dropped: it does not read what is sent (" + std::to_string(outbox_.size()) + " frames, " +
             std::to_string(queued_bytes_) + " bytes waiting)");
    dropped_ = true;
    outbox_.clear();
    queued_bytes_ = 0;
    boost::system::error_code ignored;
    socket().close(ignored);
  }

  void handle_text(const std::string& text) {
    switch (gateway_.receive(device_id_, channel_, text)) {
      case Received::heartbeat:
        send(std::string(kavro::pong_word));
        break;
      case Received::result:
        break;
      case Received::too_deep:
        log_line(std::string(channel_name(channel_)) + " channel of device " + device_id_ + " sent " +
                 json_error_text(JsonError::too_deep) + "; closed");
        close_with({boost::beast::websocket::close_code::policy_error, json_error_text(JsonError::too_deep)});
        break;
      case Received::unexpected:
        log_line(std::string(channel_name(channel_)) + " channel of device " + device_id_ +
                 " sent an unexpected message; ignored");
        break;
    }
  }

  // Writes what is queued, then ends. After a close frame nothing more is written; the reader
  // ends when the close handshake is done. After a failed write the writer stays marked as
  // running, so what is sent later only piles up until the queue's bound drops the channel.
  boost::asio::awaitable<void> write_queued(std::shared_ptr<WsSession> self) {
    namespace asio = boost::asio;
    while (!outbox_.empty() && !done_ && !closing_) {
      Outgoing next = std::move(outbox_.front());
      outbox_.pop_front();
      queued_bytes_ -= next.text.size();
      if (next.close) {
        outbox_.clear();
        queued_bytes_ = 0;
        closing_ = true;
        co_await ws_.async_close(next.reason, asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      ws_.text(true);
      auto [error, size] = co_await ws_.async_write(asio::buffer(next.text), asio::as_tuple(asio::use_awaitable));
      (void)size;
      if (error) co_return;
    }
    writing_ = false;
    (void)self;
  }

  boost::beast::websocket::stream<Stream> ws_;
  Upgrade request_;
  Gateway& gateway_;
  std::string device_id_;
  Channel channel_;
  std::deque<Outgoing> outbox_;
  std::size_t queued_bytes_ = 0;
  bool done_ = false;
  bool closing_ = false;
  bool writing_ = false;
  bool dropped_ = false;
};

}  // namespace service
