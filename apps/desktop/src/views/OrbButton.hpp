#pragma once

#include <QAbstractButton>

#include "views/ParticleOrb.hpp"

class QLabel;

// The main button: the particle orb, with the power symbol over it while disconnected. Only
// the circle inscribed in its square responds to presses.
class OrbButton : public QAbstractButton {
  Q_OBJECT

 public:
  static constexpr int kSize = 375;

  explicit OrbButton(QWidget* parent = nullptr, ParticleOrb::Clock clock = {});

  ParticleOrb* orb() const { return m_orb; }
  void setMode(OrbMode mode);
  void setDarkAppearance(bool dark);
  bool powerSymbolShown() const;

 protected:
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool hitButton(const QPoint& pos) const override;
  void paintEvent(QPaintEvent* event) override;

 private:
  ParticleOrb* m_orb;
  QLabel* m_power;
  bool m_keyboardFocus = false;
};
