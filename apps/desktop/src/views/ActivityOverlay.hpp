#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class ActivityDrawer;
class QVariantAnimation;

// Presents the activity drawer over its parent window: a black layer of opacity 0.13 that
// covers the window and asks to close the drawer when tapped, and the drawer itself, which
// slides up from the bottom edge with the window's spring. Fills its parent and follows its
// size; hidden whenever the drawer is closed and at rest.
class ActivityOverlay : public QWidget {
  Q_OBJECT

 public:
  static constexpr qreal kDimOpacity = 0.13;

  explicit ActivityOverlay(std::function<QString()> loadActivity, QWidget* parent);

  ActivityDrawer* drawer() const { return m_drawer; }

  bool isOpen() const { return m_open; }
  // Slides the drawer in or out; `animated` false jumps to the end at once.
  void setOpen(bool open, bool animated = true);

  // 0 when closed, 1 when open; the spring overshoots a little on the way.
  qreal progress() const { return m_progress; }

 signals:
  // The dimmed layer was tapped, or the drawer asked to close.
  void closeRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setProgress(qreal progress);
  void placeDrawer();

  ActivityDrawer* m_drawer = nullptr;
  QVariantAnimation* m_animation = nullptr;
  bool m_open = false;
  bool m_pressedOnDim = false;
  qreal m_progress = 0;
  qreal m_springStart = 0;
};
