#pragma once

#include <QString>
#include <QUrl>

#include "services/UserMessage.hpp"

// The Kavro service that every desktop service talks to. One setting for the whole app:
// the environment variable KAVRO_SERVICE_ORIGIN, else the QSettings key "serviceOrigin",
// else the local service at http://127.0.0.1:8788.
namespace ServiceOrigin {

struct GatewayAddresses {
  QString account;  // .../agent/ws
  QString mcp;      // .../beta/agent/ws
};

// The configured origin (scheme, host, optional port; no path). Empty with `error` set when
// the configured value is not an https origin nor a loopback http origin with a port.
QUrl origin(UserMessage* error = nullptr);

// Checks one candidate origin by the same rule.
QUrl parse(const QString& text, UserMessage* error = nullptr);

// "wss://host/agent/ws" for https origins, "ws://host:port/agent/ws" for loopback http ones.
GatewayAddresses gatewayAddresses(const QUrl& origin);

}  // namespace ServiceOrigin
