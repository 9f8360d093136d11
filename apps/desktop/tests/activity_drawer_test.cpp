// The activity drawer and its overlay: what it shows, its grab-handle gestures, refreshing,
// and closing by the dimmed window.

#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>

#include "services/Texts.hpp"
#include "views/ActivityDrawer.hpp"
#include "views/ActivityOverlay.hpp"

namespace {

// Sends one mouse event to `target` at a point given in its own coordinates.
void sendMouse(QWidget* target, QEvent::Type type, QPointF at) {
  // Checks the activity drawer inside its overlay: the log or an empty-log notice with a cursor
  // line, reloading through the refresh button, closing by handle gestures, the close button or a
  // tap on the dimmed window, the slide animation, and left-to-right layout in Persian. Most tests
  // build an OpenOverlay, whose loader counts its calls and returns a fixed log, and count
  // closeRequested with QSignalSpy. sendMouse delivers events straight to a widget, so the exact
  // points reach the grab handle.
  const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
  // A move carries no button but still holds the left one; a release reports the left button with
  // none held, as a real press-move-release does.
  const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
  // The global point comes from mapToGlobal, which gives correct values only for a widget that is
  // shown.
  QMouseEvent event(type, at, target->mapToGlobal(at), button, held, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &event);
}

// A window with the overlay open, the way the main view hosts it.
struct OpenOverlay {
  QWidget window;
  ActivityOverlay* overlay;
  // Counts loader calls, so a test can tell when the log was actually loaded.
  int loads = 0;

  explicit OpenOverlay(QString log = {}) {
    // The 480 by 635 size is what the geometry numbers in tapOnDimmedWindowAsksToClose are worked
    // from.
    window.resize(480, 635);
    overlay = new ActivityOverlay(
        [this, log] {
          ++loads;
          return log;
        },
        &window);
    window.show();
    // Opened with false as the second argument; the checks right after construction rely on the
    // drawer already being at rest.
    overlay->setOpen(true, false);
  }
  ActivityDrawer* drawer() const { return overlay->drawer(); }
  // Found by object name, so renaming the handle breaks the gesture tests.
  QWidget* handle() const { return drawer()->findChild<QWidget*>(QStringLiteral("activityGrabHandle")); }
};

}  // namespace

class ActivityDrawerTest : public QObject {
  Q_OBJECT

 private slots:
  void showsTextOrNoticeWithCursor_data();
  void showsTextOrNoticeWithCursor();
  void refreshButtonReloadsTheLog();
  void handleGestures_data();
  void handleGestures();
  void closeButtonAsksToClose();
  void tapOnDimmedWindowAsksToClose();
  void pressInsideDrawerDoesNotClose();
  void closingSlidesOutAndHides();
  void toggleDuringTheSpringStartsWhereTheDrawerIs();
  void staysLeftToRightInPersian();
};

void ActivityDrawerTest::showsTextOrNoticeWithCursor_data() {
  QTest::addColumn<QString>("language");
  QTest::addColumn<QString>("log");
  QTest::addColumn<QString>("shown");
  QTest::addColumn<bool>("selectable");
  const QString line = QStringLiteral("Kavro account transport connected; account-bound device credentials enforced");
  // An empty log shows a translated notice that cannot be selected; a real log is shown as it is
  // and can be selected.
  QTest::newRow("empty log, English") << "en" << QString() << QStringLiteral("No activity recorded.") << false;
  QTest::newRow("empty log, Persian") << "fa" << QString() << texts::persian(texts::Id::NoActivityRecorded) << false;
  QTest::newRow("log lines, English") << "en" << line << line << true;
  QTest::newRow("log lines, Persian (log is not translated)") << "fa" << line << line << true;
  // Markup and leading spaces must reach the screen literally, not as formatting.
  const QString markup = QStringLiteral("Kavro mcp <b>refused</b> & retrying\n  indented line");
  QTest::newRow("markup in the log is shown as text") << "en" << markup << markup << true;
}

