// What the voxlet binary of this build costs while nothing happens but an
// error left on its floating panel: a start refused for want of a way to
// transcribe (API Only with no cloud address set) leaves the error on the
// panel, and the process's CPU time (/proc/<pid>/stat, user + system) is
// read over 30 s after it settled. Needs the desktop session, on the desktop
// to measure: `scripts/desktop-session.sh --wayland build/release/bench/idle_cpu_bench`
// (sway, where the panel is a layer surface), or without --wayland (X11).
// Reports "cpu_percent" (of one core) and "cpu_ms" over the 30 s.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QThread>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/process.h"
#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/voxlet_app_process.h"

namespace voxlet {
namespace {

constexpr std::chrono::seconds kWindow{30};

// The process's user + system CPU time in clock ticks.
long cpuTicks(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: the fields after it start past its ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3..13 (state .. cmajflt), then utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> field;
  fields >> utime >> stime;
  return utime + stime;
}

void BM_IdleWithAnErrorShown(benchmark::State& state) {
  testing::desktopTestApplication();
  for (auto _ : state) {
    testing::TempDir home;
    std::filesystem::create_directories(home.path() / ".config" / "voxlet");
    std::ofstream(home.path() / ".config" / "voxlet" / "defaults.json") << R"({"processingMode": "apiOnly"})";
    testing::VoxletAppProcess voxlet;
    if (!voxlet.start(home.path()) || !voxlet.waitFor("Found main window")) {
      state.SkipWithError("voxlet did not start");
      return;
    }
    // The panel is made a second after the start.
    testing::pumpUntil([] { return false; }, std::chrono::seconds(3));
    auto toggle = Process::run({(testing::binaryDir() / "src" / "voxlet").string(), "--toggle"});
    if (!toggle.ok() || !voxlet.waitFor("Recording failed to start")) {
      state.SkipWithError("the start was not refused");
      return;
    }
    // The panel shown and settled.
    testing::pumpUntil([] { return false; }, std::chrono::seconds(3));
    const long before = cpuTicks(voxlet.pid());
    const auto start = std::chrono::steady_clock::now();
    testing::pumpUntil([] { return false; }, kWindow);
    const long after = cpuTicks(voxlet.pid());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuMs = 1000.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK));
    state.SetIterationTime(seconds);
    state.counters["cpu_ms"] = cpuMs;
    state.counters["cpu_percent"] = cpuMs / (10.0 * seconds);
    voxlet.terminate();
  }
  state.SetLabel(std::getenv("WAYLAND_DISPLAY") ? "wayland" : "x11");
}

}  // namespace

BENCHMARK(BM_IdleWithAnErrorShown)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace voxlet
