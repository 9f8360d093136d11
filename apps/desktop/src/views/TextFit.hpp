#pragma once

#include <QFont>
#include <QString>

// Text shortened to fit a box of a few lines.
namespace TextFit {

// `text` wrapped to `width` pixels in `font`, its first `maxLines` lines joined by line feeds;
// the last kept line ends with "…" when anything was left out.
QString firstLines(const QString& text, const QFont& font, int width, int maxLines);

}  // namespace TextFit
