// The quit while Parakeet downloads at start-up: the voxlet binary of this
// build with Parakeet chosen and not on disk, a Whisper file of
// large-v3-turbo's shapes at hand, and Parakeet's checkpoint (1.36 GB, the
// size of the larger test fixture; its bytes do not matter before the
// conversion) served by a loopback hub at full speed. SIGTERM goes once
// `after_mb` of it are in. Reports medians over the runs:
//   "quit_ms"        SIGTERM to the process's end
//   "work_after_quit" runs whose log, after "Cleanup complete", says a chunk
//                    failed, a stand-in model loads or a download starts
// Needs the desktop session:
//   scripts/desktop-session.sh build/release/bench/quit_during_download_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_target_app.h"
#include "support/loopback_http_server.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"

namespace voxlet {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kParakeetPath = "/nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet-tdt-0.6b-v3.nemo";
constexpr int64_t kCheckpointBytes = 1'360'000'000;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const std::optional<std::filesystem::path>& turboShapedModel() {
  static testing::TempDir folder;
  static const std::optional<std::filesystem::path> path = [] {
    const auto file = folder.path() / "turbo-shape.bin";
    return testing::writeWhisperModel(file, testing::WhisperModelShape::largeV3TurboShape())
               ? std::optional<std::filesystem::path>(file)
               : std::nullopt;
  }();
  return path;
}

bool workAfterQuit(const std::string& log) {
  const auto cleanup = log.find("Cleanup complete");
  if (cleanup == std::string::npos) return false;
  const std::string after = log.substr(cleanup);
  for (const char* sign : {"Cannot write chunk", "write error", "Parakeet unavailable", "not found, using Parakeet",
                           "Downloading ", "Loading model"})
    if (after.find(sign) != std::string::npos) return true;
  return false;
}

void BM_QuitDuringAParakeetDownload(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY unset: run inside scripts/desktop-session.sh");
    return;
  }
  const auto& whisper = turboShapedModel();
  if (!whisper) {
    state.SkipWithError("cannot write the Whisper model");
    return;
  }
  testing::desktopTestApplication();
  const int64_t afterBytes = state.range(0) << 20;
  std::vector<double> quits;
  int withWork = 0;
  for (auto _ : state) {
    testing::LoopbackHttpServer hub;
    hub.addRoute(kParakeetPath, testing::LoopbackHttpServer::Route::pattern(kCheckpointBytes));
    testing::TempDir home;
    const auto models = home.path() / ".voxlet" / "models";
    std::filesystem::create_directories(models);
    std::error_code ec;
    std::filesystem::create_hard_link(*whisper, models / "ggml-large-v3-turbo.bin", ec);
    std::filesystem::create_directories(home.path() / ".config" / "voxlet");
    std::ofstream(home.path() / ".config" / "voxlet" / "defaults.json")
        << "{\"modelHubBaseURL\": \"" << hub.baseUrl()
        << "\", \"useLocalLLM\": false, \"selectedTranscriptionModel\": \"parakeet\"}";
    testing::VoxletAppProcess voxlet;
    if (ec || !voxlet.start(home.path()) || !voxlet.waitFor("[Parakeet] Chunk 3: bytes=")) {
      state.SkipWithError(("the download did not start:\n" + voxlet.log()).c_str());
      break;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (hub.bodyBytesSent() < afterBytes && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto quit = Clock::now();
    const int code = voxlet.terminate();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - quit).count();
    if (code != 0) {
      state.SkipWithError(("voxlet did not end cleanly:\n" + voxlet.log()).c_str());
      break;
    }
    state.SetIterationTime(ms / 1000);
    quits.push_back(ms);
    if (workAfterQuit(voxlet.log())) ++withWork;
  }
  state.counters["quit_ms"] = median(quits);
  state.counters["work_after_quit"] = withWork;
}

BENCHMARK(BM_QuitDuringAParakeetDownload)->ArgName("after_mb")->Arg(200)->Iterations(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxlet
