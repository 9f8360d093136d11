/*
 * Each derived value is checked in a fixed precedence: both channels up, then account only, then a
 * waiting pairing, then work in progress, else disconnected.
 */
#include "views/MainState.hpp"

bool MainState::connected() const { return accountConnected && mcpOnline && !awaitingApproval; }

bool MainState::accountOnly() const { return accountConnected && !mcpOnline && !awaitingApproval; }

bool MainState::working() const {
  // A running agent whose account channel is down counts as working only while authorization is
  // not required.
  return awaitingApproval || pairingBusy || checkingCredential || changing ||
         (running && !accountOnline && !authorizationRequired);
}

OrbMode MainState::orbMode() const {
  if (connected()) return OrbMode::connected;
  // While the agent runs without its account channel the orb keeps turning fast, even when
  // the credential was refused and the title says disconnected.
  if (working() || accountOnly() || (running && !accountOnline)) return OrbMode::connecting;
  // Reached when nothing is in progress and the agent is either stopped or has its account channel
  // online.
  return OrbMode::disconnected;
}

texts::Id MainState::statusTitle() const {
  if (connected()) return texts::Id::Connected;
  if (accountOnly()) return texts::Id::PartiallyConnected;
  if (awaitingApproval) return texts::Id::AwaitingApproval;
  if (working()) return texts::Id::Connecting;
  return texts::Id::Disconnected;
}

texts::Id MainState::buttonLabel() const {
  if (connected()) return texts::Id::Disconnect;
  if (accountOnly()) return texts::Id::RetryConnection;
  if (awaitingApproval) return texts::Id::Cancel;
  return texts::Id::Connect;
}

std::optional<UserMessage> MainState::detailLine() const {
  if (credentialCheckError) return credentialCheckError;
  if (connectionError) return connectionError;
  // A completed or waiting pairing hides its message, and either error takes its place.
  if (!awaitingApproval && !verified && !pairingMessage.isEmpty()) return pairingMessage;
  return std::nullopt;
}

bool MainState::buttonEnabled() const { return !changing && !pairingBusy && !checkingCredential; }
