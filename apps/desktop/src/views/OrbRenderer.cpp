/*
 * Renders a particle-orb frame into a premultiplied ARGB image in three layers. prepareBackground
 * caches a halo and body image and rebuilds it only when the target's size, pixel ratio, mode or
 * appearance changes. render copies that image over the target, then projects each shared dust
 * point through a rotation, an optional tilt wobble and a slight perspective, writing discs
 * directly into the pixels with DiscFiller. A gradient core is painted last with QPainter while
 * connecting or connected. Geometry is computed in logical units and multiplied by the device
 * pixel ratio only when raw pixels are written.
 */
#include "views/OrbRenderer.hpp"

#include <QPainter>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#include "views/OrbDustField.hpp"

namespace {

struct Rgb {
  float r, g, b;
};

QColor colour(Rgb c, double opacity) { return QColor::fromRgbF(c.r, c.g, c.b, float(opacity)); }

const QColor kTransparent = QColor::fromRgbF(0, 0, 0, 0);

// Sets the overall brightness of the dust for each mode; light appearance uses higher values than
// dark.
double gainFor(OrbMode mode, bool dark) {
  switch (mode) {
    case OrbMode::connecting:
      return dark ? 0.98 : 1.34;
    case OrbMode::connected:
      return dark ? 0.93 : 1.32;
    case OrbMode::disconnected:
      break;
  }
  return dark ? 0.69 : 1.02;
}

// The pen is cleared so only the gradient brush is drawn, with no outline.
void fillDisc(QPainter& painter, QPointF centre, double radius, const QBrush& brush) {
  painter.setPen(Qt::NoPen);
  painter.setBrush(brush);
  painter.drawEllipse(centre, radius, radius);
}

// Fills one disc into premultiplied ARGB pixels. Each pixel's coverage is the part of it
// inside the circle, estimated from the distance of its centre to the edge; for discs
// smaller than a few pixels the estimates are scaled so that they add up to the disc's
// area, so a tiny point is faint rather than a full pixel.
class DiscFiller {
 public:
  explicit DiscFiller(QImage& image)
      : m_bits(image.bits()), m_stride(image.bytesPerLine()), m_width(image.width()), m_height(image.height()) {}

  // Nothing is drawn for zero or negative alpha or radius. The candidate box reaches half a pixel
  // past the radius, where coverage falls to zero. A box entirely off the image returns early.
  void fill(double cx, double cy, double radius, Rgb rgb, double alpha) {
    if (alpha <= 0.0 || radius <= 0.0) return;
    const double reach = radius + 0.5;
    const int x0 = int(std::floor(cx - reach));
    const int x1 = int(std::floor(cx + reach));
    const int y0 = int(std::floor(cy - reach));
    const int y1 = int(std::floor(cy + reach));
    if (x1 < 0 || y1 < 0 || x0 >= m_width || y0 >= m_height) return;

    double scale = 1.0;
    // Worked example: radius 0.5 centred at (10.5, 10.5). The centre pixel gets coverage 1 and its
    // neighbours 0, so the total is 1 against an area of 0.785, and alpha is scaled by 0.785. The
    // total includes off-image pixels, so a point at an edge keeps the same strength.
    if (radius < kSmallRadius) {
      double total = 0.0;
      for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) total += coverage(x, y, cx, cy, radius);
      const double area = std::numbers::pi * radius * radius;
      if (total > area) scale = area / total;
    }

    const float a = float(alpha * scale);
    // Only the part of the box inside the image is written.
    for (int y = std::max(y0, 0); y <= std::min(y1, m_height - 1); ++y) {
      // Rows are addressed by bytesPerLine, which can be larger than four bytes times the width.
      auto* row = reinterpret_cast<quint32*>(m_bits + qsizetype(y) * m_stride);
      for (int x = std::max(x0, 0); x <= std::min(x1, m_width - 1); ++x) {
        const float c = float(coverage(x, y, cx, cy, radius)) * a;
        if (c <= 0.0f) continue;
        row[x] = blend(row[x], rgb, c);
      }
    }
  }

