#pragma once

#include <QColor>

// The palette shared by the window, the settings panel and the drawer: opaque sRGB colours.
namespace Brand {

// Accents: application mark, power symbol, selected items, connected title in dark mode.
inline const QColor& green() {
  static const QColor colour = QColor::fromRgbF(0.23f, 0.84f, 0.67f);
  return colour;
}
// Window background in dark mode; dark text in light mode.
inline const QColor& background() {
  static const QColor colour = QColor::fromRgbF(0.035f, 0.048f, 0.045f);
  return colour;
}
// Button and card backgrounds.
inline const QColor& panel() {
  static const QColor colour = QColor::fromRgbF(0.082f, 0.105f, 0.096f);
  return colour;
}
// Secondary text and icons in dark mode.
inline const QColor& muted() {
  static const QColor colour = QColor::fromRgbF(0.57f, 0.63f, 0.6f);
  return colour;
}
// Secondary text and icons in light mode: the system grey, the same in every view.
inline const QColor& grey() {
  static const QColor colour = QColor(142, 142, 147);
  return colour;
}
// The window's and the settings panel's background in light mode.
inline const QColor& lightBackground() {
  static const QColor colour = QColor::fromRgbF(0.974f, 0.982f, 0.975f);
  return colour;
}
// The connected title in light mode.
inline const QColor& connectedLight() {
  static const QColor colour = QColor::fromRgbF(0.035f, 0.55f, 0.4f);
  return colour;
}

inline QColor withOpacity(QColor colour, qreal opacity) {
  colour.setAlphaF(static_cast<float>(opacity));
  return colour;
}

}  // namespace Brand
