/*
 * Holds the full text, shows it whole as a tooltip, and paints it shortened in the middle to the
 * widget's current width; it asks for the whole text's width but accepts as little as one
 * character either side of an ellipsis.
 */
#include "views/ElidedLabel.hpp"

#include <QPainter>
#include <QTextOption>

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QWidget(parent), m_text(text) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setToolTip(text);
}

// Returns the text unchanged when it fits the width.
QString ElidedLabel::shownText() const { return fontMetrics().elidedText(m_text, Qt::ElideMiddle, width()); }

QSize ElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(m_text), fontMetrics().height()}; }

QSize ElidedLabel::minimumSizeHint() const {
  return {fontMetrics().horizontalAdvance(QStringLiteral("a…b")), fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  // Paths read left to right even in a right-to-left panel; only their place mirrors.
  QTextOption option(Qt::AlignVCenter | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft));
  option.setTextDirection(Qt::LeftToRight);
  option.setWrapMode(QTextOption::NoWrap);
  p.drawText(QRectF(rect()), shownText(), option);
}
