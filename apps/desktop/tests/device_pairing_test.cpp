// DevicePairing against a scripted HTTP server on 127.0.0.1, with a temporary home folder,
// an injected clock, browser opener and agent restart.

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <memory>

#include "services/DevicePairing.hpp"
#include "support/FakeHttpServer.hpp"

namespace {

// Tests DevicePairing against a local scripted HTTP server in three steps: checking a stored
// credential, the start request with its answer checks, and polling for approval until the
// credential is written. Each test gets a fresh temporary HOME and a server whose origin goes into
// the service origin variable. makePairing() replaces the browser opener, computer name and poll
// interval, and counts approved signals. The server can hold a request and answer it later, which
// lets a test cancel or drop the asking context while the request is in flight. The test then
// checks that the late answer changes nothing.
const QString kCredential = QStringLiteral("kvr_dev_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ");
// Request paths the handlers switch on. Tests count requests per path with requestsTo.
const QByteArray kStartPath = "/api/desktop/pair/start";
const QByteArray kStatusPath = "/api/desktop/pair/status";
const QByteArray kVerifyPath = "/api/desktop/pair/verify";

// Builds a start answer with a fixed pairing id. The defaults pass every check, and rows vary one
// argument at a time, such as expires 601 or a user code with a 0, to trigger one refusal.
QByteArray startBody(const QString& credential = kCredential, const QString& userCode = QStringLiteral("ABCD-EF23"),
                     double expires = 300) {
  return QJsonDocument(QJsonObject{{"pairingId", "pair-1"},
                                   {"userCode", userCode},
                                   {"credential", credential},
                                   {"expiresInSeconds", expires}})
      .toJson(QJsonDocument::Compact);
}

// Returns a marker instead of empty bytes when the file cannot be opened, so a comparison against
// the credential fails visibly.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// The replies of the app's network session that are still alive.
QList<QPointer<QNetworkReply>> inFlight() {
  QList<QPointer<QNetworkReply>> replies;
  // Replies are children of the shared session, so listing the children finds every reply still
  // alive. QPointer turns null once a reply is deleted.
  for (QNetworkReply* reply : DevicePairing::sharedSession()->findChildren<QNetworkReply*>()) replies.append(reply);
  return replies;
}

// An empty list counts as freed, which is why tests first check the list is not empty.
bool allFreed(const QList<QPointer<QNetworkReply>>& replies) {
  return std::all_of(replies.begin(), replies.end(),
                     [](const QPointer<QNetworkReply>& reply) { return reply.isNull(); });
}

// For a file the current user owns, QFileInfo reports the User bits alongside the Owner bits, so
// an owner-only read-write file reads as these four flags.
QFile::Permissions privateFile() { return QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser; }

}  // namespace

class DevicePairingTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void verifyAnswersByStatus_data();
  void verifyAnswersByStatus();
  void verifyNeedsAWellFormedCredential_data();
  void verifyNeedsAWellFormedCredential();
  void verifyPassesTransportFailuresThrough();
  void verifyFreesTheReplyWhenTheContextIsGone();

  void startRefusals_data();
  void startRefusals();
  void startSendsNameAndOpensAccountPage_data();
  void startSendsNameAndOpensAccountPage();
  void browserThatDoesNotOpen();
  void beginIsIgnoredWhileBusyOrAwaiting();
  void cancelDropsALateStartAnswer();

  void approvalAfterIgnoredFailures();
  void approvalWhoseCredentialCannotBeStored();
  void cancelDuringPollingDropsTheLateAnswer();
  void approvalWindowExpires();

 private:
  std::unique_ptr<DevicePairing> makePairing();
  void writeCredential(const QByteArray& content);

  // HOME points here, so the credential file lands inside this folder.
  std::unique_ptr<QTemporaryDir> m_home;
  std::unique_ptr<FakeHttpServer> m_server;
  // URLs handed to the opener, in order.
  QList<QUrl> m_opened;
  // Return value of the opener. browserThatDoesNotOpen sets it to false.
  bool m_openerSucceeds = true;
  // How often the pairings made by makePairing() reported "approved".
  std::shared_ptr<std::atomic<int>> m_approvals;
};

void DevicePairingTest::init() {
  m_home = std::make_unique<QTemporaryDir>();
  QVERIFY(m_home->isValid());
  // Set before any credential path is computed, so DeviceCredential::file() resolves under the
  // temporary home.
  qputenv("HOME", QFile::encodeName(m_home->path()));
  m_server = std::make_unique<FakeHttpServer>();
  QVERIFY(m_server->listen());
  // Sends every request to the fake server.
  qputenv("KAVRO_SERVICE_ORIGIN", m_server->origin().toUtf8());
  m_opened.clear();
  m_openerSucceeds = true;
  // A new counter for each test. The shared pointer keeps it alive for as long as any connection
  // holds it.
  m_approvals = std::make_shared<std::atomic<int>>(0);
}

void DevicePairingTest::cleanup() {
  m_server.reset();
  m_home.reset();
}

std::unique_ptr<DevicePairing> DevicePairingTest::makePairing() {
  auto pairing = std::make_unique<DevicePairing>();
  pairing->setUrlOpener([this](const QUrl& url) {
    m_opened.append(url);
    return m_openerSucceeds;
  });
  // Captures the shared counter so each approval of a pairing counts toward the test that made it.
  QObject::connect(pairing.get(), &DevicePairing::approved, [approvals = m_approvals] { ++*approvals; });
  pairing->setComputerNameSource([] { return QStringLiteral("Test Mac"); });
  // A zero interval sends status requests back to back, so scripted sequences run quickly.
  pairing->setPollInterval(0);
  return pairing;
}

// Creates the config folder if needed and writes raw bytes without checks, so malformed content
// reaches the reader.
void DevicePairingTest::writeCredential(const QByteArray& content) {
  QVERIFY(QDir().mkpath(m_home->path() + "/.config/kavro"));
  QFile file(DeviceCredential::file());
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(content);
}

// ---- existingCredentialIsValid ----

void DevicePairingTest::verifyAnswersByStatus_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<bool>("expectError");
  QTest::addColumn<bool>("expectValid");
  QTest::addColumn<QString>("expectDescription");
  // The status decides the answer. 200 means valid; 401, 403 and 404 mean the device must pair
  // again; other statuses are errors that carry the code in the message.
  QTest::newRow("200 valid") << 200 << false << true << QString();
  QTest::newRow("401 needs pairing") << 401 << false << false << QString();
  QTest::newRow("403 needs pairing") << 403 << false << false << QString();
  QTest::newRow("404 needs pairing") << 404 << false << false << QString();
  QTest::newRow("402 is an error") << 402 << true << false
                                   << QStringLiteral("Kavro server could not verify this device (HTTP 402).");
  QTest::newRow("500 is an error") << 500 << true << false
                                   << QStringLiteral("Kavro server could not verify this device (HTTP 500).");
}

void DevicePairingTest::verifyAnswersByStatus() {
  QFETCH(int, status);
  QFETCH(bool, expectError);
  QFETCH(bool, expectValid);
  QFETCH(QString, expectDescription);
  // A final line break is tolerated; the trimmed value is what travels.
  writeCredential(kCredential.toUtf8() + "\n");
  QVERIFY(DeviceCredential::exists());
  m_server->setHandler([status](const RecordedRequest&) { return ScriptedResponse{status, "{}"}; });

  QObject context;
  bool done = false;
  bool valid = false;
  std::optional<AppError> error;
  // The callback gets either an answer or an error; done marks that it ran.
  DevicePairing::existingCredentialIsValid(&context, [&](bool answer, const std::optional<AppError>& failure) {
    done = true;
    valid = answer;
    error = failure;
  });
  QTRY_VERIFY(done);

  // Exactly one POST to the verify path is expected, with the trimmed credential as a bearer token
  // and an empty JSON object as the body.
  QCOMPARE(m_server->requests().size(), 1);
  const RecordedRequest request = m_server->requests().first();
  QCOMPARE(request.method, QByteArray("POST"));
  QCOMPARE(request.path, kVerifyPath);
  QCOMPARE(request.header("authorization"), "Bearer " + kCredential.toUtf8());
  QCOMPARE(request.header("content-type"), QByteArray("application/json"));
  QCOMPARE(request.body, QByteArray("{}"));

  QCOMPARE(error.has_value(), expectError);
  // Errors carry the pairing domain and the HTTP status as their code.
  if (error) {
    QCOMPARE(error->domain, QStringLiteral("KavroPair"));
    QCOMPARE(error->code, status);
    QCOMPARE(error->description, expectDescription);
  } else {
    QCOMPARE(valid, expectValid);
  }
}

void DevicePairingTest::verifyNeedsAWellFormedCredential_data() {
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<bool>("writeFile");
  // Each row fails a check made before any request: missing file, wrong prefix, wrong length, or
  // bytes that are not UTF-8.
  QTest::newRow("no file") << QByteArray() << false;
  QTest::newRow("51 characters without the prefix")
      << QByteArray("xxx_dev_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ") << true;
  QTest::newRow("prefix but 50 characters") << kCredential.toUtf8().left(50) << true;
  QTest::newRow("prefix but 52 characters") << kCredential.toUtf8() + "R" << true;
  // The 0xff byte takes the place of one character, which keeps 51 bytes but breaks UTF-8.
  QTest::newRow("invalid UTF-8") << QByteArray("kvr_dev_\xff") + kCredential.toUtf8().mid(9) << true;
}

void DevicePairingTest::verifyNeedsAWellFormedCredential() {
  QFETCH(QByteArray, content);
  QFETCH(bool, writeFile);
  if (writeFile) writeCredential(content);
  m_server->setHandler([](const RecordedRequest&) { return ScriptedResponse{200, "{}"}; });
  // A malformed file counts as no credential.
  QVERIFY(!DeviceCredential::exists());

  QObject context;
  std::optional<bool> answer;
  DevicePairing::existingCredentialIsValid(&context, [&](bool valid, const std::optional<AppError>& error) {
    // An error would leave answer empty and time out the wait, so a passing row proves a plain
    // false answer.
    answer = error ? std::optional<bool>() : valid;
  });
  QTRY_VERIFY(answer.has_value());
  QCOMPARE(*answer, false);
  // No request is sent: the check fails locally.
  QCOMPARE(m_server->requests().size(), 0);
}

void DevicePairingTest::verifyPassesTransportFailuresThrough() {
  writeCredential(kCredential.toUtf8());
  // With the fourth field set, the server drops the connection instead of answering.
  m_server->setHandler([](const RecordedRequest&) { return ScriptedResponse{0, {}, false, true}; });
  QObject context;
  bool done = false;
  std::optional<AppError> error;
  DevicePairing::existingCredentialIsValid(&context, [&](bool, const std::optional<AppError>& failure) {
    done = true;
    error = failure;
  });
  QTRY_VERIFY(done);
  QVERIFY2(error.has_value(), "a dropped connection must be an error, not an answer");
  // Transport failures use the platform domain, not the pairing one, and keep a non-empty
  // description.
  QCOMPARE(error->domain, QString::fromLatin1(AppError::kPlatformDomain));
  QVERIFY2(!error->description.isEmpty(), qPrintable(error->description));
}

void DevicePairingTest::verifyFreesTheReplyWhenTheContextIsGone() {
  writeCredential(kCredential.toUtf8());
  // With the third field set, the server holds the request until releaseHeld().
  m_server->setHandler([](const RecordedRequest&) { return ScriptedResponse{200, {}, true}; });
  auto context = std::make_unique<QObject>();
  bool called = false;
  DevicePairing::existingCredentialIsValid(context.get(), [&](bool, const std::optional<AppError>&) { called = true; });
  // Waits until the request has reached the server and is held.
  QTRY_COMPARE(m_server->heldCount(), 1);
  const QList<QPointer<QNetworkReply>> replies = inFlight();
  QVERIFY(!replies.isEmpty());
  context.reset();  // the view that asked is closed
  m_server->releaseHeld({200, "{}"});
  // Once the answer arrives, the reply must be deleted even though no callback runs.
  QTRY_VERIFY(allFreed(replies));
  QVERIFY(!called);
}

// ---- begin: the start request and its checks ----

void DevicePairingTest::startRefusals_data() {
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("message");  // exact, or a prefix when it ends with "*"
  const QString unexpected = QStringLiteral("Unexpected response from Kavro. Please retry.");
  const QString undecodable = QStringLiteral("The response from Kavro could not be read: *");
  // Non-200 statuses give the generic unavailable message.
  QTest::newRow("status 500") << 500 << startBody()
                              << QStringLiteral("Kavro device verification is unavailable. Please try again.");
  QTest::newRow("status 401") << 401 << startBody()
                              << QStringLiteral("Kavro device verification is unavailable. Please try again.");
  // Bodies that are not an object with the right member types give the decode message, whose tail
  // varies.
  QTest::newRow("body not JSON") << 200 << QByteArray("<html>") << undecodable;
  QTest::newRow("body an array") << 200 << QByteArray("[]") << undecodable;
  QTest::newRow("userCode missing") << 200 << QByteArray(R"({"pairingId":"p","credential":"c","expiresInSeconds":5})")
                                    << undecodable;
  QTest::newRow("expiresInSeconds a string")
      << 200 << QByteArray(R"({"pairingId":"p","userCode":"ABCD-EFGH","credential":"c","expiresInSeconds":"5"})")
      << undecodable;
  QTest::newRow("expiresInSeconds 0") << 200 << startBody(kCredential, "ABCD-EF23", 0) << unexpected;
  QTest::newRow("expiresInSeconds negative") << 200 << startBody(kCredential, "ABCD-EF23", -5) << unexpected;
  QTest::newRow("expiresInSeconds 601") << 200 << startBody(kCredential, "ABCD-EF23", 601) << unexpected;
  QTest::newRow("user code lower case") << 200 << startBody(kCredential, "abcd-EF23") << unexpected;
  QTest::newRow("user code with 0") << 200 << startBody(kCredential, "ABC0-EF23") << unexpected;
  QTest::newRow("user code with 1") << 200 << startBody(kCredential, "ABCD-EF21") << unexpected;
  // The service never makes I or O (they read as 1 and 0).
  QTest::newRow("user code with I") << 200 << startBody(kCredential, "ABCI-EF23") << unexpected;
  QTest::newRow("user code with O") << 200 << startBody(kCredential, "ABCD-OF23") << unexpected;
  QTest::newRow("user code with a non-ASCII letter") << 200 << startBody(kCredential, "ÄBCD-EF23") << unexpected;
  QTest::newRow("user code 3+4") << 200 << startBody(kCredential, "ABC-EF23") << unexpected;
  QTest::newRow("user code 4+5") << 200 << startBody(kCredential, "ABCD-EF234") << unexpected;
  QTest::newRow("user code without hyphen") << 200 << startBody(kCredential, "ABCDEF23") << unexpected;
  QTest::newRow("user code with final line feed") << 200 << startBody(kCredential, "ABCD-EF23\n") << unexpected;
  QTest::newRow("credential without prefix")
      << 200 << startBody(QStringLiteral("xxx_dev_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ")) << unexpected;
  QTest::newRow("credential of 50 characters") << 200 << startBody(kCredential.left(50)) << unexpected;
  QTest::newRow("credential of 52 characters") << 200 << startBody(kCredential + "Z") << unexpected;
}

void DevicePairingTest::startRefusals() {
  QFETCH(int, status);
  QFETCH(QByteArray, body);
  QFETCH(QString, message);
  m_server->setHandler([status, body](const RecordedRequest&) { return ScriptedResponse{status, body}; });
  auto pairing = makePairing();
  QSignalSpy busy(pairing.get(), &DevicePairing::busyChanged);

  pairing->begin();
  // begin() sets busy synchronously, before any answer arrives.
  QVERIFY(pairing->busy());
  QTRY_VERIFY(!pairing->busy());

  if (message.endsWith('*')) {
    QVERIFY2(pairing->message().startsWith(message.chopped(1)), qPrintable(pairing->message()));
  } else {
    QCOMPARE(pairing->message(), message);
  }
  QVERIFY(!pairing->awaitingApproval());
  QVERIFY(!pairing->verified());
  // Two busyChanged signals: on, then off.
  QCOMPARE(busy.size(), 2);
  QVERIFY2(m_opened.isEmpty(), "no browser may open for a refused start");
  QCOMPARE(m_server->requests().size(), 1);
  // A refused start writes no credential.
  QVERIFY(!QFileInfo::exists(DeviceCredential::file()));
}

void DevicePairingTest::startSendsNameAndOpensAccountPage_data() {
  QTest::addColumn<QString>("systemName");
  QTest::addColumn<QString>("sentName");
  QTest::addColumn<int>("expires");
  QTest::newRow("name kept, longest window") << QStringLiteral("Studio") << QStringLiteral("Studio") << 600;
  // An empty system name is sent as the fixed default. Expires values of 1 and 600 are the edges
  // of the accepted window.
  QTest::newRow("no name is Mac, shortest window") << QString() << QStringLiteral("Mac") << 1;
  // Names longer than 90 characters are cut to 90.
  QTest::newRow("long name cut to 90") << QString(100, 'n') << QString(90, 'n') << 30;
  // 89 letters then "e" with a combining accent: the 90th character is two code units.
  QTest::newRow("cut keeps whole characters")
      << QString(89, 'n') + QStringLiteral("e\u0301xyz") << QString(89, 'n') + QStringLiteral("e\u0301") << 30;
}

void DevicePairingTest::startSendsNameAndOpensAccountPage() {
  QFETCH(QString, systemName);
  QFETCH(QString, sentName);
  QFETCH(int, expires);
  m_server->setHandler([expires](const RecordedRequest& request) {
    // Every status request answers not yet approved, so the pairing stays awaiting.
    if (request.path == kStartPath) return ScriptedResponse{200, startBody(kCredential, "WXYZ-2345", expires)};
    return ScriptedResponse{200, R"({"approved":false})"};
  });
  auto pairing = makePairing();
  pairing->setComputerNameSource([systemName] { return systemName; });
  QSignalSpy awaiting(pairing.get(), &DevicePairing::awaitingApprovalChanged);

  pairing->begin();
  QTRY_VERIFY(pairing->awaitingApproval());
  QVERIFY(!pairing->busy());
  QCOMPARE(pairing->message(), QStringLiteral("Approve the connection in your browser."));

  const RecordedRequest start = m_server->requestsTo(kStartPath).value(0);
  QCOMPARE(start.method, QByteArray("POST"));
  QCOMPARE(start.header("content-type"), QByteArray("application/json"));
  const QJsonObject sent = QJsonDocument::fromJson(start.body).object();
  QCOMPARE(sent.value("name").toString(), sentName);
  QCOMPARE(sent.value("os").toString(), QStringLiteral("macos"));
  // Only name and os are sent.
  QCOMPARE(sent.size(), 2);

  QCOMPARE(m_opened.size(), 1);
  // The opened page is the account page on the service origin, with the user code in the fragment.
  QCOMPARE(m_opened.first().toString(), m_server->origin() + "/account/#pair=WXYZ-2345");

  // The first status request goes out at once and carries the pairing and its credential.
  QTRY_VERIFY(!m_server->requestsTo(kStatusPath).isEmpty());
  const QJsonObject status = QJsonDocument::fromJson(m_server->requestsTo(kStatusPath).first().body).object();
  QCOMPARE(status.value("pairingId").toString(), QStringLiteral("pair-1"));
  QCOMPARE(status.value("credential").toString(), kCredential);
  // Stops polling, so no status requests continue after the test.
  pairing->cancel();
}

void DevicePairingTest::browserThatDoesNotOpen() {
  m_server->setHandler([](const RecordedRequest&) { return ScriptedResponse{200, startBody()}; });
  m_openerSucceeds = false;
  auto pairing = makePairing();
  pairing->begin();
  QTRY_VERIFY(!pairing->busy());
  // A failed opener ends the start, with no waiting and no status request.
  QCOMPARE(pairing->message(), QStringLiteral("Could not open your browser. Check your default browser."));
  QVERIFY(!pairing->awaitingApproval());
  QCOMPARE(m_server->requestsTo(kStatusPath).size(), 0);
}

void DevicePairingTest::beginIsIgnoredWhileBusyOrAwaiting() {
  m_server->setHandler([](const RecordedRequest& request) {
    // Both kinds of request are held, so the test controls when each answer arrives.
    if (request.path == kStartPath) return ScriptedResponse{200, startBody(), true};
    return ScriptedResponse{200, R"({"approved":false})", true};
  });
  auto pairing = makePairing();
  pairing->begin();
  QTRY_COMPARE(m_server->heldCount(), 1);
  pairing->begin();  // busy: ignored
  QVERIFY(pairing->busy());

  // Releasing the held start lets the pairing move on to awaiting approval.
  m_server->releaseHeld({200, startBody()});
  QTRY_VERIFY(pairing->awaitingApproval());
  QTRY_COMPARE(m_server->heldCount(), 1);  // the first status request, held
  // requestGeneration stays the same when begin starts no request.
  const quint64 generation = pairing->requestGeneration();
  pairing->begin();  // awaiting approval: ignored
  QCOMPARE(pairing->requestGeneration(), generation);
  QCOMPARE(m_server->requestsTo(kStartPath).size(), 1);
  QCOMPARE(m_opened.size(), 1);
  pairing->cancel();
}

void DevicePairingTest::cancelDropsALateStartAnswer() {
  m_server->setHandler([](const RecordedRequest&) { return ScriptedResponse{200, startBody(), true}; });
  auto pairing = makePairing();
  pairing->begin();
  QTRY_COMPARE(m_server->heldCount(), 1);
  // Cancelling while the start is held clears busy at once.
  pairing->cancel();
  QVERIFY(!pairing->busy());

  QSignalSpy busy(pairing.get(), &DevicePairing::busyChanged);
  QSignalSpy awaiting(pairing.get(), &DevicePairing::awaitingApprovalChanged);
  QSignalSpy message(pairing.get(), &DevicePairing::messageChanged);
  // Spies on the session's finished signal to learn when the late answer has been received.
  QSignalSpy answered(DevicePairing::sharedSession(), &QNetworkAccessManager::finished);
  m_server->releaseHeld({200, startBody()});
  QTRY_COMPARE(answered.size(), 1);
  // Delivers anything the answer queued before checking that no signal fired.
  QCoreApplication::processEvents();
  QVERIFY2(m_opened.isEmpty(), "a cancelled start must not open the browser");
  QCOMPARE(busy.size(), 0);
  QCOMPARE(awaiting.size(), 0);
  QCOMPARE(message.size(), 0);
  QCOMPARE(m_server->requestsTo(kStatusPath).size(), 0);
}

// ---- poll ----

void DevicePairingTest::approvalAfterIgnoredFailures() {
  // Failures of status requests do not end the poll; an approval without deviceId is not one.
  const QList<ScriptedResponse> script = {
      {500, R"({"approved":true,"deviceId":"d"})"},
      {200, "not json"},
      {0, {}, false, true},
      {200, R"({"approved":"yes","deviceId":"d"})"},
      {200, R"({"approved":true})"},
      {200, R"({"approved":true,"deviceId":null,"email":"a@b.c"})"},
      {200, R"({"approved":true,"deviceId":"dev-7","email":"a@b.c","extra":[1]})"},
  };
  // Shared counter, so the handler copied into the server steps through the script. After the
  // script ends, the handler answers not approved.
  auto step = std::make_shared<int>(0);
  m_server->setHandler([step, script](const RecordedRequest& request) {
    if (request.path == kStartPath) return ScriptedResponse{200, startBody()};
    return script.value((*step)++, ScriptedResponse{200, R"({"approved":false})"});
  });
  auto pairing = makePairing();
  QSignalSpy verified(pairing.get(), &DevicePairing::verifiedChanged);
  pairing->begin();
  QTRY_VERIFY(pairing->verified());

  // One status request per scripted entry: polling stopped at the last entry, the first that
  // counts as an approval.
  QCOMPARE(m_server->requestsTo(kStatusPath).size(), script.size());
  QCOMPARE(pairing->message(), QStringLiteral("Device approved. Establishing secure connection…"));
  QVERIFY(!pairing->awaitingApproval());
  QCOMPARE(m_approvals->load(), 1);
  // The stored credential is the one from the start answer, without a line break.
  QCOMPARE(readFile(DeviceCredential::file()), kCredential.toUtf8());
  // The credential file and its folder are private to the owner.
  QCOMPARE(QFileInfo(DeviceCredential::file()).permissions(), privateFile());
  QCOMPARE(QFileInfo(m_home->path() + "/.config/kavro").permissions(), QFile::ReadOwner | QFile::WriteOwner |
                                                                           QFile::ExeOwner | QFile::ReadUser |
                                                                           QFile::WriteUser | QFile::ExeUser);
  QVERIFY(DeviceCredential::exists());

  // The next begin clears verified.
  m_server->setHandler([](const RecordedRequest&) { return ScriptedResponse{200, startBody(), true}; });
  // The start is held, so begin is still pending when verified is checked.
  pairing->begin();
  QVERIFY(!pairing->verified());
  pairing->cancel();
}

