#include "views/TextFit.hpp"

#include <QFontMetrics>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

namespace TextFit {
namespace {

// The start of `text` that fits in `width` together with "…", and the "…".
QString withEllipsis(QString text, const QFontMetrics& metrics, int width) {
  const QString ellipsis(QChar(0x2026));
  while (!text.isEmpty() && metrics.horizontalAdvance(text + ellipsis) > width) {
    text.chop(text.size() >= 2 && text.back().isLowSurrogate() ? 2 : 1);
  }
  return text.trimmed() + ellipsis;
}

}  // namespace

QString firstLines(const QString& text, const QFont& font, int width, int maxLines) {
  if (maxLines < 1 || text.isEmpty()) return {};
  // QTextLayout breaks lines only at a line separator, not at a line feed.
  QString prepared = text;
  prepared.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(prepared, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);

  QStringList lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    const qsizetype end = line.textStart() + line.textLength();
    if (lines.size() == maxLines - 1 && end < prepared.size()) {
      // The last line that is shown takes all the rest, shortened at its end.
      QString rest = prepared.mid(line.textStart());
      rest.replace(QChar::LineSeparator, QLatin1Char(' '));
      lines << withEllipsis(rest.trimmed(), QFontMetrics(font), width);
      break;
    }
    QString shown = prepared.mid(line.textStart(), line.textLength());
    shown.remove(QChar::LineSeparator);
    lines << shown.trimmed();
  }
  layout.endLayout();
  return lines.join(QLatin1Char('\n'));
}

}  // namespace TextFit
