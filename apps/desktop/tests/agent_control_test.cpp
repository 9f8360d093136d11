// AgentControl: the launchctl command lines against a recording fake, installation and
// migration of the job definition on real files in a temporary home, and the whole cycle
// against the real launchctl stand-in and the real agent.

#include <QDirIterator>
#include <QRegularExpression>
#include <QtTest>

#include <plist/plist.h>
#include <sys/stat.h>

#include <kavro/device_token.hpp>
#include <memory>

#include "services/AgentControl.hpp"
#include "services/DevicePairing.hpp"
#include "services/LaunchctlRunner.hpp"
#include "support/LaunchdSandbox.hpp"

using namespace test_support;

// Scripted launchctl answers: name ("print.1" = the first print), exit code, output.
using Answers = QList<std::tuple<QString, int, QByteArray>>;
using Environment = QMap<QString, QString>;
// Registers these types with Qt's metatype system so that data columns and QFETCH can carry them.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(Answers)

namespace {

// Upper bound in milliseconds for the retrying checks and for the login process to finish.
constexpr int kWaitMs = 20000;
const QString kOrigin = QStringLiteral("http://127.0.0.1:9");  // discard port: nothing listens
// The account address derived from kOrigin: http becomes ws, and the host, port and path are kept.
const QString kAccountUrl = QStringLiteral("ws://127.0.0.1:9/agent/ws");
const QString kMcpUrl = QStringLiteral("ws://127.0.0.1:9/beta/agent/ws");

// Appends each argument list to calls.log; answers from responses/<command>.<n>.{out,rc} for
// the n-th call of that command, else responses/<command>.{out,rc}, else empty output and 0.
const QByteArray kRecordingLaunchctl = R"sh(#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/calls.log"
n=$(grep -c "^$1\( \|\$\)" "$dir/calls.log")
r="$dir/responses/$1.$n"
[ -e "$r.out" ] || [ -e "$r.rc" ] || r="$dir/responses/$1"
[ -e "$r.out" ] && cat "$r.out"
[ -e "$r.rc" ] && exit "$(cat "$r.rc")"
exit 0
)sh";

// Runs the action and returns the AppError it throws. If nothing is thrown, it returns a sentinel
// whose domain is "none", which the tests read as success. Exceptions of any other type propagate
// unchanged.
AppError caught(const std::function<void()>& action) {
  try {
    action();
  } catch (const AppError& error) {
    return error;
  }
  return AppError{"none", 0, "no error was thrown"};
}

// The job definition as a flat map: "Key" and "EnvironmentVariables.NAME" to text.
QMap<QString, QString> readJob(const QString& path) {
  // plist_from_memory accepts both XML and binary property lists. If parsing fails, root is not a
  // dictionary and the result is an empty map, which no expected map equals.
  const QByteArray bytes = readFile(path);
  plist_t root = nullptr;
  plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &root);
  QMap<QString, QString> job;
  if (!PLIST_IS_DICT(root)) return job;
  // Reduces each value to comparable text. Strings give their UTF-8 contents and booleans "true"
  // or "false". Arrays give their size, dictionaries "dict", and any other type, such as an
  // integer, "other".
  auto text = [](plist_t node) -> QString {
    if (PLIST_IS_STRING(node)) {
      char* value = nullptr;
      // plist_get_string_val hands back a newly allocated copy, freed once it has been converted.
      plist_get_string_val(node, &value);
      const QString result = QString::fromUtf8(value);
      free(value);
      return result;
    }
    if (PLIST_IS_BOOLEAN(node)) {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value ? "true" : "false";
    }
    if (PLIST_IS_ARRAY(node)) return QString("array of %1").arg(plist_array_get_size(node));
    if (PLIST_IS_DICT(node)) return "dict";
    return "other";
  };
  // Walks the top-level dictionary. plist_dict_next_item leaves key null once the entries run out,
  // which ends the loop.
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(root, &it);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root, it, &key, &value);
    if (!key) break;
    job[key] = text(value);
    // Records only the first program argument, which is the executable path the job launches.
    if (QString(key) == "ProgramArguments" && plist_array_get_size(value) > 0) {
      job["ProgramArguments.0"] = text(plist_array_get_item(value, 0));
    }
    // Flattens the environment into one entry per variable, so a map comparison checks names and
    // values together.
    if (QString(key) == "EnvironmentVariables" && PLIST_IS_DICT(value)) {
      plist_dict_iter envIt = nullptr;
      plist_dict_new_iter(value, &envIt);
      for (;;) {
        char* name = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(value, envIt, &name, &item);
        if (!name) break;
        job[QString("EnvironmentVariables.") + name] = text(item);
        free(name);
      }
      free(envIt);
    }
    free(key);
  }
  free(it);
  plist_free(root);
  return job;
}

// Builds an existing job that lacks the entries a fresh install writes (RunAtLoad, KeepAlive,
// StandardErrorPath). After a migration, this shows that nothing was added. The environment
// fragment is spliced in at %1.
QByteArray xmlJob(const QString& environment) {
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>Label</key>\n\t<string>local.kavro.agent</string>\n"
             "\t<key>ProgramArguments</key>\n\t<array><string>/opt/old/kavro-agent</string></array>\n"
             "%1"
             "\t<key>StandardOutPath</key>\n\t<string>/old/out.log</string>\n"
             "</dict>\n</plist>\n")
      .arg(environment)
      .toUtf8();
}

// An empty list still yields an EnvironmentVariables key with an empty dict, which is not the same
// as leaving the key out.
QString envEntries(const QList<QPair<QString, QString>>& entries) {
  QString xml = "\t<key>EnvironmentVariables</key>\n\t<dict>\n";
  for (const auto& [name, value] : entries) {
    xml += QString("\t\t<key>%1</key><string>%2</string>\n").arg(name, value);
  }
  return xml + "\t</dict>\n";
}

}  // namespace

// Every test shares one sandbox home, because AgentControl fixes its paths on first use. Each test
// starts from a cleared home and a recording launchctl.
class AgentControlTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanupTestCase();

  void fixedStrings();

  void enablingAndDisablingIssueTheseCommands_data();
  void enablingAndDisablingIssueTheseCommands();
  void runningPidReadsPrint_data();
  void runningPidReadsPrint();
  void runMergesOutputAndReadsItToTheEnd();
  void runReportsAProgramThatCannotStart();
  void runKillsALaunchctlThatHangs();

  void missingAgentResourceIsReported();
  void firstInstallWritesTheExecutableAndTheJob();
  void identicalExecutableIsLeftUntouched();
  void differentExecutableIsReplacedThroughTheStagingFile();
  void unsupportedServiceOriginIsReported();
  void gatewayAddressesOfTheOrigin_data();
  void gatewayAddressesOfTheOrigin();

  void migration_data();
  void migration();
  void migrationKeepsTheFirstBackup();
  void migrationAcceptsABinaryPropertyList();
  void unreadableJobDefinitions_data();
  void unreadableJobDefinitions();

  void endToEndWithTheStandInAndTheAgent();
  void agentStartsAgainAtLogin();

 private:
  void useRecordingLaunchctl();
  void respond(const QString& name, const QByteArray& output, int exitCode = 0);
  // One line per launchctl invocation, holding its arguments as the script's echo joined them. The
  // list is empty when no call was made since init cleared the fake folder.
  QStringList calls() const {
    return QString::fromUtf8(readFile(m_fake + "/calls.log")).split('\n', Qt::SkipEmptyParts);
  }
  // AgentControl copies the agent executable from this resource file, whose bytes each test
  // chooses.
  void writeResource(const QByteArray& bytes) { QVERIFY(writeFile(m_resources + "/kavro-agent", bytes, 0755)); }

  // Owns the home folder and the launchd environment shared by all tests; resetting it in
  // cleanupTestCase tears them down.
  std::unique_ptr<LaunchdSandbox> m_sandbox;
  QString m_fake;
  QString m_resources;
  // Read once, after the sandbox has fixed the user, so expected command lines can spell the
  // target out.
  QString m_t;  // "gui/<uid>/local.kavro.agent"
};

void AgentControlTest::initTestCase() {
  // AgentControl fixes its paths on first use, so the home is the same for every test.
  m_sandbox = std::make_unique<LaunchdSandbox>();
  QVERIFY(m_sandbox->valid());
  // Confirms that the paths AgentControl fixed on first use sit inside the sandbox home.
  QCOMPARE(AgentControl::plist(), m_sandbox->home + "/Library/LaunchAgents/local.kavro.agent.plist");
  m_t = AgentControl::target();
  // Points the origin at the discard port so that no gateway is reached.
  qputenv("KAVRO_SERVICE_ORIGIN", kOrigin.toUtf8());
}

void AgentControlTest::cleanupTestCase() {
  // Removes the override so no later code launches the deleted fake script.
  qunsetenv("KAVRO_LAUNCHCTL");
  m_sandbox.reset();
}

void AgentControlTest::init() {
  // Every test starts from an empty home, the recording launchctl and a private resource.
  m_sandbox->bootoutAll();
  // Includes hidden entries, such as the .config folder that holds the device credential, so no
  // file survives into the next test.
  for (const QString& entry : QDir(m_sandbox->home).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
    QFileInfo info(m_sandbox->home + '/' + entry);
    if (info.isDir())
      QDir(info.filePath()).removeRecursively();
    else
      QFile::remove(info.filePath());
  }
  m_fake = m_sandbox->path("fake");
  // A fresh fake folder empties calls.log and responses, so the script's per-command counter
  // starts again at 1.
  QDir(m_fake).removeRecursively();
  m_resources = m_sandbox->path("resources");
  QDir(m_resources).removeRecursively();
  QDir().mkpath(m_resources);
  AgentControl::setResourceDirectory(m_resources);
  // Restores the origin, because some tests replace it.
  qputenv("KAVRO_SERVICE_ORIGIN", kOrigin.toUtf8());
  useRecordingLaunchctl();
}

// The script is made executable, and KAVRO_LAUNCHCTL makes the code under test run it instead of a
// real launchctl.
void AgentControlTest::useRecordingLaunchctl() {
  QDir().mkpath(m_fake + "/responses");
  QVERIFY(writeFile(m_fake + "/launchctl", kRecordingLaunchctl, 0700));
  qputenv("KAVRO_LAUNCHCTL", QFile::encodeName(m_fake + "/launchctl"));
}

