#pragma once

#include <QString>

// The application's two stored preferences, in its standard settings store. A change is
// written through at once.
namespace Preferences {

inline constexpr char kLanguageKey[] = "language";
inline constexpr char kDarkModeKey[] = "darkMode";

// "fa" when nothing is stored.
QString language();
void setLanguage(const QString& language);

// true when nothing is stored.
bool darkMode();
void setDarkMode(bool darkMode);

}  // namespace Preferences
