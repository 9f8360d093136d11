/*
 * Reads and writes the language and dark-mode preferences in a default QSettings store; each
 * setter calls sync before returning.
 */
#include "views/Preferences.hpp"

#include <QSettings>

#include "services/Texts.hpp"

namespace Preferences {

QString language() {
  // With no stored key, the Persian code is returned.
  return QSettings().value(QLatin1String(kLanguageKey), QString::fromUtf16(texts::kPersianCode)).toString();
}

void setLanguage(const QString& language) {
  QSettings settings;
  settings.setValue(QLatin1String(kLanguageKey), language);
  settings.sync();
}

bool darkMode() { return QSettings().value(QLatin1String(kDarkModeKey), true).toBool(); }

void setDarkMode(bool darkMode) {
  QSettings settings;
  settings.setValue(QLatin1String(kDarkModeKey), darkMode);
  settings.sync();
}

}  // namespace Preferences