// A plain command name answers every call of that command. "print.2" answers only the second
// print, because the script appends the current call to calls.log before counting.
void AgentControlTest::respond(const QString& name, const QByteArray& output, int exitCode) {
  QVERIFY(writeFile(m_fake + "/responses/" + name + ".out", output));
  QVERIFY(writeFile(m_fake + "/responses/" + name + ".rc", QByteArray::number(exitCode)));
}

void AgentControlTest::fixedStrings() {
  const QString uid = test_support::uid();
  // Target and domain are both built from the current user's numeric id.
  QCOMPARE(AgentControl::target(), "gui/" + uid + "/local.kavro.agent");
  QCOMPARE(AgentControl::domain(), "gui/" + uid);
  QCOMPARE(AgentControl::binary(), m_sandbox->home + "/Library/Application Support/Kavro/bin/kavro-agent");
}

void AgentControlTest::enablingAndDisablingIssueTheseCommands_data() {
  QTest::addColumn<bool>("enable");
  QTest::addColumn<Answers>("answers");
  QTest::addColumn<QStringList>("expectedCalls");  // "T", "D" and "P" stand for target, domain, plist
  QTest::addColumn<QString>("expectedError");      // empty: success

  const QByteArray running = "state = running\n\tpid = 4242\n";
  const QByteArray loadedIdle = "state = not running\n";

  // The first print fails with 113, so the job is not loaded and is bootstrapped. The second print
  // reports running, so no kickstart follows.
  QTest::newRow("enable, not loaded, loading starts it")
      << true << Answers{{"print.1", 113, "Could not find service"}, {"print.2", 0, running}}
      << QStringList{"enable T", "print T", "bootstrap D P", "print T"} << "";
  // Both prints report a loaded job that is not running. The job is booted out and bootstrapped,
  // and since it is still idle afterwards, kickstart -k starts it.
  QTest::newRow("enable, loaded: unload first, kickstart when loading did not start it")
      << true << Answers{{"print.1", 0, loadedIdle}, {"print.2", 0, loadedIdle}}
      << QStringList{"enable T", "print T", "bootout T", "bootstrap D P", "print T", "kickstart -k T"} << "";
  // A refused enable stops at once, and its output becomes the error description word for word.
  QTest::newRow("enable refused with output") << true << Answers{{"enable", 1, "Operation not permitted\n"}}
                                              << QStringList{"enable T"} << "Operation not permitted\n";
  QTest::newRow("bootout fails") << true
                                 << Answers{{"print", 0, running},
                                            {"bootout", 3, "Boot-out failed: 3: No such process\n"}}
                                 << QStringList{"enable T", "print T", "bootout T"}
                                 << "Boot-out failed: 3: No such process\n";
  // A failure with empty output gets the fixed generic message instead.
  QTest::newRow("bootstrap fails silently")
      << true << Answers{{"print", 113, ""}, {"bootstrap", 5, ""}}
      << QStringList{"enable T", "print T", "bootstrap D P"} << "Unable to update connection.";
  // Unnumbered answers apply to every call, so both prints fail and the job still looks stopped
  // after bootstrap. This forces the kickstart.
  QTest::newRow("kickstart fails") << true << Answers{{"print", 113, ""}, {"kickstart", 5, "Kickstart failed\n"}}
                                   << QStringList{"enable T", "print T", "bootstrap D P", "print T", "kickstart -k T"}
                                   << "Kickstart failed\n";
  // Disabling issues disable and then print. A job that print reports as loaded is booted out.
  QTest::newRow("disable a loaded job") << false << Answers{{"print", 0, running}}
                                        << QStringList{"disable T", "print T", "bootout T"} << "";
  QTest::newRow("disable a job that is not loaded")
      << false << Answers{{"print", 113, "Could not find service"}} << QStringList{"disable T", "print T"} << "";
  QTest::newRow("disable refused") << false << Answers{{"disable", 1, ""}} << QStringList{"disable T"}
                                   << "Unable to update connection.";
  QTest::newRow("disable, unload fails") << false
                                         << Answers{{"print", 0, loadedIdle}, {"bootout", 5, "Boot-out failed: 5\n"}}
                                         << QStringList{"disable T", "print T", "bootout T"} << "Boot-out failed: 5\n";
}

void AgentControlTest::enablingAndDisablingIssueTheseCommands() {
  QFETCH(bool, enable);
  QFETCH(Answers, answers);
  QFETCH(QStringList, expectedCalls);
  QFETCH(QString, expectedError);
  // setEnabled installs the agent first, so without a resource it would fail before any launchctl
  // call.
  writeResource("agent executable");
  for (const auto& [name, code, output] : answers) respond(name, output, code);

  // Failures are reported with the app's error domain and code 2. Success is seen as the sentinel
  // domain from caught.
  const AppError error = caught([enable] { AgentControl::setEnabled(enable); });
  if (expectedError.isEmpty()) {
    QVERIFY2(error.domain == "none", qPrintable(error.description));
  } else {
    QCOMPARE(error.description, expectedError);
    QCOMPARE(error.domain, QString("Halvek"));
    QCOMPARE(error.code, 2);
  }
  QStringList expected;
  for (QString call : expectedCalls) {
    // Expands each placeholder letter that follows a space into the real value. The command word
    // at the start has no leading space and stays as written.
    call.replace(" T", ' ' + m_t)
        .replace(" D", ' ' + AgentControl::domain())
        .replace(" P", ' ' + AgentControl::plist());
    expected << call;
  }
  QCOMPARE(calls(), expected);
}

