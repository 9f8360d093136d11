#pragma once

#include <QPointF>

// Recognises the two gestures of a grab handle from one press, its moves and its release:
// a tap (the pointer never travelled 15 points from where it went down) or a drag (it did),
// judged by its vertical translation at the release.
class HandleGesture {
 public:
  static constexpr qreal kMinimumDragTravel = 15;

  void press(QPointF at);
  void move(QPointF to);
  // Ends the gesture. True for a tap, or for a drag whose vertical translation goes past
  // `dragThreshold`: below it when the threshold is negative (upwards), above it otherwise.
  bool release(QPointF at, qreal dragThreshold);

  bool active() const { return m_active; }

 private:
  QPointF m_start;
  bool m_active = false;
  bool m_dragging = false;
};
