// The launchctl stand-in on its own: real jobs (small shell scripts) under real
// supervisors, in a temporary home and a temporary state folder.

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

#include "support/LaunchdSandbox.hpp"

using namespace test_support;

namespace {

// Upper bound in milliseconds for every polling wait (the QTRY macros retry until the condition
// holds or this much time passes) and for waiting on caller processes, so a slow machine gets up
// to 15 seconds before a check fails.
constexpr int kWaitMs = 15000;

// Both flags default to true; writeJob writes them as the RunAtLoad and KeepAlive booleans, so
// passing {true, false} gives a job that starts on load but is not restarted when its program
// exits.
struct JobOptions {
  bool runAtLoad = true;
  bool keepAlive = true;
};

}  // namespace

// Each private slot is one test; QtTest calls init before and cleanup after every slot, so each
// test gets its own sandbox and sees no jobs, logs or disabled labels left by an earlier test.
class LaunchctlTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void bootstrapRunsTheJobLikeLaunchd();
  void keepAliveRestartsNoSoonerThanTheThrottle();
  void jobWithoutKeepAliveStaysLoadedAfterItsProgramExits();
  void bootoutKillsAProgramThatIgnoresSigterm();
  void kickstartKillsAndRestartsTheProgram();
  void disableIsRememberedUntilEnable();
  void signalsIgnoredByTheCallerReachNeitherSupervisorNorJob();
  void staleStateOfADeadSupervisorIsCleaned();
  void logThatIsAFifoNobodyReadsDoesNotHoldTheJob();
  void concurrentBootstrapsLoadTheJobOnce();
  void loginLoadsTheSavedJobsAgain();
  void refusesTargetsOutsideTheUsersDomain_data();
  void refusesTargetsOutsideTheUsersDomain();
  void refusesUnsafeOrIncompleteJobDefinitions_data();
  void refusesUnsafeOrIncompleteJobDefinitions();

 private:
  // Builds the service target "gui/<uid>/<label>" that print, bootout, kickstart, disable and
  // enable take, while domain() is the "gui/<uid>" form that bootstrap takes.
  QString target(const QString& label) const { return "gui/" + uid() + '/' + label; }
  QString domain() const { return "gui/" + uid(); }
  // Writes `body` as the job's program and its job definition; returns the definition's path.
  QString writeJob(const QString& label, const QByteArray& body, JobOptions options = {});
  // Returns the running program's pid as reported by print, or 0 when the job is unknown, not
  // running, or has no pid line, so callers check for a value above 0.
  qint64 printedPid(const QString& label) const;
  // Empty parts are skipped, so a file ending in a newline counts only its written lines; for
  // example "a\nb\n" gives two entries.
  QStringList lines(const QString& path) const {
    return QString::fromUtf8(readFile(path)).split('\n', Qt::SkipEmptyParts);
  }

  // Owned by the fixture; resetting it in cleanup destroys the sandbox after each test.
  std::unique_ptr<LaunchdSandbox> m_sandbox;
};

// Both variables are unset before every test because two tests set them with qputenv, which
// changes this process's environment and would otherwise reach every later launchctl run.
void LaunchctlTest::init() {
  m_sandbox = std::make_unique<LaunchdSandbox>();
  QVERIFY(m_sandbox->valid());
  QVERIFY2(QFileInfo(standInLaunchctl()).isExecutable(), qPrintable(standInLaunchctl()));
  qunsetenv("KAVRO_LAUNCHD_THROTTLE_INTERVAL");
  qunsetenv("KAVRO_LAUNCHD_EXIT_TIMEOUT");
}

void LaunchctlTest::cleanup() { m_sandbox.reset(); }

