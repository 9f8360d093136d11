/*
 * Maps the system symbol names the interface uses to glyphs of the Material Icons font, and finds
 * that font. family() looks the font up once, on its first call, and keeps the result, registering
 * a font file from disk when the system does not know the family. glyph() turns a name into a
 * one-character string, and font() builds a font of that family. Glyphs are only drawn correctly
 * with a font from font().
 */
#include "views/Symbols.hpp"

#include <QFile>
#include <QFontDatabase>
#include <QStringList>

#include <iterator>

namespace Symbols {
namespace {

// One table row: a symbol name and the single UTF-16 code unit of its glyph.
struct Mapping {
  const char16_t* systemName;
  char16_t codePoint;  // Material Icons
};

// Each system symbol of the interface and its closest Material Icons glyph.
constexpr Mapping kSymbols[] = {
    {u"circle.hexagongrid.fill", 0xeaa6},  // hive
    {u"gearshape", 0xe8b8},                // settings
    {u"power", 0xe8ac},                    // power_settings_new
    {u"chevron.up", 0xe5ce},               // expand_less
    {u"chevron.down", 0xe5cf},             // expand_more
    {u"terminal", 0xeb8e},                 // terminal
    {u"arrow.clockwise", 0xe5d5},          // refresh
    {u"xmark.circle.fill", 0xe5c9},        // cancel
    {u"checkmark.circle.fill", 0xe86c},    // check_circle
    {u"circle", 0xe836},                   // radio_button_unchecked
    {u"checkmark.shield.fill", 0xe8e8},    // verified_user
    {u"folder", 0xe2c7},                   // folder
    {u"minus.circle", 0xe15d},             // remove_circle_outline
};

constexpr char16_t kFamily[] = u"Material Icons";

// Where Debian and similar systems install the font.
const char* const kFontFiles[] = {
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf",
    "/usr/local/share/fonts/MaterialIcons-Regular.ttf",
};

// Prefers a family the system already has; otherwise registers the first listed file that exists
// and yields a family. Returns an empty string when neither works.
QString resolveFamily() {
  const QString wanted = QString::fromUtf16(kFamily);
  if (QFontDatabase::families().contains(wanted)) return wanted;
  for (const char* path : kFontFiles) {
    if (!QFile::exists(QString::fromLatin1(path))) continue;
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(path));
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (!families.isEmpty()) return families.first();
  }
  return {};
}

}  // namespace

QString family() {
  // A function-local static, so the lookup and any file registration run only once, on the first
  // call.
  static const QString name = resolveFamily();
  return name;
}

// Linear search with an exact, case-sensitive comparison; a name not in the table gives an empty
// string.
QString glyph(QStringView systemName) {
  for (const Mapping& mapping : kSymbols) {
    if (systemName == QStringView(mapping.systemName)) return QString(QChar(mapping.codePoint));
  }
  return {};
}

QFont font(qreal pixelSize, QFont::Weight weight) {
  QFont result(family());
  // Pixel sizes are whole numbers, so 13.5 becomes 14.
  result.setPixelSize(qRound(pixelSize));
  result.setWeight(weight);
  // Keeps Qt from drawing a character the icon font lacks with some other font.
  result.setStyleStrategy(QFont::NoFontMerging);
  return result;
}

}  // namespace Symbols