void AgentControlTest::runningPidReadsPrint_data() {
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QByteArray>("output");
  QTest::addColumn<std::optional<qint64>>("expected");
  // A pid is returned only when print succeeds and reports the running state. Leading tabs on the
  // lines are tolerated.
  QTest::newRow("running") << 0 << QByteArray("\tstate = running\n\tpid = 812\n") << std::optional<qint64>(812);
  QTest::newRow("first pid wins") << 0 << QByteArray("state = running\npid = 5\npid = 6\n") << std::optional<qint64>(5);
  // Exit code 113 discards the output, even though it names a running pid.
  QTest::newRow("print fails") << 113 << QByteArray("state = running\npid = 5\n") << std::optional<qint64>();
  QTest::newRow("not running") << 0 << QByteArray("state = not running\npid = 5\n") << std::optional<qint64>();
  QTest::newRow("running without pid") << 0 << QByteArray("state = running\npid = none\n") << std::optional<qint64>();
  // A pid that does not fit in qint64 gives no value rather than a truncated one.
  QTest::newRow("pid too large") << 0 << QByteArray("state = running\npid = 99999999999999999999\n")
                                 << std::optional<qint64>();
  // Bytes that are not valid UTF-8 anywhere in the output make the whole answer unusable,
  // including the well-formed pid line before them.
  QTest::newRow("not UTF-8") << 0 << QByteArray("state = running\npid = 7\n\xff\xfe") << std::optional<qint64>();
}

void AgentControlTest::runningPidReadsPrint() {
  QFETCH(int, exitCode);
  QFETCH(QByteArray, output);
  QFETCH(std::optional<qint64>, expected);
  respond("print", output, exitCode);
  QCOMPARE(AgentControl::runningPID(), expected);
  // Reading the pid costs exactly one print call and changes nothing.
  QCOMPARE(calls(), QStringList{"print " + m_t});
}

void AgentControlTest::runMergesOutputAndReadsItToTheEnd() {
  // Far more than a pipe holds, on both streams: run must drain while it waits.
  const QString script = m_fake + "/noisy";
  // The script writes 300000 bytes to standard output, then "ERR\n" and 300000 bytes to standard
  // error, and exits with 4.
  QVERIFY(writeFile(script,
                    "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' o\necho ERR >&2\n"
                    "head -c 300000 /dev/zero | tr '\\0' e >&2\nexit 4\n",
                    0700));
  qputenv("KAVRO_LAUNCHCTL", QFile::encodeName(script));
  const LaunchctlRunner::Result result = LaunchctlRunner::run({"print", m_t});
  QVERIFY(!result.ok);
  // Both streams arrive merged in one text, 300000 + 4 + 300000 = 600004 bytes. The non-zero exit
  // code alone makes ok false.
  QCOMPARE(result.text.size(), 300000 + 4 + 300000);
  QVERIFY(result.text.contains("ERR\n"));
}

void AgentControlTest::runReportsAProgramThatCannotStart() {
  qputenv("KAVRO_LAUNCHCTL", QFile::encodeName(m_fake + "/no-such-launchctl"));
  const LaunchctlRunner::Result result = LaunchctlRunner::run({"print", m_t});
  QVERIFY(!result.ok);
  QVERIFY2(!result.text.isEmpty(), "the start failure needs a description");
  // With a resource in place, setEnabled gets past installation to its first launchctl call. That
  // call fails to start, and the failure text is passed on unchanged.
  writeResource("agent executable");
  const AppError error = caught([] { AgentControl::setEnabled(true); });
  QCOMPARE(error.description, result.text);
}

void AgentControlTest::runKillsALaunchctlThatHangs() {
  // exec: the killed process is the one that hangs, with no child left behind.
  QVERIFY(writeFile(m_fake + "/hanging-launchctl", "#!/bin/sh\nexec sleep 600\n", 0700));
  qputenv("KAVRO_LAUNCHCTL", QFile::encodeName(m_fake + "/hanging-launchctl"));
  // Overrides the default timeout with 300 ms, so the hanging process is killed almost at once.
  const LaunchctlRunner::Result result = LaunchctlRunner::run({"print", m_t}, 300);
  QVERIFY(!result.ok);
  // The text of a timed-out run maps to the generic failure message.
  QCOMPARE(LaunchctlRunner::error(result.text).description, QString("Unable to update connection."));
  // Pins the default timeout used when run is given none.
  QCOMPARE(LaunchctlRunner::kTimeoutMs, 30000);
}

void AgentControlTest::missingAgentResourceIsReported() {
  const AppError error = caught([] { AgentControl::setEnabled(true); });
  QCOMPARE(error.domain, QString("Halvek"));
  QCOMPARE(error.code, 2);
  QCOMPARE(error.description, QString("The Halvek Agent executable is missing from this app. Reinstall Halvek."));
  // The missing resource is found before any launchctl call and before the job file is written.
  QVERIFY(calls().isEmpty());
  QVERIFY(!QFileInfo::exists(AgentControl::plist()));
}

