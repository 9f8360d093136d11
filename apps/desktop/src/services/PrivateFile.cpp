/*
 * Creates private folders and replaces private files with POSIX calls. ensureFolder walks a
 * cleaned absolute path one component at a time from the root and creates what is missing.
 * writeAtomically writes to a temporary file in the target's folder, syncs it, renames it into
 * place and sets its mode. Both stop at the first failing step and return an AppError that names
 * the path; std::nullopt means every step succeeded.
 */
#include "services/PrivateFile.hpp"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace PrivateFile {
namespace {

// Formats "path: reason" from strerror and keeps the errno value as the error's code.
AppError systemError(const QString& path, int error) {
  return AppError::platform(QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))), error);
}

}  // namespace

std::optional<AppError> ensureFolder(const QString& folder) {
  const QString clean = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
  // Example: "/home/u/./x/" cleans to "/home/u/x", so current becomes /home, then /home/u, then
  // /home/u/x.
  const QStringList parts = clean.split('/', Qt::SkipEmptyParts);
  QString current;
  for (const QString& part : parts) {
    current += '/' + part;
    const QByteArray native = QFile::encodeName(current);
    struct stat info {};
    if (::stat(native.constData(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return systemError(current, ENOTDIR);
      continue;
    }
    // Any stat failure other than "does not exist", such as a permission error, stops the walk.
    if (errno != ENOENT) return systemError(current, errno);
    // EEXIST is accepted because the folder may appear between the stat and the mkdir.
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return systemError(current, errno);
    // The creation mask may have taken bits away; a new folder is exactly 0700.
    if (::chmod(native.constData(), 0700) != 0) return systemError(current, errno);
  }
  return std::nullopt;
}

std::optional<AppError> writeAtomically(const QString& path, const QByteArray& bytes) {
  const QFileInfo target(path);
  // QTemporaryFile creates its file with mode 0600, so the secret is never readable by others.
  QTemporaryFile temp(target.absolutePath() + "/." + target.fileName() + ".XXXXXX");
  if (!temp.open()) return AppError::platform(QStringLiteral("%1: %2").arg(path, temp.errorString()), temp.error());
  if (temp.write(bytes) != bytes.size() || !temp.flush()) {
    return AppError::platform(QStringLiteral("%1: %2").arg(path, temp.errorString()), temp.error());
  }
  // The data reaches the disk before the rename makes it visible under the real name.
  if (::fsync(temp.handle()) != 0) return systemError(path, errno);
  const QByteArray from = QFile::encodeName(temp.fileName());
  const QByteArray to = QFile::encodeName(path);
  if (::rename(from.constData(), to.constData()) != 0) return systemError(path, errno);
  // After a successful rename the temporary name is gone, so QTemporaryFile must not try to remove
  // it.
  temp.setAutoRemove(false);
  if (::chmod(to.constData(), 0600) != 0) return systemError(path, errno);
  return std::nullopt;
}

}  // namespace PrivateFile
