#include "services/DevicePairing.hpp"

#include <QDir>
#include <QFile>
#include <QStringDecoder>

#include <kavro/device_token.hpp>

QString DevicePairing::credentialFile() { return QDir::homePath() + "/.config/kavro/device-token"; }

bool DevicePairing::hasCredentialForm(const QString& trimmed) {
  const auto prefix = QString::fromLatin1(kavro::device_token_prefix.data(),
                                          static_cast<qsizetype>(kavro::device_token_prefix.size()));
  return trimmed.size() == static_cast<qsizetype>(kavro::device_token_length) && trimmed.startsWith(prefix);
}

QString DevicePairing::storedCredential() {
  QFile file(credentialFile());
  if (!file.open(QIODevice::ReadOnly)) return {};
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder.decode(file.readAll());
  if (decoder.hasError()) return {};
  const QString trimmed = text.trimmed();
  return hasCredentialForm(trimmed) ? trimmed : QString();
}

bool DevicePairing::hasCredential() { return !storedCredential().isEmpty(); }