void AgentControlTest::firstInstallWritesTheExecutableAndTheJob() {
  writeResource("agent executable v1");
  const AppError error = caught(AgentControl::ensureInstalled);
  QVERIFY2(error.domain == "none", qPrintable(error.description));

  QCOMPARE(readFile(AgentControl::binary()), QByteArray("agent executable v1"));
  // The installed copy and the folder that holds it are both owner-only, whatever mode the
  // resource had (0755).
  QCOMPARE(modeOf(AgentControl::binary()), 0700);
  QCOMPARE(modeOf(QFileInfo(AgentControl::binary()).absolutePath()), 0700);
  QVERIFY(QFileInfo(m_sandbox->home + "/Library/Logs").isDir());
  // The job file is readable by its owner only.
  QCOMPARE(modeOf(AgentControl::plist()), 0600);

  const QString logs = m_sandbox->home + "/Library/Logs/";
  const QMap<QString, QString> expected = {
      {"Label", "local.kavro.agent"},
      {"ProgramArguments", "array of 1"},
      {"ProgramArguments.0", AgentControl::binary()},
      {"RunAtLoad", "true"},
      {"KeepAlive", "true"},
      {"EnvironmentVariables", "dict"},
      {"EnvironmentVariables.KAVRO_WS_URL", kAccountUrl},
      {"EnvironmentVariables.KAVRO_MCP_WS_URL", kMcpUrl},
      {"EnvironmentVariables.KAVRO_DEVICE_TOKEN_FILE", m_sandbox->home + "/.config/kavro/device-token"},
      {"StandardOutPath", logs + "Halvek-agent.log"},
      {"StandardErrorPath", logs + "Halvek-agent-error.log"},
  };
  QCOMPARE(readJob(AgentControl::plist()), expected);
  // A fresh job file is written as an XML property list.
  QVERIFY(readFile(AgentControl::plist()).startsWith("<?xml"));
}

void AgentControlTest::identicalExecutableIsLeftUntouched() {
  writeResource("same bytes");
  QVERIFY(writeFile(AgentControl::binary(), "same bytes", 0755));
  const QDateTime before = QFileInfo(AgentControl::binary()).lastModified();
  caught(AgentControl::ensureInstalled);
  // Identical bytes leave the existing file alone: its 0755 mode is not tightened to 0700 and its
  // modification time is unchanged.
  QCOMPARE(modeOf(AgentControl::binary()), 0755);
  QCOMPARE(QFileInfo(AgentControl::binary()).lastModified(), before);
  struct stat st {};
  ::stat(QFile::encodeName(AgentControl::binary()).constData(), &st);
  const ino_t inode = st.st_ino;
  caught(AgentControl::ensureInstalled);
  ::stat(QFile::encodeName(AgentControl::binary()).constData(), &st);
  // The inode stays the same across a second install, so the file was neither rewritten nor
  // replaced by a rename.
  QCOMPARE(st.st_ino, inode);
}

void AgentControlTest::differentExecutableIsReplacedThroughTheStagingFile() {
  writeResource("agent executable v2");
  QVERIFY(writeFile(AgentControl::binary(), "agent executable v1", 0755));
  // Left behind by an earlier failed update, read-only so a plain copy over it would fail.
  const QString staging = QFileInfo(AgentControl::binary()).absolutePath() + "/kavro-agent.new";
  QVERIFY(writeFile(staging, "half a copy", 0400));

  const AppError error = caught(AgentControl::ensureInstalled);
  QVERIFY2(error.domain == "none", qPrintable(error.description));
  // The new bytes arrive despite the stale read-only staging file, the copy gets mode 0700, and
  // the staging file is removed.
  QCOMPARE(readFile(AgentControl::binary()), QByteArray("agent executable v2"));
  QCOMPARE(modeOf(AgentControl::binary()), 0700);
  QVERIFY(!QFileInfo::exists(staging));
}

void AgentControlTest::unsupportedServiceOriginIsReported() {
  writeResource("agent executable");
  // This http origin is rejected as unsupported.
  qputenv("KAVRO_SERVICE_ORIGIN", "http://192.0.2.1:8788");
  const AppError error = caught(AgentControl::ensureInstalled);
  QVERIFY2(error.description.contains("Unsupported Kavro service origin"), qPrintable(error.description));
  // The origin is checked before the job file is written, so a rejected origin leaves no job
  // behind.
  QVERIFY(!QFileInfo::exists(AgentControl::plist()));
}

void AgentControlTest::gatewayAddressesOfTheOrigin_data() {
  QTest::addColumn<QString>("origin");
  QTest::addColumn<QString>("account");
  QTest::addColumn<QString>("mcp");
  // http becomes ws and https becomes wss. Host and port are kept, and the two paths /agent/ws and
  // /beta/agent/ws are appended.
  QTest::newRow("host name") << "https://kavro.example"
                             << "wss://kavro.example/agent/ws"
                             << "wss://kavro.example/beta/agent/ws";
  QTest::newRow("loopback with port") << "http://127.0.0.1:8788"
                                      << "ws://127.0.0.1:8788/agent/ws"
                                      << "ws://127.0.0.1:8788/beta/agent/ws";
  // IPv6 literals keep their brackets, with or without a port.
  QTest::newRow("IPv6 literal is bracketed") << "https://[2001:db8::1]"
                                             << "wss://[2001:db8::1]/agent/ws"
                                             << "wss://[2001:db8::1]/beta/agent/ws";
  QTest::newRow("IPv6 literal with port") << "https://[2001:db8::1]:8443"
                                          << "wss://[2001:db8::1]:8443/agent/ws"
                                          << "wss://[2001:db8::1]:8443/beta/agent/ws";
}