void ActivityDrawerTest::showsTextOrNoticeWithCursor() {
  QFETCH(QString, language);
  QFETCH(QString, log);
  QFETCH(QString, shown);
  QFETCH(bool, selectable);
  OpenOverlay host;
  ActivityDrawer* drawer = host.drawer();
  drawer->setLanguage(language);
  drawer->setText(log);

  QCOMPARE(drawer->shownText(), shown);
  auto* text = drawer->findChild<QLabel*>(QStringLiteral("activityText"));
  auto* cursor = drawer->findChild<QLabel*>(QStringLiteral("activityCursor"));
  QVERIFY(text && cursor);
  // The label holds the HTML-escaped text, so "<b>" shows as the characters themselves; comparing
  // raw text would fail for the markup row.
  QVERIFY2(text->text().contains(shown.toHtmlEscaped()), qPrintable(text->text()));
  QCOMPARE(bool(text->textInteractionFlags() & Qt::TextSelectableByMouse), selectable);
  // The cursor mark sits on a line of its own under the text.
  QCOMPARE(cursor->text(), QStringLiteral("\u258C"));
  // The cursor is visible even under the empty-log notice.
  QVERIFY(cursor->isVisible());
  QVERIFY2(cursor->geometry().top() >= text->geometry().bottom(),
           qPrintable(QStringLiteral("cursor top %1, text bottom %2")
                          .arg(cursor->geometry().top())
                          .arg(text->geometry().bottom())));
}

void ActivityDrawerTest::refreshButtonReloadsTheLog() {
  OpenOverlay host(QStringLiteral("Kavro mcp reconnecting in 2s"));
  // Opening does not load the log; only the refresh button does, so loads stays 0 until the click.
  QCOMPARE(host.drawer()->text(), QString());
  auto* refresh = host.drawer()->findChild<QToolButton*>(QStringLiteral("activityRefreshButton"));
  QVERIFY(refresh);
  QTest::mouseClick(refresh, Qt::LeftButton);
  // One click means exactly one load, and the overlay stays open.
  QCOMPARE(host.loads, 1);
  QCOMPARE(host.drawer()->text(), QStringLiteral("Kavro mcp reconnecting in 2s"));
  QVERIFY(host.overlay->isOpen());
}

void ActivityDrawerTest::handleGestures_data() {
  QTest::addColumn<QList<QPointF>>("path");  // press point, moves..., release point
  QTest::addColumn<bool>("closes");
  // A point near the middle of the 43 by 26 handle.
  const QPointF start(21, 13);
  auto down = [start](qreal dy) { return start + QPointF(0, dy); };
  QTest::newRow("tap") << QList<QPointF>{start, start} << true;
  // A wobble of up to 6 points, ending 4 below, still counts as a tap.
  QTest::newRow("tap with a little wobble") << QList<QPointF>{start, down(6), down(4)} << true;
  QTest::newRow("drag down 35 points stays open") << QList<QPointF>{start, down(20), down(35)} << false;
  // The threshold is between 35 and 36 points of downward travel at release.
  QTest::newRow("drag down 36 points closes") << QList<QPointF>{start, down(20), down(36)} << true;
  QTest::newRow("drag up stays open") << QList<QPointF>{start, down(-20), down(-60)} << false;
  // Down 50 and back to 3 is neither a tap nor a close: once the drag has gone far, a release near
  // the start does not count as a tap.
  QTest::newRow("drag that comes back stays open") << QList<QPointF>{start, down(50), down(3)} << false;
  QTest::newRow("sideways drag stays open")
      << QList<QPointF>{start, start + QPointF(40, 0), start + QPointF(60, 2)} << false;
}

void ActivityDrawerTest::handleGestures() {
  QFETCH(QList<QPointF>, path);
  QFETCH(bool, closes);
  OpenOverlay host;
  QWidget* handle = host.handle();
  QVERIFY(handle);
  QCOMPARE(handle->size(), QSize(43, 26));
  QSignalSpy closeRequested(host.overlay, &ActivityOverlay::closeRequested);

  sendMouse(handle, QEvent::MouseButtonPress, path.front());
  // Only the points between the first and last become moves, so a two-point tap has none.
  for (qsizetype i = 1; i + 1 < path.size(); ++i) sendMouse(handle, QEvent::MouseMove, path[i]);
  sendMouse(handle, QEvent::MouseButtonRelease, path.back());

  QCOMPARE(closeRequested.count(), closes ? 1 : 0);
}

void ActivityDrawerTest::closeButtonAsksToClose() {
  OpenOverlay host;
  QSignalSpy closeRequested(host.overlay, &ActivityOverlay::closeRequested);
  auto* close = host.drawer()->findChild<QToolButton*>(QStringLiteral("activityCloseButton"));
  QVERIFY(close);
  QTest::mouseClick(close, Qt::LeftButton);
  QCOMPARE(closeRequested.count(), 1);
}

void ActivityDrawerTest::tapOnDimmedWindowAsksToClose() {
  OpenOverlay host;
  QCOMPARE(host.overlay->geometry(), host.window.rect());
  // The drawer rests at the bottom at full width and 282 high, so its top is at y = 635 - 282 =
  // 353.
  QCOMPARE(host.drawer()->geometry(), QRect(0, 635 - 282, 480, 282));
  QSignalSpy closeRequested(host.overlay, &ActivityOverlay::closeRequested);
  // The point (240, 100) lies above y 353, on the dimmed part of the window.
  QTest::mouseClick(host.overlay, Qt::LeftButton, {}, QPoint(240, 100));
  QCOMPARE(closeRequested.count(), 1);
}

