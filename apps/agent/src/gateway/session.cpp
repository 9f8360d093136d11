/*
 * Runs one session in two stages: open_connection, whose outcome is returned when it yields no
 * connection, then serve on the opened connection.
 */
#include "gateway/session.hpp"

#include "gateway/connection.hpp"
#include "gateway/opening.hpp"
#include "gateway/session_loop.hpp"

boost::asio::awaitable<SessionOutcome> connect(std::string address, std::string credential, Channel channel,
                                               Interrupt& interrupt) {
  Opened opened = co_await open_connection(address, credential, interrupt);
  if (!opened.connection) co_return opened.outcome;
  co_return co_await serve(std::move(opened.connection), channel, interrupt);
}
