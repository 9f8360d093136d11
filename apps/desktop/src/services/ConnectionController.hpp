#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

#include "services/DevicePairing.hpp"

class ConnectionModel;

// The one owner of connecting: checks the stored credential, connects or starts a browser
// pairing, restarts the agent once a pairing is approved, disconnects, and pairs afresh from
// the settings. Views only call it; it drives ConnectionModel (the agent's job) and
// DevicePairing (the browser approval), neither of which drives the other.
class ConnectionController : public QObject {
  Q_OBJECT

 public:
  // Asks the service whether the stored credential is still accepted; answers once, on the
  // thread of `context`. The default is DevicePairing::existingCredentialIsValid.
  using CredentialCheck = std::function<void(QObject* context, DevicePairing::ValidityHandler handler)>;

  ConnectionController(ConnectionModel* connection, DevicePairing* pairing, CredentialCheck check, QObject* parent);

  ConnectionModel* connection() const { return m_connection; }
  DevicePairing* pairing() const { return m_pairing; }

  // A credential check started by connectAgent() is under way.
  bool checkingCredential() const { return m_checkingCredential; }
  // The service refused the stored credential (or none is stored); cleared by an approval.
  bool authorizationRequired() const { return m_authorizationRequired; }
  // The description of the last credential check that failed; cleared by the next attempt.
  std::optional<UserMessage> credentialCheckError() const { return m_credentialCheckError; }

 public slots:
  // When the window is first shown: one status refresh, and whether the credential is refused.
  void firstCheck();
  // Connects when the stored credential is still accepted, and falls back to a browser pairing
  // when it is not. Ignored while a check, a change or a pairing start is under way.
  void connectAgent();
  // Starts the agent again with the credential it has (account channel up, mcp down).
  void retryConnection();
  void disconnectAgent();
  void cancelPairing();
  // Stops the agent and, once it has stopped, starts a new browser pairing.
  void reconnectAccount();

 signals:
  // One of the controller's own flags changed.
  void changed();

 private:
  void onApproved();
  // Runs `then` now, or once the change in progress has finished.
  void afterChange(std::function<void()> then);
  void setCheckingCredential(bool checking);
  void setAuthorizationRequired(bool required);
  void setCredentialCheckError(const std::optional<UserMessage>& error);

  ConnectionModel* m_connection;
  DevicePairing* m_pairing;
  CredentialCheck m_check;
  bool m_checkingCredential = false;
  bool m_authorizationRequired = false;
  std::optional<UserMessage> m_credentialCheckError;
};
