// The orb's point cloud, its frame schedule, and that rotation stays continuous when
// the mode changes. Time comes from a test clock; nothing sleeps.

#include <QtTest>

#include <QImage>
#include <QPainter>

#include <cmath>
#include <thread>
#include <vector>

#include "views/OrbDustField.hpp"
#include "views/OrbRenderer.hpp"
#include "views/ParticleOrb.hpp"

// Lets OrbMode be used as a QTest data column and read back with QFETCH.
Q_DECLARE_METATYPE(OrbMode)

namespace {

// A clock the test moves by hand.
struct TestClock {
  // Starts at 1000, so a newly built orb reports a motion epoch of 1000.0.
  double now = 1000.0;
  ParticleOrb::Clock function() {
    // The lambda captures this, so the TestClock must outlive the orb. Each test declares the
    // clock before the orb, so the clock is destroyed after it.
    return [this] { return now; };
  }
};

// QWidget::render draws into the transparent image without the widget having to be shown, so
// hidden orbs can be compared pixel by pixel.
QImage render(ParticleOrb& orb) {
  QImage image(orb.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  orb.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  return image;
}

// Six decimals match the 1e-6 tolerance used when comparing points.
QString describe(const OrbDust& p) {
  return QStringLiteral("(%1, %2, %3, %4, %5, %6)")
      .arg(p.x, 0, 'f', 6)
      .arg(p.y, 0, 'f', 6)
      .arg(p.z, 0, 'f', 6)
      .arg(p.size, 0, 'f', 6)
      .arg(p.phase, 0, 'f', 6)
      .arg(p.tint, 0, 'f', 6);
}

}  // namespace

class ParticleOrbTest : public QObject {
  Q_OBJECT

