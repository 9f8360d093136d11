#pragma once

#include <QString>

// An error as the desktop services report it: a domain, an integer code and a readable
// description. The interface shows only the description.
//   "Halvek"    code 2: launchd and installation failures (AgentControl)
//   "KavroPair" codes 1 to 4 or an HTTP status: pairing (DevicePairing)
// Platform errors (files, processes, network) keep the platform's own description.
struct AppError {
  QString domain;
  int code = 0;
  QString description;

  // Platform errors carry this domain so callers can tell them from the app's own.
  static constexpr const char* kPlatformDomain = "Platform";

  static AppError platform(const QString& description, int code = 0) {
    return AppError{QString::fromLatin1(kPlatformDomain), code, description};
  }
};
