// MainView: what the main button does in each state, the first-display check, the refresh
// tick, pairing end to end against a scripted service on 127.0.0.1, the restart after an
// approval, keyboard focus and accessibility, and the activity handle's gestures. The agent's launchd job is
// replaced by a scripted backend; the home folder is temporary.

#include <QtTest>

#include <QAccessible>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QSemaphore>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <memory>
#include <mutex>

#include "services/AccessSettings.hpp"
#include "services/AccessSettingsModel.hpp"
#include "services/DevicePairing.hpp"
#include "services/LaunchctlRunner.hpp"
#include "support/FakeHttpServer.hpp"
#include "support/ScriptedPlatform.hpp"
#include "views/AccessibilityHidden.hpp"
#include "views/ActivityHandle.hpp"
#include "views/ActivityOverlay.hpp"
#include "views/MainState.hpp"
#include "views/MainView.hpp"
#include "views/OrbButton.hpp"
#include "views/SettingsPanel.hpp"

// The main window is driven end to end. Each test builds a MainView on a DesktopSession whose
// agent job is a ScriptedAgent, whose service origin is a FakeHttpServer on a fresh port, and
// whose settings and home folders are temporary. init() resets the environment, settings and agent
// for every test. makeView() wires the session's services to the test's fields: opened URLs,
// browser result, activity text and credential check. Tests then press the button or send events
// and wait with QTRY for asynchronous work on the main thread or the thread pool. They check
// titles, button state, agent enable calls, server requests and accessibility. cleanup() must
// drain the thread pool before destroying sessions, because pool evaluations call back into the
// scripted agent.
Q_DECLARE_METATYPE(OrbMode)

namespace {

// The same credential is written to disk by writeCredential() and returned by the scripted start
// answer.
const QString kCredential = QStringLiteral("kvr_dev_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ");

// The service's answer to a start request: pairing "pair-1" for kCredential.
QByteArray startAnswer() {
  // Gives the members the start request expects back: pairing id, user code, credential and a
  // 300-second expiry. It is encoded as compact JSON.
  return QJsonDocument(QJsonObject{{"pairingId", "pair-1"},
                                   {"userCode", "ABCD-EF23"},
                                   {"credential", kCredential},
                                   {"expiresInSeconds", 300}})
      .toJson(QJsonDocument::Compact);
}

// The agent's job as the connection model sees it, changed by the test from the main thread
// and read on pool threads.
struct ScriptedAgent {
  // Zero means no agent process; runningPID() turns it into nullopt.
  std::atomic<qint64> pid{0};
  std::atomic<bool> account{false};
  std::atomic<bool> mcp{false};
  // Counts runningPID() calls, which tests use as the number of status evaluations.
  std::atomic<int> evaluations{0};
  // Guards enableCalls only; the other shared fields are atomics.
  std::mutex mutex;
  QList<bool> enableCalls;
  QSemaphore gate{1000};       // each change takes one permit: acquire them all to hold changes
  QString failure;             // thrown by every change when not empty; set before the change starts
  bool silentFailure = false;  // every change fails as a launchctl that says nothing

  // Every callback captures this, so the ScriptedAgent must outlive any evaluation still running
  // on the pool.
  ConnectionModel::Backend backend() {
    ConnectionModel::Backend b;
    // Each call counts as one evaluation and reports the current pid, or none when it is zero.
    b.runningPID = [this]() -> std::optional<qint64> {
      ++evaluations;
      const qint64 id = pid;
      return id ? std::optional<qint64>(id) : std::nullopt;
    };
    // A channel is only ever recent when a pid is reported, so the account and mcp flags matter
    // only with pid set.
    b.isRecent = [this](std::optional<qint64> id, Channel channel) {
      if (!id) return false;
      return channel == Channel::mcp ? mcp.load() : account.load();
    };
    // The call is recorded before the gate, so calls() already shows a restart that is still
    // blocked.
    b.setEnabled = [this](bool enabled) {
      {
        std::lock_guard lock(mutex);
        enableCalls << enabled;
      }
      // Taking and returning one permit passes at once normally, but blocks while the test holds
      // all 1000 permits, holding the change open.
      gate.acquire();
      gate.release();
      // The error is thrown only after the gate, so the view stays in its changing state until the
      // test releases the gate.
      if (!failure.isEmpty()) throw AppError{"Halvek", 2, failure};
      // An error with empty text; one service-message row expects "Unable to update connection."
      // in the detail line.
      if (silentFailure) throw LaunchctlRunner::error(QString());
    };
    return b;
  }
  // Returns a copy taken under the lock, so the list can be read while setEnabled runs on another
  // thread.
  QList<bool> calls() {
    std::lock_guard lock(mutex);
    return enableCalls;
  }
};

// Assumes the view has a QLabel named statusTitle; the result of findChild is not checked.
QString title(const MainView& view) { return view.findChild<QLabel*>(QStringLiteral("statusTitle"))->text(); }

// Formats the visible title and the state flags for QTRY_VERIFY2 failure messages.
QString describe(const MainView& view) {
  const MainState s = view.state();
  return QStringLiteral("title=%1 running=%2 account=%3 mcp=%4 changing=%5 awaiting=%6 busy=%7 checking=%8 auth=%9")
      .arg(title(view))
      .arg(s.running)
      .arg(s.accountOnline)
      .arg(s.mcpOnline)
      .arg(s.changing)
      .arg(s.awaitingApproval)
      .arg(s.pairingBusy)
      .arg(s.checkingCredential)
      .arg(s.authorizationRequired);
}

// The event's button is always LeftButton; buttons gives the held set, which is NoButton on
// release. The global position is mapped from the widget.
void sendMouse(QWidget* widget, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
  QMouseEvent event(type, at, widget->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// Presses at `from`, moves in steps to `to`, and releases there.
void drag(QWidget* widget, QPointF from, QPointF to) {
  sendMouse(widget, QEvent::MouseButtonPress, from, Qt::LeftButton);
  // Four moves at quarter steps. For a move of (0, -31), the points are at -7.75, -15.5, -23.25
  // and -31 from the start.
  for (int step = 1; step <= 4; ++step) {
    sendMouse(widget, QEvent::MouseMove, from + (to - from) * step / 4.0, Qt::LeftButton);
  }
  sendMouse(widget, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

}  // namespace

class MainViewTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();

  void actionInEachState_data();
  void actionInEachState();
  void failedCheckShowsItsDescription();
  void firstDisplayWithoutCredential();
  void pairingEndToEnd();
  void restartAfterApproval_data();
  void restartAfterApproval();
  void completedPairingClearsAStaleCheckError();
  void serviceMessagesShownAsTheServiceSays_data();
  void serviceMessagesShownAsTheServiceSays();
  void refreshTick();

  void mainButtonRespondsInsideItsCircleOnly();
  void activityHandleGestures_data();
  void activityHandleGestures();

  void languageAndDirection_data();
  void languageAndDirection();
  void preferencesPersist();
  void settingsButtonOpensPanel();
  void tabStaysInsideTheOpenSheet();
  void longDetailShowsItsFirstLines();
  void decorationIsHiddenFromAccessibility();
  void reduceMotionFollowsTheSystemSetting();

 private:
  // An empty check leaves the session with the real credential check against the service.
  std::unique_ptr<MainView> makeView(MainView::CredentialCheck check = {});
  // A session on the scripted platform, kept until cleanup(): it outlives the test's view.
  DesktopSession& makeSession(DesktopSession::Services services);
  void writeCredential();

  // Shared by every session the test creates; the last test reads its motion setting counters.
  ScriptedPlatform m_platform;
  // Each session sits in its own unique_ptr, so the reference makeSession returns stays valid when
  // the vector grows.
  std::vector<std::unique_ptr<DesktopSession>> m_sessions;
  std::unique_ptr<QTemporaryDir> m_home;
  std::unique_ptr<FakeHttpServer> m_server;
  std::unique_ptr<ScriptedAgent> m_agent;
  // URLs the pairing asked to open, and the answer the scripted opener gives for each.
  QList<QUrl> m_opened;
  bool m_browserOpens = true;
  // The log text that loadActivity returns to the view.
  QString m_activity;
};

// The settings home is static, so it lives for the whole run. XDG_CONFIG_HOME must be set before
// the first QSettings use. The organisation and application names select the settings file.
void MainViewTest::initTestCase() {
  // One home for the settings store, which caches its location on first use.
  static QTemporaryDir settingsHome;
  QVERIFY(settingsHome.isValid());
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(settingsHome.path()));
  QCoreApplication::setOrganizationName(QStringLiteral("KavroTest"));
  QCoreApplication::setApplicationName(QStringLiteral("MainViewTest"));
}

void MainViewTest::init() {
  // Each test starts from default preferences.
  QSettings().clear();
  m_home = std::make_unique<QTemporaryDir>();
  QVERIFY(m_home->isValid());
  // A fresh HOME per test, so credential files from one test never reach the next.
  qputenv("HOME", QFile::encodeName(m_home->path()));
  m_server = std::make_unique<FakeHttpServer>();
  QVERIFY(m_server->listen());
  // The view's service requests go to this test's server on its own port.
  qputenv("KAVRO_SERVICE_ORIGIN", m_server->origin().toUtf8());
  m_agent = std::make_unique<ScriptedAgent>();
  m_opened.clear();
  m_browserOpens = true;
  // The default activity text, replaced by tests that check updates.
  m_activity = QStringLiteral("[Halvek-agent.log]\nKavro account transport connected");
}

void MainViewTest::cleanup() {
  // Status evaluations still running on the pool use the scripted agent.
  QThreadPool::globalInstance()->waitForDone();
  // Sessions are destroyed here, after the test's view has already gone out of scope.
  m_sessions.clear();
  m_server.reset();
  m_home.reset();
}

DesktopSession& MainViewTest::makeSession(DesktopSession::Services services) {
  m_sessions.push_back(std::make_unique<DesktopSession>(m_platform, std::move(services)));
  return *m_sessions.back();
}

std::unique_ptr<MainView> MainViewTest::makeView(MainView::CredentialCheck check) {
  DesktopSession::Services services;
  // Pairing polls without delay and the computer name is fixed. The orb gets a fixed clock of 1000
  // and reduced motion, so its drawing does not change during a test.
  services.connection = m_agent->backend();
  services.checkCredential = std::move(check);
  services.configurePairing = [this](DevicePairing& pairing) {
    pairing.setUrlOpener([this](const QUrl& url) {
      m_opened << url;
      return m_browserOpens;
    });
    pairing.setComputerNameSource([] { return QStringLiteral("Test Mac"); });
    pairing.setPollInterval(0);
  };
  services.loadActivity = [this] { return m_activity; };
  MainView::Options options;
  options.orbClock = [] { return 1000.0; };
  options.reduceMotion = true;
  return std::make_unique<MainView>(makeSession(std::move(services)), std::move(options));
}

void MainViewTest::writeCredential() {
  // Creates the config folder in the temporary home, then writes kCredential with no trailing
  // newline.
  QVERIFY(QDir().mkpath(m_home->path() + "/.config/kavro"));
  QFile file(DeviceCredential::file());
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(kCredential.toUtf8());
}

// ---- the main button ----

void MainViewTest::actionInEachState_data() {
  QTest::addColumn<bool>("account");
  QTest::addColumn<bool>("mcp");
  // The row's answer also sets whether authorizationRequired is expected afterwards: only a
  // refusal sets it.
  QTest::addColumn<int>("checkAnswer");  // -1: no check expected; 0 refused; 1 accepted
  QTest::addColumn<QList<bool>>("enableCalls");
  QTest::addColumn<bool>("pairingStarted");
  // Connected or partial rows act on the agent directly with no check. Disconnected rows check the
  // credential first, then either enable the agent or start a pairing.
  QTest::newRow("connected: disconnect") << true << true << -1 << QList<bool>{false} << false;
  QTest::newRow("partially connected: enable again") << true << false << -1 << QList<bool>{true} << false;
  QTest::newRow("disconnected, credential accepted: connect") << false << false << 1 << QList<bool>{true} << false;
  QTest::newRow("disconnected, credential refused: pair") << false << false << 0 << QList<bool>{} << true;
}

void MainViewTest::actionInEachState() {
  QFETCH(bool, account);
  QFETCH(bool, mcp);
  QFETCH(int, checkAnswer);
  QFETCH(QList<bool>, enableCalls);
  QFETCH(bool, pairingStarted);
  writeCredential();
  // Every request fails with 503. The pairing row still counts its start request, whatever the
  // answer.
  m_server->setHandler([](const RecordedRequest&) { return ScriptedResponse{503, "{}"}; });
  int checks = 0;
  // Counts checks and answers on a later event-loop pass. This leaves a window in which the test
  // can see the checking state.
  auto view = makeView([&](QObject* context, DevicePairing::ValidityHandler handler) {
    ++checks;
    // Answers later, on the main thread, as the real check does.
    QMetaObject::invokeMethod(
        context, [handler, checkAnswer] { handler(checkAnswer == 1, std::nullopt); }, Qt::QueuedConnection);
  });
  // pid is 4242 when either channel is up; otherwise it is 0, so isRecent reports nothing.
  m_agent->pid = account || mcp ? 4242 : 0;
  m_agent->account = account;
  m_agent->mcp = mcp;
  // The test waits until the model shows the scripted channels before pressing; otherwise the
  // action would see a stale state.
  view->connection()->refresh();
  QTRY_COMPARE(view->connection()->accountOnline(), account);
  QTRY_COMPARE(view->connection()->mcpOnline(), mcp);

  // A check starts at once: checkingCredential is set and the button disabled before the queued
  // answer runs.
  view->action();
  if (checkAnswer >= 0) {
    QVERIFY(view->checkingCredential());
    QVERIFY(!view->mainButton()->isEnabled());
  }
  // Waits until the check, the agent change and the pairing have all finished before counting
  // calls and requests.
  QTRY_VERIFY2(!view->checkingCredential() && !view->connection()->changing() && !view->pairing()->busy(),
               qPrintable(describe(*view)));
  QCOMPARE(checks, checkAnswer >= 0 ? 1 : 0);
  QCOMPARE(m_agent->calls(), enableCalls);
  QCOMPARE(m_server->requestsTo("/api/desktop/pair/start").size(), pairingStarted ? 1 : 0);
  QCOMPARE(view->authorizationRequired(), checkAnswer == 0);
}

void MainViewTest::failedCheckShowsItsDescription() {
  auto view = makeView([](QObject* context, DevicePairing::ValidityHandler handler) {
    QMetaObject::invokeMethod(
        context,
        [handler] {
          // A failed check carrying an error: its text, not a refusal, is what the view must show.
          handler(false, AppError{"KavroPair", 4, "Could not verify the existing device."});
        },
        Qt::QueuedConnection);
  });
  view->action();
  QTRY_VERIFY(!view->checkingCredential());
  QCOMPARE(view->credentialCheckError().value_or(QString()), QStringLiteral("Could not verify the existing device."));
  QVERIFY(!view->authorizationRequired());
  auto* detail = view->findChild<QLabel*>(QStringLiteral("detailLine"));
  QCOMPARE(detail->text(), QStringLiteral("Could not verify the existing device."));
  QVERIFY(!view->findChild<QWidget*>(QStringLiteral("detailBox"))->isHidden());
  QVERIFY(view->mainButton()->isEnabled());
  // A failed check neither enables the agent nor starts a pairing, and the button is usable again.
  QVERIFY(m_agent->calls().isEmpty());
}

// No credential file: the first display finds the credential refused, and a press pairs.
void MainViewTest::firstDisplayWithoutCredential() {
  m_server->setHandler([](const RecordedRequest& request) {
    // The start request is held open with no answer until releaseHeld; status requests report not
    // approved.
    if (request.path == "/api/desktop/pair/start") return ScriptedResponse{200, {}, true};
    return ScriptedResponse{200, R"({"approved":false})"};
  });
  // The real check hits the verify path, gets approved false, and the first display finds the
  // credential refused.
  auto view = makeView();
  view->setLanguage(QStringLiteral("en"));
  view->show();
  QTRY_VERIFY(view->authorizationRequired());
  QCOMPARE(title(*view), QStringLiteral("Disconnected"));
  QVERIFY(view->mainButton()->orb()->mode() == OrbMode::disconnected);
  QVERIFY(view->mainButton()->powerSymbolShown());

  // A point well inside the button's circle.
  QTest::mouseClick(view->mainButton(), Qt::LeftButton, {}, QPoint(187, 187));
  // The start request is pending, so the view shows Connecting, disables the button and hides the
  // power symbol.
  QTRY_COMPARE(m_server->heldCount(), 1);
  QCOMPARE(title(*view), QStringLiteral(u"Connecting\u2026"));
  QVERIFY(!view->mainButton()->isEnabled());
  QVERIFY(!view->mainButton()->powerSymbolShown());

  // Once the start answer arrives, the browser is asked to open exactly once and the button
  // becomes Cancel.
  m_server->releaseHeld({200, startAnswer()});
  QTRY_COMPARE(title(*view), QStringLiteral("Awaiting approval"));
  QVERIFY(!view->checkingCredential());
  QCOMPARE(view->mainButton()->accessibleName(), QStringLiteral("Cancel"));
  QCOMPARE(m_opened.size(), 1);

  // A press while waiting abandons the pairing.
  QTest::mouseClick(view->mainButton(), Qt::LeftButton, {}, QPoint(187, 187));
  QTRY_COMPARE(title(*view), QStringLiteral("Disconnected"));
  QVERIFY(!view->pairing()->awaitingApproval());
}

// Approval in the browser: the credential is stored, the agent restarted, and the view
// forgets the refused credential and refreshes at once.
void MainViewTest::pairingEndToEnd() {
  // Status reports approval on the first poll. Every other path, including verify, answers 401, so
  // the first display finds the credential refused.
  m_server->setHandler([](const RecordedRequest& request) {
    if (request.path == "/api/desktop/pair/start") {
      return ScriptedResponse{200, startAnswer()};
    }
    if (request.path == "/api/desktop/pair/status")
      return ScriptedResponse{200, R"({"approved":true,"deviceId":"d1"})"};
    return ScriptedResponse{401, "{}"};
  });
  auto view = makeView();
  view->show();
  QTRY_VERIFY(view->authorizationRequired());
  // Snapshot of the evaluation count, to show that completing the pairing triggers a fresh status
  // evaluation.
  const int evaluationsBefore = m_agent->evaluations;
  view->action();
  QTRY_VERIFY2(view->pairing()->verified(), qPrintable(view->pairing()->message()));
  QVERIFY(!view->authorizationRequired());
  QVERIFY(!view->credentialCheckError());
  QTRY_VERIFY(!view->connection()->changing());
  QCOMPARE(m_agent->calls(), QList<bool>{true});
  QVERIFY(DeviceCredential::exists());
  QTRY_VERIFY(m_agent->evaluations > evaluationsBefore);
}

void MainViewTest::restartAfterApproval_data() {
  QTest::addColumn<QString>("failure");
  QTest::addColumn<QString>("detail");
  QTest::newRow("agent starts") << QString() << QString();
  // The agent's failure text appears after a fixed prefix in the detail tooltip; a successful
  // start leaves the tooltip empty.
  QTest::newRow("agent does not start") << QStringLiteral("Bootstrap failed: 5: Input/output error")
                                        << QStringLiteral(
                                               "Device approved, but the Agent could not start: "
                                               "Bootstrap failed: 5: Input/output error");
}

// After the approval the agent restarts through the connection model: "Connecting" with the
// button held until the restart has finished, never an intermediate state.
void MainViewTest::restartAfterApproval() {
  QFETCH(QString, failure);
  QFETCH(QString, detail);
  m_server->setHandler([](const RecordedRequest& request) {
    if (request.path == "/api/desktop/pair/start") return ScriptedResponse{200, startAnswer()};
    if (request.path == "/api/desktop/pair/status")
      return ScriptedResponse{200, R"({"approved":true,"deviceId":"d1"})"};
    return ScriptedResponse{401, "{}"};
  });
  // The failure is set before the change starts, and all 1000 permits are taken, so the restart
  // blocks inside setEnabled.
  m_agent->failure = failure;
  m_agent->gate.acquire(1000);
  auto view = makeView();
  view->setLanguage(QStringLiteral("en"));
  view->show();
  QTRY_VERIFY(view->authorizationRequired());
  QStringList titles;
  // Records every title change, dropping repeats, so the test can check the whole sequence the
  // window shows.
  connect(view.get(), &MainView::stateChanged, view.get(), [&] {
    if (titles.isEmpty() || titles.last() != title(*view)) titles << title(*view);
  });
  view->action();
  QTRY_VERIFY2(view->pairing()->verified(), qPrintable(describe(*view)));
  QVERIFY(view->connection()->changing());
  QCOMPARE(title(*view), QStringLiteral(u"Connecting\u2026"));
  QVERIFY(!view->mainButton()->isEnabled());
  // The tick does not publish while the restart runs.
  view->refreshTick();
  // Lets any queued publication from the tick run before the title is read again.
  QCoreApplication::processEvents();
  QCOMPARE(title(*view), QStringLiteral(u"Connecting\u2026"));
  QVERIFY(!view->mainButton()->isEnabled());

  // On success the agent looks up with both channels before the gate opens, so the refresh after
  // the restart reads Connected.
  if (failure.isEmpty()) {
    m_agent->pid = 4242;
    m_agent->account = true;
    m_agent->mcp = true;
  }
  // Releasing the permits lets the blocked setEnabled finish, or throw the scripted failure.
  m_agent->gate.release(1000);
  QTRY_VERIFY(!view->connection()->changing());
  QTRY_VERIFY(view->mainButton()->isEnabled());
  QCOMPARE(m_agent->calls(), QList<bool>{true});
  // Start request, approval wait, restart, then the result. No partial or other title may appear
  // in between.
  const QStringList expected = {QStringLiteral(u"Connecting\u2026"), QStringLiteral("Awaiting approval"),
                                QStringLiteral(u"Connecting\u2026"),
                                failure.isEmpty() ? QStringLiteral("Connected") : QStringLiteral("Disconnected")};
  QTRY_VERIFY2(titles == expected, qPrintable(titles.join(" | ")));
  auto* detailLabel = view->findChild<QLabel*>(QStringLiteral("detailLine"));
  QCOMPARE(detailLabel->toolTip(), detail);
}

// A pairing started elsewhere (the settings panel) completes while the first-display check's
// error is still shown: the error goes, and the connection is refreshed at once.
void MainViewTest::completedPairingClearsAStaleCheckError() {
  // Start gets the scripted answer; every other request, status included, reports approval.
  m_server->setHandler([](const RecordedRequest& request) {
    if (request.path == "/api/desktop/pair/start") {
      return ScriptedResponse{200, startAnswer()};
    }
    return ScriptedResponse{200, R"({"approved":true,"deviceId":"d1"})"};
  });
  auto view = makeView([](QObject* context, DevicePairing::ValidityHandler handler) {
    QMetaObject::invokeMethod(
        context,
        [handler] {
          handler(false, AppError{"KavroPair", 4, "Could not verify the existing device."});
        },
        Qt::QueuedConnection);
  });
  view->show();
  auto* detail = view->findChild<QLabel*>(QStringLiteral("detailLine"));
  QTRY_COMPARE(detail->text(), QStringLiteral("Could not verify the existing device."));
  // One evaluation from the first display, so the next one can only come from the completed
  // pairing.
  QTRY_COMPARE(m_agent->evaluations.load(), 1);

  // Starts the pairing on the pairing object directly, not through the main button.
  view->pairing()->begin();
  QTRY_VERIFY2(view->pairing()->verified(), qPrintable(view->pairing()->message()));
  QVERIFY(!view->credentialCheckError());
  QVERIFY(view->findChild<QWidget*>(QStringLiteral("detailBox"))->isHidden());
  // Refreshed on the change itself, not on the next 3-second tick.
  QTRY_COMPARE(m_agent->evaluations.load(), 2);
}

// What the services say reaches the detail line as they say it, in English whatever the
// window's language, while the window's own texts follow the language.
void MainViewTest::serviceMessagesShownAsTheServiceSays_data() {
  QTest::addColumn<QString>("path");
  QTest::addColumn<QString>("expected");
  // The real check gets 503 from verify, and the view shows the service's wording with that status
  // code.
  QTest::newRow("credential check answered 503") << "check"
                                                 << "Kavro server could not verify this device (HTTP 503).";
  QTest::newRow("connect, launchctl says nothing") << "connect"
                                                   << "Unable to update connection.";
  QTest::newRow("pairing start answered without members")
      << "unreadable"
      << "The response from Kavro could not be read: missing member \"pairingId\".";
  QTest::newRow("browser did not open") << "browser"
                                        << "Could not open your browser. Check your default browser.";
}

void MainViewTest::serviceMessagesShownAsTheServiceSays() {
  QFETCH(QString, path);
  QFETCH(QString, expected);
  writeCredential();
  // Verify always answers 503. The unreadable row gets an empty object from start; the others get
  // a full start answer.
  m_server->setHandler([path](const RecordedRequest& request) {
    if (request.path == "/api/desktop/pair/verify") return ScriptedResponse{503, "{}"};
    if (path == "unreadable") return ScriptedResponse{200, "{}"};
    return ScriptedResponse{200, startAnswer()};
  });
  // The real check against the service for the first row; a scripted answer for the others.
  MainView::CredentialCheck check;
  if (path != "check") {
    // Only the connect row's check accepts, which sends that row to setEnabled and its silent
    // failure. The other rows are refused and start a pairing.
    const bool accepted = path == "connect";
    check = [accepted](QObject* context, DevicePairing::ValidityHandler handler) {
      QMetaObject::invokeMethod(
          context, [handler, accepted] { handler(accepted, std::nullopt); }, Qt::QueuedConnection);
    };
  }
  // Both failure sources are armed for every row; each row reaches only the one its path leads to.
  m_agent->silentFailure = true;
  m_browserOpens = false;
  auto view = makeView(check);
  // Persian window texts; the detail line must still show the service's English.
  view->setLanguage(QStringLiteral("fa"));
  view->action();
  auto* detailBox = view->findChild<QWidget*>(QStringLiteral("detailBox"));
  auto* detail = view->findChild<QLabel*>(QStringLiteral("detailLine"));
  QTRY_VERIFY2(!detailBox->isHidden(), qPrintable(describe(*view)));
  QTRY_VERIFY2(!view->checkingCredential() && !view->connection()->changing() && !view->pairing()->busy(),
               qPrintable(describe(*view)));

  QCOMPARE(detail->toolTip(), expected);
  // After newlines are turned back into spaces, the text equals the message, so line breaks
  // replace spaces only.
  QCOMPARE(detail->text().replace(QChar('\n'), QChar(' ')), expected);  // whole, broken into lines
  const MainState state = view->state();
  QCOMPARE(title(*view), texts::persian(state.statusTitle()));
  QCOMPARE(view->mainButton()->accessibleName(), texts::persian(state.buttonLabel()));
  QCOMPARE(view->layoutDirection(), Qt::RightToLeft);

  // Switching language translates the title again but leaves the service message unchanged.
  view->setLanguage(QStringLiteral("en"));
  QCOMPARE(detail->toolTip(), expected);
  QCOMPARE(title(*view), texts::english(state.statusTitle()));
}

void MainViewTest::refreshTick() {
  // A check that never answers, so no credential outcome changes the state during the tick checks.
  auto view = makeView([](QObject*, DevicePairing::ValidityHandler) {});
  // Every read of the policy file: the session's first, then one per opening and tick.
  QSignalSpy reloaded(view->session().accessSettings(), &AccessSettingsModel::reloaded);
  // The 3-second timer runs only while the window is shown.
  QCOMPARE(view->refreshTimer()->interval(), 3000);
  QVERIFY(!view->refreshTimer()->isActive());
  view->show();
  QVERIFY(view->refreshTimer()->isActive());
  QTRY_COMPARE(m_agent->evaluations.load(), 1);

  // Closed panel and drawer: only the connection is refreshed.
  view->refreshTick();
  QTRY_COMPARE(m_agent->evaluations.load(), 2);
  QVERIFY(!view->settingsPanel());
  QCOMPARE(view->activityText(), QString());

  // Open drawer: its text follows the log.
  view->openActivity();
  QVERIFY(view->activityOpen());
  QCOMPARE(view->activityText(), m_activity);
  m_activity = QStringLiteral("[Halvek-agent-error.log]\nKavro mcp retry in 2s");
  view->refreshTick();
  QCOMPARE(view->activityText(), m_activity);

  // Open panel: the settings are read from disk on opening and on every tick (off the main
  // thread); the ticks before, with the panel closed, read nothing.
  view->setSettingsOpen(true);
  QVERIFY(view->settingsPanel() && view->settingsPanel()->isVisible());
  // Two reads: the session's first, then one on opening the panel.
  QTRY_COMPARE(reloaded.count(), 2);
  QCOMPARE(view->settingsPanel()->accessSettings().mode, AccessSettings::Mode::full);
  // Writes statusOnly to the policy file; the test requires save() to return a false result.
  QVERIFY(!AccessSettings(AccessSettings::Mode::statusOnly, {}).save());
  view->refreshTick();
  QTRY_COMPARE(reloaded.count(), 3);
  QCOMPARE(view->settingsPanel()->accessSettings().mode, AccessSettings::Mode::statusOnly);

  // Closing the window stops the tick.
  view->close();
  QVERIFY(!view->refreshTimer()->isActive());
}

void MainViewTest::mainButtonRespondsInsideItsCircleOnly() {
  int checks = 0;
  // The check counts presses but never answers, so the view stays checking after the second
  // counted press.
  auto view = makeView([&](QObject*, DevicePairing::ValidityHandler) { ++checks; });
  view->show();
  QTRY_COMPARE(checks, 1);  // the first-display check
  OrbButton* button = view->mainButton();
  // Lies inside the button's square but outside its circle, so it must not count as a press.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, 8));  // a corner of the square
  QCOMPARE(checks, 1);
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(187, 2));  // top of the circle
  QCOMPARE(checks, 2);
  QVERIFY(view->checkingCredential());
  // Disabled while the check runs: further presses do nothing.
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(187, 187));
  QCOMPARE(checks, 2);
}

