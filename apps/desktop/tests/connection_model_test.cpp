// ConnectionModel and the status-file rule: real status files in a temporary home, a fixed
// clock, and a scripted job query whose answers the test releases in the order it wants.

#include <QMutex>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <kavro/device_token.hpp>
#include <limits>
#include <memory>

#include "services/AgentControl.hpp"
#include "services/AgentPresence.hpp"
#include "services/Clock.hpp"
#include "services/ConnectionModel.hpp"
#include "services/DevicePairing.hpp"
#include "support/AcknowledgingGateway.hpp"
#include "support/LaunchdSandbox.hpp"

using namespace test_support;

// Tests how ConnectionModel decides whether the agent job runs and whether each channel is online.
// It reads real status files in a temporary home against a fixed clock. Each model gets a Backend
// of three callables: a job query, an enable switch and the status-file check. ScriptedJob holds
// queries on semaphores, so the test chooses which refresh finishes first. Work runs on the global
// thread pool and results return as posted events, so settle() drains both before results are
// compared. init() installs the sandbox and clock before each test, and cleanup() waits for the
// pool before removing them.
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// Clock value every test starts from. Status rows are written relative to it, so their heartbeat
// ages are exact.
constexpr qint64 kNow = 1'700'000'000;
// Upper bound in milliseconds for each signal wait and QTRY loop, so a hang fails the test instead
// of blocking it.
constexpr int kWaitMs = 10000;

// Clock whose seconds come from the public field now, so a test moves time by assignment. It is
// installed through Clock::setInstance in init().
class FixedClock : public Clock {
 public:
  qint64 now = kNow;

 protected:
  qint64 secondsSinceEpoch() const override { return now; }
};

// Builds a status-file body with the four members the rule reads. For example, status("account",
// 812, kNow - 3) gives a connected account heartbeat three seconds old for pid 812. Passing
// connected=false writes the literal false.
QByteArray status(const QString& channel, qint64 pid, qint64 heartbeat, bool connected = true) {
  return QStringLiteral(R"({"channel":"%1","connected":%2,"last_heartbeat":%3,"pid":%4})")
      .arg(channel, connected ? "true" : "false")
      .arg(heartbeat)
      .arg(pid)
      .toUtf8();
}

// Job queries that block until the test opens their gate; the n-th query uses gate n and
// answers pids[n]. Queries beyond the list answer `fallback` at once.
struct ScriptedJob {
  std::vector<std::unique_ptr<QSemaphore>> gates;
  std::vector<std::optional<qint64>> pids;
  std::optional<qint64> fallback;
  std::atomic<int> queries{0};

  // Appends one scripted answer behind a closed gate. Gates and pids are indexed by query order,
  // so add() must run before the query meant to take it.
  void add(std::optional<qint64> pid) {
    gates.push_back(std::make_unique<QSemaphore>());
    pids.push_back(pid);
  }
  // Releases gate n once, so the n-th query returns pids[n] on whatever thread it runs. n must be
  // below the number of add() calls.
  void open(int n) { gates[static_cast<size_t>(n)]->release(); }
  std::optional<qint64> query() {
    // The post-increment claims an index atomically, so two refreshes racing on pool threads take
    // distinct gates. The count also lets a test wait until a query has started.
    const int n = queries++;
    // Queries past the scripted ones return fallback at once, so tests without add() calls never
    // block.
    if (n >= static_cast<int>(gates.size())) return fallback;
    gates[static_cast<size_t>(n)]->acquire();
    return pids[static_cast<size_t>(n)];
  }
};

// Delivers the results that finished workers have posted to the main thread.
void settle() {
  // Waiting for the pool first makes every worker post its result before the event loop runs, so
  // no result can arrive after the checks.
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::processEvents();
  // A second delivery pass for events still queued after processEvents returns.
  QCoreApplication::sendPostedEvents();
}

}  // namespace

class ConnectionModelTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void isRecent_data();
  void isRecent();

  void publishesTheJobAndTheChannels_data();
  void publishesTheJobAndTheChannels();
  void overtakenRefreshIsDropped();
  void changeOvertakesARefreshAndBlocksNewOnes();
  void secondChangeWhileChangingIsIgnored();
  void failedChangeReportsItsErrorUntilTheNextChange();
  void accountConnectedNeedsAStoredCredential();
  void endToEndWithTheStandInTheAgentAndAGateway();

 private:
  // Writes into the sandbox home's config folder, the folder the isRecent rows rely on. QVERIFY
  // makes a failed write fail the test.
  void writeStatus(const QString& file, const QByteArray& json) {
    QVERIFY(writeFile(m_sandbox->home + "/.config/kavro/" + file, json));
  }
  // Wires a model to the scripted job: queries go to job.query(), changes go to setEnabled (a
  // no-op when none is given), and presence goes to the real AgentPresence::isRecent. The lambda
  // holds job by reference, so job must outlive the model.
  ConnectionModel::Backend backend(ScriptedJob& job, std::function<void(bool)> setEnabled = {}) {
    return ConnectionModel::Backend{
        [&job] { return job.query(); },
        setEnabled ? setEnabled : [](bool) {},
        [](std::optional<qint64> pid, Channel channel) { return AgentPresence::isRecent(pid, channel); },
    };
  }

  // Recreated for each test, so every test starts with an empty home. cleanup() resets it only
  // after the pool is idle.
  std::unique_ptr<LaunchdSandbox> m_sandbox;
  FixedClock m_clock;
};

void ConnectionModelTest::init() {
  m_sandbox = std::make_unique<LaunchdSandbox>();
  QVERIFY(m_sandbox->valid());
  // Rows move now, so it is put back before each test.
  m_clock.now = kNow;
  // Installed after the sandbox exists, so presence checks see the fixed time.
  Clock::setInstance(&m_clock);
}

void ConnectionModelTest::cleanup() {
  // Waits for workers still reading files or querying before the clock and home they use go away.
  settle();
  Clock::setInstance(nullptr);
  m_sandbox.reset();
}

void ConnectionModelTest::isRecent_data() {
  QTest::addColumn<QByteArray>("accountFile");  // null: no file
  QTest::addColumn<QByteArray>("mcpFile");
  QTest::addColumn<QString>("channel");
  QTest::addColumn<std::optional<qint64>>("pid");
  QTest::addColumn<qint64>("now");
  QTest::addColumn<bool>("online");

  // Pid of the running job. Rows with 813 or no pid show that the file's pid must match it.
  const std::optional<qint64> job = 812;
  const QByteArray none;
  QTest::newRow("fresh account file") << status("account", 812, kNow) << none << "account" << job << kNow << true;
  QTest::newRow("fresh mcp file") << none << status("mcp", 812, kNow - 10) << "mcp" << job << kNow << true;
  // Age boundary: 48 seconds old still counts as online and 49 does not.
  QTest::newRow("48 seconds old") << status("account", 812, kNow - 48) << none << "account" << job << kNow << true;
  QTest::newRow("49 seconds old") << status("account", 812, kNow - 49) << none << "account" << job << kNow << false;
  // A heartbeat ahead of the clock gives a negative age, which is not recent.
  QTest::newRow("1 second in the future")
      << status("account", 812, kNow + 1) << none << "account" << job << kNow << false;
  QTest::newRow("written by another process")
      << status("account", 813, kNow) << none << "account" << job << kNow << false;
  QTest::newRow("no running job") << status("account", 812, kNow) << none << "account" << std::optional<qint64>()
                                  << kNow << false;
  QTest::newRow("connected false") << status("account", 812, kNow, false) << none << "account" << job << kNow << false;
  QTest::newRow("no file") << none << none << "account" << job << kNow << false;
  // The mcp channel reads only its own file, so a fresh account file alone leaves mcp offline.
  QTest::newRow("account file read for the account channel only")
      << status("account", 812, kNow) << none << "mcp" << job << kNow << false;

  // Status without a channel member. The rows below accept it in the account file but not in the
  // mcp file.
  const QByteArray noChannel =
      QByteArray(R"({"connected":true,"last_heartbeat":)") + QByteArray::number(kNow) + R"(,"pid":812})";
  QTest::newRow("without channel counts for account") << noChannel << none << "account" << job << kNow << true;
  QTest::newRow("without channel in the mcp file") << none << noChannel << "mcp" << job << kNow << false;
  QTest::newRow("mcp file that says account") << none << status("account", 812, kNow) << "mcp" << job << kNow << false;
  QTest::newRow("account file that says mcp") << status("mcp", 812, kNow) << none << "account" << job << kNow << false;
  QTest::newRow("null channel is no channel")
      << QByteArray(R"({"channel":null,"connected":true,"last_heartbeat":1700000000,"pid":812})") << none << "account"
      << job << kNow << true;
  QTest::newRow("other members are ignored")
      << QByteArray(R"({"channel":"account","connected":true,"last_heartbeat":1700000000,"pid":812,"x":[1]})") << none
      << "account" << job << kNow << true;

  // The rows below keep the members but break the syntax or the types. Each must read as offline
  // rather than be coerced, for example the string "true" or a fractional heartbeat.
  QTest::newRow("malformed JSON") << QByteArray(R"({"channel":"account","connected":true,)") << none << "account" << job
                                  << kNow << false;
  QTest::newRow("not an object") << QByteArray("[1,2]") << none << "account" << job << kNow << false;
  QTest::newRow("connected as a string")
      << QByteArray(R"({"channel":"account","connected":"true","last_heartbeat":1700000000,"pid":812})") << none
      << "account" << job << kNow << false;
  QTest::newRow("pid as a string")
      << QByteArray(R"({"channel":"account","connected":true,"last_heartbeat":1700000000,"pid":"812"})") << none
      << "account" << job << kNow << false;
  QTest::newRow("fractional heartbeat")
      << QByteArray(R"({"channel":"account","connected":true,"last_heartbeat":1699999999.5,"pid":812})") << none
      << "account" << job << kNow << false;
  QTest::newRow("heartbeat missing") << QByteArray(R"({"channel":"account","connected":true,"pid":812})") << none
                                     << "account" << job << kNow << false;
  QTest::newRow("channel as a number") << QByteArray(
                                              R"({"channel":1,"connected":true,"last_heartbeat":1700000000,"pid":812})")
                                       << none << "account" << job << kNow << false;
  // 1e300 is valid JSON but no 64-bit integer, so the heartbeat is rejected.
  QTest::newRow("heartbeat beyond 64 bits")
      << QByteArray(R"({"channel":"account","connected":true,"last_heartbeat":1e300,"pid":812})") << none << "account"
      << job << kNow << false;
  // now - heartbeat does not fit in 64 bits: stale, not a crash or a wrapped-around age.
  QTest::newRow("age that overflows") << status("account", 812, -10) << none << "account" << job
                                      << std::numeric_limits<qint64>::max() << false;
  // Mirror case: the heartbeat is at the maximum and now near the minimum, so now - heartbeat
  // falls below the 64-bit range.
  QTest::newRow("negative age that overflows") << status("account", 812, std::numeric_limits<qint64>::max()) << none
                                               << "account" << job << std::numeric_limits<qint64>::min() + 5 << false;
}

void ConnectionModelTest::isRecent() {
  QFETCH(QByteArray, accountFile);
  QFETCH(QByteArray, mcpFile);
  QFETCH(QString, channel);
  QFETCH(std::optional<qint64>, pid);
  QFETCH(qint64, now);
  QFETCH(bool, online);
  // Only rows with a non-null file write it, so a missing file is tested as missing.
  if (!accountFile.isNull()) writeStatus("connection-status.json", accountFile);
  if (!mcpFile.isNull()) writeStatus("mcp-connection-status.json", mcpFile);
  // Set after the files are written. Only the check below uses the clock, and it reads the files
  // synchronously.
  m_clock.now = now;
  // Any channel string other than mcp maps to account.
  QCOMPARE(AgentPresence::isRecent(pid, channel == QLatin1String("mcp") ? Channel::mcp : Channel::account), online);
}

