// Downloads a 1 GB body from the loopback server twice in one run: through
// the chunk engine (four parallel ranges, then the merge) and as one plain
// sequential GET. Reports each throughput and the peak resident memory of
// each phase (VmHWM, reset between phases). Goals: chunked at least 90% of
// the single stream; peak RSS under 64 MB.

#include <benchmark/benchmark.h>

#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "models/chunked_download.h"
#include "platform/linux/net/qt_url_session.h"
#include "support/loopback_http_server.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

constexpr int64_t kSize = 1'000'000'000;

double peakRssMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void resetPeakRss() {
  // "5" resets the high-water mark to the current RSS (Linux 4.0 and later).
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Loopback {
  testing::LoopbackHttpServer server;
  Loopback() { server.addRoute("/model.bin", testing::LoopbackHttpServer::Route::pattern(kSize)); }
};

Loopback& loopback() {
  static Loopback instance;
  return instance;
}

void BM_ChunkedDownload(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    testing::VirtualTimeExecutor main;
    ChunkedDownloadOptions options;
    options.url = loopback().server.url("/model.bin");
    options.target = dir.path() / "model.bin";
    options.totalBytes = kSize;
    ChunkedDownload download(main, QtUrlSession::factory(), options);
    resetPeakRss();
    state.ResumeTiming();

    std::optional<Status> fetched;
    spawn(main, download.fetch(nullptr), [&](Status s) { fetched = s; });
    main.runUntil([&] { return fetched.has_value(); }, std::chrono::minutes(10));
    Status merged = fetched && fetched->ok() ? download.merge() : Status(Error("fetch failed"));

    state.PauseTiming();
    if (!merged.ok()) state.SkipWithError(merged.error().message.c_str());
    state.counters["peak_rss_MB"] = peakRssMegabytes();
    download.finish();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_SingleStreamDownload(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    QtUrlSession session;
    resetPeakRss();
    state.ResumeTiming();

    std::promise<Status> done;
    auto finished = done.get_future();
    DownloadTaskHandlers handlers;
    handlers.onComplete = [&](Result<UrlDownloadResult> r, std::optional<std::string>) {
      done.set_value(r.ok() ? Status::success() : Status(r.error()));
    };
    UrlRequest request;
    request.url = loopback().server.url("/model.bin");
    auto task = session.downloadTask(request, dir.path() / "model.bin", handlers);
    Status status = finished.get();

    state.PauseTiming();
    if (!status.ok()) state.SkipWithError(status.error().message.c_str());
    state.counters["peak_rss_MB"] = peakRssMegabytes();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_ChunkedDownload)->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SingleStreamDownload)->Iterations(1)->Repetitions(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace voxlet
