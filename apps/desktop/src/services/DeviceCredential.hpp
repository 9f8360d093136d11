#pragma once

#include <QString>

#include <optional>

#include "services/AppError.hpp"

// The device credential where the agent reads it: ~/.config/kavro/device-token. Reads and
// writes files: call it on a pool thread, or where a file read is acceptable.
namespace DeviceCredential {

// ~/.config/kavro/device-token
QString file();
// The service's credential form (prefix, 51 characters), checked on trimmed text.
bool hasForm(const QString& trimmed);
// The stored credential, trimmed, when it has the service's form; empty otherwise.
QString stored();
// Whether a credential of the service's form is stored. No network.
bool exists();
// Writes exactly `credential` to file(): folder 0700, atomic replace, file 0600.
std::optional<AppError> install(const QString& credential);

}  // namespace DeviceCredential