// The program script gets mode 0700 and the definition 0600; a group- or world-writable definition
// is refused, as the data rows below show. %5 is the sandbox folder, passed to the job as WORK and
// used for the logs, so a job labelled "job" logs to <work>/job.out.log and <work>/job.err.log.
QString LaunchctlTest::writeJob(const QString& label, const QByteArray& body, JobOptions options) {
  const QString script = m_sandbox->path(label + ".sh");
  writeFile(script, "#!/bin/sh\n" + body, 0700);
  const QString plist = m_sandbox->path(label + ".plist");
  const QString xml = QStringLiteral(
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                          "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                          "<plist version=\"1.0\"><dict>\n"
                          "<key>Label</key><string>%1</string>\n"
                          "<key>ProgramArguments</key><array><string>%2</string></array>\n"
                          "<key>RunAtLoad</key><%3/>\n"
                          "<key>KeepAlive</key><%4/>\n"
                          "<key>EnvironmentVariables</key><dict>\n"
                          "  <key>WORK</key><string>%5</string>\n"
                          "  <key>JOB_VARIABLE</key><string>from the job</string>\n"
                          "</dict>\n"
                          "<key>StandardOutPath</key><string>%5/%1.out.log</string>\n"
                          "<key>StandardErrorPath</key><string>%5/%1.err.log</string>\n"
                          "</dict></plist>\n")
                          .arg(label, script, options.runAtLoad ? "true" : "false",
                               options.keepAlive ? "true" : "false", m_sandbox->path(""));
  writeFile(plist, xml.toUtf8(), 0600);
  return plist;
}

// Any failed print, any state other than running, or a missing pid line all give 0 rather than an
// error, which lets QTRY loops and comparisons treat "no running program" uniformly.
qint64 LaunchctlTest::printedPid(const QString& label) const {
  const LaunchctlResult printed = runLaunchctl({"print", target(label)});
  if (printed.exitCode != 0 || !printed.output.contains("state = running")) return 0;
  const auto match = QRegularExpression("pid = ([0-9]+)").match(printed.output);
  return match.hasMatch() ? match.captured(1).toLongLong() : 0;
}

