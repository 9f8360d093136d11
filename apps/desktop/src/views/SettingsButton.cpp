/*
 * Paints the header's gear button itself: a rounded square in the panel colour, a green ring only
 * when focus came from the keyboard, and the gear glyph centred in the symbol font. setDarkMode
 * and the focus handlers only store state and repaint.
 */
#include "views/SettingsButton.hpp"

#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>

#include "views/Brand.hpp"
#include "views/Symbols.hpp"

namespace {
constexpr qreal kCornerRadius = 11;
}  // namespace

SettingsButton::SettingsButton(QWidget* parent) : QAbstractButton(parent) {
  setObjectName(QStringLiteral("settingsButton"));
  setFixedSize(kSize, kSize);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
}

void SettingsButton::setDarkMode(bool darkMode) {
  m_darkMode = darkMode;
  update();
}

void SettingsButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // In light mode the panel colour is laid at 0.08 opacity, so the square is only a faint tint.
  painter.setBrush(Brand::withOpacity(Brand::panel(), m_darkMode ? 1.0 : 0.08));
  painter.drawRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
  if (m_keyboardFocus) {
    painter.setPen(QPen(Brand::withOpacity(Brand::green(), 0.6), 1.5));
    painter.setBrush(Qt::NoBrush);
    // Inset by half the 1.5 pen width so the whole stroke stays inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), kCornerRadius, kCornerRadius);
  }
  painter.setPen(m_darkMode ? Brand::muted() : Brand::grey());
  painter.setFont(Symbols::font(20, QFont::Medium));
  painter.drawText(rect(), Qt::AlignCenter, Symbols::glyph(u"gearshape"));
}

void SettingsButton::focusInEvent(QFocusEvent* event) {
  QAbstractButton::focusInEvent(event);
  const Qt::FocusReason reason = event->reason();
  // Mouse presses and window activation leave the ring off; only Tab, Backtab and shortcuts turn
  // it on.
  m_keyboardFocus =
      reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
  update();
}

void SettingsButton::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  m_keyboardFocus = false;
  update();
}