 private:
  static constexpr double kSmallRadius = 2.0;

  // Coverage is 1 for a pixel centre half a pixel inside the edge, 0.5 on the edge, and 0 half a
  // pixel outside, with a linear ramp between.
  static double coverage(int x, int y, double cx, double cy, double radius) {
    const double dx = x + 0.5 - cx;
    const double dy = y + 0.5 - cy;
    return std::clamp(radius + 0.5 - std::sqrt(dx * dx + dy * dy), 0.0, 1.0);
  }

  // Source over, premultiplied, 8 bits per channel.
  static quint32 blend(quint32 dst, Rgb rgb, float a) {
    // Each channel becomes source times a plus the old value times (1 - a). Adding 0.5 rounds, and
    // the cap at 255 stops float error from overflowing a byte.
    const float keep = 1.0f - a;
    const float da = float(dst >> 24);
    const float dr = float((dst >> 16) & 0xff);
    const float dg = float((dst >> 8) & 0xff);
    const float db = float(dst & 0xff);
    const auto channel = [](float v) { return quint32(std::min(v + 0.5f, 255.0f)); };
    return channel(255.0f * a + da * keep) << 24 | channel(255.0f * rgb.r * a + dr * keep) << 16 |
           channel(255.0f * rgb.g * a + dg * keep) << 8 | channel(255.0f * rgb.b * a + db * keep);
  }

  uchar* m_bits;
  qsizetype m_stride;
  int m_width;
  int m_height;
};

}  // namespace

void OrbRenderer::prepareBackground(const QImage& target, const OrbFrame& frame) {
  // Every field checked here is written below when the image is rebuilt, so an unchanged frame
  // reuses the cached image.
  if (!m_background.isNull() && m_background.size() == target.size() &&
      m_background.devicePixelRatio() == target.devicePixelRatio() && m_backgroundMode == frame.mode &&
      m_backgroundDark == frame.dark) {
    return;
  }
  // The new image starts fully transparent, so the layers are composed onto an empty canvas.
  m_background = QImage(target.size(), QImage::Format_ARGB32_Premultiplied);
  m_background.setDevicePixelRatio(target.devicePixelRatio());
  m_background.fill(Qt::transparent);
  m_backgroundMode = frame.mode;
  m_backgroundDark = frame.dark;

  const QSizeF logical = target.deviceIndependentSize();
  const QPointF centre(logical.width() / 2.0, logical.height() / 2.0);
  // This is the same 0.412 factor render uses, so the background lines up with the dust. A 375
  // square gives R = 154.5.
  const double R = 0.412 * std::min(logical.width(), logical.height());
  const bool dark = frame.dark;
  // m indexes the per-mode arrays in enum order: disconnected 0, connecting 1, connected 2.
  const int m = static_cast<int>(frame.mode);

  QPainter painter(&m_background);
  painter.setRenderHint(QPainter::Antialiasing, true);

  // Halo: a faint green glow just outside the sphere.
  {
    const double rH = R * (dark ? 1.11 : 1.035);
    static constexpr double haloByMode[] = {0.012, 0.038, 0.028};
    // Only dark appearance gets the mid-ring green; in light appearance that stop is fully
    // transparent.
    const double hA = dark ? haloByMode[m] : 0.0;
    // With a focal radius, the stops run from the inner circle at about 0.78 R out to the halo's
    // edge.
    QRadialGradient halo(centre, rH, centre, R * (dark ? 0.78 : 0.75));
    halo.setColorAt(0.0, colour({0.03f, 0.62f, 0.47f}, dark ? 0.008 : 0.003));
    halo.setColorAt(0.5, colour({0.15f, 0.92f, 0.67f}, hA));
    halo.setColorAt(1.0, kTransparent);
    fillDisc(painter, centre, rH, halo);
  }

  // Body: a dark sphere in dark appearance, a small shadowed centre in light appearance.
  if (dark) {
    static constexpr double inner[] = {0.5, 0.79, 0.91};  // by mode: disconnected, connecting, connected
    static constexpr double middle[] = {0.39, 0.65, 0.75};
    const double rB = 0.96 * R;
    QRadialGradient body(centre, rB, centre, 0.0);
    body.setColorAt(0.0, colour({0.012f, 0.13f, 0.11f}, inner[m]));
    body.setColorAt(1.0 / 3.0, colour({0.012f, 0.23f, 0.17f}, middle[m]));
    body.setColorAt(2.0 / 3.0, colour({0.02f, 0.37f, 0.27f}, 0.08));
    body.setColorAt(1.0, kTransparent);
    fillDisc(painter, centre, rB, body);
  } else {
    static constexpr double inner[] = {0.46, 0.6, 0.68};
    static constexpr double middle[] = {0.16, 0.21, 0.25};
    // In light appearance the body covers only 0.36 R, leaving the sphere's outer area to the
    // dust.
    const double rB = 0.36 * R;
    QRadialGradient body(centre, rB, centre, 0.0);
    body.setColorAt(0.0, colour({0.02f, 0.25f, 0.19f}, inner[m]));
    body.setColorAt(0.3, colour({0.02f, 0.35f, 0.26f}, middle[m]));
    body.setColorAt(1.0, kTransparent);
    fillDisc(painter, centre, rB, body);
  }
}

