#include "views/ActivityOverlay.hpp"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QMouseEvent>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "views/ActivityDrawer.hpp"

namespace {

// The window's spring: response 0.48 s, damping fraction 0.86, no blend. Position of a unit
// step after `t` seconds for an underdamped spring.
qreal springStep(qreal t) {
  constexpr qreal kResponse = 0.48;
  constexpr qreal kDamping = 0.86;
  const qreal omega = 2 * std::numbers::pi / kResponse;
  const qreal decay = kDamping * omega;
  const qreal damped = omega * std::sqrt(1 - kDamping * kDamping);
  return 1 - std::exp(-decay * t) * (std::cos(damped * t) + decay / damped * std::sin(damped * t));
}

// Long enough for the spring to come within a thousandth of its end.
constexpr int kSettleMilliseconds = 700;

}  // namespace

ActivityOverlay::ActivityOverlay(std::function<QString()> loadActivity, QWidget* parent)
    : QWidget(parent), m_drawer(new ActivityDrawer(std::move(loadActivity), this)) {
  setObjectName(QStringLiteral("activityOverlay"));
  setAttribute(Qt::WA_NoSystemBackground);

  // setGraphicsEffect takes ownership; a QObject parent as well would delete it twice.
  auto* shadow = new QGraphicsDropShadowEffect;
  shadow->setColor(QColor(0, 0, 0, 64));  // black at 0.25
  shadow->setBlurRadius(22);
  shadow->setOffset(0, -7);
  m_drawer->setGraphicsEffect(shadow);
  connect(m_drawer, &ActivityDrawer::closeRequested, this, &ActivityOverlay::closeRequested);

  m_animation = new QVariantAnimation(this);
  m_animation->setObjectName(QStringLiteral("drawerSpring"));
  m_animation->setDuration(kSettleMilliseconds);
  connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    const qreal t = value.toReal() * kSettleMilliseconds / 1000.0;
    const qreal to = m_open ? 1 : 0;
    const qreal from = m_springStart;
    setProgress(from + (to - from) * springStep(t));
  });
  connect(m_animation, &QVariantAnimation::finished, this, [this] { setProgress(m_open ? 1 : 0); });

  if (parent) {
    parent->installEventFilter(this);
    setGeometry(parent->rect());
  }
  placeDrawer();
  hide();
}

void ActivityOverlay::setOpen(bool open, bool animated) {
  if (open == m_open) return;
  m_open = open;
  m_animation->stop();
  if (open) {
    if (parentWidget()) setGeometry(parentWidget()->rect());
    show();
    raise();
  }
  if (!animated) {
    setProgress(open ? 1 : 0);
    return;
  }
  // A toggle during the spring starts the new one where the drawer is, not at the far end.
  m_springStart = m_progress;
  m_animation->setStartValue(0.0);
  m_animation->setEndValue(1.0);
  m_animation->start();
}

void ActivityOverlay::setProgress(qreal progress) {
  m_progress = progress;
  placeDrawer();
  update();
  if (!m_open && m_animation->state() != QAbstractAnimation::Running && progress <= 0) hide();
}

void ActivityOverlay::placeDrawer() {
  const int shown = qRound(ActivityDrawer::kHeight * m_progress);
  m_drawer->setGeometry(0, height() - shown, width(), ActivityDrawer::kHeight);
}

void ActivityOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QColor dim(Qt::black);
  dim.setAlphaF(static_cast<float>(kDimOpacity * std::clamp<qreal>(m_progress, 0, 1)));
  p.fillRect(rect(), dim);
}

void ActivityOverlay::mousePressEvent(QMouseEvent* event) {
  // Presses that reach the overlay itself landed on the dimmed window, not on the drawer.
  m_pressedOnDim = event->button() == Qt::LeftButton && !m_drawer->geometry().contains(event->position().toPoint());
  event->accept();
}

void ActivityOverlay::mouseReleaseEvent(QMouseEvent* event) {
  const bool tap = m_pressedOnDim && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  m_pressedOnDim = false;
  event->accept();
  if (tap && m_open) emit closeRequested();
}

bool ActivityOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) {
    setGeometry(parentWidget()->rect());
    placeDrawer();
  }
  return QWidget::eventFilter(watched, event);
}
