#pragma once

#include <QBasicTimer>
#include <QWidget>

#include <functional>
#include <optional>

#include "views/OrbMode.hpp"
#include "views/OrbRenderer.hpp"

// The animated sphere of points inside the main button. Decorative: the button carries the
// accessible label. A timer tick only advances the frame time and asks for a repaint; each
// frame is a function of the mode, the appearance, reduce motion, the two motion values and
// the frame's time.
class ParticleOrb : public QWidget {
  Q_OBJECT

 public:
  // Seconds since 2001-01-01 00:00:00 UTC.
  using Clock = std::function<double()>;

  explicit ParticleOrb(OrbMode mode = OrbMode::disconnected, QWidget* parent = nullptr, Clock clock = {});

  OrbMode mode() const { return m_mode; }
  // Keeps the rotation angle continuous: the time spent in the old mode is banked into
  // rotationOffset at the old speed, and the new speed applies from now on.
  void setMode(OrbMode mode);

  bool darkAppearance() const { return m_dark; }
  void setDarkAppearance(bool dark);

  // Off until the owner says otherwise (MainView reads the platform's setting).
  bool reduceMotion() const { return m_reduceMotion; }
  void setReduceMotion(bool reduce);

  // Whether the window counts as active; by default the real activation state.
  void setSceneActiveOverride(std::optional<bool> active);
  bool sceneActive() const;

  double motionEpoch() const { return m_motionEpoch; }
  double rotationOffset() const { return m_rotationOffset; }
  double frameTime() const { return m_frameTime; }
  // True while the frame timer runs.
  bool isAnimating() const { return m_timer.isActive(); }
  int frameIntervalMs() const;

  OrbFrame currentFrame() const;

  // Now, on the platform clock, in seconds since 2001-01-01 UTC.
  static double referenceNow();

  QSize sizeHint() const override { return {375, 375}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;
  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void updateSchedule();

  Clock m_clock;
  OrbMode m_mode;
  bool m_dark = true;
  bool m_reduceMotion = false;
  std::optional<bool> m_activeOverride;
  double m_motionEpoch = 0;
  double m_rotationOffset = 0;
  double m_frameTime = 0;
  QBasicTimer m_timer;
  OrbRenderer m_renderer;
  QImage m_frameImage;
};