 private slots:
  // First, so that the concurrent callers really race for the one-time generation.
  void fieldIsSharedUnderConcurrentFirstUse() {
    // Each thread writes only its own slot, so no locking is needed. join() orders the writes
    // before the reads below.
    std::vector<const std::vector<OrbDust>*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&seen, i] { seen[i] = &OrbDustField::points(); });
    }
    for (auto& thread : threads) thread.join();
    // Every thread must have received the same vector address, which means the field was generated
    // once and shared.
    for (const auto* list : seen) QCOMPARE(list, &OrbDustField::points());
    QCOMPARE(int(OrbDustField::points().size()), OrbDustField::kPointCount);
  }

  void fieldStartsWithKnownPoints_data() {
    QTest::addColumn<int>("index");
    QTest::addColumn<QList<double>>("expected");
    // Fixed values that pin the generator's output to six decimals.
    QTest::newRow("first point") << 0 << QList<double>{-0.477490, 0.875648, -0.008402, 0.771125, 0.599053, 0.545325};
    QTest::newRow("second point") << 1 << QList<double>{-0.912079, -0.307785, 0.271206, 0.731035, 4.154405, 0.550111};
  }

  void fieldStartsWithKnownPoints() {
    QFETCH(int, index);
    QFETCH(QList<double>, expected);
    const OrbDust& p = OrbDustField::points()[index];
    const double actual[] = {p.x, p.y, p.z, p.size, p.phase, p.tint};
    for (int i = 0; i < 6; ++i) {
      QVERIFY2(std::abs(actual[i] - expected[i]) < 1e-6, qPrintable(describe(p)));
    }
  }

  void fieldShapeAndRepeatability() {
    const auto& points = OrbDustField::points();
    int brightTints = 0;
    for (int i = 0; i < int(points.size()); ++i) {
      const OrbDust& p = points[i];
      const double r = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
      // The first kShellCount points form a shell with radius in [0.93, 1.01). Every later point
      // lies inside radius 0.94.
      if (i < OrbDustField::kShellCount) {
        QVERIFY2(r >= 0.93 - 1e-12 && r < 1.01, qPrintable(QStringLiteral("shell point %1 at %2").arg(i).arg(r)));
      } else {
        QVERIFY2(r < 0.94, qPrintable(QStringLiteral("inner point %1 at %2").arg(i).arg(r)));
      }
      QVERIFY(p.size >= 0.48 && p.size < 1.33);
      QVERIFY(p.phase >= 0 && p.phase < 2 * M_PI);
      QVERIFY(p.tint >= 0 && p.tint < 1);
      if (p.tint > 0.83) ++brightTints;
    }
    // A fixed count of points with tint above 0.83, pinning the tint distribution of the generated
    // field.
    QCOMPARE(brightTints, 709);

    // A second, separate generation must match field by field with exact equality, so the
    // generator is deterministic.
    const auto again = OrbDustField::generate();
    QCOMPARE(again.size(), points.size());
    for (std::size_t i = 0; i < again.size(); ++i) {
      QVERIFY(again[i].x == points[i].x && again[i].y == points[i].y && again[i].z == points[i].z &&
              again[i].size == points[i].size && again[i].phase == points[i].phase && again[i].tint == points[i].tint);
    }
  }

  // 10 s connecting, then connected: 17.2 rad banked, epoch at the switch, no jump.
  void modeChangeKeepsAngleContinuous() {
    TestClock clock;
    ParticleOrb orb(OrbMode::connecting, nullptr, clock.function());
    orb.setReduceMotion(false);
    QCOMPARE(orb.motionEpoch(), 1000.0);
    QCOMPARE(orb.rotationOffset(), 0.0);

    clock.now = 1010.0;
    // Angle = offset + elapsed × speed. At 1010 in connecting mode: 0 + (1010 − 1000) × 1.72 =
    // 17.2 rad.
    const double angleBefore = orb.rotationOffset() + (clock.now - orb.motionEpoch()) * speed(orb.mode());
    orb.setMode(OrbMode::connected);
    // The switch banks the 17.2 rad into the offset and moves the epoch to now, so the elapsed
    // part restarts at zero under the new speed.
    QVERIFY2(std::abs(orb.rotationOffset() - 17.2) < 1e-9, qPrintable(QString::number(orb.rotationOffset(), 'f', 12)));
    QCOMPARE(orb.motionEpoch(), 1010.0);
    const double angleAfter = orb.rotationOffset() + (clock.now - orb.motionEpoch()) * speed(orb.mode());
    // Exact equality: 17.2 + 0 × 0.92 after the switch equals 0 + 10 × 1.72 before it.
    QCOMPARE(angleAfter, angleBefore);

    // Setting the same mode again changes nothing; a clock that went backwards adds nothing.
    clock.now = 1012.0;
    // Setting the current mode again leaves the epoch at 1010 even though two seconds passed.
    orb.setMode(OrbMode::connected);
    QCOMPARE(orb.motionEpoch(), 1010.0);
    clock.now = 1005.0;
    // Now is 1005, before the epoch at 1010. The negative elapsed time adds nothing to the offset,
    // and the epoch moves back to 1005.
    orb.setMode(OrbMode::disconnected);
    QVERIFY(std::abs(orb.rotationOffset() - 17.2) < 1e-9);
    QCOMPARE(orb.motionEpoch(), 1005.0);
  }

  void modeProperties_data() {
    QTest::addColumn<OrbMode>("mode");
    QTest::addColumn<double>("speedValue");
    QTest::addColumn<double>("interval");
    QTest::addColumn<int>("intervalMs");
    // The last column is the interval in whole milliseconds, rounded up: 1/30 s ≈ 33.3 ms gives 34
    // and 1/22 s ≈ 45.5 ms gives 46.
    QTest::newRow("disconnected") << OrbMode::disconnected << 0.58 << 0.05 << 50;
    QTest::newRow("connecting") << OrbMode::connecting << 1.72 << 1.0 / 30.0 << 34;
    QTest::newRow("connected") << OrbMode::connected << 0.92 << 1.0 / 22.0 << 46;
  }

  void modeProperties() {
    QFETCH(OrbMode, mode);
    QFETCH(double, speedValue);
    QFETCH(double, interval);
    QFETCH(int, intervalMs);
    QCOMPARE(speed(mode), speedValue);
    QCOMPARE(refreshInterval(mode), interval);
    TestClock clock;
    ParticleOrb orb(mode, nullptr, clock.function());
    QCOMPARE(orb.frameIntervalMs(), intervalMs);
  }

  // Frames run only while shown, active and not reduced.
  void frameSchedule_data() {
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("reduce");
    QTest::addColumn<bool>("animating");
    QTest::newRow("shown, active") << true << true << false << true;
    QTest::newRow("window inactive") << true << false << false << false;
    QTest::newRow("reduce motion") << true << true << true << false;
    QTest::newRow("hidden") << false << true << false << false;
  }

  void frameSchedule() {
    QFETCH(bool, shown);
    QFETCH(bool, active);
    QFETCH(bool, reduce);
    QFETCH(bool, animating);
    TestClock clock;
    ParticleOrb orb(OrbMode::connecting, nullptr, clock.function());
    orb.resize(120, 120);
    orb.setReduceMotion(reduce);
    // The override stands in for the window's real activation, so no window manager is needed.
    orb.setSceneActiveOverride(active);
    if (shown) orb.show();
    QCOMPARE(orb.isAnimating(), animating);

    // Resuming after a pause takes the angle for the current time.
    if (shown && !reduce) {
      orb.setSceneActiveOverride(false);
      QVERIFY(!orb.isAnimating());
      clock.now = 1042.0;
      orb.setSceneActiveOverride(true);
      QVERIFY(orb.isAnimating());
      // On resume the frame time jumps to the clock's current value instead of continuing from
      // where the pause began.
      QCOMPARE(orb.frameTime(), 1042.0);
    }
  }

  // Without an override the orb follows its window's real activation.
  void followsWindowActivation() {
    TestClock clock;
    QWidget window;
    window.resize(200, 200);
    // Owned by window, which deletes it.
    auto* orb = new ParticleOrb(OrbMode::connecting, &window, clock.function());
    orb->resize(200, 200);
    orb->setReduceMotion(false);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    // Activation reaches the orb through events, so the check is retried until it holds.
    QTRY_VERIFY(orb->isAnimating());

    QWidget other;
    other.resize(50, 50);
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QTRY_VERIFY(!orb->isAnimating());
  }

  // The timer really produces frames that move.
  void ticksAdvanceTheFrame() {
    TestClock clock;
    ParticleOrb orb(OrbMode::connected, nullptr, clock.function());
    orb.resize(160, 160);
    orb.setReduceMotion(false);
    orb.setSceneActiveOverride(true);
    orb.show();
    const QImage first = render(orb);
    clock.now = 1001.5;
    // The clock is moved by hand. The orb's own timer has to tick and read the new time, so the
    // check is retried rather than slept for.
    QTRY_COMPARE(orb.frameTime(), 1001.5);
    QVERIFY(render(orb) != first);
  }

  // Under reduce motion every frame is drawn at the motion epoch; a mode change still redraws.
  void reduceMotionDrawsStillFrames_data() {
    QTest::addColumn<OrbMode>("mode");
    QTest::addColumn<bool>("dark");
    QTest::newRow("connecting, dark") << OrbMode::connecting << true;
    QTest::newRow("connected, light") << OrbMode::connected << false;
    QTest::newRow("disconnected, dark") << OrbMode::disconnected << true;
  }

  void reduceMotionDrawsStillFrames() {
    QFETCH(OrbMode, mode);
    QFETCH(bool, dark);
    TestClock clock;
    ParticleOrb orb(mode, nullptr, clock.function());
    orb.resize(200, 200);
    orb.setDarkAppearance(dark);
    orb.setReduceMotion(true);
    orb.setSceneActiveOverride(true);
    orb.show();
    QVERIFY(!orb.isAnimating());
    const QImage first = render(orb);
    clock.now = 1003.7;
    const QImage second = render(orb);
    // Under reduce motion, 3.7 s of clock time changes nothing in the picture.
    QVERIFY(first == second);

    // Always switches to a different mode: connected goes to connecting, and any other mode goes
    // to connected.
    orb.setMode(mode == OrbMode::connected ? OrbMode::connecting : OrbMode::connected);
    QVERIFY(!orb.isAnimating());
    QVERIFY(render(orb) != first);
  }

  // Transparent outside the halo, and the same picture in both layout directions.
  void frameIsTransparentAndNeverMirrored() {
    TestClock clock;
    ParticleOrb orb(OrbMode::connected, nullptr, clock.function());
    orb.resize(375, 375);
    orb.setReduceMotion(true);
    const QImage leftToRight = render(orb);
    // The corners of the 375 × 375 frame are fully transparent, while the centre pixel at (187,
    // 187) has colour.
    QCOMPARE(qAlpha(leftToRight.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(leftToRight.pixel(374, 374)), 0);
    QVERIFY(qAlpha(leftToRight.pixel(187, 187)) > 0);
    orb.setLayoutDirection(Qt::RightToLeft);
    // Right-to-left layout must give exactly the same image as left-to-right.
    QVERIFY(render(orb) == leftToRight);
  }

  // Logical coordinates: at twice the pixel density the cloud covers the same area.
  void drawsInLogicalCoordinates() {
    OrbFrame frame;
    frame.mode = OrbMode::connected;
    frame.reduceMotion = true;
    auto coverage = [&frame](double ratio) {
      // The buffer is ratio times larger in pixels, and the device pixel ratio makes the renderer
      // see a 200 × 200 logical frame.
      QImage image(int(200 * ratio), int(200 * ratio), QImage::Format_ARGB32_Premultiplied);
      image.setDevicePixelRatio(ratio);
      OrbRenderer renderer;
      renderer.render(image, frame);
      // Measures the horizontal extent of pixels with alpha above 40, starting from an empty range
      // of left = width, right = -1.
      int left = image.width(), right = -1;
      for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
          if (qAlpha(image.pixel(x, y)) > 40) left = std::min(left, x), right = std::max(right, x);
      // Dividing by the ratio turns the pixel span back into logical units, so both densities can
      // be compared.
      return (right - left + 1) / ratio;
    };
    const double single = coverage(1.0);
    const double doubled = coverage(2.0);
    QVERIFY2(std::abs(single - doubled) <= 2.0, qPrintable(QStringLiteral("%1 vs %2").arg(single).arg(doubled)));
    // The cloud spans about 2 x 0.412 of the frame.
    QVERIFY2(single > 150 && single < 185, qPrintable(QString::number(single)));
  }
};

QTEST_MAIN(ParticleOrbTest)
#include "particle_orb_test.moc"
