#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

#include "services/ConnectionController.hpp"
#include "services/ConnectionModel.hpp"
#include "services/DesktopSession.hpp"
#include "services/DevicePairing.hpp"
#include "views/MainState.hpp"
#include "views/ParticleOrb.hpp"

class ActivityHandle;
class ActivityOverlay;
class OrbButton;
class QLabel;
class SettingsButton;
class SettingsPanel;

// The whole window: header, the orb button that connects, disconnects or pairs, the status
// title and detail line, and the handle that opens the activity drawer; the settings panel
// and the drawer are presented over it. Shows one DesktopSession, which outlives it (its
// connection, pairing, controller, access settings and activity log), and polls it every
// 3 seconds while shown; it builds no service of its own.
class MainView : public QWidget {
  Q_OBJECT
  Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
  Q_PROPERTY(bool darkMode READ darkMode WRITE setDarkMode NOTIFY darkModeChanged)
  Q_PROPERTY(bool settingsOpen READ settingsOpen WRITE setSettingsOpen NOTIFY settingsOpenChanged)
  Q_PROPERTY(bool activityOpen READ activityOpen WRITE setActivityOpen NOTIFY activityOpenChanged)
  Q_PROPERTY(QString activityText READ activityText WRITE setActivityText NOTIFY activityTextChanged)
  Q_PROPERTY(bool authorizationRequired READ authorizationRequired NOTIFY stateChanged)
  Q_PROPERTY(bool checkingCredential READ checkingCredential NOTIFY stateChanged)
  Q_PROPERTY(QString credentialCheckError READ credentialCheckErrorText NOTIFY stateChanged)

 public:
  static constexpr int kWidth = 480;
  static constexpr int kHeight = 635;
  static constexpr int kRefreshIntervalMs = 3000;

  using CredentialCheck = ConnectionController::CredentialCheck;

  // How the view itself behaves; every empty member means the real thing.
  struct Options {
    ParticleOrb::Clock orbClock;       // default: the system clock
    std::optional<bool> reduceMotion;  // fixed; default: the platform's setting, followed
    int refreshIntervalMs = kRefreshIntervalMs;
  };

  explicit MainView(DesktopSession& session, QWidget* parent = nullptr);
  MainView(DesktopSession& session, Options options, QWidget* parent = nullptr);
  ~MainView() override;

  DesktopSession& session() const { return m_session; }
  ConnectionModel* connection() const { return m_connection; }
  DevicePairing* pairing() const { return m_pairing; }
  ConnectionController* controller() const { return m_controller; }

  QString language() const { return m_language; }
  void setLanguage(const QString& language);
  bool darkMode() const { return m_darkMode; }
  void setDarkMode(bool darkMode);

  bool settingsOpen() const { return m_settingsOpen; }
  void setSettingsOpen(bool open);
  bool activityOpen() const { return m_activityOpen; }
  void setActivityOpen(bool open);
  QString activityText() const;
  void setActivityText(const QString& text);

  bool authorizationRequired() const { return m_controller->authorizationRequired(); }
  bool checkingCredential() const { return m_controller->checkingCredential(); }
  // In English, as the detail line shows it whatever the window's language.
  std::optional<QString> credentialCheckError() const {
    const auto error = m_controller->credentialCheckError();
    return error ? std::optional(error->english()) : std::nullopt;
  }
  QString credentialCheckErrorText() const { return credentialCheckError().value_or(QString()); }

  // The snapshot everything shown is derived from.
  MainState state() const;
  bool connected() const { return state().connected(); }
  bool accountOnly() const { return state().accountOnly(); }
  bool working() const { return state().working(); }
  OrbMode orbMode() const { return state().orbMode(); }

  // The panel and the drawer, once created (the panel on first opening).
  SettingsPanel* settingsPanel() const { return m_settingsPanel; }
  ActivityOverlay* activityOverlay() const { return m_activityOverlay; }
  OrbButton* mainButton() const { return m_mainButton; }
  QTimer* refreshTimer() { return &m_refreshTimer; }

 public slots:
  // What the main button does, decided on the state at the moment of the press.
  void action();
  // One tick of the refresh timer.
  void refreshTick();
  // Loads the drawer's text, then opens it.
  void openActivity();

 signals:
  void languageChanged(const QString& language);
  void darkModeChanged(bool darkMode);
  void settingsOpenChanged(bool open);
  void activityOpenChanged(bool open);
  void activityTextChanged(const QString& text);
  // Any input of state() changed; the view has been brought up to date.
  void stateChanged();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void build();
  void updateState();
  void retranslate();
  void applyAppearance();
  void ensureSettingsPanel();
  void followReduceMotion();

  DesktopSession& m_session;
  Options m_options;
  ConnectionModel* m_connection;
  DevicePairing* m_pairing;
  ConnectionController* m_controller;

  QString m_language;
  bool m_darkMode = true;
  bool m_settingsOpen = false;
  bool m_activityOpen = false;
  bool m_shown = false;
  QTimer m_refreshTimer;

  QWidget* m_header = nullptr;
  QLabel* m_markSymbol = nullptr;
  QLabel* m_markName = nullptr;
  SettingsButton* m_settingsButton = nullptr;
  OrbButton* m_mainButton = nullptr;
  QLabel* m_title = nullptr;
  QWidget* m_detailBox = nullptr;
  QLabel* m_detail = nullptr;
  ActivityHandle* m_activityHandle = nullptr;
  SettingsPanel* m_settingsPanel = nullptr;
  ActivityOverlay* m_activityOverlay = nullptr;
};
