#pragma once

#include <QString>

#include "services/UserMessage.hpp"

// An error as the desktop services report it: a domain, an integer code and a readable
// description. The interface shows only the description, in English whatever its language; an
// error of the app's own also carries it as one of the services' texts (`message`).
//   "Halvek"    code 2: launchd and installation failures (AgentControl)
//   "KavroPair" codes 1 to 4 or an HTTP status: pairing (DevicePairing)
// Platform errors (files, processes, network) keep the platform's own description.
struct AppError {
  QString domain;
  int code = 0;
  // In English.
  QString description;
  // What the interface shows; when empty, the description as it is.
  UserMessage message;

  // Platform errors carry this domain so callers can tell them from the app's own.
  static constexpr const char* kPlatformDomain = "Platform";

  static AppError platform(const QString& description, int code = 0) {
    return AppError{QString::fromLatin1(kPlatformDomain), code, description, {}};
  }
  static AppError platform(const UserMessage& message, int code = 0) {
    return AppError{QString::fromLatin1(kPlatformDomain), code, message.english(), message};
  }
  // An error of the app's own with one of its texts.
  static AppError of(const char* domain, int code, const UserMessage& message) {
    return AppError{QString::fromLatin1(domain), code, message.english(), message};
  }

  UserMessage shown() const { return message.isEmpty() ? UserMessage::verbatim(description) : message; }
};
