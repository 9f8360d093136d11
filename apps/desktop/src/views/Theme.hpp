#pragma once

#include <QFont>
#include <QPalette>

class QApplication;

// Fonts and palettes of the window. Sizes are in logical pixels, which the interface was
// measured in (one point of the design is one logical pixel).
namespace Theme {

// Makes the application's font draw Persian as well as Latin text, and loads the icon font.
void installFonts(QApplication& app);

// The system font at `pixelSize`, with a Persian-capable family behind it.
QFont font(qreal pixelSize, QFont::Weight weight = QFont::Normal);
// The rounded design, where the system has one; the system font otherwise.
QFont roundedFont(qreal pixelSize, QFont::Weight weight = QFont::Normal);

// Dark or light appearance for standard controls.
QPalette palette(bool darkMode);

}  // namespace Theme