void DevicePairingTest::approvalWhoseCredentialCannotBeStored() {
  // ~/.config is a file, so ~/.config/kavro cannot be created.
  QFile blocker(m_home->path() + "/.config");
  // Opening for writing creates the empty file.
  QVERIFY(blocker.open(QIODevice::WriteOnly));
  m_server->setHandler([](const RecordedRequest& request) {
    if (request.path == kStartPath) return ScriptedResponse{200, startBody()};
    return ScriptedResponse{200, R"({"approved":true,"deviceId":"dev-1"})"};
  });
  auto pairing = makePairing();
  pairing->begin();
  QTRY_VERIFY(pairing->message().startsWith("Device approved, but the Agent could not start: "));
  // The message is longer than its fixed prefix, so a reason follows it.
  QVERIFY2(pairing->message().size() > 49, qPrintable(pairing->message()));
  QVERIFY(!pairing->awaitingApproval());
  QVERIFY(!pairing->verified());
  // Nothing to start the agent with.
  QCOMPARE(m_approvals->load(), 0);
  // Polling stopped after the first approval.
  QCOMPARE(m_server->requestsTo(kStatusPath).size(), 1);
}

void DevicePairingTest::cancelDuringPollingDropsTheLateAnswer() {
  m_server->setHandler([](const RecordedRequest& request) {
    if (request.path == kStartPath) return ScriptedResponse{200, startBody()};
    // Status requests are held, so cancel happens while one is in flight.
    return ScriptedResponse{200, {}, true};
  });
  auto pairing = makePairing();
  pairing->begin();
  QTRY_COMPARE(m_server->heldCount(), 1);
  QVERIFY(pairing->awaitingApproval());

  QSignalSpy finished(DevicePairing::sharedSession(), &QNetworkAccessManager::finished);
  const QList<QPointer<QNetworkReply>> replies = inFlight();
  QVERIFY(!replies.isEmpty());
  pairing->cancel();
  QVERIFY(!pairing->awaitingApproval());
  // Cancel clears the message.
  QCOMPARE(pairing->message(), QString());
  // The status request in flight is given up at once, and its reply freed.
  QTRY_COMPARE(finished.size(), 1);
  QTRY_VERIFY(allFreed(replies));

  QSignalSpy awaiting(pairing.get(), &DevicePairing::awaitingApprovalChanged);
  QSignalSpy verified(pairing.get(), &DevicePairing::verifiedChanged);
  QSignalSpy message(pairing.get(), &DevicePairing::messageChanged);
  // Answering the abandoned request with an approval must have no effect.
  m_server->releaseHeld({200, R"({"approved":true,"deviceId":"dev-1"})"});
  QCoreApplication::processEvents();
  QCOMPARE(awaiting.size(), 0);
  QCOMPARE(verified.size(), 0);
  QCOMPARE(message.size(), 0);
  QCOMPARE(m_approvals->load(), 0);
  // No new status request after cancel.
  QCOMPARE(m_server->requestsTo(kStatusPath).size(), 1);
  QVERIFY(!QFileInfo::exists(DeviceCredential::file()));
}

void DevicePairingTest::approvalWindowExpires() {
  // Each status answer moves the injected clock on by one second; the window is five seconds.
  auto now = std::make_shared<qint64>(1'000'000);
  m_server->setHandler([now](const RecordedRequest& request) {
    if (request.path == kStartPath) return ScriptedResponse{200, startBody(kCredential, "ABCD-EF23", 5)};
    *now += 1000;
    return ScriptedResponse{200, R"({"approved":false})"};
  });
  auto pairing = makePairing();
  pairing->setClock([now] { return *now; });
  pairing->begin();
  QTRY_COMPARE(pairing->message(), QStringLiteral("Approval expired. Press Connect to try again."));
  QVERIFY(!pairing->awaitingApproval());
  QVERIFY(!pairing->busy());
  // Exactly five status requests fit before the poll stops as expired.
  QCOMPARE(m_server->requestsTo(kStatusPath).size(), 5);
  QVERIFY(!QFileInfo::exists(DeviceCredential::file()));
}

QTEST_MAIN(DevicePairingTest)
#include "device_pairing_test.moc"
