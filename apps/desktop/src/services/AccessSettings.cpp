#include "services/AccessSettings.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>

#include <kavro/access_policy.hpp>
#include <kavro/config_files.hpp>

#include "services/PrivateFile.hpp"
#include "services/SharedText.hpp"

namespace {

AccessSettings statusOnly() { return AccessSettings(AccessSettings::Mode::statusOnly, {}); }

// The path with every link resolved and "." and ".." removed. A path that does not exist keeps
// its missing tail, joined to the resolved form of its deepest existing ancestor.
QString resolvedPath(const QString& path) {
  const QString canonical = QFileInfo(path).canonicalFilePath();
  if (!canonical.isEmpty()) return canonical;
  const QString clean = QDir::cleanPath(path);
  const qsizetype slash = clean.lastIndexOf('/');
  if (slash <= 0 || clean == QLatin1String("/")) return clean;
  const QString parent = resolvedPath(clean.left(slash));
  return QDir::cleanPath(parent + '/' + clean.mid(slash + 1));
}

// Why the policy file is missing decides: a folder on the way that simply does not exist means
// the default, full access; a dangling link or something other than a folder on the way (an
// unmounted or not yet synced volume, say) means the user's choice cannot be read.
AccessSettings missingFileSettings(const QByteArray& file) {
  const qsizetype parentEnd = file.lastIndexOf('/');
  for (qsizetype i = 1; i <= parentEnd; ++i) {
    if (file[i] != '/') continue;
    const QByteArray walked = file.left(i);
    struct stat info {};
    if (::lstat(walked.constData(), &info) != 0) return errno == ENOENT ? AccessSettings() : statusOnly();
    if (S_ISLNK(info.st_mode) && ::stat(walked.constData(), &info) != 0) return statusOnly();
    if (!S_ISDIR(info.st_mode)) return statusOnly();
  }
  return AccessSettings();
}

// Orders by Unicode code points, not UTF-16 units, so characters beyond the basic plane sort
// after U+E000..U+FFFF as they do in the NFC text.
bool codePointLess(const QList<uint>& a, const QList<uint>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

QString AccessSettings::modeText(Mode mode) {
  switch (mode) {
    case Mode::statusOnly:
      return sharedText(kavro::access_mode::status_only);
    case Mode::full:
      return sharedText(kavro::access_mode::full);
    case Mode::restricted:
      return sharedText(kavro::access_mode::restricted);
  }
  return {};
}

std::optional<AccessSettings::Mode> AccessSettings::modeFromText(const QString& text) {
  for (Mode mode : {Mode::statusOnly, Mode::full, Mode::restricted}) {
    if (modeText(mode) == text) return mode;
  }
  return std::nullopt;
}

QString AccessSettings::configFile() { return homeFile(kavro::config_folder, kavro::access_policy_file); }

AccessSettings AccessSettings::load() {
  const QString path = configFile();
  const QByteArray native = QFile::encodeName(path);
  // The item itself, not what a link at that place points to; a dangling link is a file too.
  struct stat info {};
  if (::lstat(native.constData(), &info) != 0) return errno == ENOENT ? missingFileSettings(native) : statusOnly();
  if (!S_ISREG(info.st_mode) || (info.st_mode & 077) != 0) return statusOnly();

  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return statusOnly();
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return statusOnly();

  QJsonParseError parseError{};
  const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
  if (parseError.error != QJsonParseError::NoError || !document.isObject()) return statusOnly();
  const QJsonObject object = document.object();

  const QJsonValue modeValue = object.value(sharedText(kavro::policy_member::mode));
  const std::optional<Mode> mode = modeValue.isString() ? modeFromText(modeValue.toString()) : std::nullopt;
  const QJsonValue pathsValue = object.value(sharedText(kavro::policy_member::allowed_paths));
  if (!mode || !pathsValue.isArray()) return statusOnly();

  AccessSettings settings(*mode, {});
  for (const QJsonValue& entry : pathsValue.toArray()) {
    if (!entry.isString()) return statusOnly();
    settings.allowedPaths.append(entry.toString());
  }
  return settings;
}

std::optional<AppError> AccessSettings::save() const {
  const QString path = configFile();
  if (auto error = PrivateFile::ensureFolder(QFileInfo(path).absolutePath())) return error;
  QJsonObject object;
  object.insert(sharedText(kavro::policy_member::mode), modeText(mode));
  object.insert(sharedText(kavro::policy_member::allowed_paths), QJsonArray::fromStringList(allowedPaths));
  return PrivateFile::writeAtomically(path, QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void AccessSettings::addPaths(const QList<QUrl>& urls) { mergePaths(resolvePaths(urls)); }

QStringList AccessSettings::resolvePaths(const QList<QUrl>& urls) {
  QStringList paths;
  for (const QUrl& url : urls) {
    if (!url.isLocalFile()) continue;
    const QString local = url.toLocalFile();
    if (!local.startsWith('/')) continue;
    const QString path = resolvedPath(local);
    if (path.startsWith('/')) paths.append(path);
  }
  return paths;
}

void AccessSettings::mergePaths(const QStringList& resolved) {
  for (const QString& path : resolved) {
    if (!allowedPaths.contains(path)) allowedPaths.append(path);
  }
  QList<QList<uint>> keys;
  keys.reserve(allowedPaths.size());
  QList<qsizetype> order;
  for (qsizetype i = 0; i < allowedPaths.size(); ++i) {
    keys.append(allowedPaths[i].normalized(QString::NormalizationForm_C).toUcs4());
    order.append(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&keys](qsizetype a, qsizetype b) { return codePointLess(keys[a], keys[b]); });
  QStringList sorted;
  sorted.reserve(allowedPaths.size());
  for (qsizetype index : order) sorted.append(allowedPaths[index]);
  allowedPaths = sorted;
}