void OrbRenderer::render(QImage& target, const OrbFrame& frame) {
  // DiscFiller writes raw premultiplied 32-bit words, so any other format would be corrupted.
  Q_ASSERT(target.format() == QImage::Format_ARGB32_Premultiplied);
  prepareBackground(target, frame);
  // prepareBackground has just made the cache the same size and format as the target, so the byte
  // counts match.
  std::memcpy(target.bits(), m_background.constBits(), std::size_t(target.sizeInBytes()));

  const bool dark = frame.dark;
  const bool still = frame.reduceMotion;
  // With reduced motion, time is frozen at motionEpoch. The angle stays at rotationOffset, and
  // breathing, jitter, twinkle and banding are all off.
  const double t = still ? frame.motionEpoch : frame.time;
  const OrbMode mode = frame.mode;
  const QSizeF logical = target.deviceIndependentSize();
  const double w = logical.width();
  const double h = logical.height();
  const double cx = w / 2.0;
  const double cy = h / 2.0;
  const double R = 0.412 * std::min(w, h);

  // Rotation starts at rotationOffset at the epoch, and time before the epoch counts as zero. Two
  // seconds after the epoch while connected adds 2 × 0.92 = 1.84 radians.
  const double angle = frame.rotationOffset + std::max(t - frame.motionEpoch, 0.0) * speed(mode);
  const double S = std::sin(angle);
  const double C = std::cos(angle);
  // The connected mode's bright band sweeps up and down between y = -0.86 and 0.86.
  const double bandCentre = 0.86 * std::sin(1.7 * t);

  // Breathing.
  double wob = 0.0;
  double pulse = 1.0;
  if (!still) {
    switch (mode) {
      case OrbMode::connecting:
        wob = std::sin(5.8 * t);
        pulse = 1.0 + 0.055 * wob;
        break;
      case OrbMode::connected:
        wob = std::sin(1.9 * t);
        pulse = 1.0 + 0.018 * wob;
        break;
      case OrbMode::disconnected:
        wob = std::sin(1.9 * t);
        pulse = 1.0 + 0.013 * wob;
        break;
    }
  }

  // Tilt wobble while connecting.
  const double k = (mode == OrbMode::connecting && !still) ? 0.3 * std::sin(4.3 * t) : 0.0;
  const double gain = gainFor(mode, dark);
  const double bandWeight = dark ? 0.3 : 0.24;
  // Points are 12 % larger in light appearance.
  const double unitDiameter = (R / 138.0) * (dark ? 1.0 : 1.12);
  const double glowOpacity = dark ? 0.095 : 0.045;
  const Rgb bright = dark ? Rgb{0.5f, 1.0f, 0.88f} : Rgb{0.04f, 0.59f, 0.46f};
  const Rgb plain = dark ? Rgb{0.1f, 0.94f, 0.65f} : Rgb{0.0f, 0.43f, 0.3f};
  const bool jittering = mode == OrbMode::connecting && !still;
  const bool banding = mode == OrbMode::connected && !still;
  const double ratio = target.devicePixelRatio();

  DiscFiller discs(target);
  const auto& points = OrbDustField::points();
  for (std::size_t i = 0; i < points.size(); ++i) {
    const OrbDust& p = points[i];
    // Rotates around the vertical axis. The tilt term k then mixes x and z in proportion to each
    // point's height.
    const double x1 = C * p.x - S * p.z;
    const double z1 = S * p.x + C * p.z;
    const double X = x1 + k * p.y * z1;
    const double Z = z1 - k * p.y * x1;
    // Depth maps Z from -1..1 to 0..1. A larger Z also enlarges the projection, so depth 1 is the
    // front.
    const double depth = (Z + 1.0) / 2.0;
    // rim is 0 within 0.56 of the axis and rises to 1 at 1.0. A distance of 0.78 gives 0.5.
    const double rim = std::clamp((std::sqrt(p.y * p.y + X * X) - 0.56) / 0.44, 0.0, 1.0);
    const double jitter = jittering ? 1.0 + 0.075 * std::sin(4.8 * t + p.phase) : 1.0;
    const double twinkle = still ? 1.0 : 0.91 + 0.09 * std::sin(2.0 * t + p.phase);
    // E is 1 at the band's centre and falls to 0 at 0.2 above or below it.
    const double E = banding ? std::max(1.0 - std::abs(p.y - bandCentre) / 0.2, 0.0) : 0.0;
    // Worked example: depth 1, rim 0, twinkle 1, connected dark gain 0.93 and no band give (0.2 +
    // 0.43) × 0.93 ≈ 0.59.
    const double alpha = std::min(bandWeight * E + (0.2 + 0.43 * depth + 0.37 * rim) * (twinkle * gain), 1.0);
    const double d = unitDiameter * p.size * (0.72 + 0.34 * depth) * (1.0 + 0.36 * E);
    // tint is drawn uniformly, so about 17 % of points take the brighter colour.
    const Rgb rgb = p.tint > 0.83 ? bright : plain;
    const double persp = 1.0 + 0.052 * Z;
    const double scale = R * persp * pulse * jitter;
    // Positions are multiplied by the pixel ratio here because DiscFiller works in device pixels.
    const double px = (cx + scale * X) * ratio;
    const double py = (cy + scale * p.y) * ratio;
    const double radius = d / 2.0 * ratio;

    // A soft glow behind every 31st point when it is in front or near the rim.
    if (i % 31 == 0 && (depth > 0.7 || rim > 0.45)) discs.fill(px, py, 4.7 * radius, rgb, alpha * glowOpacity);
    discs.fill(px, py, radius, rgb, alpha);
  }

  // Core, while connecting or connected.
  if (mode != OrbMode::disconnected) {
    // The core's diameter is in logical pixels and does not scale with R.
    const double D = mode == OrbMode::connecting ? 44.0 : 32.0;
    // While connecting, the core's opacity follows the breathing and swings between 0.29 and 0.49.
    const double coreOpacity = mode == OrbMode::connecting ? 0.39 + 0.1 * wob : (dark ? 0.31 : 0.42);
    const QPointF centre(cx, cy);
    QRadialGradient core(centre, D / 2.0, centre, 0.0);
    core.setColorAt(0.0, colour({0.57f, 1.0f, 0.82f}, coreOpacity));
    core.setColorAt(0.5, colour({0.23f, 0.84f, 0.67f}, dark ? 0.07 : 0.035));
    core.setColorAt(1.0, kTransparent);
    // Unlike the dust, the core is drawn through QPainter, which maps logical coordinates through
    // the image's pixel ratio.
    QPainter painter(&target);
    painter.setRenderHint(QPainter::Antialiasing, true);
    fillDisc(painter, centre, D / 2.0, core);
  }
}