void LaunchctlTest::bootstrapRunsTheJobLikeLaunchd() {
  const QString work = m_sandbox->path("");
  // The logs are appended to, never truncated.
  QVERIFY(writeFile(work + "/job.out.log", "from before\n", 0600));
  // Two lines go to stdout after the existing one, so the log must reach exactly three lines; the
  // read fails only if the job's stdin is at end of file, proving it is not connected to the
  // caller.
  const QString plist = writeJob("job",
                                 "echo \"started $$\"\n"
                                 "echo 'to stderr' >&2\n"
                                 "env > \"$WORK/env.txt\"\n"
                                 "if read line; then echo stdin-had-data; else echo stdin-empty; fi\n"
                                 "exec sleep 300\n");

  const LaunchctlResult loaded = runLaunchctl({"bootstrap", domain(), plist});
  QVERIFY2(loaded.exitCode == 0, qPrintable(loaded.output));
  // The state folder must be private to the user after bootstrap.
  QCOMPARE(modeOf(m_sandbox->state), 0700);

  QTRY_VERIFY_WITH_TIMEOUT(lines(work + "/job.out.log").size() == 3, kWaitMs);
  const QStringList out = lines(work + "/job.out.log");
  QCOMPARE(out.value(0), QString("from before"));
  QVERIFY2(out.value(1).startsWith("started "), qPrintable(out.join('|')));
  QCOMPARE(out.value(2), QString("stdin-empty"));
  QCOMPARE(lines(work + "/job.err.log"), QStringList{"to stderr"});
  QCOMPARE(modeOf(work + "/job.err.log"), 0600);

  // mid(8) skips the eight characters of "started ", so "started 4242" gives 4242; because the
  // script ends with exec, sleep keeps the shell's pid and print must report that same number.
  const qint64 pid = out.value(1).mid(8).toLongLong();
  const LaunchctlResult printed = runLaunchctl({"print", target("job")});
  QVERIFY2(printed.exitCode == 0, qPrintable(printed.output));
  QVERIFY2(printed.output.contains("state = running"), qPrintable(printed.output));
  QVERIFY2(printed.output.contains(QString("pid = %1\n").arg(pid)), qPrintable(printed.output));

  // launchd's environment for a user job, then the job's own variables, nothing else.
  QTRY_VERIFY_WITH_TIMEOUT(!readFile(work + "/env.txt").isEmpty(), kWaitMs);
  const QStringList env = lines(work + "/env.txt");
  // Each of these exact entries must be present, with HOME pointing at the sandbox home rather
  // than the caller's.
  const QStringList expected = {"HOME=" + m_sandbox->home, "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                "JOB_VARIABLE=from the job", "WORK=" + work};
  for (const QString& entry : expected) QVERIFY2(env.contains(entry), qPrintable(env.join('\n')));
  // These variables only have to exist, with any value.
  for (const char* name : {"USER=", "LOGNAME=", "SHELL=", "TMPDIR="}) {
    QVERIFY2(!env.filter(QRegularExpression(QStringLiteral("^") + QLatin1String(name))).isEmpty(),
             qPrintable(env.join('\n')));
  }
  // The variable that points the tool at its state folder must not leak into the job's
  // environment.
  QVERIFY2(env.filter("KAVRO_LAUNCHD_STATE_DIR").isEmpty(), qPrintable(env.join('\n')));

  // A second bootstrap of a loaded label must fail and say so, not start a second program.
  const LaunchctlResult again = runLaunchctl({"bootstrap", domain(), plist});
  QVERIFY2(again.exitCode != 0 && again.output.contains("already loaded"), qPrintable(again.output));

  const LaunchctlResult booted = runLaunchctl({"bootout", target("job")});
  QVERIFY2(booted.exitCode == 0, qPrintable(booted.output));
  // Checked right after bootout returns, so bootout must wait for the program to be gone before it
  // exits.
  QVERIFY(!processExists(pid));
  const LaunchctlResult gone = runLaunchctl({"print", target("job")});
  QVERIFY2(gone.exitCode != 0 && gone.output.contains("Could not find service"), qPrintable(gone.output));
  // Booting out an already unloaded job is an error.
  const LaunchctlResult twice = runLaunchctl({"bootout", target("job")});
  QVERIFY2(twice.exitCode != 0, qPrintable(twice.output));
}

void LaunchctlTest::keepAliveRestartsNoSoonerThanTheThrottle() {
  constexpr double kThrottle = 1.5;
  qputenv("KAVRO_LAUNCHD_THROTTLE_INTERVAL", QByteArray::number(kThrottle));
  // Each run appends a timestamp with fractional seconds and exits 0, so KeepAlive keeps
  // restarting it and the file grows by one line per start.
  const QString plist = writeJob("restarts", "date +%s.%N >> \"$WORK/starts.txt\"\nexit 0\n");
  QCOMPARE(runLaunchctl({"bootstrap", domain(), plist}).exitCode, 0);

  const QString starts = m_sandbox->path("starts.txt");
  QTRY_VERIFY_WITH_TIMEOUT(lines(starts).size() >= 3, kWaitMs);
  const QStringList times = lines(starts);
  for (int i = 1; i < 3; ++i) {
    const double gap = times[i].toDouble() - times[i - 1].toDouble();
    // Measured inside the program, whose own start-up may lag on a busy machine; without the
    // throttle the restarts would follow each other within milliseconds.
    QVERIFY2(gap >= kThrottle / 2, qPrintable(QString("restart %1 came after %2 s").arg(i).arg(gap)));
  }
  const LaunchctlResult printed = runLaunchctl({"print", target("restarts")});
  // print keeps reporting the exit status of the last run of the program.
  QVERIFY2(printed.output.contains("last exit code = 0"), qPrintable(printed.output));
}

void LaunchctlTest::jobWithoutKeepAliveStaysLoadedAfterItsProgramExits() {
  // RunAtLoad on, KeepAlive off; the exit code 3 is what print must then report.
  const QString plist = writeJob("once", "echo run >> \"$WORK/runs.txt\"\nexit 3\n", {true, false});
  QCOMPARE(runLaunchctl({"bootstrap", domain(), plist}).exitCode, 0);
  // Polled because the program's exit is noticed asynchronously.
  QTRY_VERIFY_WITH_TIMEOUT(runLaunchctl({"print", target("once")}).output.contains("last exit code = 3"), kWaitMs);
  const LaunchctlResult printed = runLaunchctl({"print", target("once")});
  QCOMPARE(printed.exitCode, 0);
  QVERIFY2(printed.output.contains("state = not running") && !printed.output.contains("pid = "),
           qPrintable(printed.output));

  // kickstart without -k starts a loaded job that is not running.
  const LaunchctlResult kicked = runLaunchctl({"kickstart", target("once")});
  QVERIFY2(kicked.exitCode == 0, qPrintable(kicked.output));
  // The second line in runs.txt proves the kickstart started the program again.
  QTRY_COMPARE_WITH_TIMEOUT(lines(m_sandbox->path("runs.txt")).size(), 2, kWaitMs);
}

void LaunchctlTest::bootoutKillsAProgramThatIgnoresSigterm() {
  // Shortens how long bootout waits after SIGTERM before it kills the program, so this test stays
  // fast.
  qputenv("KAVRO_LAUNCHD_EXIT_TIMEOUT", "0.5");
  const QString plist = writeJob("stubborn",
                                 "trap '' TERM\n"
                                 "echo $$ > \"$WORK/stubborn.pid\"\n"
                                 "while :; do sleep 0.2; done\n");
  QCOMPARE(runLaunchctl({"bootstrap", domain(), plist}).exitCode, 0);
  // The pid file is written by the job itself, so the test waits for it before reading.
  QTRY_VERIFY_WITH_TIMEOUT(!readFile(m_sandbox->path("stubborn.pid")).isEmpty(), kWaitMs);
  const qint64 pid = readFile(m_sandbox->path("stubborn.pid")).trimmed().toLongLong();
  QVERIFY(processExists(pid));

  const LaunchctlResult booted = runLaunchctl({"bootout", target("stubborn")});
  QVERIFY2(booted.exitCode == 0, qPrintable(booted.output));
  QVERIFY2(!processExists(pid), "the program survived bootout");
  // Its children (the sleep) went with it: nothing is left in its process group.
  QTRY_VERIFY_WITH_TIMEOUT(!processGroupAlive(pid), kWaitMs);
  QVERIFY(runLaunchctl({"print", target("stubborn")}).exitCode != 0);
}

void LaunchctlTest::kickstartKillsAndRestartsTheProgram() {
  // Kickstarting a label that was never loaded fails with the same message print gives.
  const LaunchctlResult missing = runLaunchctl({"kickstart", "-k", target("kick")});
  QVERIFY2(missing.exitCode != 0 && missing.output.contains("Could not find service"), qPrintable(missing.output));

  const QString plist = writeJob("kick", "exec sleep 300\n");
  QCOMPARE(runLaunchctl({"bootstrap", domain(), plist}).exitCode, 0);
  const qint64 first = printedPid("kick");
  QVERIFY(first > 0);

  const LaunchctlResult kicked = runLaunchctl({"kickstart", "-k", target("kick")});
  QVERIFY2(kicked.exitCode == 0, qPrintable(kicked.output));
  // Read straight after kickstart returns, so kickstart -k must leave a new program running before
  // it exits.
  const qint64 second = printedPid("kick");
  QVERIFY2(second > 0 && second != first, qPrintable(QString("%1 then %2").arg(first).arg(second)));
  // The old program may still be ending, hence the polling wait here while the new one must
  // already exist.
  QTRY_VERIFY_WITH_TIMEOUT(!processExists(first), kWaitMs);
  QVERIFY(processExists(second));

  // Without -k a running program is left alone.
  QCOMPARE(runLaunchctl({"kickstart", target("kick")}).exitCode, 0);
  QCOMPARE(printedPid("kick"), second);
}

void LaunchctlTest::disableIsRememberedUntilEnable() {
  const QString plist = writeJob("switch", "exec sleep 300\n");
  QCOMPARE(runLaunchctl({"bootstrap", domain(), plist}).exitCode, 0);
  // Disabling does not stop a loaded job, but it stays off once unloaded.
  QCOMPARE(runLaunchctl({"disable", target("switch")}).exitCode, 0);
  QVERIFY(printedPid("switch") > 0);
  QCOMPARE(runLaunchctl({"bootout", target("switch")}).exitCode, 0);

  // After the disabled job is unloaded, bootstrap refuses it and leaves nothing loaded.
  const LaunchctlResult refused = runLaunchctl({"bootstrap", domain(), plist});
  QVERIFY2(refused.exitCode != 0 && refused.output.contains("Service is disabled"), qPrintable(refused.output));
  QVERIFY(runLaunchctl({"print", target("switch")}).exitCode != 0);

  // enable clears the remembered disable, so the same definition loads and runs again.
  QCOMPARE(runLaunchctl({"enable", target("switch")}).exitCode, 0);
  const LaunchctlResult loaded = runLaunchctl({"bootstrap", domain(), plist});
  QVERIFY2(loaded.exitCode == 0, qPrintable(loaded.output));
  QVERIFY(printedPid("switch") > 0);
}

void LaunchctlTest::signalsIgnoredByTheCallerReachNeitherSupervisorNorJob() {
  const QString plist = writeJob("nohup", "exec sleep 300\n");
  // Started by a caller that ignores TERM, HUP and CHLD (nohup, some shells); an ignored
  // CHLD would make the kernel reap the job's program behind the supervisor's back.
  QProcess shell;
  shell.setProcessChannelMode(QProcess::MergedChannels);
  // Perl sets TERM, HUP and CHLD to ignored and then execs launchctl with the remaining arguments;
  // ignored dispositions survive exec, so the tool starts with them set, and die gives a failing
  // exit if exec fails.
  shell.start("/usr/bin/perl", {"-e", "$SIG{$_} = 'IGNORE' for qw(TERM HUP CHLD); exec @ARGV or die $!",
                                standInLaunchctl(), "bootstrap", domain(), plist});
  QVERIFY(shell.waitForFinished(kWaitMs));
  QVERIFY2(shell.exitCode() == 0, shell.readAll().constData());
  const qint64 first = printedPid("nohup");
  QVERIFY(first > 0);

  // The job's program ends on SIGTERM, as it would under launchd.
  const LaunchctlResult kicked = runLaunchctl({"kickstart", "-k", target("nohup")}, kWaitMs);
  QVERIFY2(kicked.exitCode == 0, qPrintable(kicked.output));
  const LaunchctlResult printed = runLaunchctl({"print", target("nohup")});
  QVERIFY2(printed.output.contains("last exit code = Terminated"), qPrintable(printed.output));
  // The supervisor still hears bootout and notices its program's exit.
  const LaunchctlResult booted = runLaunchctl({"bootout", target("nohup")}, kWaitMs);
  QVERIFY2(booted.exitCode == 0, qPrintable(booted.output));
  QVERIFY(!processExists(printedPid("nohup")));
  QVERIFY(!processExists(first));
}

void LaunchctlTest::staleStateOfADeadSupervisorIsCleaned() {
  const QString plist = writeJob("stale", "exec sleep 300\n");
  QCOMPARE(runLaunchctl({"bootstrap", domain(), plist}).exitCode, 0);
  const qint64 program = printedPid("stale");
  QVERIFY(program > 0);
  // The supervisor's pid is kept in the job's folder under the state folder.
  const qint64 supervisor = readFile(m_sandbox->state + "/jobs/stale/supervisor").toLongLong();
  QVERIFY(supervisor > 0);

  // SIGKILL leaves the supervisor no chance to clean up, so any cleanup seen afterwards is done by
  // a later launchctl run.
  QCOMPARE(::kill(static_cast<pid_t>(supervisor), SIGKILL), 0);
  // Until the dead supervisor's lock is released the job still looks loaded.
  QTRY_VERIFY_WITH_TIMEOUT(runLaunchctl({"print", target("stale")}).exitCode != 0, kWaitMs);
  // The job's folder is removed along with the stale lock.
  QVERIFY(!QFileInfo::exists(m_sandbox->state + "/jobs/stale"));
  // The orphaned program was ended with the stale state.
  QTRY_VERIFY_WITH_TIMEOUT(!processExists(program), kWaitMs);

  // Once the stale state is gone the same label loads again.
  const LaunchctlResult again = runLaunchctl({"bootstrap", domain(), plist});
  QVERIFY2(again.exitCode == 0, qPrintable(again.output));
  QVERIFY(printedPid("stale") > 0);
}

void LaunchctlTest::logThatIsAFifoNobodyReadsDoesNotHoldTheJob() {
  const QString work = m_sandbox->path("");
  // A FIFO is placed where writeJob points the job's stdout; opening a FIFO for writing blocks
  // until a reader appears, and none ever does here.
  QCOMPARE(::mkfifo(QFile::encodeName(work + "/fifo.out.log").constData(), 0600), 0);
  const QString plist = writeJob("fifo", "echo $$ > \"$WORK/fifo.pid\"\nexec sleep 300\n");
  // The timeout bounds the bootstrap, so a run stuck on the FIFO fails the test instead of hanging
  // it.
  QCOMPARE(runLaunchctl({"bootstrap", domain(), plist}, kWaitMs).exitCode, 0);
  QTRY_VERIFY_WITH_TIMEOUT(!readFile(work + "/fifo.pid").isEmpty(), kWaitMs);
  const qint64 pid = readFile(work + "/fifo.pid").trimmed().toLongLong();
  // The pid the job wrote itself must match print, proving the program really started despite the
  // FIFO.
  QCOMPARE(printedPid("fifo"), pid);
  QCOMPARE(runLaunchctl({"bootout", target("fifo")}).exitCode, 0);
  QVERIFY(!processExists(pid));
}

void LaunchctlTest::concurrentBootstrapsLoadTheJobOnce() {
  const QString plist = writeJob("race", "echo $$ >> \"$WORK/race.pids\"\nexec sleep 300\n");
  std::vector<std::unique_ptr<QProcess>> callers;
  // All four callers start before any is waited on, so their bootstraps overlap.
  for (int i = 0; i < 4; ++i) {
    callers.push_back(std::make_unique<QProcess>());
    callers.back()->setProcessChannelMode(QProcess::MergedChannels);
    callers.back()->start(standInLaunchctl(), {"bootstrap", domain(), plist});
  }
  int succeeded = 0;
  QStringList outputs;
  for (auto& caller : callers) {
    QVERIFY(caller->waitForFinished(kWaitMs));
    if (caller->exitCode() == 0) ++succeeded;
    outputs << QString::fromUtf8(caller->readAll());
  }
  // Exactly one caller may succeed; the outputs of all four are shown on failure.
  QVERIFY2(succeeded == 1, qPrintable(outputs.join('|')));
  // Only one program start may be recorded, not one per caller.
  QTRY_COMPARE_WITH_TIMEOUT(lines(m_sandbox->path("race.pids")).size(), 1, kWaitMs);
  QCOMPARE(printedPid("race"), lines(m_sandbox->path("race.pids")).value(0).toLongLong());
}

void LaunchctlTest::refusesTargetsOutsideTheUsersDomain_data() {
  QTest::addColumn<QStringList>("arguments");
  // Any uid other than the caller's stands for another user's domain.
  const QString other = QString::number(::getuid() + 1);
  QTest::newRow("another user's job") << QStringList{"print", "gui/" + other + "/job"};
  QTest::newRow("another domain kind") << QStringList{"print", "user/" + uid() + "/job"};
  QTest::newRow("no label") << QStringList{"print", "gui/" + uid() + "/"};
  QTest::newRow("label climbing out") << QStringList{"print", "gui/" + uid() + "/.."};
  QTest::newRow("label with a slash") << QStringList{"disable", "gui/" + uid() + "/a/b"};
  QTest::newRow("bootstrap into another user's domain")
      << QStringList{"bootstrap", "gui/" + other, "/nonexistent.plist"};
  QTest::newRow("unknown command") << QStringList{"load", "gui/" + uid() + "/job"};
  QTest::newRow("kickstart with an unknown flag") << QStringList{"kickstart", "-x", "gui/" + uid() + "/job"};
}

void LaunchctlTest::refusesTargetsOutsideTheUsersDomain() {
  QFETCH(QStringList, arguments);
  const LaunchctlResult result = runLaunchctl(arguments);
  // Every row must end with a positive exit code.
  QVERIFY2(result.exitCode > 0, qPrintable(result.output));
  // No row may have recorded a disabled label, including the disable of "a/b".
  QVERIFY(QDir(m_sandbox->state + "/disabled").isEmpty());
}

void LaunchctlTest::refusesUnsafeOrIncompleteJobDefinitions_data() {
  QTest::addColumn<QByteArray>("contents");
  QTest::addColumn<int>("mode");
  QTest::addColumn<QString>("message");
  // Minimal definition with a Label and ProgramArguments; the rows vary its mode or its contents.
  const QByteArray valid =
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>x</string>"
      "<key>ProgramArguments</key><array><string>/bin/true</string></array></dict></plist>";
  // Mode 0620 is group-writable and 0606 world-writable; both must be refused.
  QTest::newRow("writable by the group") << valid << 0620 << "bad ownership/permissions";
  QTest::newRow("writable by anyone") << valid << 0606 << "bad ownership/permissions";
  QTest::newRow("not a property list") << QByteArray("label = x") << 0600 << "Invalid property list";
  QTest::newRow("no program") << QByteArray(
                                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key>"
                                     "<string>x</string></dict></plist>")
                              << 0600 << "Invalid job definition";
  // Same valid definition with the label changed to "../x".
  QTest::newRow("label that is a path") << QByteArray(valid).replace("<string>x</string>", "<string>../x</string>")
                                        << 0600 << "Invalid job definition";
}

void LaunchctlTest::refusesUnsafeOrIncompleteJobDefinitions() {
  QFETCH(QByteArray, contents);
  QFETCH(int, mode);
  QFETCH(QString, message);
  const QString plist = m_sandbox->path("job.plist");
  QVERIFY(writeFile(plist, contents, mode));
  const LaunchctlResult result = runLaunchctl({"bootstrap", domain(), plist});
  QVERIFY2(result.exitCode != 0 && result.output.contains(message), qPrintable(result.output));
  // A refused definition leaves no job folder behind.
  QVERIFY(QDir(m_sandbox->state + "/jobs").isEmpty());
}

// Start at login: bootstrap saves the job and installs the autostart entry; after a logout,
// the entry's command brings back every saved job that is still enabled, and the entry goes
// once no job is left.
void LaunchctlTest::loginLoadsTheSavedJobsAgain() {
  const QString stays = writeJob("stays", "exec sleep 300\n");
  const QString goes = writeJob("goes", "exec sleep 300\n");
  // No autostart entry exists before the first bootstrap.
  QVERIFY(!QFileInfo::exists(m_sandbox->autostartEntry()));
  for (const QString& plist : {stays, goes}) {
    const LaunchctlResult loaded = runLaunchctl({"bootstrap", domain(), plist});
    QVERIFY2(loaded.exitCode == 0, qPrintable(loaded.output));
  }
  const QString entry = QString::fromUtf8(readFile(m_sandbox->autostartEntry()));
  QVERIFY2(entry.startsWith("[Desktop Entry]\nType=Application\n"), qPrintable(entry));
  const QStringList command = m_sandbox->autostartCommand();
  // The entry runs the canonical path of the launchctl program with the single argument "login".
  QCOMPARE(command, (QStringList{QFileInfo(standInLaunchctl()).canonicalFilePath(), "login"}));
  const qint64 before = printedPid("stays");
  QVERIFY(before > 0);

  // "goes" is disconnected the way the app does it; "stays" is left as it is.
  QCOMPARE(runLaunchctl({"disable", target("goes")}).exitCode, 0);
  QCOMPARE(runLaunchctl({"bootout", target("goes")}).exitCode, 0);
  // After the sandbox's logout no job program is left running.
  QVERIFY(m_sandbox->logout());
  QCOMPARE(printedPid("stays"), 0);

  // The session starts again: the session manager runs the entry's command.
  const LaunchctlResult login = runLaunchctl(command.mid(1));
  QVERIFY2(login.exitCode == 0, qPrintable(login.output));
  const qint64 after = printedPid("stays");
  // A new pid proves login started the job afresh.
  QVERIFY(after > 0 && after != before);
  QVERIFY(processExists(after));
  // "goes" was disabled before logout, so login does not bring it back and print ends with the
  // same code as for any label that is not loaded.
  QCOMPARE(runLaunchctl({"print", target("goes")}).exitCode, 113);
  // A second login run changes nothing.
  QCOMPARE(runLaunchctl({"login"}).exitCode, 0);
  QCOMPARE(printedPid("stays"), after);

  // The last job disabled: no entry, and a login loads nothing.
  QCOMPARE(runLaunchctl({"disable", target("stays")}).exitCode, 0);
  // Disabling the last enabled job removes the autostart entry at once, before bootout.
  QVERIFY(!QFileInfo::exists(m_sandbox->autostartEntry()));
  QCOMPARE(runLaunchctl({"bootout", target("stays")}).exitCode, 0);
  QCOMPARE(runLaunchctl({"login"}).exitCode, 0);
  QCOMPARE(runLaunchctl({"print", target("stays")}).exitCode, 113);
}

// QTEST_GUILESS_MAIN supplies a main with a QCoreApplication, and the moc include is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(LaunchctlTest)
#include "launchctl_test.moc"
