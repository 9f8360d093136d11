#include "views/ParticleOrb.hpp"

#include <QEvent>
#include <QPainter>
#include <QtMath>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDateOffset = 978307200.0;

}  // namespace

ParticleOrb::ParticleOrb(OrbMode mode, QWidget* parent, Clock clock)
    : QWidget(parent), m_clock(clock ? std::move(clock) : Clock(&ParticleOrb::referenceNow)), m_mode(mode) {
  m_motionEpoch = m_clock();
  m_frameTime = m_motionEpoch;
  setObjectName(QStringLiteral("particleOrb"));
  // The orb is decoration; the button around it carries the label.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  setAccessibleName(QString());
}

double ParticleOrb::referenceNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count() - kReferenceDateOffset;
}

void ParticleOrb::setMode(OrbMode mode) {
  if (mode == m_mode) return;
  const double now = m_clock();
  m_rotationOffset += std::max(now - m_motionEpoch, 0.0) * speed(m_mode);
  m_motionEpoch = now;
  m_frameTime = now;
  m_mode = mode;
  updateSchedule();
  // Also under reduce motion: the still frame shows the new mode and the banked angle.
  update();
}

void ParticleOrb::setDarkAppearance(bool dark) {
  if (dark == m_dark) return;
  m_dark = dark;
  update();
}

void ParticleOrb::setReduceMotion(bool reduce) {
  if (reduce == m_reduceMotion) return;
  m_reduceMotion = reduce;
  updateSchedule();
  update();
}

void ParticleOrb::setSceneActiveOverride(std::optional<bool> active) {
  m_activeOverride = active;
  updateSchedule();
}

bool ParticleOrb::sceneActive() const {
  if (m_activeOverride) return *m_activeOverride;
  return isActiveWindow();
}

int ParticleOrb::frameIntervalMs() const {
  // Round up so that frames never come faster than the mode allows.
  return static_cast<int>(std::ceil(refreshInterval(m_mode) * 1000.0 - 1e-9));
}

void ParticleOrb::updateSchedule() {
  const bool run = isVisible() && sceneActive() && !m_reduceMotion;
  if (!run) {
    m_timer.stop();
    return;
  }
  if (!m_timer.isActive()) {
    // Resuming: show the angle for the current time at once.
    m_frameTime = m_clock();
    update();
  }
  m_timer.start(frameIntervalMs(), Qt::PreciseTimer, this);
}

OrbFrame ParticleOrb::currentFrame() const {
  OrbFrame frame;
  frame.mode = m_mode;
  frame.dark = m_dark;
  frame.reduceMotion = m_reduceMotion;
  frame.motionEpoch = m_motionEpoch;
  frame.rotationOffset = m_rotationOffset;
  frame.time = m_frameTime;
  return frame;
}

void ParticleOrb::timerEvent(QTimerEvent* event) {
  if (event->timerId() != m_timer.timerId()) {
    QWidget::timerEvent(event);
    return;
  }
  m_frameTime = m_clock();
  update();
}

bool ParticleOrb::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // The window's activation reaches child widgets as these two events.
  if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate) updateSchedule();
  return handled;
}

void ParticleOrb::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange) updateSchedule();
  QWidget::changeEvent(event);
}

void ParticleOrb::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateSchedule();
}

void ParticleOrb::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  updateSchedule();
}

void ParticleOrb::paintEvent(QPaintEvent*) {
  const qreal ratio = devicePixelRatioF();
  const QSize pixels(qCeil(width() * ratio), qCeil(height() * ratio));
  if (m_frameImage.size() != pixels || m_frameImage.devicePixelRatio() != ratio) {
    m_frameImage = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    m_frameImage.setDevicePixelRatio(ratio);
  }
  m_renderer.render(m_frameImage, currentFrame());
  // The orb is never mirrored: its picture is the same in both layout directions.
  QPainter painter(this);
  painter.drawImage(QPointF(0, 0), m_frameImage);
}
