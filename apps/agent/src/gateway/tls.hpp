#pragma once

#include <boost/asio/ssl/context.hpp>

// The TLS client settings for wss:// gateways: the public root authorities compiled into the
// program, and no client certificate. Built on first use, so an agent that only talks to a
// loopback gateway never loads them.
boost::asio::ssl::context& tls_context();
