#pragma once

#include <QImage>

#include "views/OrbMode.hpp"

// Everything one frame of the orb depends on.
struct OrbFrame {
  OrbMode mode = OrbMode::disconnected;
  bool dark = true;
  bool reduceMotion = false;
  double motionEpoch = 0;
  double rotationOffset = 0;
  double time = 0;  // the frame's time, seconds since 2001-01-01 UTC; unused under reduce motion
};

// Draws orb frames into a premultiplied ARGB image, in logical coordinates (the image's
// size divided by its device pixel ratio). The halo and body gradients depend only on the
// mode, the appearance and the size, so they are drawn once and reused; the 4100 discs are
// filled with anti-aliased coverage straight into the pixels, blended source-over in the
// image's gamma-encoded sRGB. One renderer per thread; the shared point list is read-only.
class OrbRenderer {
 public:
  // `target` must be Format_ARGB32_Premultiplied. Its pixels are replaced.
  void render(QImage& target, const OrbFrame& frame);

 private:
  void prepareBackground(const QImage& target, const OrbFrame& frame);

  QImage m_background;
  OrbMode m_backgroundMode = OrbMode::disconnected;
  bool m_backgroundDark = true;
};
