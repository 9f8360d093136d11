#pragma once

#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

#include "services/AccessSettings.hpp"

class AccessSettingsModel;
class ConnectionController;
class DesktopSession;
class DevicePairing;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class ModeButton;

// The settings sheet: appearance and language, the access mode and the allowed files and
// folders (every edit saved at once, by the session's AccessSettingsModel, off the main
// thread), a fresh browser pairing, and two outside pages.
//
// It is presented over its parent window (which it fills, dimming it) while the host keeps it
// open; the close button, Escape and the pairing button ask the host to close it through
// closeRequested(). The two preferences belong to the host: the panel shows what it is given
// and reports the user's choices through darkModeChosen() and languageChosen().
class SettingsPanel : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 435;
  static constexpr int kHeight = 570;

  using FilePickerFunction = std::function<QList<QUrl>(QWidget* parent)>;
  using UrlOpener = std::function<bool(const QUrl&)>;

  // Shows and edits `session`, which outlives the panel.
  SettingsPanel(DesktopSession* session, QWidget* parent);

  // Seams for tests; the defaults are FilePicker::selectFileOrFolder and the system's
  // default handler for addresses.
  void setFilePicker(FilePickerFunction picker) { m_pickFiles = std::move(picker); }
  void setUrlOpener(UrlOpener opener) { m_openUrl = std::move(opener); }

  void setLanguage(const QString& language);
  void setDarkMode(bool darkMode);

  // The model's settings, shown; setAccessSettings shows others without saving them.
  const AccessSettings& accessSettings() const;
  void setAccessSettings(const AccessSettings& settings);
  // Reads the file again (the host does so on opening and on every tick).
  void reloadAccessSettings();
  // The description of the last failed save, as the settings service gives it (English in
  // every language); kept until a save succeeds.
  std::optional<QString> permissionSaveError() const;

  // "<service origin>/account/#devices"; empty when the origin is not usable.
  static QUrl accountDevicesAddress();

 public slots:
  // Writes the access settings; the outcome shows once the write has finished.
  void saveSettings();
  void chooseMode(AccessSettings::Mode mode);
  // Runs the file picker, adds what was chosen and saves (also when nothing was chosen).
  void addSelectedPaths();
  // Removes every entry equal to `path` as Unicode text (canonically equivalent spellings
  // included) and saves.
  void removePath(const QString& path);
  // Closes the panel and asks the controller to stop the agent and pair afresh.
  void reconnectAccount();

 signals:
  void closeRequested();
  void darkModeChosen(bool darkMode);
  void languageChosen(const QString& language);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void build();
  void retranslate();
  void applyAppearance();
  void showSettings();
  void rebuildPathRows();
  void showSaveError();
  void updatePairingButton();
  void placeSheet();

  DesktopSession* m_session;
  ConnectionController* m_controller;
  DevicePairing* m_pairing;
  AccessSettingsModel* m_model;
  FilePickerFunction m_pickFiles;
  UrlOpener m_openUrl;

  QString m_language;
  bool m_darkMode = true;

  QWidget* m_sheet = nullptr;
  QWidget* m_column = nullptr;
  QLabel* m_title = nullptr;
  QToolButton* m_close = nullptr;
  QCheckBox* m_darkModeSwitch = nullptr;
  QLabel* m_languageLabel = nullptr;
  QComboBox* m_languagePicker = nullptr;
  QLabel* m_sectionTitle = nullptr;
  QList<ModeButton*> m_modeButtons;
  QWidget* m_fullAccessNote = nullptr;
  QLabel* m_fullAccessText = nullptr;
  QWidget* m_pathsBox = nullptr;
  QVBoxLayout* m_pathRows = nullptr;
  QPushButton* m_selectPaths = nullptr;
  QLabel* m_permissionsNote = nullptr;
  QLabel* m_saveErrorLabel = nullptr;
  QPushButton* m_reconnect = nullptr;
  QLabel* m_reconnectNote = nullptr;
  QPushButton* m_manageAccount = nullptr;
  QPushButton* m_fullDiskAccess = nullptr;
};
