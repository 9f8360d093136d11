// The settings panel against real files in a temporary home, a scripted pairing service on
// 127.0.0.1 and a connection model whose agent control is recorded.

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMutex>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QToolButton>

#include <memory>

#include "kavro/device_token.hpp"
#include "services/AccessSettingsModel.hpp"
#include "services/ConnectionController.hpp"
#include "services/ConnectionModel.hpp"
#include "services/DesktopSession.hpp"
#include "services/DevicePairing.hpp"
#include "services/Texts.hpp"
#include "support/FakeHttpServer.hpp"
#include "support/ScriptedPlatform.hpp"
#include "views/ElidedLabel.hpp"
#include "views/ModeButton.hpp"
#include "views/SettingsPanel.hpp"

// Needed so Mode can be a QTest data column read with QFETCH.
Q_DECLARE_METATYPE(AccessSettings::Mode)

namespace {

using Mode = AccessSettings::Mode;

// The first 8 characters of the device token prefix followed by 43 'a' characters, 51 in all.
const QString kCredential = QString::fromLatin1(kavro::device_token_prefix.data(), 8) + QString(43, QLatin1Char('a'));

// Compact JSON for a successful pair/start answer. The pairing test sends it when it releases a
// held request.
QByteArray startPairBody() {
  return QJsonDocument(QJsonObject{{"pairingId", "p-1"},
                                   {"userCode", "ABCD-EF23"},
                                   {"credential", kCredential},
                                   {"expiresInSeconds", 600}})
      .toJson(QJsonDocument::Compact);
}

// A temporary home, the services the panel works with, and the panel in a window.
struct PanelHost {
  // Declared first, so it is destroyed last and the home outlives every service that reads or
  // writes inside it.
  QTemporaryDir home;
  // Default member initialisers run before the constructor body, so these hold the values from
  // before this host changed them.
  QByteArray savedHome = qgetenv("HOME");
  QByteArray savedOrigin = qgetenv("KAVRO_SERVICE_ORIGIN");
  FakeHttpServer service;
  QMutex lock;
  // Written from a pool thread and read by the test, so every access goes through lock.
  QList<bool> enabledCalls;     // from the connection model's pool thread
  QSemaphore changeGate{1000};  // each change takes one permit: acquire them all to hold changes
  QList<QUrl> opened;
  QList<QUrl> toPick;
  ScriptedPlatform platform;
  std::unique_ptr<DesktopSession> session;
  ConnectionModel* connection = nullptr;
  DevicePairing* pairing = nullptr;
  std::unique_ptr<QWidget> window;
  SettingsPanel* panel = nullptr;

  PanelHost() {
    qputenv("HOME", home.path().toUtf8());
    service.listen();
    qputenv("KAVRO_SERVICE_ORIGIN", service.origin().toUtf8());
    ConnectionModel::Backend backend;
    // No agent process is reported as running.
    backend.runningPID = [] { return std::optional<qint64>(); };
    // Records the call under the lock, then passes the gate. The gate blocks only while the test
    // holds all of its permits.
    backend.setEnabled = [this](bool enabled) {
      {
        QMutexLocker locked(&lock);
        enabledCalls.append(enabled);
      }
      changeGate.acquire();
      changeGate.release();
    };
    // Nothing ever counts as recent, whatever the channel.
    backend.isRecent = [](std::optional<qint64>, Channel) { return false; };
    DesktopSession::Services services;
    services.connection = backend;
    // The session's own opener reports success. The panel gets a recording opener below.
    services.openUrl = [](const QUrl&) { return true; };
    session = std::make_unique<DesktopSession>(platform, std::move(services));
    connection = session->connection();
    pairing = session->pairing();
    window = std::make_unique<QWidget>();
    window->resize(480, 635);
    panel = new SettingsPanel(session.get(), window.get());
    // Ignores the parent widget and returns whatever the test put in toPick; an empty list acts as
    // a cancelled picker.
    panel->setFilePicker([this](QWidget*) { return toPick; });
    panel->setUrlOpener([this](const QUrl& address) {
      opened.append(address);
      // Records the address and reports that nothing was opened.
      return false;
    });
    panel->setLanguage(QStringLiteral("en"));
    // The session reads the file as it starts; the panel shows what it read.
    QSignalSpy reloaded(session->accessSettings(), &AccessSettingsModel::reloaded);
    // A failed QVERIFY could not stop the test from inside a constructor, so a missing reload ends
    // the run.
    if (!reloaded.wait()) qFatal("the access settings were not read");
    window->show();
  }
  ~PanelHost() {
    delete panel;
    window.reset();
    // A change still on the pool uses this host's backend.
    QThreadPool::globalInstance()->waitForDone();
    session.reset();
    qputenv("HOME", savedHome);
    // qgetenv returns a null array for an unset variable. That lets an unset origin be unset again
    // instead of being left set to an empty value.
    if (savedOrigin.isNull())
      qunsetenv("KAVRO_SERVICE_ORIGIN");
    else
      qputenv("KAVRO_SERVICE_ORIGIN", savedOrigin);
  }

