/*
 * Draws the handle as one centred group of an upward chevron and a label, and turns pointer input
 * into openRequested through a HandleGesture. A left press starts the gesture and holds the button
 * down, moves feed it travel, and the release asks it with kOpenDragDistance, so a tap or an
 * upward drag past 30 points opens the drawer. Left presses never reach QAbstractButton, so they
 * emit no clicked; keyboard activation does, and is forwarded to the same signal. A dotted outline
 * marks focus that came from the keyboard.
 */
#include "views/ActivityHandle.hpp"

#include <QFocusEvent>
#include <QMouseEvent>
#include <QPainter>

#include "views/Brand.hpp"
#include "views/Symbols.hpp"
#include "views/Theme.hpp"

namespace {
constexpr int kMinimumWidth = 102;
constexpr int kMinimumHeight = 31;
constexpr int kSpacing = 7;
constexpr int kPixelSize = 12;
}  // namespace

ActivityHandle::ActivityHandle(QWidget* parent) : QAbstractButton(parent), m_color(Brand::muted()) {
  setObjectName(QStringLiteral("activityHandle"));
  setFont(Theme::font(kPixelSize, QFont::Medium));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // Keyboard activation arrives as a click; pointer presses go through the gesture.
  connect(this, &QAbstractButton::clicked, this, &ActivityHandle::openRequested);
}

void ActivityHandle::setColor(const QColor& color) {
  m_color = color;
  update();
}

QSize ActivityHandle::sizeHint() const {
  const QFontMetrics text(font());
  const QFontMetrics symbol(Symbols::font(kPixelSize, QFont::Medium));
  // The 16 is padding beyond the glyph, the gap and the label; for example a 10-point chevron and
  // a 40-point label give 73, so the 102 minimum wins.
  const int content =
      symbol.horizontalAdvance(Symbols::glyph(u"chevron.up")) + kSpacing + text.horizontalAdvance(this->text()) + 16;
  return {std::max(kMinimumWidth, content), kMinimumHeight};
}

void ActivityHandle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  painter.setPen(m_color);
  const QFont symbolFont = Symbols::font(kPixelSize, QFont::Medium);
  const QString chevron = Symbols::glyph(u"chevron.up");
  const int symbolWidth = QFontMetrics(symbolFont).horizontalAdvance(chevron);
  const int textWidth = fontMetrics().horizontalAdvance(text());
  const int total = symbolWidth + kSpacing + textWidth;
  // Centres the group: with a width of 102 and a total of 60, left is 21 in either direction.
  const int left = (width() - total) / 2;
  // A horizontal row: mirrored in right-to-left layouts.
  const bool mirrored = layoutDirection() == Qt::RightToLeft;
  const QRect symbolRect(mirrored ? left + textWidth + kSpacing : left, 0, symbolWidth, height());
  const QRect textRect(mirrored ? left : left + symbolWidth + kSpacing, 0, textWidth, height());
  painter.setFont(symbolFont);
  painter.drawText(symbolRect, Qt::AlignCenter, chevron);
  painter.setFont(font());
  painter.drawText(textRect, Qt::AlignCenter, text());
  // Drawn half a point inside the edge so the one-point dotted line stays within the widget.
  if (m_keyboardFocus) {
    painter.setPen(QPen(Brand::withOpacity(m_color, 0.5), 1, Qt::DotLine));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
}

void ActivityHandle::mousePressEvent(QMouseEvent* event) {
  // Other buttons keep the base behaviour and start no gesture.
  if (event->button() != Qt::LeftButton) return QAbstractButton::mousePressEvent(event);
  m_gesture.press(event->position());
  setDown(true);
  event->accept();
}

void ActivityHandle::mouseMoveEvent(QMouseEvent* event) {
  // Moves with no gesture under way, such as plain hovering, go to the base class.
  if (!m_gesture.active()) return QAbstractButton::mouseMoveEvent(event);
  m_gesture.move(event->position());
  event->accept();
}

void ActivityHandle::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !m_gesture.active()) return QAbstractButton::mouseReleaseEvent(event);
  setDown(false);
  event->accept();
  if (m_gesture.release(event->position(), kOpenDragDistance)) emit openRequested();
}

void ActivityHandle::focusInEvent(QFocusEvent* event) {
  QAbstractButton::focusInEvent(event);
  const Qt::FocusReason reason = event->reason();
  // Only keyboard-driven focus shows the outline; a click that focuses the handle does not.
  m_keyboardFocus =
      reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
  update();
}

void ActivityHandle::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  m_keyboardFocus = false;
  update();
}
