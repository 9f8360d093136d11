/*
 * Builds the main button from two children: a ParticleOrb filling the square, and a power-symbol
 * label centred on it. Both are hidden from accessibility, and the label lets mouse events through
 * so presses reach the button. setMode forwards the mode to the orb and shows the power symbol
 * only while disconnected. The button paints nothing except a keyboard focus ring, and hitButton
 * limits presses to the inscribed circle.
 */
#include "views/OrbButton.hpp"

#include <QFocusEvent>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

#include "views/AccessibilityHidden.hpp"
#include "views/Brand.hpp"
#include "views/Symbols.hpp"

namespace {
constexpr int kPowerFrame = 110;
}

OrbButton::OrbButton(QWidget* parent, ParticleOrb::Clock clock)
    : QAbstractButton(parent),
      m_orb(new ParticleOrb(OrbMode::disconnected, this, std::move(clock))),
      m_power(new QLabel(this)) {
  setObjectName(QStringLiteral("mainButton"));
  setFixedSize(kSize, kSize);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // The button has a fixed size, so the orb's geometry is set once and never needs updating.
  m_orb->setGeometry(rect());
  // The button speaks for itself ("Connect", "Disconnect"); its pictures say nothing more.
  AccessibilityHidden::hide(m_orb);
  AccessibilityHidden::hide(m_power);

  m_power->setObjectName(QStringLiteral("powerSymbol"));
  m_power->setText(Symbols::glyph(u"power"));
  m_power->setFont(Symbols::font(43, QFont::Thin));
  m_power->setAlignment(Qt::AlignCenter);
  m_power->setAttribute(Qt::WA_TransparentForMouseEvents);
  // With kSize 375 and a 110-pixel frame, the label sits at (132, 132), centred under integer
  // division.
  m_power->setGeometry((kSize - kPowerFrame) / 2, (kSize - kPowerFrame) / 2, kPowerFrame, kPowerFrame);
  // Inside a button a label would take the button's text colour.
  m_power->setForegroundRole(QPalette::WindowText);
  QPalette palette = m_power->palette();
  palette.setColor(QPalette::WindowText, Brand::green());
  m_power->setPalette(palette);
  auto* glow = new QGraphicsDropShadowEffect;  // owned by the label once installed
  glow->setColor(Brand::withOpacity(Brand::green(), 0.34));
  glow->setBlurRadius(16);
  glow->setOffset(0, 0);
  m_power->setGraphicsEffect(glow);
}

void OrbButton::setMode(OrbMode mode) {
  m_orb->setMode(mode);
  // The power symbol is visible only for the disconnected mode.
  m_power->setVisible(mode == OrbMode::disconnected);
}

void OrbButton::setDarkAppearance(bool dark) { m_orb->setDarkAppearance(dark); }

// isHidden is used rather than isVisible, so the answer does not depend on whether the window is
// shown.
bool OrbButton::powerSymbolShown() const { return !m_power->isHidden(); }

bool OrbButton::hitButton(const QPoint& pos) const {
  const QPointF centre(width() / 2.0, height() / 2.0);
  // Adding half a pixel tests the pixel's centre. In the 375 square, the centre is (187.5, 187.5)
  // and the radius is 187.5. Pixel (0, 187) has offset (-187, 0) and counts; corner pixel (0, 0)
  // is about 264.5 away and does not.
  const QPointF offset = QPointF(pos) + QPointF(0.5, 0.5) - centre;
  const double radius = std::min(width(), height()) / 2.0;
  return offset.x() * offset.x() + offset.y() * offset.y() <= radius * radius;
}

void OrbButton::paintEvent(QPaintEvent*) {
  // No chrome of its own; a faint ring marks keyboard focus.
  if (!m_keyboardFocus || focusPolicy() == Qt::NoFocus) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Brand::withOpacity(Brand::green(), 0.35), 1.5));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
}

void OrbButton::focusInEvent(QFocusEvent* event) {
  QAbstractButton::focusInEvent(event);
  const Qt::FocusReason reason = event->reason();
  // Only tab, backtab and shortcut focus turn the ring on. Focus from a click does not.
  m_keyboardFocus =
      reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
  update();
}

void OrbButton::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  m_keyboardFocus = false;
  update();
}