void MainViewTest::activityHandleGestures_data() {
  QTest::addColumn<QPointF>("move");
  QTest::addColumn<bool>("opens");
  // Up to 30 points upward does not open the drawer, 31 does. A 10-point wobble counts as a tap,
  // while downward or purely sideways moves do not open it.
  QTest::newRow("tap") << QPointF(0, 0) << true;
  QTest::newRow("small wobble is a tap") << QPointF(10, -10) << true;
  QTest::newRow("30 up") << QPointF(0, -30) << false;
  QTest::newRow("31 up") << QPointF(0, -31) << true;
  QTest::newRow("31 up and sideways") << QPointF(25, -31) << true;
  QTest::newRow("40 down") << QPointF(0, 40) << false;
  QTest::newRow("sideways") << QPointF(60, 0) << false;
}

void MainViewTest::activityHandleGestures() {
  QFETCH(QPointF, move);
  QFETCH(bool, opens);
  auto view = makeView([](QObject*, DevicePairing::ValidityHandler) {});
  view->show();
  auto* handle = view->findChild<ActivityHandle*>(QStringLiteral("activityHandle"));
  QVERIFY(handle);
  // The handle must be at least 102 by 31, and every drag starts at its centre.
  QVERIFY(handle->width() >= 102 && handle->height() >= 31);
  const QPointF start(handle->width() / 2.0, handle->height() / 2.0);
  drag(handle, start, start + move);
  QCOMPARE(view->activityOpen(), opens);
  if (opens) QCOMPARE(view->activityText(), m_activity);
}

