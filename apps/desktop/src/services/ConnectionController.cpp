/*
 * Coordinates connecting between the agent job model and browser pairing. A credential check runs
 * first: an accepted credential enables the job, a refused one starts a pairing, and an approval
 * enables the job again. Steps that must not overlap a job change wait in afterChange until
 * ConnectionModel emits changeFinished.
 */
#include "services/ConnectionController.hpp"

#include <memory>
#include <utility>

#include "services/ConnectionModel.hpp"

ConnectionController::ConnectionController(ConnectionModel* connection, DevicePairing* pairing, CredentialCheck check,
                                           QObject* parent)
    : QObject(parent), m_connection(connection), m_pairing(pairing), m_check(std::move(check)) {
  // Without an injected check, the real request to the service is used.
  if (!m_check) {
    m_check = [](QObject* context, DevicePairing::ValidityHandler handler) {
      DevicePairing::existingCredentialIsValid(context, std::move(handler));
    };
  }
  connect(m_pairing, &DevicePairing::approved, this, &ConnectionController::onApproved);
}

void ConnectionController::firstCheck() {
  m_connection->refresh();
  // Learns whether the stored credential is refused; starts nothing and sets no busy flag.
  m_check(this, [this](bool valid, const std::optional<AppError>& error) {
    if (error) return setCredentialCheckError(error->shown());
    setAuthorizationRequired(!valid);
  });
}

void ConnectionController::connectAgent() {
  // Every call that gets past this guard clears the previous error and sets the busy flag before
  // the check starts.
  if (m_checkingCredential || m_connection->changing() || m_pairing->busy()) return;
  m_credentialCheckError.reset();
  setCheckingCredential(true);
  m_check(this, [this](bool valid, const std::optional<AppError>& error) {
    if (error) {
      m_credentialCheckError = error->shown();
      setCheckingCredential(false);
      return;
    }
    if (valid) {
      setAuthorizationRequired(false);
      m_connection->setEnabled(true);
      setCheckingCredential(false);
      return;
    }
    setAuthorizationRequired(true);
    m_pairing->begin();
    // begin may end without leaving the pairing busy; the check then finishes at once instead of
    // waiting for a busyChanged that never comes.
    if (!m_pairing->busy()) return setCheckingCredential(false);
    // The check ends once the pairing's start request has been answered.
    auto finished = std::make_shared<QMetaObject::Connection>();
    *finished = connect(m_pairing, &DevicePairing::busyChanged, this, [this, finished](bool busy) {
      if (busy) return;
      disconnect(*finished);
      setCheckingCredential(false);
    });
  });
}

void ConnectionController::retryConnection() { m_connection->setEnabled(true); }

void ConnectionController::disconnectAgent() { m_connection->setEnabled(false); }

void ConnectionController::cancelPairing() { m_pairing->cancel(); }

void ConnectionController::reconnectAccount() {
  afterChange([this] {
    // setEnabled marks the model as changing before returning, so the inner afterChange waits for
    // this stop's changeFinished.
    m_connection->setEnabled(false);
    // The pairing starts once the agent is stopped, not while launchctl is still at work.
    afterChange([this] { m_pairing->begin(); });
  });
}

void ConnectionController::onApproved() {
  // Both flags are cleared directly, and one changed signal covers them.
  m_authorizationRequired = false;
  m_credentialCheckError.reset();
  emit changed();
  // The agent starts again with the new credential; the model holds the button and shows
  // "Connecting" until the restart has finished.
  afterChange([this] { m_connection->setEnabled(true, texts::MessageId::AgentCouldNotStart); });
}

void ConnectionController::afterChange(std::function<void()> then) {
  // With no change under way, then runs immediately and synchronously.
  if (!m_connection->changing()) return then();
  auto once = std::make_shared<QMetaObject::Connection>();
  *once = connect(m_connection, &ConnectionModel::changeFinished, this, [once, then = std::move(then)] {
    QObject::disconnect(*once);
    then();
  });
}

void ConnectionController::setCheckingCredential(bool checking) {
  if (checking == m_checkingCredential) return;
  m_checkingCredential = checking;
  emit changed();
}

void ConnectionController::setAuthorizationRequired(bool required) {
  if (required == m_authorizationRequired) return;
  m_authorizationRequired = required;
  emit changed();
}

void ConnectionController::setCredentialCheckError(const std::optional<UserMessage>& error) {
  if (error == m_credentialCheckError) return;
  m_credentialCheckError = error;
  emit changed();
}
