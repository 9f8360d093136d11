#pragma once

#include <QAbstractButton>

#include "services/AccessSettings.hpp"

// One selectable row of the settings panel's mode list: a round check mark, the mode's text
// and a tinted rounded background when selected. Mirrors with the layout direction.
class ModeButton : public QAbstractButton {
  Q_OBJECT

 public:
  ModeButton(AccessSettings::Mode mode, QWidget* parent);

  AccessSettings::Mode mode() const { return m_mode; }
  bool isSelected() const { return m_selected; }
  void setSelected(bool selected);
  void setDarkMode(bool darkMode);
  // The outline is drawn for focus that came from the keyboard, not from a click.
  bool focusRingShown() const { return m_keyboardFocus; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  AccessSettings::Mode m_mode;
  bool m_selected = false;
  bool m_darkMode = true;
  bool m_keyboardFocus = false;
};