  template <typename T>
  T* find(const char* name) const {
    return panel->findChild<T*>(QString::fromLatin1(name));
  }
  ModeButton* modeButton(Mode mode) const {
    // Mode buttons are found by object names of the form "modeButton_" followed by
    // AccessSettings::modeText(mode).
    return panel->findChild<ModeButton*>(QStringLiteral("modeButton_") + AccessSettings::modeText(mode));
  }
  Mode selectedMode() const {
    for (ModeButton* button : panel->findChildren<ModeButton*>()) {
      if (button->isSelected()) return button->mode();
    }
    // Falls back to full when no button is selected.
    return Mode::full;
  }
  // The paths the user can see.
  QStringList shownPaths() const {
    QStringList paths;
    for (auto* label : panel->findChildren<ElidedLabel*>(QStringLiteral("allowedPath"))) {
      // Hidden rows are skipped, so the paths kept while a mode hides the list count as not shown.
      if (label->isVisible()) paths.append(label->text());
    }
    return paths;
  }
  QByteArray policyFile() const {
    QFile file(AccessSettings::configFile());
    // A marker instead of an empty array, so a missing file shows up plainly in a failed
    // comparison.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<no file>");
  }
  QList<bool> enabledCallsSoFar() {
    QMutexLocker locked(&lock);
    return enabledCalls;
  }
};

}  // namespace

class SettingsPanelTest : public QObject {
  Q_OBJECT

 private slots:
  void noFileShowsFullAccess();
  void modeRowsSaveAtOnce_data();
  void modeRowsSaveAtOnce();
  void pickedPathsAreAddedAndSaved_data();
  void pickedPathsAreAddedAndSaved();
  void removingAPathRemovesEveryEqualEntry();
  void longPathsAreShortenedInTheMiddle();
  void saveErrorShownUntilASaveSucceeds();
  void saveErrorShownAsTheServiceSaysInPersian();
  void pairingButtonDisabledWhilePairing();
  void pairingButtonClosesStopsAgentAndPairs();
  void preferencesAreReportedAndShown_data();
  void preferencesAreReportedAndShown();
  void closeButtonAndEscapeAskToClose();
  void outsidePagesOpenTheirAddresses();
  void modeRowOutlineForKeyboardFocusOnly();
  void scrollBarOnlyWhenTheContentIsTaller();
  void lightModeUsesTheOneGrey();
};

void SettingsPanelTest::noFileShowsFullAccess() {
  PanelHost host;
  QVERIFY(!QFile::exists(AccessSettings::configFile()));
  QCOMPARE(host.selectedMode(), Mode::full);
  QVERIFY(host.find<QWidget>("fullAccessNote")->isVisible());
  QVERIFY(!host.find<QWidget>("allowedPaths")->isVisible());
  QVERIFY(!host.find<QLabel>("saveErrorLabel")->isVisible());
  // Pressing the selected mode saves it again, which creates the file.
  QTest::mouseClick(host.modeButton(Mode::full), Qt::LeftButton);
  // QJsonObject keeps its keys sorted, so the compact file lists allowedPaths before mode.
  QTRY_COMPARE(host.policyFile(), QByteArray(R"({"allowedPaths":[],"mode":"full"})"));
}

