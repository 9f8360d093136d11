#include "services/ActivityLog.hpp"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <QTextBoundaryFinder>

#include <kavro/device_token.hpp>
#include <kavro/job.hpp>

#include <string_view>

#include "services/SharedText.hpp"

namespace ActivityLog {
namespace {

constexpr std::string_view kLogFiles[] = {kavro::stdout_log_file, kavro::stderr_log_file};

// The start of a tail cut from a longer file is the rest of a line whose beginning is gone;
// masking cannot recognise a credential whose prefix was cut off, so that partial line goes.
// A tail without a line feed loses its partial first word instead (credentials hold no white
// space). Either way the cut never falls inside a character of what is kept.
qsizetype partialStartLength(const QByteArray& bytes) {
  const qsizetype lineEnd = bytes.indexOf('\n');
  if (lineEnd >= 0) return lineEnd + 1;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r') return i + 1;
  }
  return bytes.size();
}

// The last kTailBytes of the file, decoded; empty when it cannot be read or is empty.
QString tail(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const qint64 size = file.size();
  const bool cut = size > kTailBytes;
  if (cut && !file.seek(size - kTailBytes)) return {};
  QByteArray bytes = file.read(kTailBytes);
  if (cut) bytes.remove(0, partialStartLength(bytes));
  if (bytes.isEmpty()) return {};
  QStringDecoder decoder(QStringDecoder::Utf8);
  return decoder.decode(bytes);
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

QString logFolder() { return QDir::homePath() + '/' + sharedText(kavro::log_folder); }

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
  for (const std::string_view file : kLogFiles) {
    const QString name = sharedText(file);
    const QString text = tail(logFolder() + '/' + name);
    if (text.isEmpty()) continue;
    sections.append('[' + name + "]\n" + text);
  }
  return lastCharacters(mask(sections.join('\n')), kMaxCharacters);
}

}  // namespace ActivityLog
