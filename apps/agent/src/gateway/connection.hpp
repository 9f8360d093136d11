#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// The largest incoming message accepted. The largest valid request carries 64 KiB of content,
// or an `old` and a `new` of 64 KiB each, which JSON escaping can make up to six times larger.
inline constexpr std::size_t kMaxIncomingMessageBytes = 1024 * 1024;
// A message larger than this does not keep its memory after it has been handled.
inline constexpr std::size_t kKeptMessageBytes = 128 * 1024;

// One WebSocket connection to the gateway, over TCP or TLS, whichever the address asked for.
// The opening and the session loop see only this; the WebSocket and TLS machinery stays in the
// two transports (plain_connection.cpp, tls_connection.cpp). Used on the channel's strand only.
class GatewayConnection {
 public:
  virtual ~GatewayConnection() = default;

  // --- Opening
  // The TLS handshake with `host` as server name, verified against the built-in authorities.
  // A plain connection has none and succeeds at once.
  virtual boost::asio::awaitable<boost::system::error_code> secure(const std::string& host) = 0;

  struct Upgrade {
    boost::system::error_code error;
    bool declined = false;  // answered with an HTTP status other than 101
    int status = 0;         // that status
  };
  // The WebSocket opening handshake, adding the authorization header and no other.
  virtual boost::asio::awaitable<Upgrade> upgrade(const std::string& host_header, const std::string& target,
                                                  const std::string& authorization) = 0;

  // --- The open session
  struct Incoming {
    boost::system::error_code error;  // a close frame, a read error or the end of the stream
    bool text = false;                // false: a binary frame
    std::string message;              // the text
  };
  // The next data message. Pings are answered with a pong of the same payload on the way.
  virtual boost::asio::awaitable<Incoming> read() = 0;
  // One text frame, written to completion.
  virtual boost::asio::awaitable<boost::system::error_code> write_text(std::string_view text) = 0;
  // A close frame without status code; waits for the gateway's answer (or for `drop`).
  virtual boost::asio::awaitable<void> close() = 0;
  // Closes the underlying socket at once; whatever waits on it ends.
  virtual void drop() = 0;

  enum class ControlFrame { ping, pong };
  // Called for each ping and pong that arrives while a `read` is under way.
  virtual void on_control_frame(std::function<void(ControlFrame)> notify) = 0;
};