// What reaches the job definition, where the agent reads its two addresses.
void AgentControlTest::gatewayAddressesOfTheOrigin() {
  QFETCH(QString, origin);
  QFETCH(QString, account);
  QFETCH(QString, mcp);
  writeResource("agent executable");
  qputenv("KAVRO_SERVICE_ORIGIN", origin.toUtf8());
  const AppError error = caught(AgentControl::ensureInstalled);
  QVERIFY2(error.domain == "none", qPrintable(error.description));
  const auto job = readJob(AgentControl::plist());
  QCOMPARE(job.value("EnvironmentVariables.KAVRO_WS_URL"), account);
  QCOMPARE(job.value("EnvironmentVariables.KAVRO_MCP_WS_URL"), mcp);
}

void AgentControlTest::migration_data() {
  QTest::addColumn<QByteArray>("before");
  QTest::addColumn<bool>("rewritten");
  // Expected environment after the migration.
  QTest::addColumn<Environment>("environment");

  // The account address pointing at the mcp path is moved back to the account path, and the mcp
  // address is added. Unrelated entries such as the token file are kept.
  QTest::newRow("account address pointing at the mcp path")
      << xmlJob(envEntries({{"KAVRO_WS_URL", kMcpUrl}, {"KAVRO_DEVICE_TOKEN_FILE", "/t"}})) << true
      << QMap<QString, QString>{
             {"KAVRO_WS_URL", kAccountUrl}, {"KAVRO_MCP_WS_URL", kMcpUrl}, {"KAVRO_DEVICE_TOKEN_FILE", "/t"}};
  // With both addresses set and the account one not on the mcp path, the job is left byte for byte
  // as it was.
  QTest::newRow("already migrated")
      << xmlJob(envEntries({{"KAVRO_WS_URL", "wss://elsewhere/agent/ws"}, {"KAVRO_MCP_WS_URL", "custom"}})) << false
      << QMap<QString, QString>{{"KAVRO_WS_URL", "wss://elsewhere/agent/ws"}, {"KAVRO_MCP_WS_URL", "custom"}};
  QTest::newRow("both point at the mcp path")
      << xmlJob(envEntries({{"KAVRO_WS_URL", kMcpUrl}, {"KAVRO_MCP_WS_URL", kMcpUrl}})) << true
      << QMap<QString, QString>{{"KAVRO_WS_URL", kAccountUrl}, {"KAVRO_MCP_WS_URL", kMcpUrl}};
  // A job without an environment gets one holding only the mcp address. No account address is
  // added.
  QTest::newRow("no environment") << xmlJob("") << true << QMap<QString, QString>{{"KAVRO_MCP_WS_URL", kMcpUrl}};
  QTest::newRow("empty environment") << xmlJob(envEntries({})) << true
                                     << QMap<QString, QString>{{"KAVRO_MCP_WS_URL", kMcpUrl}};
  // With an integer among the entries, the result holds only the mcp address. The string entry x
  // is not kept either.
  QTest::newRow("environment with a number")
      << xmlJob(
             "\t<key>EnvironmentVariables</key>\n\t<dict><key>KAVRO_WS_URL</key><string>x</string>"
             "<key>N</key><integer>3</integer></dict>\n")
      << true << QMap<QString, QString>{{"KAVRO_MCP_WS_URL", kMcpUrl}};
  // An environment that is a string rather than a dict is replaced by a dict holding only the mcp
  // address.
  QTest::newRow("environment that is not a dictionary")
      << xmlJob("\t<key>EnvironmentVariables</key>\n\t<string>KAVRO_WS_URL=x</string>\n") << true
      << QMap<QString, QString>{{"KAVRO_MCP_WS_URL", kMcpUrl}};
}

void AgentControlTest::migration() {
  QFETCH(QByteArray, before);
  QFETCH(bool, rewritten);
  QFETCH(Environment, environment);
  writeResource("agent executable");
  // Mode 0644 lets the test tell a rewritten job (tightened to 0600) from one left untouched.
  QVERIFY(writeFile(AgentControl::plist(), before, 0644));
  const QString backup = AgentControl::plist() + ".backup-before-mcp-integration";

  const AppError error = caught(AgentControl::ensureInstalled);
  QVERIFY2(error.domain == "none", qPrintable(error.description));

  const QByteArray after = readFile(AgentControl::plist());
  if (!rewritten) {
    QCOMPARE(after, before);
    QCOMPARE(modeOf(AgentControl::plist()), 0644);
    QVERIFY(!QFileInfo::exists(backup));
    return;
  }
  // The backup holds the exact original bytes, and both it and the new job are owner-only.
  QCOMPARE(readFile(backup), before);
  QCOMPARE(modeOf(backup), 0600);
  QCOMPARE(modeOf(AgentControl::plist()), 0600);
  const QMap<QString, QString> job = readJob(AgentControl::plist());
  QMap<QString, QString> env;
  for (auto it = job.begin(); it != job.end(); ++it) {
    // Strips "EnvironmentVariables." (21 characters) so the keys match the expected variable
    // names.
    if (it.key().startsWith("EnvironmentVariables.")) env[it.key().mid(21)] = it.value();
  }
  QCOMPARE(env, environment);
  // Nothing else of the existing job changes, and nothing is added.
  QCOMPARE(job.value("ProgramArguments.0"), QString("/opt/old/kavro-agent"));
  QCOMPARE(job.value("StandardOutPath"), QString("/old/out.log"));
  QVERIFY(!job.contains("RunAtLoad") && !job.contains("StandardErrorPath"));
}

