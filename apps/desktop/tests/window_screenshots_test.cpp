// Renders the window in each main state, in dark and light appearance, in Persian and in
// English, to PNG files for people to look at: <build folder>/screenshots/, or the folder
// named by KAVRO_SCREENSHOT_DIR. Each picture is also checked for the basics: the window's
// size, its background, and an orb in the middle.

#include <QtTest>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>

#include "services/DesktopSession.hpp"
#include "services/DevicePairing.hpp"
#include "support/ScriptedPlatform.hpp"
#include "views/ActivityOverlay.hpp"
#include "views/Brand.hpp"
#include "views/MainView.hpp"
#include "views/OrbButton.hpp"
#include "views/SettingsPanel.hpp"
#include "views/Theme.hpp"

namespace {

// Written to the credential file only in the two states that have an account channel, so a
// credential file exists in exactly those pictures.
const QString kCredential = QStringLiteral("kvr_dev_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ");

// A non-empty KAVRO_SCREENSHOT_DIR wins. Otherwise the folder is three levels above the test
// program: <build>/apps/desktop/tests/../../../screenshots cleans to <build>/screenshots.
QString screenshotFolder() {
  const QString configured = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
  if (!configured.isEmpty()) return configured;
  // The test program lives in <build>/apps/desktop/tests.
  return QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../../../screenshots"));
}

}  // namespace

class WindowScreenshotsTest : public QObject {
  Q_OBJECT

