#pragma once

// A private world for tests that drive launchd: a temporary home folder (with its own
// configuration folder, where the stand-in puts its autostart entry) and a temporary state
// folder for the launchctl stand-in, all set in this process's environment so the stand-in,
// the agent and QDir::homePath() all use them. Jobs still loaded at the end are
// booted out, so no test leaves a process behind.

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtGlobal>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace test_support {

struct LaunchctlResult {
  int exitCode = -1;
  QString output;  // standard output and standard error together
};

// The stand-in built beside KavroDesktop; test programs live one folder below it.
inline QString standInLaunchctl() {
  return QFileInfo(QCoreApplication::applicationDirPath() + "/../launchctl").absoluteFilePath();
}

// Runs the stand-in; a call still running after `timeoutMs` is killed and reads as -1.
inline LaunchctlResult runLaunchctl(const QStringList& arguments, int timeoutMs = -1) {
  QProcess process;
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(standInLaunchctl(), arguments);
  if (!process.waitForStarted(-1)) return {-1, process.errorString()};
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(-1);
    return {-1, "launchctl did not finish: " + QString::fromUtf8(process.readAll())};
  }
  return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, QString::fromUtf8(process.readAll())};
}

inline QString uid() { return QString::number(::getuid()); }

// State letter and process group of a process from /proc (Linux); none when it is gone.
inline bool procStat(qint64 pid, char* state, qint64* group) {
  QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray text = file.readAll();
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  if (fields.size() < 3) return false;
  *state = fields[0].isEmpty() ? '?' : fields[0][0];
  *group = fields[2].toLongLong();
  return true;
}

// A live process: zombies waiting for their parent to collect them do not count.
inline bool processExists(qint64 pid) {
  char state = 0;
  qint64 group = 0;
  if (QFileInfo::exists(QStringLiteral("/proc/self/stat")))
    return pid > 0 && procStat(pid, &state, &group) && state != 'Z';
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Whether any live process is left in process group `group` (Linux).
inline bool processGroupAlive(qint64 group) {
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    char state = 0;
    qint64 itsGroup = 0;
    if (numeric && procStat(pid, &state, &itsGroup) && itsGroup == group && state != 'Z') return true;
  }
  return false;
}

inline int modeOf(const QString& path) {
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& bytes, int mode = 0600) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
  const bool written = file.write(bytes) == bytes.size();
  file.close();
  return written && ::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(mode)) == 0;
}

class LaunchdSandbox {
 public:
  LaunchdSandbox() {
    m_oldHome = qgetenv("HOME");
    m_oldConfig = qgetenv("XDG_CONFIG_HOME");
    home = m_root.path() + "/home";
    state = m_root.path() + "/launchd-state";
    QDir().mkpath(home);
    qputenv("HOME", QFile::encodeName(home));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/.config"));
    qputenv("KAVRO_LAUNCHD_STATE_DIR", QFile::encodeName(state));
  }
  ~LaunchdSandbox() {
    bootoutAll();
    qputenv("HOME", m_oldHome);
    if (m_oldConfig.isNull())
      qunsetenv("XDG_CONFIG_HOME");
    else
      qputenv("XDG_CONFIG_HOME", m_oldConfig);
    qunsetenv("KAVRO_LAUNCHD_STATE_DIR");
  }
  LaunchdSandbox(const LaunchdSandbox&) = delete;
  LaunchdSandbox& operator=(const LaunchdSandbox&) = delete;

  bool valid() const { return m_root.isValid(); }
  // Where the stand-in keeps its start-at-login entry in this home.
  QString autostartEntry() const { return home + "/.config/autostart/kavro-launchd.desktop"; }
  QString path(const QString& relative) const { return m_root.path() + '/' + relative; }

  void bootoutAll() const {
    for (const QString& label : QDir(state + "/jobs").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
      runLaunchctl({"bootout", "gui/" + uid() + '/' + label});
    }
  }

  // What a logout does to the user's processes: every supervisor and every job's program
  // is killed outright. Returns once no job counts as loaded any more.
  bool logout() const {
    const QString jobs = state + "/jobs";
    const QStringList labels = QDir(jobs).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& label : labels) {
      const qint64 program = readFile(jobs + '/' + label + "/program.pid").trimmed().toLongLong();
      const qint64 supervisor = readFile(jobs + '/' + label + "/supervisor").trimmed().toLongLong();
      if (program > 1) ::kill(static_cast<pid_t>(-program), SIGKILL);
      if (supervisor > 1) ::kill(static_cast<pid_t>(supervisor), SIGKILL);
    }
    for (const QString& label : labels) {
      const QStringList print{"print", "gui/" + uid() + '/' + label};
      if (!QTest::qWaitFor([&] { return runLaunchctl(print).exitCode != 0; }, 20000)) return false;
    }
    return true;
  }

  // The command line of the autostart entry, as a session manager reads its Exec key.
  QStringList autostartCommand() const {
    QString exec;
    for (const QString& line : QString::fromUtf8(readFile(autostartEntry())).split('\n')) {
      if (line.startsWith("Exec=")) exec = line.mid(5);
    }
    exec.replace("\\\\", "\\");  // the string value's own escape
    QStringList arguments;
    QString current;
    bool quoted = false;
    bool any = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
      const QChar c = exec[i];
      if (quoted && c == '\\' && i + 1 < exec.size()) {
        current += exec[++i];
      } else if (c == '"') {
        quoted = !quoted;
        any = true;
      } else if (c == ' ' && !quoted) {
        if (any || !current.isEmpty()) arguments << current;
        current.clear();
        any = false;
      } else {
        current += c;
      }
    }
    if (any || !current.isEmpty()) arguments << current;
    return arguments;
  }

  QString home;
  QString state;

 private:
  QTemporaryDir m_root;
  QByteArray m_oldHome;
  QByteArray m_oldConfig;
};

}  // namespace test_support