void ActivityDrawerTest::pressInsideDrawerDoesNotClose() {
  OpenOverlay host(QStringLiteral("line"));
  QSignalSpy closeRequested(host.overlay, &ActivityOverlay::closeRequested);
  auto* text = host.drawer()->findChild<QLabel*>(QStringLiteral("activityText"));
  // Neither a click on the text nor one on an empty part of the drawer may reach the overlay's
  // close handling.
  QTest::mouseClick(text, Qt::LeftButton, {}, QPoint(2, 2));
  QTest::mouseClick(host.drawer(), Qt::LeftButton, {}, QPoint(240, 60));
  QCOMPARE(closeRequested.count(), 0);
}

void ActivityDrawerTest::closingSlidesOutAndHides() {
  OpenOverlay host;
  QVERIFY(host.overlay->isVisible());
  // isOpen turns false at once while the overlay stays visible during the slide; QTRY polls until
  // it hides.
  host.overlay->setOpen(false);
  QVERIFY(!host.overlay->isOpen());
  QTRY_VERIFY(!host.overlay->isVisible());
  QCOMPARE(host.overlay->progress(), 0.0);
  // Opening again slides it back to rest at the bottom edge.
  host.overlay->setOpen(true);
  QVERIFY(host.overlay->isVisible());
  // Reopening animates progress back to 1.0, and at rest the drawer's bottom meets the window's
  // bottom.
  QTRY_COMPARE(host.overlay->progress(), 1.0);
  QCOMPARE(host.drawer()->geometry().bottom(), host.window.rect().bottom());
}

void ActivityDrawerTest::staysLeftToRightInPersian() {
  OpenOverlay host(QStringLiteral("line"));
  // The window becomes right-to-left, but the drawer must keep left-to-right layout.
  host.window.setLayoutDirection(Qt::RightToLeft);
  host.drawer()->setLanguage(QStringLiteral("fa"));
  QCOMPARE(host.drawer()->layoutDirection(), Qt::LeftToRight);
  auto* terminal = host.drawer()->findChild<QLabel*>(QStringLiteral("activityTerminalSymbol"));
  auto* refresh = host.drawer()->findChild<QToolButton*>(QStringLiteral("activityRefreshButton"));
  auto* text = host.drawer()->findChild<QLabel*>(QStringLiteral("activityText"));
  QVERIFY(terminal && refresh && text);
  // The terminal symbol stays left of the refresh button and the text starts near the left edge,
  // under 40 points in.
  QVERIFY(terminal->x() < refresh->x());
  QVERIFY(text->x() < 40);
  // The accessible name is still translated even though the layout is not mirrored.
  QCOMPARE(refresh->accessibleName(), texts::persian(texts::Id::Refresh));
}

// The spring is stepped by hand (paused, then set to a time) so the test sees exact positions.
void ActivityDrawerTest::toggleDuringTheSpringStartsWhereTheDrawerIs() {
  QWidget window;
  window.resize(480, 635);
  auto* overlay = new ActivityOverlay([] { return QString(); }, &window);
  window.show();
  // The spring is found by object name so it can be stepped by hand.
  auto* spring = overlay->findChild<QVariantAnimation*>(QStringLiteral("drawerSpring"));
  QVERIFY(spring);

  overlay->setOpen(true);
  spring->pause();
  // 40 ms into opening, progress must be well between closed and open, inside 0.05 to 0.8.
  spring->setCurrentTime(40);
  const qreal partlyOpen = overlay->progress();
  QVERIFY2(partlyOpen > 0.05 && partlyOpen < 0.8, qPrintable(QString::number(partlyOpen)));

  overlay->setOpen(false);
  spring->pause();
  // 1 ms into closing, progress must still be within 0.05 of where opening stopped, so closing
  // starts from the drawer's position instead of jumping to fully open.
  spring->setCurrentTime(1);
  QVERIFY2(
      qAbs(overlay->progress() - partlyOpen) < 0.05,
      qPrintable(QStringLiteral("closing began at %1, the drawer was at %2").arg(overlay->progress()).arg(partlyOpen)));
  // At the end of its duration the closing spring has reached exactly 0.
  spring->setCurrentTime(spring->duration());
  QCOMPARE(overlay->progress(), 0.0);
}

// Builds the application object the widgets need and runs every private slot as a test.
QTEST_MAIN(ActivityDrawerTest)
#include "activity_drawer_test.moc"