 private slots:
  // Must run before any row. It points XDG_CONFIG_HOME and the organisation and application names
  // at a temporary folder, so that on platforms honouring that variable the QSettings writes below
  // stay out of real settings. It also installs the fonts once, and the qobject_cast relies on
  // QTEST_MAIN having made a QApplication.
  void initTestCase() {
    QVERIFY(m_settingsHome.isValid());
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_settingsHome.path()));
    QCoreApplication::setOrganizationName(QStringLiteral("KavroTest"));
    QCoreApplication::setApplicationName(QStringLiteral("WindowScreenshotsTest"));
    Theme::installFonts(*qobject_cast<QApplication*>(QCoreApplication::instance()));
    QVERIFY(QDir().mkpath(screenshotFolder()));
  }

  // 4 states × 2 appearances × 2 languages make 16 rows. Each is tagged like "connected-dark-fa",
  // and the tag later becomes the PNG file name.
  void window_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("expectedTitle");
    struct State {
      const char* name;
      const char16_t* english;
      const char16_t* persian;
    };
    const State states[] = {
        {"disconnected", u"Disconnected", u"قطع"},
        {"connecting", u"Connecting\u2026", u"در حال اتصال\u2026"},
        {"connected", u"Connected", u"متصل"},
        {"partially-connected", u"Partially connected", u"اتصال ناقص"},
    };
    for (const State& s : states) {
      for (bool dark : {true, false}) {
        for (const char* language : {"fa", "en"}) {
          const bool persian = QByteArray(language) == "fa";
          const QString name =
              QStringLiteral("%1-%2-%3").arg(QLatin1String(s.name), dark ? "dark" : "light", QLatin1String(language));
          QTest::newRow(qPrintable(name)) << QString::fromLatin1(s.name) << dark << QString::fromLatin1(language)
                                          << QString::fromUtf16(persian ? s.persian : s.english);
        }
      }
    }
  }

  void window() {
    QFETCH(QString, state);
    QFETCH(bool, dark);
    QFETCH(QString, language);
    QFETCH(QString, expectedTitle);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("HOME", QFile::encodeName(home.path()));
    // The credential file is written only after its folder is created under the temporary HOME.
    // Without mkpath, opening the file for writing would fail.
    const bool withCredential = state == QLatin1String("connected") || state == QLatin1String("partially-connected");
    if (withCredential) {
      QVERIFY(QDir().mkpath(home.path() + "/.config/kavro"));
      QFile file(DeviceCredential::file());
      QVERIFY(file.open(QIODevice::WriteOnly));
      file.write(kCredential.toUtf8());
    }
    // The default QSettings uses the names set in initTestCase, so each row overwrites the same
    // two keys before the view reads them.
    QSettings().setValue("language", language);
    QSettings().setValue("darkMode", dark);

    // The three flags encode each state. Disconnected has no PID; connecting has a PID but no
    // recent channel; partially-connected has only the account channel; connected has both.
    const bool running = state != QLatin1String("disconnected");
    const bool account = withCredential;
    const bool mcp = state == QLatin1String("connected");
    DesktopSession::Services services;
    services.connection.runningPID = [running]() -> std::optional<qint64> {
      return running ? std::optional<qint64>(4242) : std::nullopt;
    };
    // A channel counts as recent only when a PID exists, so the disconnected state never reports a
    // channel even if a flag were set.
    services.connection.isRecent = [account, mcp](std::optional<qint64> pid, Channel channel) {
      return pid && (channel == Channel::mcp ? mcp : account);
    };
    services.connection.setEnabled = [](bool) {};
    // The stored credential is accepted, so nothing asks for a pairing.
    services.checkCredential = [](QObject* context, DevicePairing::ValidityHandler handler) {
      // Queued through the event loop, so the handler runs only after the view exists and the
      // title then settles, which QTRY_COMPARE waits for.
      QMetaObject::invokeMethod(
          context, [handler] { handler(true, std::nullopt); }, Qt::QueuedConnection);
    };
    services.loadActivity = [] { return QString(); };
    MainView::Options options;
    // A fixed clock makes the orb drawn at the same phase in every picture, so repeated runs give
    // comparable images.
    options.orbClock = [] { return 1000.25; };
    options.reduceMotion = false;

    DesktopSession session(m_platform, std::move(services));
    MainView view(session, std::move(options));
    view.setWindowTitle(QStringLiteral("Halvek"));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto* title = view.findChild<QLabel*>(QStringLiteral("statusTitle"));
    QTRY_COMPARE(title->text(), expectedTitle);

    const QImage image = view.grab().toImage();
    const QString path =
        QDir(screenshotFolder()).filePath(QStringLiteral("window-%1.png").arg(QTest::currentDataTag()));
    QVERIFY2(image.save(path), qPrintable(path));

    // Dividing by the device pixel ratio compares logical size. For example, a ratio-2 image twice
    // kWidth by kHeight still passes.
    QCOMPARE(image.size() / image.devicePixelRatio(), QSize(MainView::kWidth, MainView::kHeight));
    const QColor background = dark ? Brand::background() : Brand::lightBackground();
    // The pixel two in from the bottom-left corner is expected to be plain background for the
    // chosen appearance.
    QCOMPARE(QColor(image.pixel(2, image.height() - 2)).name(), background.name());
    // The orb's cloud covers part of the button's square; the corners stay background.
    const QRect button(view.mainButton()->mapTo(&view, QPoint()), view.mainButton()->size());
    QCOMPARE(QColor(image.pixel(button.topLeft() + QPoint(3, 3))).name(), background.name());
    // Samples every third column and row of the button square. More than 2000 non-background
    // samples is taken as the orb having been drawn.
    int painted = 0;
    for (int y = button.top(); y <= button.bottom(); y += 3)
      for (int x = button.left(); x <= button.right(); x += 3)
        if (QColor(image.pixel(x, y)).name() != background.name()) ++painted;
    QVERIFY2(painted > 2000, qPrintable(QString::number(painted)));
    QCOMPARE(view.mainButton()->powerSymbolShown(), state == QLatin1String("disconnected"));
    // The power symbol is drawn in the brand's green, not in a text colour.
    int green = 0;
    const QPoint middle = button.center();
    // Scans a 61×61 square around the button centre and counts pixels within 15 of the brand green
    // in each channel. Only the disconnected state must exceed 40 of them.
    for (int y = middle.y() - 30; y <= middle.y() + 30; ++y)
      for (int x = middle.x() - 30; x <= middle.x() + 30; ++x) {
        const QColor c(image.pixel(x, y));
        const QColor g = Brand::green();
        if (std::abs(c.red() - g.red()) < 16 && std::abs(c.green() - g.green()) < 16 &&
            std::abs(c.blue() - g.blue()) < 16)
          ++green;
      }
    if (state == QLatin1String("disconnected")) QVERIFY2(green > 40, qPrintable(QString::number(green)));
  }

  // The settings panel and the activity drawer over the window.
  void overlays_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("dark");
    QTest::newRow("dark-fa") << "fa" << true;
    QTest::newRow("light-en") << "en" << false;
  }

  void overlays() {
    QFETCH(QString, language);
    QFETCH(bool, dark);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    qputenv("HOME", QFile::encodeName(home.path()));
    QSettings().setValue("language", language);
    QSettings().setValue("darkMode", dark);
    DesktopSession::Services services;
    // No agent runs and the credential check never calls its handler, so the view stays in its
    // starting state behind the overlays.
    services.connection.runningPID = []() -> std::optional<qint64> { return std::nullopt; };
    services.connection.isRecent = [](std::optional<qint64>, Channel) { return false; };
    services.connection.setEnabled = [](bool) {};
    services.checkCredential = [](QObject*, DevicePairing::ValidityHandler) {};
    // Canned log text with both file sections gives the activity drawer content to render.
    services.loadActivity = [] {
      return QStringLiteral(
          "[Halvek-agent.log]\nKavro account transport connected; account-bound device "
          "credentials enforced\n[Halvek-agent-error.log]\nKavro mcp channel closed; retrying in 2s");
    };
    MainView::Options options;
    options.orbClock = [] { return 1000.25; };
    options.reduceMotion = true;
    DesktopSession session(m_platform, std::move(services));
    MainView view(session, std::move(options));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QDir folder(screenshotFolder());

    // The settings panel is closed again before the drawer opens, so each picture shows one
    // overlay only.
    view.setSettingsOpen(true);
    QVERIFY(view.settingsPanel()->isVisible());
    QVERIFY(view.grab().save(folder.filePath(QStringLiteral("window-settings-%1.png").arg(QTest::currentDataTag()))));
    view.setSettingsOpen(false);

    view.openActivity();
    // Waits until the drawer is fully open, so the picture never catches it partway.
    QTRY_COMPARE(view.activityOverlay()->progress(), 1.0);
    QVERIFY(view.grab().save(folder.filePath(QStringLiteral("window-activity-%1.png").arg(QTest::currentDataTag()))));
  }

 private:
  // Kept for the whole test case, so the XDG_CONFIG_HOME set in initTestCase stays a valid folder
  // for every row.
  QTemporaryDir m_settingsHome;
  // Shared by every DesktopSession built here. Its reduce-motion switch stays at its default of
  // off.
  ScriptedPlatform m_platform;
};

// QTEST_MAIN creates the QApplication that initTestCase casts to and that the widgets need.
QTEST_MAIN(WindowScreenshotsTest)
#include "window_screenshots_test.moc"
