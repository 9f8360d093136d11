#include "services/AgentPresence.hpp"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QtNumeric>

#include <kavro/config_files.hpp>
#include <kavro/heartbeat.hpp>
#include <kavro/status_file.hpp>

#include "services/Clock.hpp"
#include "services/SharedText.hpp"

namespace {

// A JSON number that is a whole number within 64 bits; JSON has no other integers.
std::optional<qint64> integerMember(const QJsonObject& object, std::string_view name) {
  const QJsonValue value = object.value(sharedText(name));
  if (!value.isDouble()) return std::nullopt;
  // Two different fallbacks agree only when the value really is such an integer.
  const qint64 exact = value.toInteger(0);
  if (exact == value.toInteger(1)) return exact;
  return std::nullopt;
}

}  // namespace

std::optional<AgentPresence> AgentPresence::decode(const QByteArray& json) {
  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
  if (parseError.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject object = document.object();

  namespace member = kavro::status_member;
  const QJsonValue connected = object.value(sharedText(member::connected));
  const auto pid = integerMember(object, member::pid);
  const auto heartbeat = integerMember(object, member::last_heartbeat);
  if (!connected.isBool() || !pid || !heartbeat) return std::nullopt;

  AgentPresence presence;
  presence.connected = connected.toBool();
  presence.pid = *pid;
  presence.last_heartbeat = *heartbeat;
  const QJsonValue channel = object.value(sharedText(member::channel));
  if (channel.isString()) {
    presence.channel = channel.toString();
  } else if (!channel.isUndefined() && !channel.isNull()) {
    return std::nullopt;
  }
  return presence;
}

QString AgentPresence::statusFile(Channel channel) {
  return homeFile(kavro::config_folder, channel == Channel::mcp ? kavro::mcp_status_file : kavro::account_status_file);
}

bool AgentPresence::isRecent(std::optional<qint64> expectedPid, Channel channel) {
  QFile file(statusFile(channel));
  if (!file.open(QIODevice::ReadOnly)) return false;
  const auto presence = decode(file.readAll());
  if (!presence) return false;

  const qint64 now = Clock::currentSecondsSinceEpoch();
  qint64 age = 0;
  // A heartbeat so far away that the difference overflows is certainly not fresh.
  if (qSubOverflow(now, presence->last_heartbeat, &age)) return false;

  // A file without a channel is the account channel's, as older agents wrote it.
  const bool ownChannel = presence->channel ? *presence->channel == channelName(channel) : channel == Channel::account;
  if (!ownChannel) return false;
  return expectedPid && presence->connected && presence->pid == *expectedPid && age >= 0 &&
         age <= kavro::status_fresh_for.count();
}