void AgentControlTest::migrationKeepsTheFirstBackup() {
  writeResource("agent executable");
  const QByteArray first = xmlJob(envEntries({{"KAVRO_WS_URL", kMcpUrl}}));
  QVERIFY(writeFile(AgentControl::plist(), first));
  // The first migration writes the backup with the job's original bytes.
  caught(AgentControl::ensureInstalled);
  const QString backup = AgentControl::plist() + ".backup-before-mcp-integration";
  QCOMPARE(readFile(backup), first);

  // Someone points the job at the mcp path again: migrated again, first backup kept.
  QVERIFY(writeFile(AgentControl::plist(), xmlJob(envEntries({{"KAVRO_WS_URL", kMcpUrl}, {"X", "second"}}))));
  const AppError error = caught(AgentControl::ensureInstalled);
  QVERIFY2(error.domain == "none", qPrintable(error.description));
  // A second migration leaves the earlier backup as it was, while the new job keeps the unrelated
  // variable X from its own input.
  QCOMPARE(readFile(backup), first);
  QCOMPARE(readJob(AgentControl::plist()).value("EnvironmentVariables.X"), QString("second"));
  QCOMPARE(readJob(AgentControl::plist()).value("EnvironmentVariables.KAVRO_WS_URL"), kAccountUrl);
}

void AgentControlTest::migrationAcceptsABinaryPropertyList() {
  writeResource("agent executable");
  const QByteArray xml = xmlJob(envEntries({{"KAVRO_WS_URL", kMcpUrl}}));
  plist_t root = nullptr;
  plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &root);
  QVERIFY(root);
  char* bin = nullptr;
  uint32_t length = 0;
  // plist_to_bin allocates the encoded bytes, released with plist_to_bin_free once they are in the
  // file.
  plist_to_bin(root, &bin, &length);
  plist_free(root);
  QVERIFY(writeFile(AgentControl::plist(), QByteArray(bin, length)));
  plist_to_bin_free(bin);

  const AppError error = caught(AgentControl::ensureInstalled);
  QVERIFY2(error.domain == "none", qPrintable(error.description));
  QCOMPARE(readJob(AgentControl::plist()).value("EnvironmentVariables.KAVRO_MCP_WS_URL"), kMcpUrl);
  // A binary input job is migrated and written back as XML.
  QVERIFY(readFile(AgentControl::plist()).startsWith("<?xml"));
}

void AgentControlTest::unreadableJobDefinitions_data() {
  QTest::addColumn<QByteArray>("contents");
  QTest::addColumn<bool>("invalidConfiguration");  // else a parse error of the platform
  // Valid property lists whose root is not a dictionary give the app's own invalid-configuration
  // error.
  QTest::newRow("array") << QByteArray(
                                "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string>"
                                "</array></plist>")
                         << true;
  QTest::newRow("string") << QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><string>a</string></plist>")
                          << true;
  // Text that does not parse, and an empty file, give an error from the platform's parser, in a
  // domain other than the app's.
  QTest::newRow("not a property list") << QByteArray("Label = local.kavro.agent") << false;
  QTest::newRow("empty file") << QByteArray() << false;
}

void AgentControlTest::unreadableJobDefinitions() {
  QFETCH(QByteArray, contents);
  QFETCH(bool, invalidConfiguration);
  writeResource("agent executable");
  QVERIFY(writeFile(AgentControl::plist(), contents));
  const AppError error = caught(AgentControl::ensureInstalled);
  if (invalidConfiguration) {
    QCOMPARE(error.description, QString("The Halvek LaunchAgent configuration is invalid."));
    QCOMPARE(error.domain, QString("Halvek"));
  } else {
    QVERIFY2(error.domain != "none" && error.domain != "Halvek", qPrintable(error.domain));
    QVERIFY(!error.description.isEmpty());
  }
  // On every unreadable job, the file keeps its bytes and no backup is made.
  QCOMPARE(readFile(AgentControl::plist()), contents);
  QVERIFY(!QFileInfo::exists(AgentControl::plist() + ".backup-before-mcp-integration"));
}

