#include "views/ElidedLabel.hpp"

#include <QPainter>

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QWidget(parent), m_text(text) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setToolTip(text);
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(m_text, Qt::ElideMiddle, width()); }

QSize ElidedLabel::sizeHint() const {
  return {fontMetrics().horizontalAdvance(m_text), fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const { return {fontMetrics().horizontalAdvance(QStringLiteral("a…b")), fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(foregroundRole()));
  // Paths read left to right even in a right-to-left panel; only their place mirrors.
  const Qt::Alignment side = layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft;
  p.drawText(rect(), int(side | Qt::AlignVCenter | Qt::TextSingleLine), shownText());
}
