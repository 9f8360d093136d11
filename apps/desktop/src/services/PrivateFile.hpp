#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

#include "services/AppError.hpp"

// Files that the app writes for the agent: folders 0700, data files 0600, replaced atomically.
namespace PrivateFile {

// Creates `folder` and any missing parent with mode 0700. Folders that already exist keep their
// permissions.
std::optional<AppError> ensureFolder(const QString& folder);

// Writes `bytes` to a new temporary file beside `path` (created 0600), flushes it to disk and
// renames it over `path`, which replaces a link at that place rather than following it.
// Then sets `path` to 0600.
std::optional<AppError> writeAtomically(const QString& path, const QByteArray& bytes);

}  // namespace PrivateFile
