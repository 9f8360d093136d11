/*
 * Builds the session's parts in declaration order, so the controller receives a connection and
 * pairing that already exist. It then wires the pairing's browser and computer name to this
 * session and the platform, and starts the first settings load.
 */
#include "services/DesktopSession.hpp"

#include "services/ActivityLog.hpp"
#include "services/DevicePairing.hpp"
#include "services/Platform.hpp"

DesktopSession::DesktopSession(const Platform& platform, Services services, QObject* parent)
    : QObject(parent),
      m_platform(platform),
      m_connection(new ConnectionModel(std::move(services.connection), this)),
      m_pairing(new DevicePairing(this)),
      m_controller(new ConnectionController(m_connection, m_pairing, std::move(services.checkCredential), this)),
      m_accessSettings(new AccessSettingsModel(std::move(services.accessSettings), this)),
      m_loadActivity(services.loadActivity ? std::move(services.loadActivity) : &ActivityLog::loadActivity),
      m_openUrl(std::move(services.openUrl)) {
  // Goes through openUrl(), so with no openUrl service the opener returns false and begin() ends
  // with pairError(3).
  m_pairing->setUrlOpener([this](const QUrl& address) { return openUrl(address); });
  m_pairing->setComputerNameSource([&platform] { return platform.computerName(); });
  // Runs after the opener and name source are set, so the hook can replace either one.
  if (services.configurePairing) services.configurePairing(*m_pairing);
  // The settings as the file holds them, read off the main thread.
  m_accessSettings->reload();
}

DesktopSession::~DesktopSession() = default;
