/*
 * Paints the whole mode row itself: a rounded background whose fill depends on selection and dark
 * mode, a circle or check-mark glyph, and the mode's text. setSelected and setDarkMode repaint
 * only when the value actually changes. sizeHint uses the same padding and spacing constants as
 * paintEvent, so the hint matches the painted layout. The focus outline depends on how focus
 * arrived, so clicking a row does not draw a ring.
 */
#include "views/ModeButton.hpp"

#include <QEvent>
#include <QFocusEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>

#include "views/Brand.hpp"
#include "views/Symbols.hpp"
#include "views/Theme.hpp"

namespace {

constexpr int kPadding = 12;
constexpr int kSpacing = 12;
constexpr int kRadius = 10;
constexpr int kSymbolPixels = 17;

QFont symbolFont() { return Symbols::font(kSymbolPixels); }

}  // namespace

ModeButton::ModeButton(AccessSettings::Mode mode, QWidget* parent) : QAbstractButton(parent), m_mode(mode) {
  // The object name and the accessible description both come from the mode's text, so each mode's
  // button gets its own name.
  setObjectName(QStringLiteral("modeButton_") + AccessSettings::modeText(mode));
  setFont(Theme::font(13));
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setAccessibleDescription(AccessSettings::modeText(mode));
}

void ModeButton::setSelected(bool selected) {
  if (selected == m_selected) return;
  m_selected = selected;
  update();
}

void ModeButton::setDarkMode(bool darkMode) {
  if (darkMode == m_darkMode) return;
  m_darkMode = darkMode;
  update();
}

// The width is padding on both sides, a square symbol box as wide as the symbol font's height, the
// spacing and the text's advance. For example, a symbol height of 20 and a text advance of 100
// give 24 + 20 + 12 + 100 = 156. minimumSizeHint returns the same size, so the row never shrinks
// below it.
QSize ModeButton::sizeHint() const {
  const QFontMetrics symbol(symbolFont());
  const int content = std::max(symbol.height(), fontMetrics().height());
  return {2 * kPadding + symbol.height() + kSpacing + fontMetrics().horizontalAdvance(text()), 2 * kPadding + content};
}

void ModeButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), kRadius, kRadius);
  // A selected row gets a faint green tint. Otherwise the panel colour is used at full opacity in
  // dark mode but only 8 % in light mode.
  const QColor fill = m_selected ? Brand::withOpacity(Brand::green(), 0.12)
                                 : Brand::withOpacity(Brand::panel(), m_darkMode ? 1.0 : 0.08);
  p.fillPath(shape, fill);
  if (m_keyboardFocus) {
    p.setPen(QPen(Brand::withOpacity(Brand::green(), 0.6), 1));
    p.drawPath(shape);
  }

  const QFontMetrics symbolMetrics(symbolFont());
  const int symbolSize = symbolMetrics.height();
  const QRect inner = rect().adjusted(kPadding, kPadding, -kPadding, -kPadding);
  // Laid out for left to right, then mirrored for right to left.
  const QRect symbolBox(inner.left(), inner.center().y() - symbolSize / 2, symbolSize, symbolSize);
  // The text starts one pixel after symbolBox.right(), because QRect::right is inclusive, plus the
  // spacing. It takes the rest of the inner width.
  const QRect textBox(symbolBox.right() + 1 + kSpacing, inner.top(), inner.right() - symbolBox.right() - kSpacing,
                      inner.height());
  const Qt::LayoutDirection direction = layoutDirection();

  p.setFont(symbolFont());
  p.setPen(m_selected ? Brand::green() : (m_darkMode ? Brand::muted() : Brand::grey()));
  // visualRect flips the box horizontally in right-to-left layouts, so the glyph moves to the
  // right edge.
  p.drawText(QStyle::visualRect(direction, rect(), symbolBox), Qt::AlignCenter,
             Symbols::glyph(m_selected ? u"checkmark.circle.fill" : u"circle"));

  p.setFont(font());
  p.setPen(palette().color(QPalette::WindowText));
  // Text alignment follows the direction too, so right-to-left text sits against the mirrored
  // symbol.
  const Qt::Alignment side = direction == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
  p.drawText(QStyle::visualRect(direction, rect(), textBox), int(side | Qt::AlignVCenter | Qt::TextSingleLine), text());
}

void ModeButton::changeEvent(QEvent* event) {
  // Direction and palette are read only in paintEvent, so a change to either needs a repaint.
  if (event->type() == QEvent::LayoutDirectionChange || event->type() == QEvent::PaletteChange) update();
  QAbstractButton::changeEvent(event);
}

void ModeButton::focusInEvent(QFocusEvent* event) {
  QAbstractButton::focusInEvent(event);
  const Qt::FocusReason reason = event->reason();
  // Only tab, backtab and shortcut focus count as keyboard focus. Focus from a click leaves the
  // ring off.
  m_keyboardFocus =
      reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
  update();
}

void ModeButton::focusOutEvent(QFocusEvent* event) {
  QAbstractButton::focusOutEvent(event);
  m_keyboardFocus = false;
  update();
}
