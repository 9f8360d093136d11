#include "services/ServiceOrigin.hpp"

#include <QSettings>

#include <kavro/channels.hpp>

#include "services/SharedText.hpp"

namespace ServiceOrigin {
namespace {

bool isLoopbackHost(const QString& host) { return host == "127.0.0.1" || host == "localhost"; }

// The service on this machine, at its usual port.
QString defaultOrigin() { return QStringLiteral("http://127.0.0.1:%1").arg(kavro::local_service_port); }

}  // namespace

QUrl parse(const QString& text, UserMessage* error) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  const bool bare = url.path().isEmpty() || url.path() == "/";
  const bool noExtras = !url.hasQuery() && !url.hasFragment() && url.userInfo().isEmpty();
  const bool https = url.scheme() == "https" && !url.host().isEmpty();
  // The agent accepts plain ws:// only for loopback with an explicit port.
  const bool loopbackHttp = url.scheme() == "http" && isLoopbackHost(url.host()) && url.port() > 0;
  if (!url.isValid() || !bare || !noExtras || !(https || loopbackHttp)) {
    if (error) *error = UserMessage(texts::MessageId::UnsupportedOrigin, {UserMessage::verbatim(text)});
    return {};
  }
  QUrl clean;
  clean.setScheme(url.scheme());
  clean.setHost(url.host());
  if (url.port() > 0) clean.setPort(url.port());
  return clean;
}

QUrl origin(UserMessage* error) {
  QString text = qEnvironmentVariable("KAVRO_SERVICE_ORIGIN");
  if (text.trimmed().isEmpty()) text = QSettings().value("serviceOrigin").toString();
  if (text.trimmed().isEmpty()) text = defaultOrigin();
  return parse(text, error);
}

GatewayAddresses gatewayAddresses(const QUrl& origin) {
  const bool secure = origin.scheme() == "https";
  QString authority = origin.host();
  // An IPv6 literal is bracketed in an address, or its colons would read as a port.
  if (authority.contains(':')) authority = '[' + authority + ']';
  if (origin.port() > 0) authority += ':' + QString::number(origin.port());
  const QString prefix = (secure ? QStringLiteral("wss://") : QStringLiteral("ws://")) + authority;
  return {prefix + sharedText(kavro::account_channel_path), prefix + sharedText(kavro::mcp_channel_path)};
}

}  // namespace ServiceOrigin
