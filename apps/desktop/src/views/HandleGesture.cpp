/*
 * Press records the start, moves mark a drag past 15 points of travel, release judges.
 */
#include "views/HandleGesture.hpp"

#include <QLineF>

void HandleGesture::press(QPointF at) {
  m_start = at;
  m_active = true;
  m_dragging = false;
}

void HandleGesture::move(QPointF to) {
  if (m_active && QLineF(m_start, to).length() >= kMinimumDragTravel) m_dragging = true;
}

bool HandleGesture::release(QPointF at, qreal dragThreshold) {
  if (!m_active) return false;
  move(at);
  m_active = false;
  if (!m_dragging) return true;
  const qreal dy = at.y() - m_start.y();
  // With a threshold of -30, a drag from y 100 to y 60 gives dy -40 and succeeds.
  return dragThreshold < 0 ? dy < dragThreshold : dy > dragThreshold;
}
