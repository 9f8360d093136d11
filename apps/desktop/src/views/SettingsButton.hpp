#pragma once

#include <QAbstractButton>

// The gear in the header: a symbol in a 38-point rounded square, without chrome of its own.
class SettingsButton : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int kSize = 38;

  explicit SettingsButton(QWidget* parent = nullptr);
  void setDarkMode(bool darkMode);

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  bool m_darkMode = true;
  bool m_keyboardFocus = false;
};
