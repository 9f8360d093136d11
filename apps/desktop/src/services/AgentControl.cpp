/*
 * Installs the bundled agent executable under the user's Application Support folder, writes or
 * migrates its launchd job definition, and drives the job with launchctl. setEnabled(true) first
 * runs ensureInstalled, which copies the executable only when its bytes differ and then either
 * creates the property list or patches its environment. launchctl then enables the job, unloads
 * it, loads it and, if no process is running, kickstarts it. Paths come from one lazily built
 * Locations value; the resource folder override is the only mutable state and is held under a
 * mutex. Failures surface as AppError: the app's own domain and code, or platform errors carrying
 * errno or the Qt file error.
 */
#include "services/AgentControl.hpp"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <kavro/agent_environment.hpp>
#include <kavro/job.hpp>

#include "services/DevicePairing.hpp"
#include "services/LaunchctlRunner.hpp"
#include "services/Platform.hpp"
#include "services/PrivateFile.hpp"
#include "services/ServiceOrigin.hpp"
#include "services/SharedText.hpp"

namespace AgentControl {
namespace {

// Appended to the job definition's path; the copy is made once, before the first rewrite, and
// never replaced.
const QString kBackupSuffix = QStringLiteral(".backup-before-mcp-integration");
// The executable is copied here, beside the installed one, so the final rename stays within one
// folder.
const QString kStagingName = QStringLiteral("kavro-agent.new");
const QString kResourceName = QStringLiteral("kavro-agent");

// target and domain are launchctl arguments; plist and binary are file paths.
struct Locations {
  QString target;
  QString domain;
  QString plist;
  QString binary;
};

// Computed once (thread-safe static initialisation) and fixed for the life of the process.
const Locations& locations() {
  static const Locations fixed = [] {
    // The domain is the shared prefix followed by the numeric user id; the target appends a slash
    // and the job label to it.
    const QString domain = sharedText(kavro::user_domain_prefix) + QString::number(::getuid());
    const QString label = sharedText(kavro::job_label);
    const QString home = QDir::homePath();
    return Locations{
        domain + '/' + label,
        domain,
        homeFile(kavro::job_folder, kavro::job_label) + ".plist",
        home + "/Library/Application Support/Kavro/bin/kavro-agent",
    };
  }();
  return fixed;
}

QString home() { return QDir::homePath(); }
QString logDirectory() { return home() + '/' + sharedText(kavro::log_folder); }
QString stdoutLog() { return homeFile(kavro::log_folder, kavro::stdout_log_file); }
QString stderrLog() { return homeFile(kavro::log_folder, kavro::stderr_log_file); }

// Guards g_resourceDirectory, which setResourceDirectory may write on one thread while
// agentResource reads it on another.
QMutex g_resourceMutex;
QString g_resourceDirectory;

// The description is the path plus the strerror text, and the errno value becomes the error code.
[[noreturn]] void throwSystem(const QString& path, int error) {
  throw AppError::platform(QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(error))), error);
}

[[noreturn]] void throwFile(const QString& path, const QFileDevice& file) {
  throw AppError::platform(QStringLiteral("%1: %2").arg(path, file.errorString()), file.error());
}

bool exists(const QString& path) { return QFileInfo::exists(path); }

void setMode(const QString& path, mode_t mode) {
  if (::chmod(QFile::encodeName(path).constData(), mode) != 0) throwSystem(path, errno);
}

// mkdir -p where every folder it creates gets `mode`; existing folders stay as they are.
void makePath(const QString& path, mode_t mode) {
  // Each piece is prefixed with '/', so the walk always starts at the root: "/a/b" creates or
  // checks "/a", then "/a/b".
  const QString clean = QDir::cleanPath(path);
  QString built;
  for (const QString& part : clean.split('/', Qt::SkipEmptyParts)) {
    built += '/' + part;
    const QByteArray native = QFile::encodeName(built);
    // mkdir fails with EEXIST for an existing entry; that passes only if it is a directory, and a
    // file in the way is reported as ENOTDIR.
    if (::mkdir(native.constData(), mode) == 0) {
      setMode(built, mode);  // the umask may have narrowed it
    } else if (errno != EEXIST) {
      throwSystem(built, errno);
    } else if (!QFileInfo(built).isDir()) {
      throwSystem(built, ENOTDIR);
    }
  }
}

