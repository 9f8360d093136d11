#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

#include "services/AccessSettingsModel.hpp"
#include "services/ConnectionController.hpp"
#include "services/ConnectionModel.hpp"

class DevicePairing;
class Platform;

// Everything the window shows, built once and owned here: the connection model, the pairing,
// the controller that drives both, the access settings and the activity log reader, with the
// platform they were built for. Knows nothing of widgets; MainView shows it.
class DesktopSession : public QObject {
  Q_OBJECT

 public:
  // The session's seams; every empty member means the real thing.
  struct Services {
    ConnectionModel::Backend connection;                    // default: AgentControl and the status files
    ConnectionController::CredentialCheck checkCredential;  // default: DevicePairing::existingCredentialIsValid
    AccessSettingsModel::Store accessSettings;              // default: the policy file
    std::function<QString()> loadActivity;                  // default: ActivityLog::loadActivity
    std::function<bool(const QUrl&)> openUrl;               // the browser; none: a pairing cannot start
    std::function<void(DevicePairing&)> configurePairing;   // e.g. a short poll interval for tests
  };

  DesktopSession(const Platform& platform, Services services, QObject* parent = nullptr);
  ~DesktopSession() override;

  const Platform& platform() const { return m_platform; }
  ConnectionModel* connection() const { return m_connection; }
  DevicePairing* pairing() const { return m_pairing; }
  ConnectionController* controller() const { return m_controller; }
  AccessSettingsModel* accessSettings() const { return m_accessSettings; }

  // The drawer's text: the ends of the agent's logs, credentials masked.
  QString loadActivity() const { return m_loadActivity(); }
  // Opens an address with the system's default handler; false when nothing took it.
  bool openUrl(const QUrl& address) const { return m_openUrl && m_openUrl(address); }

 private:
  const Platform& m_platform;
  ConnectionModel* m_connection;
  DevicePairing* m_pairing;
  ConnectionController* m_controller;
  AccessSettingsModel* m_accessSettings;
  std::function<QString()> m_loadActivity;
  std::function<bool(const QUrl&)> m_openUrl;
};