void SettingsPanelTest::modeRowsSaveAtOnce_data() {
  QTest::addColumn<Mode>("mode");
  QTest::addColumn<QString>("stored");
  QTest::addColumn<bool>("fullNote");
  QTest::addColumn<bool>("pathList");
  // The second column is how each mode is spelled in the saved file.
  QTest::newRow("status only") << Mode::statusOnly << "status_only" << false << false;
  QTest::newRow("selected folders") << Mode::restricted << "restricted" << false << true;
  QTest::newRow("full access") << Mode::full << "full" << true << false;
}

void SettingsPanelTest::modeRowsSaveAtOnce() {
  QFETCH(Mode, mode);
  QFETCH(QString, stored);
  QFETCH(bool, fullNote);
  QFETCH(bool, pathList);
  PanelHost host;
  // Start from a different saved mode so the press has something to change.
  host.panel->setAccessSettings(
      AccessSettings(mode == Mode::full ? Mode::statusOnly : Mode::full, {QStringLiteral("/kept/path")}));

  QSignalSpy saves(host.session->accessSettings(), &AccessSettingsModel::saved);
  QTest::mouseClick(host.modeButton(mode), Qt::LeftButton);
  QVERIFY(saves.wait());

  const QJsonObject saved = QJsonDocument::fromJson(host.policyFile()).object();
  QVERIFY2(saved.value("mode").toString() == stored, host.policyFile().constData());
  QCOMPARE(saved.value("allowedPaths").toArray(), QJsonArray{"/kept/path"});
  QCOMPARE(AccessSettings::load().mode, mode);
  QCOMPARE(host.selectedMode(), mode);
  QCOMPARE(host.find<QWidget>("fullAccessNote")->isVisible(), fullNote);
  QCOMPARE(host.find<QWidget>("allowedPaths")->isVisible(), pathList);
  QCOMPARE(host.find<QPushButton>("selectPathsButton")->isVisible(), pathList);
  QCOMPARE(host.shownPaths().isEmpty(), !pathList);
}

void SettingsPanelTest::pickedPathsAreAddedAndSaved_data() {
  QTest::addColumn<QStringList>("picked");  // relative to the temporary home
  QTest::addColumn<QStringList>("expected");
  // A cancelled picker adds nothing, yet the press still saves the existing list.
  QTest::newRow("cancelled: nothing added, saved anyway") << QStringList{} << QStringList{"/existing"};
  QTest::newRow("two folders, one twice: sorted without duplicates")
      << QStringList{"Projects", "Documents", "Projects"} << QStringList{"/existing", "Documents", "Projects"};
}

void SettingsPanelTest::pickedPathsAreAddedAndSaved() {
  QFETCH(QStringList, picked);
  QFETCH(QStringList, expected);
  PanelHost host;
  // Resolves symlinks in the temporary path so the expected entries are in resolved form.
  const QString home = QDir(host.home.path()).canonicalPath();
  for (const QString& name : picked) {
    QDir(home).mkpath(name);
    host.toPick.append(QUrl::fromLocalFile(home + "/" + name));
  }
  for (QString& path : expected) {
    // Names without a leading slash are relative to the home. "/existing" stays as it is.
    if (!path.startsWith('/')) path = home + "/" + path;
  }
  host.panel->setAccessSettings(AccessSettings(Mode::restricted, {QStringLiteral("/existing")}));

  QSignalSpy saves(host.session->accessSettings(), &AccessSettingsModel::saved);
  QTest::mouseClick(host.find<QPushButton>("selectPathsButton"), Qt::LeftButton);
  QVERIFY(saves.wait());

  QCOMPARE(host.panel->accessSettings().allowedPaths, expected);
  QCOMPARE(AccessSettings::load().allowedPaths, expected);
  QCOMPARE(host.shownPaths(), expected);
}