bool sameContents(const QString& left, const QString& right) {
  QFile a(left);
  QFile b(right);
  if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly)) return false;
  // Differing sizes settle the answer without reading; with equal sizes, the 64 KiB chunks are
  // compared pairwise until the first file ends.
  if (a.size() != b.size()) return false;
  constexpr qint64 kChunk = 1 << 16;
  while (!a.atEnd()) {
    if (a.read(kChunk) != b.read(kChunk)) return false;
  }
  // The second file must also be exhausted for the two to count as equal.
  return b.atEnd();
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throwFile(path, file);
  return file.readAll();
}

// The job definition and its kind: private, replaced in one step.
void writeAtomically(const QString& path, const QByteArray& bytes) {
  // A returned failure is thrown as it is; an empty optional means the file was written.
  if (auto failure = PrivateFile::writeAtomically(path, bytes)) throw *failure;
}

// Lets a unique_ptr<void> own a libplist node and free it, children included, with plist_free.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

QByteArray toXml(plist_t root) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  // A null buffer from plist_to_xml counts as a serialization failure.
  if (!xml) throw AppError::platform(UserMessage(texts::MessageId::JobNotSerialized));
  QByteArray bytes(xml, static_cast<qsizetype>(length));
  plist_to_xml_free(xml);
  return bytes;
}

// A missing or non-string node gives none, so comparing the result with a QString at the call site
// is false rather than a match.
std::optional<QString> stringValue(plist_t node) {
  if (!PLIST_IS_STRING(node)) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(node, &text);
  // The copy that plist_get_string_val returns is freed once converted; a null result becomes an
  // empty string.
  QString value = QString::fromUtf8(text ? text : "");
  std::free(text);
  return value;
}

// The shared keys and variable names are string views; libplist wants NUL-terminated keys.
void setItem(plist_t dict, std::string_view key, plist_t item) {
  // The temporary std::string lives until the end of the full expression, so the key pointer stays
  // valid for the call.
  plist_dict_set_item(dict, std::string(key).c_str(), item);
}

plist_t getItem(plist_t dict, std::string_view key) { return plist_dict_get_item(dict, std::string(key).c_str()); }

void setString(plist_t dict, std::string_view key, const QString& value) {
  setItem(dict, key, plist_new_string(value.toUtf8().constData()));
}

ServiceOrigin::GatewayAddresses gatewayAddresses() {
  UserMessage problem;
  const QUrl origin = ServiceOrigin::origin(&problem);
  // An empty origin aborts with the app's own error code and the problem that ServiceOrigin
  // described.
  if (origin.isEmpty()) throw AppError::of(kErrorDomain, kErrorCode, problem);
  return ServiceOrigin::gatewayAddresses(origin);
}

void createJobDefinition(const ServiceOrigin::GatewayAddresses& gateway) {
  if (!QDir().mkpath(logDirectory())) throwSystem(logDirectory(), errno);
  // A fresh home may have no LaunchAgents folder yet.
  const QString jobFolder = QFileInfo(plist()).absolutePath();
  if (!QDir().mkpath(jobFolder)) throwSystem(jobFolder, errno);
  // root owns the whole tree; every item set into it below belongs to it and is freed with it.
  PlistPtr root(plist_new_dict());
  namespace key = kavro::job_key;
  setString(root.get(), key::label, sharedText(kavro::job_label));
  plist_t arguments = plist_new_array();
  // The installed binary is the only program argument.
  plist_array_append_item(arguments, plist_new_string(binary().toUtf8().constData()));
  setItem(root.get(), key::program_arguments, arguments);
  setItem(root.get(), key::run_at_load, plist_new_bool(1));
  setItem(root.get(), key::keep_alive, plist_new_bool(1));
  plist_t environment = plist_new_dict();
  setString(environment, kavro::account_gateway_variable, gateway.account);
  setString(environment, kavro::mcp_gateway_variable, gateway.mcp);
  // The environment carries both gateway addresses and the path of the device credential file.
  setString(environment, kavro::device_token_file_variable, DeviceCredential::file());
  setItem(root.get(), key::environment, environment);
  setString(root.get(), key::stdout_path, stdoutLog());
  setString(root.get(), key::stderr_path, stderrLog());
  writeAtomically(plist(), toXml(root.get()));
}

