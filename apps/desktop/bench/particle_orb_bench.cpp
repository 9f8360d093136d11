// One orb frame drawn into an image of 375 x 375 points, at device pixel ratio 1 and 2,
// for each mode and appearance, as the widget draws them frame after frame (the halo and
// body gradients are drawn once per mode). Runs on the offscreen platform.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>

#include "views/OrbDustField.hpp"
#include "views/OrbRenderer.hpp"

namespace {

void drawFrame(benchmark::State& state) {
  const auto mode = static_cast<OrbMode>(state.range(0));
  const double ratio = static_cast<double>(state.range(1));
  const bool dark = state.range(2) != 0;
  QImage image(int(375 * ratio), int(375 * ratio), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  OrbRenderer renderer;
  OrbFrame frame;
  frame.mode = mode;
  frame.dark = dark;
  frame.motionEpoch = 1000.0;
  frame.time = 1000.0;
  OrbDustField::points();  // generated once per process, outside the timed loop
  for (auto _ : state) {
    renderer.render(image, frame);
    benchmark::DoNotOptimize(image.constBits());
    frame.time += 1.0 / 30.0;
  }
}

void generateField(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(OrbDustField::generate());
}

}  // namespace

BENCHMARK(drawFrame)
    ->ArgNames({"mode", "dpr", "dark"})
    ->ArgsProduct({{0, 1, 2}, {1, 2}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(generateField)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
