#pragma once

#include <QString>

// Links this computer to the user's account and stores the device credential.
class DevicePairing {
 public:
  // ~/.config/kavro/device-token, where the agent reads the credential.
  static QString credentialFile();

  // Whether a credential of the service's form (prefix, 51 characters) is stored. No network.
  static bool hasCredential();

  // The stored credential, trimmed, when it has the service's form; empty otherwise.
  static QString storedCredential();

  // The service's credential form, checked on trimmed text.
  static bool hasCredentialForm(const QString& trimmed);
};