// A dictionary whose values are all strings, copied; anything else gives an empty one.
PlistPtr stringDictionary(plist_t node) {
  PlistPtr result(plist_new_dict());
  if (!PLIST_IS_DICT(node)) return result;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(node, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node, it, &key, &value);
    if (!key) break;
    const bool isString = PLIST_IS_STRING(value);
    if (isString) plist_dict_set_item(result.get(), key, plist_copy(value));
    std::free(key);
    if (!isString) {
      std::free(it);
      return PlistPtr(plist_new_dict());
    }
  }
  std::free(it);
  return result;
}

void migrateJobDefinition(const ServiceOrigin::GatewayAddresses& gateway) {
  const QString path = plist();
  const QByteArray bytes = readAll(path);
  plist_t parsed = nullptr;
  // An empty file is not parsed; parsed stays null and is reported as not a property list.
  if (!bytes.isEmpty()) plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &parsed);
  PlistPtr root(parsed);
  if (!root) {
    throw AppError::platform(UserMessage(texts::MessageId::JobNotPropertyList, {UserMessage::verbatim(path)}));
  }
  if (!PLIST_IS_DICT(root.get()))
    throw AppError::of(kErrorDomain, kErrorCode, UserMessage(texts::MessageId::JobInvalid));

  PlistPtr environment = stringDictionary(getItem(root.get(), kavro::job_key::environment));
  bool changed = false;
  // If the account variable holds the MCP address, it is rewritten to the account address; a
  // missing account variable compares as none and is left alone.
  if (stringValue(getItem(environment.get(), kavro::account_gateway_variable)) == gateway.mcp) {
    setString(environment.get(), kavro::account_gateway_variable, gateway.account);
    changed = true;
  }
  // An existing MCP variable is kept whatever its value; only a missing one is added.
  if (!getItem(environment.get(), kavro::mcp_gateway_variable)) {
    setString(environment.get(), kavro::mcp_gateway_variable, gateway.mcp);
    changed = true;
  }
  // A definition already in the current shape is neither backed up nor rewritten.
  if (!changed) return;
  // release hands the environment dictionary to root, which now frees it; keeping ownership here
  // as well would free it twice.
  setItem(root.get(), kavro::job_key::environment, environment.release());

  // The backup keeps the first definition ever migrated; later migrations leave it alone.
  const QString backup = path + kBackupSuffix;
  if (!exists(backup)) {
    QFile source(path);
    if (!source.copy(backup)) throwFile(backup, source);
    // The backup is restricted to the user, like the definition it copies.
    setMode(backup, 0600);
  }
  writeAtomically(path, toXml(root.get()));
}

}  // namespace

QString target() { return locations().target; }
QString domain() { return locations().domain; }
QString plist() { return locations().plist; }
QString binary() { return locations().binary; }

void setResourceDirectory(const QString& folder) {
  QMutexLocker lock(&g_resourceMutex);
  // Taking the lock means a concurrent agentResource reads either the old folder or the new one.
  g_resourceDirectory = folder;
}

// When the override is set, it is the only folder searched; otherwise the platform's resource
// folders are tried in order, and the first regular file named kavro-agent wins.
QString agentResource() {
  QStringList folders;
  {
    QMutexLocker lock(&g_resourceMutex);
    // The folder is copied under the lock, and the file-system search runs outside it.
    if (!g_resourceDirectory.isEmpty()) folders << g_resourceDirectory;
  }
  if (folders.isEmpty()) folders = Platform::native().resourceFolders();
  for (const QString& folder : folders) {
    const QFileInfo candidate(folder + '/' + kResourceName);
    if (candidate.isFile()) return candidate.absoluteFilePath();
  }
  return {};
}