void SettingsPanelTest::removingAPathRemovesEveryEqualEntry() {
  PanelHost host;
  // The same name written with a precomposed é and with e plus a combining acute accent.
  const QString composed = QStringLiteral("/Users/me/caf\u00E9");
  const QString decomposed = QStringLiteral("/Users/me/cafe\u0301");
  host.panel->setAccessSettings(
      AccessSettings(Mode::restricted, {QStringLiteral("/b"), composed, QStringLiteral("/a"), decomposed, composed}));
  QCOMPARE(host.shownPaths().size(), 5);
  QCoreApplication::processEvents();  // lay the new rows out

  auto buttons = host.panel->findChildren<QToolButton*>(QStringLiteral("removePathButton"));
  QCOMPARE(buttons.size(), 5);
  QSignalSpy saves(host.session->accessSettings(), &AccessSettingsModel::saved);
  // Removing the decomposed entry also removes both composed entries, since they compare equal.
  // Only "/b" and "/a" stay, in their original order.
  QTest::mouseClick(buttons[3], Qt::LeftButton);  // the decomposed spelling

  const QStringList remaining{QStringLiteral("/b"), QStringLiteral("/a")};
  // Checked before waiting: the panel's list changes at once, and the save finishes later.
  QCOMPARE(host.panel->accessSettings().allowedPaths, remaining);
  QVERIFY(saves.wait());
  QCOMPARE(AccessSettings::load(), AccessSettings(Mode::restricted, remaining));
  QCOMPARE(host.shownPaths(), remaining);
}

void SettingsPanelTest::longPathsAreShortenedInTheMiddle() {
  PanelHost host;
  // 300 repeated characters make the path far wider than the panel, so it must be shortened.
  const QString path = QStringLiteral("/Users/me/") + QString(300, QLatin1Char('d')) + QStringLiteral("/report.txt");
  host.panel->setAccessSettings(AccessSettings(Mode::restricted, {path}));
  QCoreApplication::processEvents();  // lay the new row out
  auto* label = host.panel->findChild<ElidedLabel*>(QStringLiteral("allowedPath"));
  QVERIFY(label);
  const QString shown = label->shownText();
  // The font draws the ellipsis as one character or as three dots.
  QVERIFY2(shown.size() < path.size() && shown.startsWith(QStringLiteral("/Users/me/")) &&
               shown.endsWith(QStringLiteral("/report.txt")),
           qPrintable(shown));
  // The label itself must not grow wider than the panel.
  QVERIFY(label->width() <= SettingsPanel::kWidth);
}

void SettingsPanelTest::saveErrorShownUntilASaveSucceeds() {
  PanelHost host;
  // A plain file where the settings folder should be makes every save fail.
  const QString blocker = host.home.path() + "/.config";
  {
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
  }
  auto* error = host.find<QLabel>("saveErrorLabel");
  AccessSettingsModel* model = host.session->accessSettings();
  QSignalSpy saves(model, &AccessSettingsModel::saved);
  QTest::mouseClick(host.modeButton(Mode::restricted), Qt::LeftButton);
  QVERIFY(saves.wait());
  QVERIFY(host.panel->permissionSaveError().has_value());
  QVERIFY(error->isVisible());
  QVERIFY2(!error->text().isEmpty(), "the failure's description is shown");
  QCOMPARE(error->text(), *host.panel->permissionSaveError());
  // Plain text format keeps the description from being read as rich text.
  QCOMPARE(error->textFormat(), Qt::PlainText);

  // The tick's reload shows what the file says again but keeps the error: with a plain file on
  // the way to the policy, that is status only, as the agent reads it too.
  QSignalSpy reloaded(model, &AccessSettingsModel::reloaded);
  host.panel->reloadAccessSettings();
  QVERIFY(reloaded.wait());
  QCOMPARE(host.selectedMode(), Mode::statusOnly);
  QVERIFY(error->isVisible());

  QVERIFY(QFile::remove(blocker));
  // With the blocker gone, pressing a mode saves successfully and clears the error.
  QTest::mouseClick(host.modeButton(Mode::statusOnly), Qt::LeftButton);
  QVERIFY(saves.wait());
  // value_or supplies an empty message for the check's output when no error is left.
  QVERIFY2(!host.panel->permissionSaveError(), qPrintable(host.panel->permissionSaveError().value_or("")));
  QVERIFY(!error->isVisible());
  QCOMPARE(AccessSettings::load().mode, Mode::statusOnly);
}