void AgentControlTest::endToEndWithTheStandInAndTheAgent() {
  // The real stand-in found beside the app, the real agent from the app's resources.
  qunsetenv("KAVRO_LAUNCHCTL");
  AgentControl::setResourceDirectory({});
  QVERIFY2(!AgentControl::agentResource().isEmpty(), "build desktop_resources first");
  // A credential of the full device-token length: the known prefix padded with A's.
  const QByteArray credential = QByteArray(kavro::device_token_prefix.data(), kavro::device_token_prefix.size()) +
                                QByteArray(kavro::device_token_length - kavro::device_token_prefix.size(), 'A');
  QVERIFY(writeFile(DeviceCredential::file(), credential, 0600));

  const AppError enabled = caught([] { AgentControl::setEnabled(true); });
  QVERIFY2(enabled.domain == "none", qPrintable(enabled.description));
  const auto first = AgentControl::runningPID();
  QVERIFY(first.has_value());
  // The process's /proc exe link shows that the running pid is the installed copy, not the
  // resource it was copied from.
  QCOMPARE(QFileInfo(QString("/proc/%1/exe").arg(*first)).symLinkTarget(), AgentControl::binary());

  // The agent finds no gateway on the discard port and says so in its error log.
  const QString errorLog = m_sandbox->home + "/Library/Logs/Halvek-agent-error.log";
  // Retries until the agent has failed to reach the discard port and written its error, or until
  // kWaitMs passes.
  QTRY_VERIFY2_WITH_TIMEOUT(readFile(errorLog).contains("transport unavailable"), readFile(errorLog).constData(),
                            kWaitMs);
  // The error log is created owner-only.
  QCOMPARE(modeOf(errorLog), 0600);

  // kickstart -k replaces the running agent: a new pid appears, and the old process is gone within
  // kWaitMs.
  const LaunchctlRunner::Result kicked = LaunchctlRunner::run({"kickstart", "-k", m_t});
  QVERIFY2(kicked.ok, qPrintable(kicked.text));
  const auto second = AgentControl::runningPID();
  QVERIFY(second.has_value() && *second != *first);
  QTRY_VERIFY_WITH_TIMEOUT(!processExists(*first), kWaitMs);

  // Enabling a loaded job unloads and reloads it: a new agent process.
  const AppError again = caught([] { AgentControl::setEnabled(true); });
  QVERIFY2(again.domain == "none", qPrintable(again.description));
  const auto third = AgentControl::runningPID();
  QVERIFY(third.has_value() && *third != *second);
  QVERIFY(!processExists(*second));

  const AppError disabled = caught([] { AgentControl::setEnabled(false); });
  QVERIFY2(disabled.domain == "none", qPrintable(disabled.description));
  QVERIFY(!AgentControl::runningPID().has_value());
  QVERIFY2(!processExists(*third), "the agent outlived disable");
  // Once disabled, the job is no longer loaded, so print fails.
  QVERIFY(!LaunchctlRunner::run({"print", m_t}).ok);
  // Disabled: loading the job behind the app's back is refused until the next enable.
  QVERIFY(!LaunchctlRunner::run({"bootstrap", AgentControl::domain(), AgentControl::plist()}).ok);

  // Enabling again lifts the refusal and starts the agent.
  const AppError reenabled = caught([] { AgentControl::setEnabled(true); });
  QVERIFY2(reenabled.domain == "none", qPrintable(reenabled.description));
  QVERIFY(AgentControl::runningPID().has_value());
  // Leaves the job disabled, so nothing runs into the next test.
  caught([] { AgentControl::setEnabled(false); });
}

// As under launchd, a connected agent comes back after a logout or reboot without the app:
// the login is simulated by a logout (every process of the job killed) and the autostart
// entry's command.
void AgentControlTest::agentStartsAgainAtLogin() {
  qunsetenv("KAVRO_LAUNCHCTL");
  AgentControl::setResourceDirectory({});
  QVERIFY2(!AgentControl::agentResource().isEmpty(), "build desktop_resources first");
  const QByteArray credential = QByteArray(kavro::device_token_prefix.data(), kavro::device_token_prefix.size()) +
                                QByteArray(kavro::device_token_length - kavro::device_token_prefix.size(), 'L');
  QVERIFY(writeFile(DeviceCredential::file(), credential, 0600));
  const AppError enabled = caught([] { AgentControl::setEnabled(true); });
  QVERIFY2(enabled.domain == "none", qPrintable(enabled.description));
  const auto before = AgentControl::runningPID();
  QVERIFY(before.has_value());

  // The simulated logout kills every process of the job, so no pid remains.
  QVERIFY(m_sandbox->logout());
  QVERIFY(!AgentControl::runningPID().has_value());
  QVERIFY(!processExists(*before));

  const QStringList command = m_sandbox->autostartCommand();
  // The autostart entry runs its program with "login" as the first argument. The test runs that
  // same command to play the part of the login.
  QCOMPARE(command.value(1), QString("login"));
  QProcess login;
  login.setProcessChannelMode(QProcess::MergedChannels);
  login.start(command.value(0), command.mid(1));
  QVERIFY2(login.waitForFinished(kWaitMs) && login.exitCode() == 0, login.readAll().constData());
  const auto after = AgentControl::runningPID();
  QVERIFY(after.has_value() && *after != *before);
  QCOMPARE(QFileInfo(QString("/proc/%1/exe").arg(*after)).symLinkTarget(), AgentControl::binary());

  // Disconnecting takes the job out of the next login.
  const AppError disabled = caught([] { AgentControl::setEnabled(false); });
  QVERIFY2(disabled.domain == "none", qPrintable(disabled.description));
  // Disabling removes the autostart entry, so the next login starts nothing.
  QVERIFY(!QFileInfo::exists(m_sandbox->autostartEntry()));
}

QTEST_GUILESS_MAIN(AgentControlTest)
#include "agent_control_test.moc"
