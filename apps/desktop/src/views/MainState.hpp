#pragma once

#include <QString>

#include <optional>

#include "services/Texts.hpp"
#include "services/UserMessage.hpp"
#include "views/OrbMode.hpp"

// What the main view reads from its two services and its own flags, and what it derives
// from them: the connection state the user sees, the orb's mode, the texts and the detail
// line. Pure functions of one snapshot, recomputed whenever anything changes.
struct MainState {
  // ConnectionModel
  bool running = false;
  bool accountOnline = false;
  bool accountConnected = false;  // running, account channel up, credential stored
  bool mcpOnline = false;
  bool changing = false;
  std::optional<UserMessage> connectionError;
  // DevicePairing
  bool awaitingApproval = false;
  bool pairingBusy = false;
  bool verified = false;
  UserMessage pairingMessage;
  // The view's own flags
  bool checkingCredential = false;
  bool authorizationRequired = false;
  std::optional<UserMessage> credentialCheckError;

  // Both channels up and no pairing waiting.
  bool connected() const;
  // Only the account channel up and no pairing waiting.
  bool accountOnly() const;
  // Something is in progress (or the agent runs without its account channel while the
  // credential is not known to be refused).
  bool working() const;
  OrbMode orbMode() const;

  texts::Id statusTitle() const;
  texts::Id buttonLabel() const;
  // The first present of: the credential check's error, the connection's error, and the
  // pairing's message while no pairing waits or has completed. None when none applies.
  std::optional<UserMessage> detailLine() const;
  // The main button ignores presses while a change, a pairing start or a check runs.
  bool buttonEnabled() const;
};
