#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <QThreadPool>
#include <QUrl>

#include <functional>
#include <optional>

#include "services/AccessSettings.hpp"
#include "services/AppError.hpp"
#include "services/UserMessage.hpp"

// The access settings as the window shows and edits them. Lives on the main thread; the
// policy file is read and written on a worker thread of its own, one file operation at a time
// and in the order asked, so a reload asked after an edit reads what that edit saved. Every
// edit changes the value at once and then saves it; a reload's result is dropped when an edit
// came after the reload was asked for.
class AccessSettingsModel : public QObject {
  Q_OBJECT

 public:
  // Where the settings are kept; every member runs on the worker thread. Empty members are the
  // real file: AccessSettings::load, save and resolvePaths.
  struct Store {
    std::function<AccessSettings()> load;
    std::function<std::optional<AppError>(const AccessSettings&)> save;
    std::function<QStringList(const QList<QUrl>&)> resolve;
  };

  explicit AccessSettingsModel(QObject* parent = nullptr);
  AccessSettingsModel(Store store, QObject* parent);
  // Waits for the file operation under way.
  ~AccessSettingsModel() override;
  AccessSettingsModel(const AccessSettingsModel&) = delete;
  AccessSettingsModel& operator=(const AccessSettingsModel&) = delete;

  const AccessSettings& settings() const { return m_settings; }
  // Why the last save failed; kept until a save succeeds (a reload does not clear it).
  std::optional<UserMessage> saveError() const { return m_saveError; }

 public slots:
  // Reads the file again and shows what it holds.
  void reload();
  // Shows `settings` as the current ones without saving them.
  void setSettings(const AccessSettings& settings);
  void chooseMode(AccessSettings::Mode mode);
  // Adds local files and folders (AccessSettings::addPaths) and saves, also when none were given.
  void addPaths(const QList<QUrl>& urls);
  // Removes every entry equal to `path` as Unicode text (canonically equivalent spellings
  // included) and saves.
  void removePath(const QString& path);
  // Writes the current settings.
  void save();

 signals:
  void settingsChanged();
  void saveErrorChanged();
  // A reload finished (whether or not its result was shown).
  void reloaded();
  // A save finished and its outcome is in saveError().
  void saved();

 private:
  void edited();

  Store m_store;
  AccessSettings m_settings;
  std::optional<UserMessage> m_saveError;
  // Counts edits, so that a reload asked for before the latest edit is dropped.
  quint64 m_edits = 0;
  // Last, so that it is destroyed first: its destructor waits for the work under way.
  QThreadPool m_files;
};