// With Persian chosen the panel's own texts are Persian, and a failed save shows the settings
// service's description exactly as that service gives it.
void SettingsPanelTest::saveErrorShownAsTheServiceSaysInPersian() {
  PanelHost host;
  host.panel->setLanguage(QStringLiteral("fa"));
  const QString blocker = host.home.path() + "/.config";
  {
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
  }
  QSignalSpy saves(host.session->accessSettings(), &AccessSettingsModel::saved);
  QTest::mouseClick(host.modeButton(Mode::restricted), Qt::LeftButton);
  QVERIFY(saves.wait());

  // Saving the panel's settings directly fails in the same way, and its description is what the
  // label must show unchanged.
  const std::optional<AppError> direct = host.panel->accessSettings().save();
  QVERIFY(direct.has_value());
  QVERIFY(!direct->description.isEmpty());
  QCOMPARE(host.panel->permissionSaveError(), std::optional(direct->description));
  QCOMPARE(host.find<QLabel>("saveErrorLabel")->text(), direct->description);
  QCOMPARE(host.find<QLabel>("settingsTitle")->text(), texts::persian(texts::Id::Settings));
  QCOMPARE(host.modeButton(Mode::restricted)->text(), texts::persian(texts::Id::ModeRestricted));
}

void SettingsPanelTest::pairingButtonDisabledWhilePairing() {
  PanelHost host;
  host.service.setHandler([](const RecordedRequest& request) {
    // The third field set to true holds pair/start unanswered until releaseHeld. Every other
    // request is answered with not approved.
    if (request.path == "/api/desktop/pair/start") return ScriptedResponse{200, {}, true};
    return ScriptedResponse{200, R"({"approved":false})"};
  });
  auto* button = host.find<QPushButton>("reconnectButton");
  QVERIFY(button->isEnabled());

  host.pairing->begin();
  // begin() makes the pairing busy and disables the button before any reply arrives.
  QVERIFY(host.pairing->busy());
  QVERIFY(!button->isEnabled());

  QTRY_COMPARE(host.service.heldCount(), 1);
  host.service.releaseHeld(ScriptedResponse{200, startPairBody()});
  QTRY_VERIFY(host.pairing->awaitingApproval());
  QVERIFY(!host.pairing->busy());
  // No longer busy, but awaiting approval still keeps the button disabled.
  QVERIFY(!button->isEnabled());

  host.pairing->cancel();
  // cancel() re-enables the button at once.
  QVERIFY(button->isEnabled());
}

void SettingsPanelTest::pairingButtonClosesStopsAgentAndPairs() {
  PanelHost host;
  // Every request is held, so any pair/start that is sent stays pending.
  host.service.setHandler([](const RecordedRequest&) { return ScriptedResponse{200, {}, true}; });
  QSignalSpy closeRequested(host.panel, &SettingsPanel::closeRequested);

  // Taking all 1000 permits makes the backend's setEnabled block until they are released.
  host.changeGate.acquire(1000);  // the agent takes its time to stop
  QTest::mouseClick(host.find<QPushButton>("reconnectButton"), Qt::LeftButton);

  QCOMPARE(closeRequested.count(), 1);
  // Exactly one call, disabling the agent, reaches the backend.
  QTRY_COMPARE(host.enabledCallsSoFar(), QList<bool>{false});
  // The model reports a change in progress while setEnabled is blocked.
  QVERIFY(host.connection->changing());
  // No pairing while the agent is still being stopped.
  QVERIFY(!host.pairing->busy());
  QCOMPARE(host.service.requestsTo("/api/desktop/pair/start").size(), 0);

  host.changeGate.release(1000);
  // Pairing starts only after the agent has stopped.
  QTRY_VERIFY(host.pairing->busy());
  QTRY_COMPARE(host.service.requestsTo("/api/desktop/pair/start").size(), 1);
  // The agent is not enabled again during pairing.
  QCOMPARE(host.enabledCallsSoFar(), QList<bool>{false});
}

