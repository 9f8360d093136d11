#include "services/ActivityLog.hpp"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <kavro/device_token.hpp>

namespace ActivityLog {
namespace {

const char* const kLogFiles[] = {"Halvek-agent.log", "Halvek-agent-error.log"};

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The last kTailBytes of the file, decoded; empty when it cannot be read or is empty.
QString tail(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const qint64 size = file.size();
  if (size > kTailBytes && !file.seek(size - kTailBytes)) return {};
  QByteArray bytes = file.read(kTailBytes);
  if (bytes.isEmpty()) return {};
  // A character cut by the boundary leaves up to three continuation bytes; they stand for one
  // broken character, so they become one replacement character.
  qsizetype orphans = 0;
  while (orphans < 3 && orphans < bytes.size() && isContinuationByte(bytes[orphans])) ++orphans;
  QString text;
  if (orphans > 0) {
    text += QChar(QChar::ReplacementCharacter);
    bytes.remove(0, orphans);
  }
  QStringDecoder decoder(QStringDecoder::Utf8);
  text += decoder.decode(bytes);
  return text;
}

// The last `limit` grapheme clusters of `text`.
QString lastCharacters(const QString& text, int limit) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  finder.toEnd();
  for (int count = 0; count < limit; ++count) {
    if (finder.toPreviousBoundary() <= 0) return text;
  }
  return text.mid(finder.position());
}

}  // namespace

QString logFolder() { return QDir::homePath() + "/Library/Logs"; }

QString mask(const QString& text) {
  static const QRegularExpression pattern(
      QRegularExpression::escape(QString::fromLatin1(kavro::device_token_prefix.data(),
                                                     static_cast<qsizetype>(kavro::device_token_prefix.size()))) +
          QStringLiteral("[A-Za-z0-9_-]+|(?i:Bearer[[:space:]]+[^[:space:]]+)"),
      // Unicode white space, as the platform's matcher treats [[:space:]].
      QRegularExpression::UseUnicodePropertiesOption);
  QString masked = text;
  masked.replace(pattern, QStringLiteral("[REDACTED]"));
  return masked;
}

QString loadActivity() {
  QStringList sections;
  for (const char* name : kLogFiles) {
    const QString text = tail(logFolder() + '/' + QLatin1String(name));
    if (text.isEmpty()) continue;
    sections.append('[' + QLatin1String(name) + "]\n" + text);
  }
  return lastCharacters(mask(sections.join('\n')), kMaxCharacters);
}

}  // namespace ActivityLog