void ensureInstalled() {
  const QString resource = agentResource();
  if (resource.isEmpty()) throw AppError::of(kErrorDomain, kErrorCode, UserMessage(texts::MessageId::AgentMissing));

  const QString installed = binary();
  const QString folder = QFileInfo(installed).absolutePath();
  // Creates any missing folders of the install path with mode 0700; folders that already exist
  // keep their mode.
  makePath(folder, 0700);
  // The copy is skipped when the installed file has exactly the bundled bytes, so an unchanged
  // executable keeps its file.
  if (!(QFileInfo(installed).isFile() && sameContents(installed, resource))) {
    const QString staging = folder + '/' + kStagingName;
    // QFile::copy refuses to overwrite, so a staging file left by an earlier failed run is removed
    // first.
    QFile::remove(staging);
    QFile source(resource);
    if (!source.copy(staging)) throwFile(staging, source);
    setMode(staging, 0700);
    // One rename replaces an existing executable in a single step, or moves the new one in.
    if (::rename(QFile::encodeName(staging).constData(), QFile::encodeName(installed).constData()) != 0) {
      throwSystem(installed, errno);
    }
  }

  // Addresses are resolved before the job definition is touched, so a missing service origin
  // leaves the existing file unchanged.
  const auto gateway = gatewayAddresses();
  if (!exists(plist())) {
    createJobDefinition(gateway);
  } else {
    migrateJobDefinition(gateway);
  }
}

std::optional<qint64> runningPID() {
  // A failing print, or output without the shared running marker, means no running process.
  const LaunchctlRunner::Result printed = LaunchctlRunner::run({"print", target()});
  if (!printed.ok || !printed.text.contains(sharedText(kavro::print_running))) return std::nullopt;
  // Built once per process: the escaped shared pid prefix followed by one or more digits.
  static const QRegularExpression pidPattern(QRegularExpression::escape(sharedText(kavro::print_pid)) +
                                             QStringLiteral("[0-9]+"));
  const QRegularExpressionMatch match = pidPattern.match(printed.text);
  if (!match.hasMatch()) return std::nullopt;
  // The number is taken as the last space-separated piece of the match; if no space separates it
  // from the prefix, parsing fails and none is returned.
  const QStringList pieces = match.captured().split(' ', Qt::SkipEmptyParts);
  bool parsed = false;
  const qint64 pid = pieces.last().toLongLong(&parsed);
  if (!parsed) return std::nullopt;
  return pid;
}

void setEnabled(bool enabled) {
  // A failing launchctl step throws at once, so the steps after it do not run.
  auto step = [](const QStringList& arguments) {
    const LaunchctlRunner::Result result = LaunchctlRunner::run(arguments);
    if (!result.ok) throw LaunchctlRunner::error(result.text);
  };
  // The job counts as loaded when launchctl can print the service.
  auto loaded = [] { return LaunchctlRunner::run({"print", target()}).ok; };
  if (enabled) {
    ensureInstalled();
    step({"enable", target()});
    // An already loaded job is unloaded first, so bootstrap loads the definition that
    // ensureInstalled just wrote.
    if (loaded()) step({"bootout", target()});
    step({"bootstrap", domain(), plist()});
    // Starts the job now if loading left no process running; -k would also kill an existing
    // instance first.
    if (!runningPID()) step({"kickstart", "-k", target()});
  } else {
    // Disabling before unloading keeps launchd from loading the job again from its definition, for
    // example at the next login.
    step({"disable", target()});
    if (loaded()) step({"bootout", target()});
  }
}

// Restarting relies on the enable path unloading and reloading the job.
void restart() { setEnabled(true); }

}  // namespace AgentControl
