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

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  AccessSettings::Mode m_mode;
  bool m_selected = false;
  bool m_darkMode = true;
};
