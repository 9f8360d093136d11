#pragma once

#include <QAbstractButton>
#include <QColor>

#include "views/HandleGesture.hpp"

// The handle at the bottom of the main window that opens the activity drawer: a press, or
// an upward drag of more than 30 points that travelled at least 15. Keyboard activation
// opens it too.
class ActivityHandle : public QAbstractButton {
  Q_OBJECT

 public:
  // An upward drag must end above this vertical translation to open the drawer.
  static constexpr qreal kOpenDragDistance = -30;

  explicit ActivityHandle(QWidget* parent = nullptr);

  void setColor(const QColor& color);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  void openRequested();

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  HandleGesture m_gesture;
  QColor m_color;
  bool m_keyboardFocus = false;
};
