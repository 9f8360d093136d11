#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

#include "services/AppError.hpp"

// The access settings the user edits: which mode the agent applies and which files and folders
// it may use in restricted mode. Stored in ~/.config/kavro/access-policy.json, which the agent
// reads at every request. load, save and addPaths touch the file system: the app calls them
// on AccessSettingsModel's worker thread.
class AccessSettings {
 public:
  enum class Mode { statusOnly, full, restricted };

  Mode mode = Mode::full;
  // Absolute paths, kept sorted by addPaths.
  QStringList allowedPaths;

  AccessSettings() = default;
  AccessSettings(Mode initialMode, QStringList paths) : mode(initialMode), allowedPaths(std::move(paths)) {}

  friend bool operator==(const AccessSettings&, const AccessSettings&) = default;

  // "status_only", "full", "restricted"; also the identity of a mode in the interface.
  static QString modeText(Mode mode);
  static std::optional<Mode> modeFromText(const QString& text);

  static QString configFile();

  // Never fails. No file: full, unless a dangling link or a non-folder lies on the way to it
  // (then status only). A file that is a link, not private, or not a JSON object with
  // both members of the right type: status only. Paths come back as stored.
  static AccessSettings load();

  // Writes the compact JSON form atomically, in a 0700 folder, as a 0600 file.
  std::optional<AppError> save() const;

  // Adds local file URLs: links resolved, "." and ".." removed, absolute paths only, no
  // duplicates; then sorts the list by the code points of each entry's NFC form.
  void addPaths(const QList<QUrl>& urls);
  // addPaths in two steps: the first reads the file system (links), the second does not.
  static QStringList resolvePaths(const QList<QUrl>& urls);
  void mergePaths(const QStringList& resolved);
};