void SettingsPanelTest::preferencesAreReportedAndShown_data() {
  QTest::addColumn<QString>("language");
  QTest::addColumn<Qt::LayoutDirection>("direction");
  QTest::addColumn<int>("pickerIndex");
  QTest::addColumn<QString>("title");
  QTest::newRow("fa") << "fa" << Qt::RightToLeft << 0 << texts::persian(texts::Id::Settings);
  QTest::newRow("en") << "en" << Qt::LeftToRight << 1 << QStringLiteral("Settings");
  // Only the exact codes "fa" and "en" select a picker entry. Other codes select nothing (index
  // -1) and fall back to English, left to right.
  QTest::newRow("en-US selects neither option") << "en-US" << Qt::LeftToRight << -1 << QStringLiteral("Settings");
  QTest::newRow("Fa is not Persian") << "Fa" << Qt::LeftToRight << -1 << QStringLiteral("Settings");
}

void SettingsPanelTest::preferencesAreReportedAndShown() {
  QFETCH(QString, language);
  QFETCH(Qt::LayoutDirection, direction);
  QFETCH(int, pickerIndex);
  QFETCH(QString, title);
  PanelHost host;
  host.panel->setLanguage(language);
  auto* sheet = host.find<QWidget>("settingsSheet");
  auto* picker = host.find<QComboBox>("languagePicker");
  QCOMPARE(sheet->layoutDirection(), direction);
  QCOMPARE(host.find<QLabel>("settingsTitle")->text(), title);
  QCOMPARE(picker->currentIndex(), pickerIndex);
  QCOMPARE(host.modeButton(Mode::restricted)->text(), texts::text(texts::Id::ModeRestricted, language));
  // Rows mirror: in Persian the close button sits left of the title.
  auto* close = host.find<QToolButton>("settingsCloseButton");
  auto* titleLabel = host.find<QLabel>("settingsTitle");
  // Positions settle after layout, so the check is retried.
  QTRY_COMPARE(close->x() < titleLabel->x(), direction == Qt::RightToLeft);

  QSignalSpy languageChosen(host.panel, &SettingsPanel::languageChosen);
  // Emits the picker's activated signal directly, as if the user had chosen that entry.
  picker->activated(1);
  // value(0) holds the arguments of the first emission, and value(0) within it is the chosen
  // language code.
  QCOMPARE(languageChosen.value(0).value(0).toString(), QStringLiteral("en"));
  picker->activated(0);
  QCOMPARE(languageChosen.value(1).value(0).toString(), QStringLiteral("fa"));

  QSignalSpy darkModeChosen(host.panel, &SettingsPanel::darkModeChosen);
  auto* darkMode = host.find<QCheckBox>("darkModeSwitch");
  // The host never sets a dark mode, so the switch starts checked.
  QVERIFY(darkMode->isChecked());
  QTest::mouseClick(darkMode, Qt::LeftButton);
  // The click reports the user's choice. The panel's look changes only through the setDarkMode
  // call that follows.
  QCOMPARE(darkModeChosen.value(0).value(0).toBool(), false);
  host.panel->setDarkMode(false);
  QVERIFY(!darkMode->isChecked());
  QCOMPARE(sheet->palette().color(QPalette::Window), QColor::fromRgbF(0.974f, 0.982f, 0.975f));
}

