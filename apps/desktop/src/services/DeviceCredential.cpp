/*
 * Locates, checks, reads and writes the agent's device credential file. stored() and exists()
 * accept only text that decodes as UTF-8 and, once trimmed, has the service's credential form.
 * install() prepares the private folder before it writes.
 */
#include "services/DeviceCredential.hpp"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <kavro/config_files.hpp>
#include <kavro/device_token.hpp>

#include "services/PrivateFile.hpp"
#include "services/SharedText.hpp"

namespace DeviceCredential {

QString file() { return homeFile(kavro::config_folder, kavro::device_token_file); }

bool hasForm(const QString& trimmed) {
  const auto prefix =
      QString::fromLatin1(kavro::device_token_prefix.data(), static_cast<qsizetype>(kavro::device_token_prefix.size()));
  return trimmed.size() == static_cast<qsizetype>(kavro::device_token_length) && trimmed.startsWith(prefix);
}

QString stored() {
  QFile source(file());
  if (!source.open(QIODevice::ReadOnly)) return {};
  QStringDecoder decoder(QStringDecoder::Utf8);
  const QString text = decoder.decode(source.readAll());
  // Invalid UTF-8 counts as no credential rather than as a partly decoded one.
  if (decoder.hasError()) return {};
  const QString trimmed = text.trimmed();
  // Whitespace such as a trailing newline is dropped before the form check, and the returned value
  // stays trimmed.
  return hasForm(trimmed) ? trimmed : QString();
}

bool exists() { return !stored().isEmpty(); }

std::optional<AppError> install(const QString& credential) {
  const QString path = file();
  // A folder error stops the write and is returned as it is.
  if (auto error = PrivateFile::ensureFolder(QFileInfo(path).absolutePath())) return error;
  return PrivateFile::writeAtomically(path, credential.toUtf8());
}

}  // namespace DeviceCredential