void ConnectionModelTest::publishesTheJobAndTheChannels_data() {
  QTest::addColumn<std::optional<qint64>>("jobPid");
  QTest::addColumn<bool>("running");
  QTest::addColumn<bool>("accountOnline");
  QTest::addColumn<bool>("mcpOnline");
  // Status files: account fresh for 812, mcp fresh for 812 but written 60 s ago for 900.
  QTest::newRow("job running as 812") << std::optional<qint64>(812) << true << true << true;
  // Both status files name pid 812, so a job running as 900 leaves both channels offline while
  // running stays true.
  QTest::newRow("job running as another process") << std::optional<qint64>(900) << true << false << false;
  // With no job, running is false and the pid check fails for both channels.
  QTest::newRow("job not running") << std::optional<qint64>() << false << false << false;
}

void ConnectionModelTest::publishesTheJobAndTheChannels() {
  QFETCH(std::optional<qint64>, jobPid);
  QFETCH(bool, running);
  QFETCH(bool, accountOnline);
  QFETCH(bool, mcpOnline);
  writeStatus("connection-status.json", status("account", 812, kNow - 3));
  writeStatus("mcp-connection-status.json", status("mcp", 812, kNow));

  ScriptedJob job;
  // No add() calls, so the single query answers jobPid at once without a gate.
  job.fallback = jobPid;
  ConnectionModel model(backend(job), nullptr);
  QSignalSpy refreshed(&model, &ConnectionModel::refreshed);
  model.refresh();
  // refresh() works off the main thread, so the getters are read only after refreshed is emitted.
  QVERIFY(refreshed.wait(kWaitMs));
  QCOMPARE(model.running(), running);
  QCOMPARE(model.accountOnline(), accountOnline);
  QCOMPARE(model.mcpOnline(), mcpOnline);
  QVERIFY(!model.hasError());
}

void ConnectionModelTest::overtakenRefreshIsDropped() {
  writeStatus("connection-status.json", status("account", 812, kNow));
  ScriptedJob job;
  job.add(812);           // the first refresh would report the agent online...
  job.add(std::nullopt);  // ...but the second, newer one finds no job
  ConnectionModel model(backend(job), nullptr);
  QSignalSpy refreshed(&model, &ConnectionModel::refreshed);
  QSignalSpy runningChanged(&model, &ConnectionModel::runningChanged);

  model.refresh();
  // Gates go by the order of the queries: let the older refresh ask first, so the newer one
  // is the one that takes gate 1.
  QTRY_VERIFY_WITH_TIMEOUT(job.queries.load() == 1, kWaitMs);
  // The second refresh starts while the first is blocked on gate 0, which makes it the newer one
  // and gives it gate 1.
  model.refresh();
  // Only the newer refresh can finish here, and its empty answer must be published.
  job.open(1);
  QVERIFY(refreshed.wait(kWaitMs));
  QCOMPARE(model.running(), false);

  // Now the older refresh answers 812. A newer result is already shown, so this one must be
  // discarded.
  job.open(0);
  settle();
  // Still one refreshed and no runningChanged, so the late result changed nothing.
  QCOMPARE(refreshed.count(), 1);
  QCOMPARE(runningChanged.count(), 0);
  QCOMPARE(model.running(), false);
  // The fresh account file would count for pid 812, so accountOnline staying false proves the
  // stale result was dropped.
  QCOMPARE(model.accountOnline(), false);
}

void ConnectionModelTest::changeOvertakesARefreshAndBlocksNewOnes() {
  writeStatus("connection-status.json", status("account", 812, kNow));
  ScriptedJob job;
  job.add(812);  // a refresh in flight when the change starts
  // The refresh that follows the change takes this fallback and finds no job.
  job.fallback = std::nullopt;
  QSemaphore changeGate;
  std::atomic<int> changes{0};
  ConnectionModel model(backend(job,
                                [&](bool) {
                                  ++changes;
                                  // Holds the change on its pool thread until the test releases
                                  // the gate.
                                  changeGate.acquire();
                                }),
                        nullptr);
  QSignalSpy refreshed(&model, &ConnectionModel::refreshed);
  QSignalSpy finished(&model, &ConnectionModel::changeFinished);

  model.refresh();
  // Starts the change while the first refresh is still blocked on gate 0. changing() is already
  // true when the call returns.
  model.setEnabled(false);
  QVERIFY(model.changing());
  // Taken to show that the refresh below starts nothing.
  const quint64 generation = model.generation();
  model.refresh();  // ignored while changing
  QCOMPARE(model.generation(), generation);

  job.open(0);  // the overtaken refresh finishes during the change: dropped
  // Only the change is still at work once the refresh has posted its result.
  QTRY_COMPARE_WITH_TIMEOUT(QThreadPool::globalInstance()->activeThreadCount(), 1, kWaitMs);
  // Delivers that result. The change has overtaken it, so no refreshed signal follows.
  QCoreApplication::processEvents();
  QCOMPARE(refreshed.count(), 0);
  changeGate.release();
  QVERIFY(finished.wait(kWaitMs));
  QVERIFY(!model.changing());
  QCOMPARE(refreshed.count(), 1);  // the refresh that follows every change, which ends it
  settle();
  // Draining the pool brings no further refresh.
  QCOMPARE(refreshed.count(), 1);
  QCOMPARE(model.running(), false);
  // Two queries: the overtaken refresh and the one after the change. The refresh ignored during
  // the change never queried.
  QCOMPARE(job.queries.load(), 2);
  QCOMPARE(changes.load(), 1);
}

