#pragma once

// The WebSocket side of both transports. Included only by plain_connection.cpp and
// tls_connection.cpp, so each compiles one stream type of its own.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <utility>

#include "gateway/connection.hpp"

template <class Stream>
class WebSocketConnection : public GatewayConnection {
 public:
  template <class... Args>
  explicit WebSocketConnection(Args&&... args) : socket_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<boost::system::error_code> secure(const std::string&) override {
    co_return boost::system::error_code{};
  }

  boost::asio::awaitable<Upgrade> upgrade(const std::string& host_header, const std::string& target,
                                          const std::string& authorization) override {
    namespace websocket = boost::beast::websocket;
    socket_.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
      request.erase(boost::beast::http::field::user_agent);
      request.set(boost::beast::http::field::authorization, authorization);
    }));
    socket_.read_message_max(kMaxIncomingMessageBytes);
    socket_.auto_fragment(false);
    // A client masks each frame through this buffer and sends it one buffer-full at a time, each
    // piece a further trip through the scheduler; make a result of a 64 KiB read one piece. The
    // buffer is allocated once and only the part a message uses is touched.
    socket_.write_buffer_bytes(kWriteBufferBytes);

    websocket::response_type response;
    auto [error] = co_await socket_.async_handshake(response, host_header, target, use_tuple);
    // The accepted response is not examined further.
    if (error == websocket::error::upgrade_declined)
      co_return Upgrade{error, true, static_cast<int>(response.result_int())};
    co_return Upgrade{error};
  }

  boost::asio::awaitable<Incoming> read() override {
    buffer_.clear();
    auto [error, bytes] = co_await socket_.async_read(buffer_, use_tuple);
    (void)bytes;
    Incoming incoming{error};
    if (!error) {
      incoming.text = socket_.got_text();
      if (incoming.text) incoming.message = boost::beast::buffers_to_string(buffer_.data());
    }
    // A rare large message does not keep its buffer for the rest of the session.
    if (buffer_.capacity() > kKeptMessageBytes) buffer_ = boost::beast::flat_buffer{};
    co_return incoming;
  }

  boost::asio::awaitable<boost::system::error_code> write_text(std::string_view text) override {
    socket_.text(true);
    auto [error, written] = co_await socket_.async_write(boost::asio::buffer(text.data(), text.size()), use_tuple);
    (void)written;
    co_return error;
  }

  boost::asio::awaitable<void> close() override {
    co_await socket_.async_close(boost::beast::websocket::close_reason{}, use_tuple);
  }

  void drop() override {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(socket_).close(ignored);
  }

  void on_control_frame(std::function<void(ControlFrame)> notify) override {
    namespace websocket = boost::beast::websocket;
    socket_.control_callback([notify = std::move(notify)](websocket::frame_type kind, boost::beast::string_view) {
      if (kind == websocket::frame_type::ping) notify(ControlFrame::ping);
      if (kind == websocket::frame_type::pong) notify(ControlFrame::pong);
    });
  }

 protected:
  static constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  static constexpr std::size_t kWriteBufferBytes = 128 * 1024;

  boost::beast::websocket::stream<Stream, false> socket_;
  boost::beast::flat_buffer buffer_;
};
