#pragma once

#include <QFont>
#include <QString>
#include <QStringView>

// Symbol images, named by the system symbol names the interface was drawn with, and drawn
// from the Material Icons font (Debian's fonts-material-design-icons-iconfont).
namespace Symbols {

// The glyph that stands for `systemName` ("gearshape", "power", ...); empty when unknown.
QString glyph(QStringView systemName);

// The icon font at `pixelSize` logical pixels; registers the font file on first use when the
// font is not known to the system.
QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal);

// The family name in use; empty when no icon font could be found.
QString family();

}  // namespace Symbols
