/*
 * Provides the application's fonts and its dark and light palettes. Each text font names a primary
 * family followed by whichever of four Arabic-script Noto families are installed, so Persian
 * characters fall back to one of them. The system and rounded family choices are cached in statics
 * on first use. installFonts applies the fallback to the application font and makes the icon font
 * resolve early. palette() fills the Active and Inactive groups alike and gives the Disabled group
 * dimmed text colours.
 */
#include "views/Theme.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QStringList>

#include "views/Brand.hpp"
#include "views/Symbols.hpp"

namespace Theme {
namespace {

// Families that draw Arabic-script text, tried after the system font.
const QStringList& persianFamilies() {
  // List order sets the fallback preference: UI variants before plain ones, and Sans before Naskh.
  static const QStringList families{QStringLiteral("Noto Sans Arabic UI"), QStringLiteral("Noto Sans Arabic"),
                                    QStringLiteral("Noto Naskh Arabic UI"), QStringLiteral("Noto Naskh Arabic")};
  return families;
}

// Adds only the installed families. For example, if only "Noto Sans Arabic" is installed the
// result is {primary, "Noto Sans Arabic"}. The installed families are queried on every call.
QStringList withPersianFallback(const QString& primary) {
  QStringList families{primary};
  const QStringList known = QFontDatabase::families();
  for (const QString& family : persianFamilies()) {
    if (known.contains(family)) families << family;
  }
  return families;
}

QString systemFamily() {
  // Cached on the first call.
  static const QString family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
  return family;
}

QString roundedFamily() {
  static const QString family = [] {
    const QStringList known = QFontDatabase::families();
    // The first installed candidate in this order wins; if none is installed, the system family is
    // used.
    for (const char* candidate : {"SF Pro Rounded", "Nunito", "Varela Round", "M PLUS Rounded 1c"}) {
      if (known.contains(QString::fromLatin1(candidate))) return QString::fromLatin1(candidate);
    }
    return systemFamily();
  }();
  return family;
}

}  // namespace

void installFonts(QApplication& app) {
  QFont base = app.font();
  // Keeps the application's current family first, so Latin text looks as before.
  base.setFamilies(withPersianFallback(base.family()));
  app.setFont(base);
  // The result is discarded; the call runs the icon font's one-time lookup and file registration
  // now, instead of at the first icon drawn.
  Symbols::family();
}

QFont font(qreal pixelSize, QFont::Weight weight) {
  QFont result;
  result.setFamilies(withPersianFallback(systemFamily()));
  result.setPixelSize(qRound(pixelSize));
  result.setWeight(weight);
  return result;
}

QFont roundedFont(qreal pixelSize, QFont::Weight weight) {
  QFont result;
  result.setFamilies(withPersianFallback(roundedFamily()));
  result.setPixelSize(qRound(pixelSize));
  result.setWeight(weight);
  return result;
}

QPalette palette(bool darkMode) {
  QPalette p;
  const QColor window = darkMode ? Brand::background() : Brand::lightBackground();
  const QColor text = darkMode ? QColor(Qt::white) : Brand::background();
  const QColor base = darkMode ? Brand::panel() : QColor(Qt::white);
  const QColor button = darkMode ? Brand::panel() : QColor::fromRgbF(0.92f, 0.93f, 0.925f);
  const QColor secondary = darkMode ? Brand::muted() : Brand::grey();
  // Active and Inactive get identical colours, so the window does not change its look when it
  // loses focus.
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, window);
    p.setColor(group, QPalette::WindowText, text);
    p.setColor(group, QPalette::Base, base);
    p.setColor(group, QPalette::AlternateBase, button);
    p.setColor(group, QPalette::Text, text);
    p.setColor(group, QPalette::Button, button);
    p.setColor(group, QPalette::ButtonText, text);
    // Highlight and links use the brand green in both modes, with background-coloured text on
    // highlights.
    p.setColor(group, QPalette::Highlight, Brand::green());
    p.setColor(group, QPalette::HighlightedText, Brand::background());
    p.setColor(group, QPalette::PlaceholderText, secondary);
    p.setColor(group, QPalette::ToolTipBase, base);
    p.setColor(group, QPalette::ToolTipText, text);
    p.setColor(group, QPalette::Link, Brand::green());
  }
  // Disabled controls keep the same backgrounds while their text roles switch to the secondary
  // colour, so they read as dimmed.
  p.setColor(QPalette::Disabled, QPalette::Window, window);
  p.setColor(QPalette::Disabled, QPalette::WindowText, secondary);
  p.setColor(QPalette::Disabled, QPalette::Text, secondary);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, secondary);
  p.setColor(QPalette::Disabled, QPalette::Button, button);
  p.setColor(QPalette::Disabled, QPalette::Base, base);
  return p;
}

}  // namespace Theme
