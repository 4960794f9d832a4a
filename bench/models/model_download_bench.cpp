// A 1 GB model from the loopback server, in one run:
//   BM_ChunkedFetch     the four ranges of the chunk engine into chunk files
//   BM_CurlCommand      `curl -o` of the same file from the same server
//   BM_Merge            the merge of the four chunk files into the model
//   BM_Cp               `cp` of a file of the same size (BM_CpAndSync: then
//                       `sync` of the copy, the durability the merge gives)
// Each reports its peak resident memory (VmHWM, reset before the phase).
// Goals: the fetch at least as fast as curl; the merge at most 1.2x cp; peak
// RSS under 64 MB. Repeat with --benchmark_repetitions=N.

#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <string>

#include "models/chunked_download.h"
#include "platform/linux/net/curl_url_session.h"
#include "platform/process.h"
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

ChunkedDownloadOptions optionsFor(const std::filesystem::path& target) {
  ChunkedDownloadOptions options;
  options.url = loopback().server.url("/model.bin");
  options.target = target;
  options.totalBytes = kSize;
  return options;
}

Status fetchChunks(ChunkedDownload& download, testing::VirtualTimeExecutor& main) {
  std::optional<Status> fetched;
  spawn(main, download.fetch(nullptr), [&](Status s) { fetched = s; });
  main.runUntil([&] { return fetched.has_value(); }, std::chrono::minutes(10));
  return fetched.value_or(Status(Error("the fetch did not end")));
}

void BM_ChunkedFetch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    testing::VirtualTimeExecutor main;
    ChunkedDownload download(main, CurlUrlSession::factory(), optionsFor(dir.path() / "model.bin"));
    resetPeakRss();
    state.ResumeTiming();
    Status fetched = fetchChunks(download, main);
    state.PauseTiming();
    if (!fetched.ok()) state.SkipWithError(fetched.error().message.c_str());
    state.counters["peak_rss_MB"] = peakRssMegabytes();
    download.finish();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_CurlCommand(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    const std::string out = (dir.path() / "model.bin").string();
    state.ResumeTiming();
    auto run = Process::run({"curl", "--silent", "--show-error", "-o", out, loopback().server.url("/model.bin")});
    state.PauseTiming();
    if (!run.ok() || run->exitCode != 0) state.SkipWithError("curl failed");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

// Four complete chunk files, fetched once and copied for each iteration.
struct Chunks {
  testing::TempDir dir;
  std::filesystem::path source() const { return dir.path() / "fetched" / "model.bin"; }
  Chunks() {
    std::filesystem::create_directories(source().parent_path());
    testing::VirtualTimeExecutor main;
    ChunkedDownload download(main, CurlUrlSession::factory(), optionsFor(source()));
    (void)fetchChunks(download, main);
    download.finish();
  }
};

Chunks& chunks() {
  static Chunks instance;
  return instance;
}

void BM_Merge(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto target = chunks().dir.path() / "merged" / "model.bin";
    std::filesystem::remove_all(target.parent_path());
    std::filesystem::create_directories(target.parent_path());
    testing::VirtualTimeExecutor main;
    ChunkedDownload from(main, CurlUrlSession::factory(), optionsFor(chunks().source()));
    ChunkedDownload download(main, CurlUrlSession::factory(), optionsFor(target));
    for (int i = 0; i < 4; ++i) std::filesystem::copy_file(from.chunkPath(i), download.chunkPath(i));
    (void)Process::run({"sync"});
    resetPeakRss();
    state.ResumeTiming();
    Status merged = download.merge();
    state.PauseTiming();
    if (!merged.ok()) state.SkipWithError(merged.error().message.c_str());
    state.counters["peak_rss_MB"] = peakRssMegabytes();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void copyBench(benchmark::State& state, bool sync) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = chunks().dir.path() / "copied";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto source = folder / "source.bin";
    const auto copy = folder / "copy.bin";
    {
      // The same bytes as the merge reads: four chunk files' worth, freshly written.
      std::ofstream out(source, std::ios::binary);
      testing::VirtualTimeExecutor main;
      ChunkedDownload from(main, CurlUrlSession::factory(), optionsFor(chunks().source()));
      for (int i = 0; i < 4; ++i) {
        std::ifstream in(from.chunkPath(i), std::ios::binary);
        out << in.rdbuf();
      }
    }
    (void)Process::run({"sync"});
    state.ResumeTiming();
    auto run = Process::run({"cp", source.string(), copy.string()});
    if (sync && run.ok() && run->exitCode == 0) run = Process::run({"sync", copy.string()});
    state.PauseTiming();
    if (!run.ok() || run->exitCode != 0) state.SkipWithError("cp failed");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_Cp(benchmark::State& state) { copyBench(state, false); }
void BM_CpAndSync(benchmark::State& state) { copyBench(state, true); }

BENCHMARK(BM_ChunkedFetch)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommand)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Merge)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpAndSync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace voxlet