void ConnectionModelTest::secondChangeWhileChangingIsIgnored() {
  ScriptedJob job;
  QSemaphore changeGate;
  QList<bool> calls;
  QMutex callsMutex;
  ConnectionModel model(backend(job,
                                [&](bool enabled) {
                                  {
                                    QMutexLocker lock(&callsMutex);
                                    calls << enabled;
                                  }
                                  changeGate.acquire();
                                }),
                        nullptr);
  QSignalSpy changing(&model, &ConnectionModel::changingChanged);
  QSignalSpy finished(&model, &ConnectionModel::changeFinished);
  // The first call starts a change on the pool. The next two arrive while changing is true and are
  // ignored, so the backend runs once, with true.
  model.setEnabled(true);
  model.setEnabled(false);
  model.setEnabled(true);
  // One release is enough, because only one change waits on the gate.
  changeGate.release();
  QVERIFY(finished.wait(kWaitMs));
  settle();
  QCOMPARE(calls, QList<bool>{true});
  QCOMPARE(changing.count(), 2);  // true, then false
  QVERIFY(!model.changing());
}

void ConnectionModelTest::failedChangeReportsItsErrorUntilTheNextChange() {
  ScriptedJob job;
  job.fallback = 812;
  std::atomic<bool> fail{true};
  ConnectionModel model(backend(job,
                                [&](bool) {
                                  // An AppError thrown by the backend becomes the model's error
                                  // text when the change finishes.
                                  if (fail) throw AppError{"Halvek", 2, "Unable to update connection."};
                                }),
                        nullptr);
  QSignalSpy finished(&model, &ConnectionModel::changeFinished);
  QSignalSpy refreshed(&model, &ConnectionModel::refreshed);
  model.setEnabled(true);
  QVERIFY(finished.wait(kWaitMs));
  QCOMPARE(model.error(), QString("Unable to update connection."));
  QVERIFY(!model.changing());

  // A successful refresh keeps the error; the next change clears it when it starts.
  model.refresh();
  QVERIFY(refreshed.wait(kWaitMs));
  QCOMPARE(model.error(), QString("Unable to update connection."));
  fail = false;
  // Created after the failure, so the spy counts only the clearing.
  QSignalSpy errorChanged(&model, &ConnectionModel::errorChanged);
  model.setEnabled(false);
  // Checked straight after setEnabled, before the change finishes: the error clears when a change
  // starts.
  QVERIFY(!model.hasError());
  QVERIFY(finished.wait(kWaitMs));
  QVERIFY(!model.hasError());
  // One errorChanged: the error is cleared at the start and not set again by the successful change
  // or its refresh.
  QCOMPARE(errorChanged.count(), 1);
}

void ConnectionModelTest::accountConnectedNeedsAStoredCredential() {
  writeStatus("connection-status.json", status("account", 812, kNow));
  ScriptedJob job;
  job.fallback = 812;
  ConnectionModel model(backend(job), nullptr);
  QSignalSpy refreshed(&model, &ConnectionModel::refreshed);
  model.refresh();
  QVERIFY(refreshed.wait(kWaitMs));
  QVERIFY(model.accountOnline());
  // The channel is online, but no credential file exists yet.
  QVERIFY(!model.accountConnected());

  // A well-formed credential: the token prefix padded with 'x' to the full token length, plus a
  // line break.
  const QByteArray credential = QByteArray(kavro::device_token_prefix.data(), kavro::device_token_prefix.size()) +
                                QByteArray(kavro::device_token_length - kavro::device_token_prefix.size(), 'x') + "\n";
  QVERIFY(writeFile(DeviceCredential::file(), credential));
  // The file is read with the rest of the status on the pool, never by the getter.
  QVERIFY(!model.accountConnected());
  // A new refresh is needed to pick up the file written above.
  model.refresh();
  QVERIFY(refreshed.wait(kWaitMs));
  QVERIFY(model.accountConnected());
}

// The only test here that uses AgentControl, whose paths follow the home of its first use.
void ConnectionModelTest::endToEndWithTheStandInTheAgentAndAGateway() {
  Clock::setInstance(nullptr);  // the agent writes real times
  AcknowledgingGateway gateway;
  QVERIFY(gateway.listening());
  // Points the agent at the local gateway.
  qputenv("KAVRO_SERVICE_ORIGIN", gateway.origin().toUtf8());
  qunsetenv("KAVRO_LAUNCHCTL");
  // The agent binary comes from a built resource, and the message names the build step the test
  // needs.
  QVERIFY2(!AgentControl::agentResource().isEmpty(), "build desktop_resources first");
  // The binary lies under the sandbox home, which shows AgentControl resolved its paths from this
  // test's home.
  QCOMPARE(AgentControl::binary(), m_sandbox->home + "/Library/Application Support/Kavro/bin/kavro-agent");
  const QByteArray credential = QByteArray(kavro::device_token_prefix.data(), kavro::device_token_prefix.size()) +
                                QByteArray(kavro::device_token_length - kavro::device_token_prefix.size(), 'k');
  QVERIFY(writeFile(DeviceCredential::file(), credential));

  // Default construction uses the real backend instead of a scripted one.
  ConnectionModel model;
  QSignalSpy refreshed(&model, &ConnectionModel::refreshed);
  QSignalSpy finished(&model, &ConnectionModel::changeFinished);
  // Refreshes up to 100 rounds, waiting for refreshed each time and pausing 200 ms between rounds.
  // It returns false if a refresh never completes or the condition never holds.
  auto refreshUntil = [&](const std::function<bool()>& done) {
    for (int round = 0; round < 100; ++round) {
      model.refresh();
      if (!refreshed.wait(kWaitMs)) return false;
      if (done()) return true;
      QTest::qWait(200);
    }
    return false;
  };

  model.setEnabled(true);
  QVERIFY(model.changing());
  // Waits longer than kWaitMs, because this change starts a real agent process.
  QVERIFY(finished.wait(30000));
  QVERIFY2(!model.hasError(), qPrintable(model.error()));
  // On failure the agent's error log is printed as the message.
  QVERIFY2(refreshUntil([&] { return model.running() && model.accountOnline() && model.mcpOnline(); }),
           readFile(m_sandbox->home + "/Library/Logs/Halvek-agent-error.log").constData());
  QVERIFY(model.accountConnected());
  // The gateway must have seen the agent on both websocket paths.
  QVERIFY(gateway.paths().contains("/agent/ws") && gateway.paths().contains("/beta/agent/ws"));
  // The pid is kept to check, after disabling, that the process has exited.
  const auto pid = AgentControl::runningPID();
  QVERIFY(pid.has_value());

  model.setEnabled(false);
  QVERIFY(finished.wait(30000));
  QVERIFY2(!model.hasError(), qPrintable(model.error()));
  QVERIFY(refreshUntil([&] { return !model.running(); }));
  QVERIFY(!model.accountOnline() && !model.mcpOnline() && !model.accountConnected());
  QVERIFY(!processExists(*pid));
  // Removed so later tests do not inherit the gateway origin.
  qunsetenv("KAVRO_SERVICE_ORIGIN");
}

QTEST_GUILESS_MAIN(ConnectionModelTest)
#include "connection_model_test.moc"