// ---- language and appearance ----

void MainViewTest::languageAndDirection_data() {
  QTest::addColumn<QString>("language");
  QTest::addColumn<bool>("persian");
  // Only the exact value "fa" selects Persian; "Fa" and an empty value give English.
  QTest::newRow("fa") << "fa" << true;
  QTest::newRow("en") << "en" << false;
  QTest::newRow("Fa") << "Fa" << false;
  QTest::newRow("empty") << "" << false;
}

void MainViewTest::languageAndDirection() {
  QFETCH(QString, language);
  QFETCH(bool, persian);
  // Stored before the view exists, so the view picks it up when it is built.
  QSettings().setValue("language", language);
  auto view = makeView([](QObject*, DevicePairing::ValidityHandler) {});
  QCOMPARE(view->language(), language);
  QCOMPARE(view->layoutDirection(), persian ? Qt::RightToLeft : Qt::LeftToRight);
  // The header stays left to right even when the window is right to left.
  QCOMPARE(view->findChild<QWidget*>(QStringLiteral("header"))->layoutDirection(), Qt::LeftToRight);
  QCOMPARE(title(*view), persian ? QStringLiteral(u"قطع") : QStringLiteral("Disconnected"));
  QCOMPARE(view->mainButton()->accessibleName(), persian ? QStringLiteral(u"اتصال") : QStringLiteral("Connect"));
  QCOMPARE(view->mainButton()->accessibleDescription(), texts::text(texts::Id::ConnectionHint, language));
  auto* handle = view->findChild<ActivityHandle*>(QStringLiteral("activityHandle"));
  QCOMPARE(handle->accessibleName(), texts::text(texts::Id::OpenActivity, language));
  QCOMPARE(view->findChild<QWidget*>(QStringLiteral("settingsButton"))->accessibleName(),
           texts::text(texts::Id::Settings, language));

  // The header keeps the mark on the left and the settings button on the right.
  view->show();
  auto* mark = view->findChild<QWidget*>(QStringLiteral("markName"));
  auto* settings = view->findChild<QWidget*>(QStringLiteral("settingsButton"));
  QVERIFY(mark->mapTo(view.get(), QPoint()).x() < settings->mapTo(view.get(), QPoint()).x());
}

void MainViewTest::preferencesPersist() {
  {
    // With cleared settings, the view starts in Persian and dark mode. The title font is 29 px
    // bold in dark mode and 27 px demibold in light mode.
    auto view = makeView([](QObject*, DevicePairing::ValidityHandler) {});
    QCOMPARE(view->language(), QStringLiteral("fa"));
    QVERIFY(view->darkMode());
    auto* statusTitle = view->findChild<QLabel*>(QStringLiteral("statusTitle"));
    QCOMPARE(statusTitle->font().pixelSize(), 29);
    QCOMPARE(statusTitle->font().weight(), QFont::Bold);
    view->setDarkMode(false);
    QCOMPARE(statusTitle->font().pixelSize(), 27);
    QCOMPARE(statusTitle->font().weight(), QFont::DemiBold);
    view->setLanguage(QStringLiteral("en"));
    // Written at once, not when the view goes away.
    QCOMPARE(QSettings().value("language").toString(), QStringLiteral("en"));
    QCOMPARE(QSettings().value("darkMode").toBool(), false);
  }
  // A second view in the same test reads the preferences the first one wrote.
  auto again = makeView([](QObject*, DevicePairing::ValidityHandler) {});
  QCOMPARE(again->language(), QStringLiteral("en"));
  QVERIFY(!again->darkMode());
}

void MainViewTest::settingsButtonOpensPanel() {
  auto view = makeView([](QObject*, DevicePairing::ValidityHandler) {});
  view->show();
  QTest::mouseClick(view->findChild<QWidget*>(QStringLiteral("settingsButton")), Qt::LeftButton);
  QVERIFY(view->settingsOpen());
  QVERIFY(view->settingsPanel()->isVisible());
  // Emitting the panel's signals from outside drives the view as the panel's own controls would.
  emit view->settingsPanel()->languageChosen(QStringLiteral("en"));
  QCOMPARE(view->language(), QStringLiteral("en"));
  QCOMPARE(view->layoutDirection(), Qt::LeftToRight);
  emit view->settingsPanel()->closeRequested();
  QVERIFY(!view->settingsOpen());
  QVERIFY(!view->settingsPanel()->isVisible());
}

// Keyboard focus goes round the sheet's controls and never reaches the window behind it, where
// Space would connect or disconnect.
void MainViewTest::tabStaysInsideTheOpenSheet() {
  auto view = makeView([](QObject*, DevicePairing::ValidityHandler) {});
  view->show();
  // Waits for the window to be exposed, so a focus widget exists before the first key press.
  QVERIFY(QTest::qWaitForWindowExposed(view.get()));
  view->setSettingsOpen(true);
  auto* sheet = view->findChild<QWidget*>(QStringLiteral("settingsSheet"));
  QSet<QWidget*> visited;
  // Twenty Tab presses, then twenty Backtab presses; after each one, focus must still be inside
  // the sheet.
  for (int press = 0; press < 40; ++press) {
    QWidget* focused = QApplication::focusWidget();
    QVERIFY(focused);
    QTest::keyClick(focused, press < 20 ? Qt::Key_Tab : Qt::Key_Backtab);
    focused = QApplication::focusWidget();
    QVERIFY2(
        focused && sheet->isAncestorOf(focused),
        qPrintable(
            QStringLiteral("press %1 moved focus to %2").arg(press).arg(focused ? focused->objectName() : "nothing")));
    visited.insert(focused);
  }
  // It goes round: more than one control, and back to the first.
  QVERIFY(visited.size() > 3);
  // No key press reached the main button, so the agent was never enabled or disabled.
  QVERIFY(m_agent->calls().isEmpty());
}

// The detail line shows a long message from its start, at most three lines, and marks the cut;
// outside text is never read as markup.
void MainViewTest::longDetailShowsItsFirstLines() {
  // Begins with markup-like tags and repeats a sentence twelve times, which gives far more than
  // three lines of text.
  const QString message = QStringLiteral("<b>First</b> words of a long failure. ") +
                          QStringLiteral("Then much more that explains it in detail. ").repeated(12) + "Last words.";
  auto view = makeView([message](QObject* context, DevicePairing::ValidityHandler handler) {
    QMetaObject::invokeMethod(
        context,
        [handler, message] {
          handler(false, AppError{"KavroPair", 4, message});
        },
        Qt::QueuedConnection);
  });
  view->show();
  auto* detail = view->findChild<QLabel*>(QStringLiteral("detailLine"));
  QTRY_VERIFY(!detail->text().isEmpty());
  QCOMPARE(detail->textFormat(), Qt::PlainText);
  const QStringList lines = detail->text().split('\n');
  QCOMPARE(lines.size(), 3);
  QVERIFY2(lines.first().startsWith("<b>First</b> words"), qPrintable(lines.first()));
  QVERIFY2(lines.last().endsWith(QChar(0x2026)), qPrintable(lines.last()));
  QVERIFY(!detail->text().contains("Last words."));
  // All three lines fit in the box, none cut in half.
  view->update();
  // The label must be tall enough for three full line spacings, with the text pinned to the top.
  QTRY_VERIFY(detail->height() >= 3 * detail->fontMetrics().lineSpacing());
  QCOMPARE(detail->alignment() & Qt::AlignVertical_Mask, Qt::AlignTop);
}

