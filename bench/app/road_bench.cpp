// The dictation road end to end: the voxlet binary of this build with a
// generated tiny.en-shaped Whisper model (its text is noise, its speed real),
// a Right Super tap by XTest, a 3 s espeak-ng utterance played into the
// virtual microphone, a second tap, and the text arriving in the focused line
// edit of another process. Needs the desktop session:
//   scripts/desktop-session.sh build/release-bench/bench/road_bench
// Reports medians over the runs: "stop_to_paste_ms" (second tap → text in the
// line edit) and its parts, read from voxlet's log time stamps:
//   "stop_ms"       tap → processing starts (key handling, recorder stop)
//   "filter_ms"     the speech filter
//   "transcribe_ms" the transcription call itself
//   "deliver_ms"    text ready → text in the line edit (history row, insertion
//                   point, the paste chord's fixed 0.1 s wait, the paste)
//   "other_ms"      everything but the transcription.

#include <benchmark/benchmark.h>

#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <vector>

#include "support/desktop_target_app.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"

namespace voxlet {
namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Milliseconds since local midnight: of a log line's time stamp
// ("2026-12-13 11:45:11.008 voxlet[...] ...") or of a moment.
std::optional<double> stampMs(const std::string& lines, const std::string& fragment) {
  const auto at = lines.find(fragment);
  if (at == std::string::npos) return std::nullopt;
  const auto begin = lines.rfind('\n', at);
  const std::string line = lines.substr(begin == std::string::npos ? 0 : begin + 1, 24);
  int h = 0, m = 0, sec = 0, ms = 0;
  if (std::sscanf(line.c_str(), "%*d-%*d-%*d %d:%d:%d.%d", &h, &m, &sec, &ms) != 4) return std::nullopt;
  return ((h * 60.0 + m) * 60.0 + sec) * 1000.0 + ms;
}

double msOfDay(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return ((local.tm_hour * 60.0 + local.tm_min) * 60.0 + local.tm_sec) * 1000.0 + static_cast<double>(ms);
}

// The seconds a timing line reports: "<label> completed in 1.23s" and the like.
std::optional<double> secondsAfter(const std::string& line, const std::string& marker) {
  const auto at = line.find(marker);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(line.c_str() + at + marker.size(), nullptr);
}

void BM_DictationRoad(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY unset: run inside scripts/desktop-session.sh");
    return;
  }
  testing::desktopTestApplication();
  testing::TempDir home;
  const auto models = home.path() / ".voxlet" / "models";
  std::filesystem::create_directories(models);
  if (!testing::writeWhisperModel(models / "ggml-large-v3-turbo.bin", testing::WhisperModelShape::tinyEnShape())) {
    state.SkipWithError("cannot write the model");
    return;
  }
  const auto speech = home.path() / "speech.wav";
  if (!testing::writeSpeechWav(speech, "please send the quarterly report to the team by friday", 3.0)) {
    state.SkipWithError("espeak-ng or sox failed");
    return;
  }

  testing::VoxletAppProcess voxlet;
  if (!voxlet.start(home.path()) || !voxlet.waitFor("Shortcuts registered") ||
      !voxlet.waitFor("loaded successfully", std::chrono::minutes(3))) {
    state.SkipWithError(("voxlet did not come up:\n" + voxlet.log()).c_str());
    return;
  }
  testing::DesktopTargetApp target;
  if (!target.start("lineedit")) {
    state.SkipWithError("the target line edit did not come up");
    return;
  }

  std::vector<double> total, stopping, filter, transcribe, deliver, other;
  std::string expected;
  for (auto _ : state) {
    const size_t from = voxlet.log().size();
    testing::tapKey("Super_R");
    if (!voxlet.waitFor("Session started", std::chrono::seconds(10), from)) {
      state.SkipWithError(("the recording did not start:\n" + voxlet.log()).c_str());
      break;
    }
    QThread::msleep(500);  // the capture stream connects
    auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
    if (!play.ok() || play->exitCode != 0) {
      state.SkipWithError("paplay failed");
      break;
    }
    QThread::msleep(300);
    const auto stop = std::chrono::steady_clock::now();
    const double tapMs = msOfDay(std::chrono::system_clock::now());
    testing::tapKey("Super_R");
    const std::string marker = ">>> PASTE RAW (transform via Option key): ";
    auto pasted = voxlet.waitFor(marker, std::chrono::minutes(2), from);
    if (!pasted) {
      state.SkipWithError(("no paste:\n" + voxlet.log().substr(from)).c_str());
      break;
    }
    expected += pasted->substr(pasted->find(marker) + marker.size());
    if (!target.waitForText(expected, std::chrono::seconds(30))) {
      state.SkipWithError("the pasted text never showed up");
      break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
    const double shownMs = msOfDay(std::chrono::system_clock::now());
    state.SetIterationTime(seconds);
    total.push_back(seconds * 1000);
    const std::string lines = voxlet.log().substr(from);
    const double t = secondsAfter(lines, "TranscribeOnly completed in ").value_or(0) * 1000;
    transcribe.push_back(t);
    filter.push_back(secondsAfter(lines, "s total (took ").value_or(0) * 1000);
    other.push_back(seconds * 1000 - t);
    if (auto processing = stampMs(lines, "Processing with mode: ")) stopping.push_back(*processing - tapMs);
    if (auto ready = stampMs(lines, marker)) deliver.push_back(shownMs - *ready);
    QThread::msleep(700);  // the icon and media restore 0.5 s after the paste
  }
  state.counters["stop_to_paste_ms"] = median(total);
  state.counters["stop_ms"] = median(stopping);
  state.counters["filter_ms"] = median(filter);
  state.counters["transcribe_ms"] = median(transcribe);
  state.counters["deliver_ms"] = median(deliver);
  state.counters["other_ms"] = median(other);
  voxlet.terminate();
}

BENCHMARK(BM_DictationRoad)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxlet
