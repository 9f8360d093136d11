// The whole system, offscreen: the local Kavro service (kavro-service) on a free loopback port,
// the launchctl stand-in and the real agent it supervises, and KavroDesktop's main view in this
// process. Only the browser is replaced: the pairing is approved through the service's account
// API with its admin token, and the file picker returns a folder of the temporary home.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include <memory>
#include <optional>

#include "services/AccessSettings.hpp"
#include "services/AgentControl.hpp"
#include "services/ConnectionModel.hpp"
#include "services/DevicePairing.hpp"
#include "services/Platform.hpp"
#include "support/LaunchdSandbox.hpp"
#include "support/LocalService.hpp"
#include "views/ActivityOverlay.hpp"
#include "views/KavroSimpleApp.hpp"
#include "views/MainView.hpp"
#include "views/ModeButton.hpp"
#include "views/OrbButton.hpp"
#include "views/SettingsPanel.hpp"

namespace {

using test_support::LaunchdSandbox;
using test_support::processExists;
using test_support::readFile;
using test_support::writeFile;

// Generous bounds for waits on real processes; a passing run takes a few seconds.
constexpr int kProcessWaitMs = 60000;

// The service binary of this build tree: <build>/apps/service/kavro-service.
QString serviceBinary() {
  return QFileInfo(QCoreApplication::applicationDirPath() + "/../../service/kavro-service").absoluteFilePath();
}

struct HttpAnswer {
  int status = 0;
  QJsonObject body;
  QByteArray raw;
};

}  // namespace

class SystemTest : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void pairConnectRestrictShowActivityDisconnect();

 private:
  // One POST to the service's account or device API, authorised by the admin token.
  HttpAnswer post(const QString& path, const QJsonObject& body);
  HttpAnswer readThroughService(const QString& deviceId, const QString& path);
  QString statusTitle() const;
  std::optional<qint64> supervisorPid() const;

  std::unique_ptr<LaunchdSandbox> m_sandbox;
  test_support::LocalService m_service;
  QString m_origin;
  QByteArray m_adminToken;
  QNetworkAccessManager m_network;
  // The app as main() builds it, on this system's platform.
  std::unique_ptr<KavroSimpleApp> m_app;
  MainView* m_view = nullptr;
  QList<qint64> m_pids;  // every agent and supervisor seen, checked gone at the end
};

void SystemTest::init() {
  if (!QFileInfo(serviceBinary()).isExecutable()) QSKIP("kavro-service is not part of this build");
  if (!QFileInfo(test_support::standInLaunchctl()).isExecutable()) QSKIP("no launchctl stand-in in this build");
  m_sandbox = std::make_unique<LaunchdSandbox>();
  QVERIFY(m_sandbox->valid());
  // Supervisors restart quickly, and stop programs without the long grace period.
  qputenv("KAVRO_LAUNCHD_THROTTLE_INTERVAL", "1");
  qputenv("KAVRO_LAUNCHD_EXIT_TIMEOUT", "5");
  qunsetenv("KAVRO_LAUNCHCTL");
  qunsetenv("KAVRO_DEVICE_TOKEN");

  const QString data = m_sandbox->path("service");
  const QString failure = m_service.start(serviceBinary(), data);
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
  m_origin = m_service.origin();
  m_adminToken = m_service.adminToken();
  qputenv("KAVRO_SERVICE_ORIGIN", m_origin.toUtf8());
}

void SystemTest::cleanup() {
  m_view = nullptr;
  m_app.reset();
  if (m_sandbox) {
    if (const auto supervisor = supervisorPid()) m_pids.append(*supervisor);
    m_sandbox->bootoutAll();
  }
  QVERIFY(m_service.stop());
  // No agent or supervisor outlives the test.
  for (qint64 pid : std::as_const(m_pids)) {
    QTRY_VERIFY2_WITH_TIMEOUT(!processExists(pid), qPrintable(QStringLiteral("process %1 still runs").arg(pid)),
                              kProcessWaitMs);
  }
  m_pids.clear();
  m_sandbox.reset();
  qunsetenv("KAVRO_SERVICE_ORIGIN");
}

HttpAnswer SystemTest::post(const QString& path, const QJsonObject& body) {
  QNetworkRequest request(QUrl(m_origin + path));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  request.setRawHeader("Authorization", "Bearer " + m_adminToken);
  request.setTransferTimeout(kProcessWaitMs);
  QNetworkReply* reply = m_network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
  QSignalSpy finished(reply, &QNetworkReply::finished);
  if (!reply->isFinished()) finished.wait(kProcessWaitMs);
  HttpAnswer answer;
  answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  answer.raw = reply->readAll();
  answer.body = QJsonDocument::fromJson(answer.raw).object();
  reply->deleteLater();
  return answer;
}

HttpAnswer SystemTest::readThroughService(const QString& deviceId, const QString& path) {
  return post("/api/devices/" + deviceId + "/fs", QJsonObject{{"mode", "read"}, {"path", path}});
}

QString SystemTest::statusTitle() const {
  auto* title = m_view->findChild<QLabel*>(QStringLiteral("statusTitle"));
  return title ? title->text() : QString();
}

std::optional<qint64> SystemTest::supervisorPid() const {
  const QByteArray text = readFile(m_sandbox->state + "/jobs/" + AgentControl::kLabel + "/supervisor").trimmed();
  bool ok = false;
  const qint64 pid = text.toLongLong(&ok);
  return ok && pid > 0 ? std::optional<qint64>(pid) : std::nullopt;
}

void SystemTest::pairConnectRestrictShowActivityDisconnect() {
  // The browser the pairing opens is the one thing replaced: its address carries the user code.
  QString userCode;
  DesktopSession::Services services;
  services.configurePairing = [&userCode](DevicePairing& pairing) {
    pairing.setUrlOpener([&userCode](const QUrl& address) {
      userCode = QUrlQuery(address.fragment()).queryItemValue(QStringLiteral("pair"));
      return true;
    });
    pairing.setPollInterval(200);
    pairing.setComputerNameSource([] { return QStringLiteral("End-to-end Test Machine"); });
  };
  MainView::Options options;
  options.refreshIntervalMs = 300;
  options.reduceMotion = true;
  m_app = std::make_unique<KavroSimpleApp>(Platform::native(), std::move(services), std::move(options));
  m_view = &m_app->window();
  m_view->setLanguage(QStringLiteral("en"));
  m_view->show();
  QVERIFY(QTest::qWaitForWindowExposed(m_view));

  // No credential: the first check asks for authorisation; the press starts a browser pairing.
  QTRY_VERIFY_WITH_TIMEOUT(m_view->authorizationRequired(), kProcessWaitMs);
  QCOMPARE(statusTitle(), QStringLiteral("Disconnected"));
  OrbButton* mainButton = m_view->mainButton();
  QVERIFY(mainButton);
  QTest::mouseClick(mainButton, Qt::LeftButton, {}, mainButton->rect().center());
  QTRY_COMPARE_WITH_TIMEOUT(statusTitle(), QStringLiteral("Awaiting approval"), kProcessWaitMs);
  QVERIFY2(!userCode.isEmpty(), "the pairing opened no browser address with a user code");
  QVERIFY(!DeviceCredential::exists());

  // Approving it in the account makes the app store the credential and restart the agent.
  const HttpAnswer approval = post("/api/account/pairings/" + userCode + "/approve", {});
  QVERIFY2(approval.status == 200, approval.raw.constData());
  const QString deviceId = approval.body.value("deviceId").toString();
  QVERIFY2(!deviceId.isEmpty(), approval.raw.constData());
  QTRY_VERIFY_WITH_TIMEOUT(m_view->pairing()->verified(), kProcessWaitMs);
  QVERIFY(DeviceCredential::exists());
  const QString credential = DeviceCredential::stored();
  QCOMPARE(test_support::modeOf(DeviceCredential::file()), 0600);

  // Both channels up: the window says so.
  QTRY_COMPARE_WITH_TIMEOUT(statusTitle(), QStringLiteral("Connected"), kProcessWaitMs);
  QVERIFY(m_view->connected());
  const std::optional<qint64> agentPid = AgentControl::runningPID();
  QVERIFY(agentPid);
  m_pids.append(*agentPid);
  if (const auto supervisor = supervisorPid()) m_pids.append(*supervisor);

  // Full access for now: the agent reads anywhere in the home folder.
  QVERIFY(writeFile(m_sandbox->home + "/Allowed/note.txt", "inside the selection\n"));
  QVERIFY(writeFile(m_sandbox->home + "/Outside/secret.txt", "not for the assistant\n"));
  HttpAnswer read = readThroughService(deviceId, QStringLiteral("~/Outside/secret.txt"));
  QVERIFY2(read.status == 200 && read.body.value("ok").toBool(), read.raw.constData());

  // "Selected folders (read only)" with one folder, chosen in the settings panel.
  m_view->setSettingsOpen(true);
  SettingsPanel* panel = m_view->settingsPanel();
  QVERIFY(panel && panel->isVisible());
  const QString allowed = QDir(m_sandbox->home + "/Allowed").canonicalPath();
  panel->setFilePicker([allowed](QWidget*) { return QList<QUrl>{QUrl::fromLocalFile(allowed)}; });
  auto* restricted = panel->findChild<ModeButton*>(QStringLiteral("modeButton_restricted"));
  QVERIFY(restricted);
  QTest::mouseClick(restricted, Qt::LeftButton);
  auto* select = panel->findChild<QPushButton*>(QStringLiteral("selectPathsButton"));
  QVERIFY(select && select->isVisible());
  QTest::mouseClick(select, Qt::LeftButton);
  QTRY_COMPARE(AccessSettings::load(), AccessSettings(AccessSettings::Mode::restricted, {allowed}));
  QTRY_COMPARE(panel->accessSettings(), AccessSettings(AccessSettings::Mode::restricted, {allowed}));
  QVERIFY2(!panel->permissionSaveError(), qPrintable(panel->permissionSaveError().value_or(QString())));
  QTest::keyClick(panel, Qt::Key_Escape);
  QVERIFY(!m_view->settingsOpen());

  // The running agent now refuses a read outside the selection and serves one inside it.
  read = readThroughService(deviceId, QStringLiteral("~/Outside/secret.txt"));
  QVERIFY2(read.status == 200, read.raw.constData());
  QVERIFY2(!read.body.value("ok").toBool(true), read.raw.constData());
  QVERIFY2(read.body.value("error").toString() == QStringLiteral("path outside selected files and folders"),
           read.raw.constData());
  read = readThroughService(deviceId, QStringLiteral("~/Allowed/note.txt"));
  QVERIFY2(read.body.value("ok").toBool(), read.raw.constData());
  QVERIFY2(read.raw.contains("inside the selection"), read.raw.constData());

  // The drawer shows the agent's log, its credential masked.
  m_view->openActivity();
  QVERIFY(m_view->activityOverlay()->isOpen());
  QTRY_VERIFY2_WITH_TIMEOUT(m_view->activityText().contains(QStringLiteral(
                                "Kavro mcp transport connected; account-bound device credentials enforced")),
                            qPrintable(m_view->activityText()), kProcessWaitMs);
  QVERIFY(m_view->activityText().contains(QStringLiteral("[Halvek-agent.log]")));
  QVERIFY2(!m_view->activityText().contains(credential), qPrintable(m_view->activityText()));
  const QByteArray rawLogs = readFile(m_sandbox->home + "/Library/Logs/Halvek-agent.log") +
                             readFile(m_sandbox->home + "/Library/Logs/Halvek-agent-error.log");
  if (rawLogs.contains(credential.toUtf8())) QVERIFY(m_view->activityText().contains("[REDACTED]"));
  m_view->setActivityOpen(false);

  // Pressing the main button again disconnects: the agent stops and the window says so.
  QTest::mouseClick(mainButton, Qt::LeftButton, {}, mainButton->rect().center());
  QTRY_COMPARE_WITH_TIMEOUT(statusTitle(), QStringLiteral("Disconnected"), kProcessWaitMs);
  QVERIFY(!m_view->connection()->running());
  QVERIFY(!AgentControl::runningPID());
  QTRY_VERIFY_WITH_TIMEOUT(!processExists(*agentPid), kProcessWaitMs);
}

QTEST_MAIN(SystemTest)
#include "system_e2e_test.moc"