void MainViewTest::decorationIsHiddenFromAccessibility() {
  auto view = makeView([](QObject*, DevicePairing::ValidityHandler) {});
  view->setLanguage(QStringLiteral("en"));
  view->show();
  // Each decorative child must be invisible to accessibility and have no name, while the main
  // button stays visible and named.
  for (const char* name : {"particleOrb", "powerSymbol", "markSymbol", "markName"}) {
    auto* widget = view->findChild<QWidget*>(QString::fromLatin1(name));
    QVERIFY2(widget, name);
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(widget);
    QVERIFY2(node, name);
    QVERIFY2(node->state().invisible, qPrintable(QStringLiteral("%1 role %2 hidden %3")
                                                     .arg(name)
                                                     .arg(node->role())
                                                     .arg(AccessibilityHidden::isHidden(widget))));
    QVERIFY2(node->text(QAccessible::Name).isEmpty(), name);
  }
  QAccessibleInterface* button = QAccessible::queryAccessibleInterface(view->mainButton());
  QVERIFY(!button->state().invisible);
  QCOMPARE(button->text(QAccessible::Name), QStringLiteral("Connect"));
}

// The setting is read again, off the main thread, whenever the window becomes active.
void MainViewTest::reduceMotionFollowsTheSystemSetting() {
  // Unlike makeView, no reduceMotion option is set here, so the orb follows the platform's
  // setting. The read counter starts at zero.
  m_platform.reduceMotion = false;
  m_platform.motionReads = 0;
  DesktopSession::Services services;
  services.connection = m_agent->backend();
  services.checkCredential = [](QObject*, DevicePairing::ValidityHandler) {};
  MainView::Options options;
  options.orbClock = [] { return 1000.0; };
  auto view = std::make_unique<MainView>(makeSession(std::move(services)), std::move(options));
  view->show();
  ParticleOrb* orb = view->mainButton()->orb();
  // Each activation makes the view read the setting again. QTRY waits because the read completes
  // asynchronously.
  QEvent activate(QEvent::WindowActivate);
  QApplication::sendEvent(view.get(), &activate);
  QTRY_VERIFY(m_platform.motionReads >= 1);
  QTRY_VERIFY(!orb->reduceMotion());

  m_platform.reduceMotion = true;
  QApplication::sendEvent(view.get(), &activate);
  QTRY_VERIFY(orb->reduceMotion());
  m_platform.reduceMotion = false;
  QApplication::sendEvent(view.get(), &activate);
  QTRY_VERIFY(!orb->reduceMotion());
}

QTEST_MAIN(MainViewTest)
#include "main_view_test.moc"
