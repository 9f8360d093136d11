// DevicePairing against the real local service (kavro-service) on 127.0.0.1: the browser step
// is replaced by approving the pairing through the service's account API with its admin token.

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include <sys/stat.h>
#include <atomic>
#include <memory>

#include "services/DevicePairing.hpp"
#include "support/LocalService.hpp"

// Each test starts a fresh service in a new temporary HOME (init) and stops it before that home is
// deleted (cleanup). Pairing is approved or denied through the account API with the admin token,
// in place of the browser step.
class PairingServiceTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void pairApproveVerifyRevoke();
  void deniedPairingKeepsPollingUntilCancelled();

 private:
  // One request to the service's account API, authorised by the admin token.
  QJsonObject account(const QString& path, int* status);
  // Returns nullopt when the check itself fails, and otherwise whether the service accepted the
  // stored credential.
  std::optional<bool> verifyStoredCredential();
  void stopService();

  // Held through a pointer so init can build a fresh directory for each test and cleanup can drop
  // it.
  std::unique_ptr<QTemporaryDir> m_home;
  test_support::LocalService m_service;
  // Base URL of the running service; the account API paths are appended to it.
  QString m_origin;
  QByteArray m_adminToken;
  QNetworkAccessManager m_network;
};

void PairingServiceTest::initTestCase() {
#ifndef KAVRO_SERVICE_BINARY
  // Skipping in initTestCase skips every test in the class. Without the binary, init does nothing.
  QSKIP("kavro-service is not part of this build");
#endif
}

void PairingServiceTest::init() {
#ifdef KAVRO_SERVICE_BINARY
  m_home = std::make_unique<QTemporaryDir>();
  QVERIFY(m_home->isValid());
  // Pointing HOME at the temporary directory keeps anything the code under test stores under HOME
  // inside this test's directory, which is deleted in cleanup.
  qputenv("HOME", QFile::encodeName(m_home->path()));
  const QString data = m_home->path() + "/service";

  // An empty string means the service started; otherwise the string holds the reason it did not.
  const QString failure = m_service.start(QStringLiteral(KAVRO_SERVICE_BINARY), data);
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  m_origin = m_service.origin();
  m_adminToken = m_service.adminToken();
  // The pairing code reads this variable, so its requests go to this test's service instead of the
  // default origin.
  qputenv("KAVRO_SERVICE_ORIGIN", m_origin.toUtf8());
#endif
}

void PairingServiceTest::cleanup() {
  stopService();
  // Runs after stopService, so the service's data directory under this home is deleted only once
  // the process has stopped.
  m_home.reset();
}

void PairingServiceTest::cleanupTestCase() { stopService(); }

void PairingServiceTest::stopService() { m_service.stop(); }

// Sends a POST with an empty JSON object and waits up to 15 s. If no reply arrives, the status
// attribute is absent, so *status becomes 0 and the caller's status check fails.
QJsonObject PairingServiceTest::account(const QString& path, int* status) {
  QNetworkRequest request(QUrl(m_origin + path));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  request.setRawHeader("Authorization", "Bearer " + m_adminToken);
  QNetworkReply* reply = m_network.post(request, QByteArrayLiteral("{}"));
  QSignalSpy finished(reply, &QNetworkReply::finished);
  finished.wait(15000);
  *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray body = reply->readAll();
  reply->deleteLater();
  const QJsonObject object = QJsonDocument::fromJson(body).object();
  // The body is logged on any non-200 answer, so a failing comparison in the caller comes with the
  // service's own explanation.
  if (*status != 200) qWarning("%s answered %d: %s", qPrintable(path), *status, body.constData());
  return object;
}

std::optional<bool> PairingServiceTest::verifyStoredCredential() {
  // Serves as the callback's context and is destroyed when this function returns.
  QObject context;
  bool done = false;
  std::optional<bool> answer;
  // done is set on every outcome. answer is set only when there is no error, so nullopt marks a
  // failed check rather than an invalid credential.
  DevicePairing::existingCredentialIsValid(&context, [&](bool valid, const std::optional<AppError>& error) {
    done = true;
    if (error) qWarning("verify failed: %s", qPrintable(error->description));
    if (!error) answer = valid;
  });
  // QTRY_VERIFY returns from the enclosing function on timeout. Wrapping it in a void lambda lets
  // that return compile inside a function that returns an optional.
  [&] { QTRY_VERIFY_WITH_TIMEOUT(done, 15000); }();
  return answer;
}

void PairingServiceTest::pairApproveVerifyRevoke() {
  // With a fresh HOME no credential exists yet, and the check answers false rather than failing.
  QCOMPARE(verifyStoredCredential(), std::optional<bool>(false));  // nothing stored yet

  QList<QUrl> opened;
  // The counter is shared-owned, so the connected lambda never points at a destroyed local,
  // whatever order pairing and its connection are torn down in.
  auto approvals = std::make_shared<std::atomic<int>>(0);
  DevicePairing pairing;
  // Records the address instead of opening a browser. Returning true tells DevicePairing that the
  // page was opened.
  pairing.setUrlOpener([&opened](const QUrl& url) {
    opened.append(url);
    return true;
  });
  QObject::connect(&pairing, &DevicePairing::approved, [approvals] { ++*approvals; });
  // A 50 ms poll interval keeps the wait for the approval short.
  pairing.setPollInterval(50);
  pairing.setComputerNameSource([] { return QStringLiteral("Loopback Test Mac"); });

  pairing.begin();
  // begin() returns at once. busy() turns false when the start request has been answered.
  QTRY_VERIFY_WITH_TIMEOUT(!pairing.busy(), 15000);
  QVERIFY2(pairing.awaitingApproval(), qPrintable(pairing.message()));
  QCOMPARE(opened.size(), 1);
  QCOMPARE(opened.first().path(), QStringLiteral("/account/"));
  QVERIFY2(opened.first().fragment().startsWith("pair="), qPrintable(opened.first().toString()));
  // mid(5) drops the five characters of "pair=", leaving the pairing code the account API expects.
  const QString code = opened.first().fragment().mid(5);

  int status = 0;
  // Approving answers with the new device's id, which the revoke call below needs.
  const QJsonObject decision = account("/api/account/pairings/" + code + "/approve", &status);
  QCOMPARE(status, 200);
  const QString deviceId = decision.value("deviceId").toString();
  QVERIFY2(!deviceId.isEmpty(), QJsonDocument(decision).toJson().constData());

  QTRY_VERIFY_WITH_TIMEOUT(pairing.verified(), 15000);
  QCOMPARE(pairing.message(), QStringLiteral("Device approved. Establishing secure connection…"));
  // The pairing keeps polling until it sees the approval, yet approved must be emitted exactly
  // once.
  QCOMPARE(approvals->load(), 1);
  QVERIFY(DeviceCredential::exists());
  struct stat info {};
  // lstat does not follow a symlink, so a link in place of the file fails the S_ISREG check.
  QCOMPARE(::lstat(QFile::encodeName(DeviceCredential::file()).constData(), &info), 0);
  QVERIFY(S_ISREG(info.st_mode));
  // Masking with 07777 keeps the permission bits plus setuid, setgid and sticky. Only owner read
  // and write may be set.
  QCOMPARE(info.st_mode & 07777, mode_t(0600));
  QFile stored(DeviceCredential::file());
  QVERIFY(stored.open(QIODevice::ReadOnly));
  QVERIFY2(!stored.readAll().endsWith('\n'), "the credential is stored without a line break");

  // The service accepts the stored credential until the device is revoked.
  QCOMPARE(verifyStoredCredential(), std::optional<bool>(true));
  // After revoking, the same stored credential must be rejected, which shows the check really asks
  // the service.
  account("/api/account/devices/" + deviceId + "/revoke", &status);
  QCOMPARE(status, 200);
  QCOMPARE(verifyStoredCredential(), std::optional<bool>(false));
}

void PairingServiceTest::deniedPairingKeepsPollingUntilCancelled() {
  auto approvals = std::make_shared<std::atomic<int>>(0);
  QString code;
  DevicePairing pairing;
  pairing.setUrlOpener([&code](const QUrl& url) {
    // Keeps whatever follows the first five characters of the fragment as the code; the fragment's
    // prefix is not checked here.
    code = url.fragment().mid(5);
    return true;
  });
  QObject::connect(&pairing, &DevicePairing::approved, [approvals] { ++*approvals; });
  pairing.setPollInterval(50);
  pairing.begin();
  // Waits for the start request to finish and for polling to begin, which is also when the opener
  // has filled in code.
  QTRY_VERIFY_WITH_TIMEOUT(pairing.awaitingApproval(), 15000);

  int status = 0;
  account("/api/account/pairings/" + code + "/deny", &status);
  QCOMPARE(status, 200);
  // A denied pairing never reports an approval; the app keeps asking until the user cancels.
  QSignalSpy finished(DevicePairing::sharedSession(), &QNetworkAccessManager::finished);
  QTRY_VERIFY_WITH_TIMEOUT(finished.size() >= 3, 15000);
  QVERIFY(pairing.awaitingApproval());
  pairing.cancel();
  // cancel() leaves the awaiting state at once, with no event loop turn needed.
  QVERIFY(!pairing.awaitingApproval());
  QCOMPARE(approvals->load(), 0);
  // A denied and cancelled pairing leaves no credential file behind.
  QVERIFY(!QFileInfo::exists(DeviceCredential::file()));
}

QTEST_MAIN(PairingServiceTest)
#include "pairing_service_test.moc"
