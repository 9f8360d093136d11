#pragma once

#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>

#include "views/HandleGesture.hpp"

class QLabel;
class QToolButton;

// The dark terminal-like panel that shows the agent's recent log. It keeps the text it shows
// and reloads it through `loadActivity` when its refresh button is pressed; closing it is the
// host's business, asked for through closeRequested(). Always left to right.
class ActivityDrawer : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kHeight = 282;
  // A downward drag on the grab handle closes the drawer past this many points.
  static constexpr qreal kCloseDragDistance = 35;

  explicit ActivityDrawer(std::function<QString()> loadActivity, QWidget* parent = nullptr);

  QString text() const { return m_text; }
  void setText(const QString& text);
  void setLanguage(const QString& language);

  // The text the user sees, including the empty-log notice (not the cursor mark).
  QString shownText() const;

 public slots:
  // Replaces the text with a fresh `loadActivity()`.
  void refresh();

 signals:
  void closeRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void retranslate();
  void showText();

  std::function<QString()> m_loadActivity;
  QString m_text;
  QString m_language;
  HandleGesture m_gesture;

  QWidget* m_handle = nullptr;
  QLabel* m_title = nullptr;
  QToolButton* m_refresh = nullptr;
  QToolButton* m_close = nullptr;
  QLabel* m_textLabel = nullptr;
  QLabel* m_cursor = nullptr;
};