void SettingsPanelTest::closeButtonAndEscapeAskToClose() {
  PanelHost host;
  QSignalSpy closeRequested(host.panel, &SettingsPanel::closeRequested);
  QTest::mouseClick(host.find<QToolButton>("settingsCloseButton"), Qt::LeftButton);
  QCOMPARE(closeRequested.count(), 1);
  // Escape pressed on a mode row reaches the panel and asks to close again.
  QTest::keyClick(host.modeButton(Mode::full), Qt::Key_Escape);
  QCOMPARE(closeRequested.count(), 2);
}

void SettingsPanelTest::outsidePagesOpenTheirAddresses() {
  PanelHost host;
  QTest::mouseClick(host.find<QPushButton>("manageAccountButton"), Qt::LeftButton);
  QTest::mouseClick(host.find<QPushButton>("fullDiskAccessButton"), Qt::LeftButton);
  QCOMPARE(host.opened.size(), 2);
  // The account page's devices section, under the service origin that the host set in
  // KAVRO_SERVICE_ORIGIN.
  QCOMPARE(host.opened[0].toString(), host.service.origin() + "/account/#devices");
  QCOMPARE(host.opened[1].toString(),
           QStringLiteral("x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"));
}

void SettingsPanelTest::modeRowOutlineForKeyboardFocusOnly() {
  PanelHost host;
  host.window->activateWindow();
  QVERIFY(QTest::qWaitForWindowActive(host.window.get()));
  ModeButton* row = host.modeButton(Mode::restricted);
  QTest::mouseClick(row, Qt::LeftButton);
  QVERIFY(row->hasFocus());
  // Focus from a mouse click shows no ring.
  QVERIFY(!row->focusRingShown());
  ModeButton* next = host.modeButton(Mode::full);
  QTest::keyClick(row, Qt::Key_Tab);
  QTRY_VERIFY(next->hasFocus());
  // Focus moved with Tab shows the ring on the new row and clears it from the old one.
  QVERIFY(next->focusRingShown());
  QVERIFY(!row->focusRingShown());
}

void SettingsPanelTest::scrollBarOnlyWhenTheContentIsTaller() {
  PanelHost host;
  host.window->resize(480, 1000);
  auto* scroll = host.find<QScrollArea>("settingsScroll");
  auto* sheet = host.find<QWidget>("settingsSheet");
  auto* column = host.find<QWidget>("settingsColumn");
  // A sheet taller than its content: no bar, and the column keeps the whole width.
  sheet->setFixedHeight(column->sizeHint().height() + 50);
  QTRY_VERIFY(!scroll->verticalScrollBar()->isVisible());
  QCOMPARE(column->width(), sheet->width());

  AccessSettings many = host.panel->accessSettings();
  many.mode = Mode::restricted;
  // Twelve more rows make the content taller than the sheet.
  for (int i = 0; i < 12; ++i) many.allowedPaths << QStringLiteral("/home/user/folder-%1").arg(i);
  host.panel->setAccessSettings(many);
  QTRY_VERIFY(scroll->verticalScrollBar()->isVisible());
  // The visible bar takes width from the column.
  QVERIFY(column->width() < sheet->width());
}

void SettingsPanelTest::lightModeUsesTheOneGrey() {
  PanelHost host;
  host.panel->setDarkMode(false);
  const QString grey = QStringLiteral("rgba(142,142,147,1.00)");
  for (const char* name : {"permissionsNote", "reconnectNote"}) {
    QVERIFY2(host.find<QLabel>(name)->styleSheet().contains(grey), qPrintable(host.find<QLabel>(name)->styleSheet()));
  }
  // The palette's placeholder colour matches the grey used in the notes' style sheets.
  QCOMPARE(host.find<QWidget>("settingsSheet")->palette().color(QPalette::PlaceholderText), QColor(142, 142, 147));
}

QTEST_MAIN(SettingsPanelTest)
#include "settings_panel_test.moc"
