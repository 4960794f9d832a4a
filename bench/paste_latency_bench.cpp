// Paste latency: from writing the text to the pasteboard to the text being
// visible in a Qt line edit of another process, through PasteService (which
// waits its 0.1 s before pressing the chord). Needs the desktop session:
//   scripts/desktop-session.sh build/release/bench/paste_latency_bench
// Reports the median of 50 runs as "median_ms".

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/linux/desktop/qt_pasteboard.h"
#include "platform/linux/desktop/x11_workspace.h"
#include "platform/linux/desktop/xtest_key_synthesizer.h"
#include "platform/linux/qt_main_executor.h"
#include "support/desktop_target_app.h"
#include "text/paste_service.h"
#include "text/voxlet_paste_metadata.h"

namespace voxlet {
namespace {

void BM_PasteLatency(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY unset: run inside scripts/desktop-session.sh");
    return;
  }
  testing::desktopTestApplication();
  QtMainExecutor executor;
  setMainExecutor(&executor);
  auto keys = XTestKeySynthesizer::create();
  auto workspace = X11Workspace::create(executor);
  if (!keys.ok() || !workspace.ok()) {
    state.SkipWithError("no X display with XTEST");
    setMainExecutor(nullptr);
    return;
  }
  QtPasteboard pasteboard;
  PasteService paste(executor, **keys, **workspace);
  testing::DesktopTargetApp target;
  if (!target.start("lineedit") || !testing::pumpUntil([&] {
        auto app = (*workspace)->frontmostApplication();
        return app && app->processIdentifier == target.pid();
      })) {
    state.SkipWithError("the target line edit did not come up");
    setMainExecutor(nullptr);
    return;
  }

  std::string expected;
  std::vector<double> samples;
  int run = 0;
  for (auto _ : state) {
    const std::string text = "run " + std::to_string(run++) + " ";
    expected += text;
    const auto start = std::chrono::steady_clock::now();
    if (VoxletPasteMetadata::writeText(pasteboard, text, VoxletPasteMetadata::current(false, 1.0)) !=
        PasteboardWrite::took) {
      state.SkipWithError("the clipboard did not take the text");
      break;
    }
    paste.paste();
    if (!target.waitForText(expected, std::chrono::seconds(5))) {
      state.SkipWithError("the pasted text never showed up");
      break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000.0);
  }
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    const size_t n = samples.size();
    state.counters["median_ms"] = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    state.counters["max_ms"] = samples.back();
  }
  setMainExecutor(nullptr);
}

BENCHMARK(BM_PasteLatency)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxlet
