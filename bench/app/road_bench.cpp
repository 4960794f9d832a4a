// The dictation road end to end: the voxlet binary of this build with a
// generated Whisper model (its text is noise, its speed real), a Right Super
// tap by XTest, an espeak-ng utterance played into the virtual microphone, a
// second tap, and the text arriving in the focused line edit of another
// process. Needs the desktop session:
//   scripts/desktop-session.sh build/release-bench/bench/road_bench
// Rows:
//   BM_DictationRoad                 tiny.en shapes, a 3 s utterance
//   BM_DictationRoadTurbo/<tap>/<ahead>, BM_DictationRoadParakeet/<tap>/<ahead>
//                                    large-v3-turbo shapes (the default model,
//                                    its text held to 3 tokens a second), a
//                                    10 s utterance; the stop tap <tap> ms after
//                                    the speech ends; the transcription at the
//                                    end of speech on (1) or off (0, as before it
//                                    existed): the ratio of the two is its gain.
//                                    Parakeet at its real shapes decodes only
//                                    blanks, so its pasted text is empty and
//                                    its runs end at the paste's log line.
//   BM_StopToText                    the same road on whichever desktop the
//                                    session runs (X11, sway with --wayland,
//                                    GNOME with --mutter, KDE with --kwin; the
//                                    label names it), started and stopped by
//                                    `voxlet --toggle` as a desktop shortcut
//                                    does, large-v3-turbo shapes, a 3 s
//                                    utterance: "stop_to_text_ms" (second
//                                    toggle -> text in the line edit) and the
//                                    app's GUI thread from its start through
//                                    the last run (VOXLET_GUI_STALL_MS=16):
//                                    "gui_stall_ms", the longest it was late
//                                    (0: never above 16 ms), of which
//                                    "startup_stall_ms" before the first run,
//                                    and "stalls_over_16ms"/"stalls_over_33ms",
//                                    how often (goal: none over 33 ms); beside
//                                    them "anchor_stall_ms" and
//                                    "anchor_stalls_over_33ms", the same for a
//                                    bench thread that only wakes on that beat.
//   BM_StopToTextPictureCopied       the same with tiny.en shapes, and a
//                                    2560×1440 PNG of noise (about 14 MB)
//                                    copied by xclip while the utterance
//                                    plays (X11): the stalls while it is
//                                    captured, rendered and pasted; also
//                                    "deliver_ms"/"deliver_max_ms" (text
//                                    ready -> text in the line edit) and,
//                                    over the runs only, "road_stall_ms"
//                                    and "road_busy_ms" (the longest stall,
//                                    and the longest time the GUI thread was
//                                    busy on a core in one).
//   BM_DictationRoadAccessibilityStalled
//                                    BM_DictationRoad with the session's
//                                    accessibility bus stopped (SIGSTOP) from
//                                    the stop tap until the text is in the
//                                    line edit: where the text goes is asked
//                                    and never answered in time, as on a
//                                    loaded desktop; "deliver_ms" is what that
//                                    costs the paste.
//   BM_QuitDuringARewrite/<local>    the quit 2 s after a dictation's paste,
//                                    the local language model on (1, its
//                                    background rewrite running) or off (0):
//                                    "quit_ms", SIGTERM to the process's end.
// Reports medians over the runs: "stop_to_paste_ms" (second tap → text in the
// line edit) and its parts, read from voxlet's log time stamps:
//   "stop_ms"       tap → processing starts (key handling, recorder stop)
//   "filter_ms"     the speech filter
//   "transcribe_ms" the transcription call itself (or the wait for the one
//                   started at the end of speech)
//   "deliver_ms"    text ready → text in the line edit (history row, insertion
//                   point, the paste chord's fixed 0.1 s wait, the paste)
//   "other_ms"      everything but the transcription
//   "ahead_used"    share of the runs whose text came from the end of speech.

#include <benchmark/benchmark.h>

#include <QImage>
#include <QProcess>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <csignal>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/model_layout.h"
#include "platform/process.h"
#include "support/desktop_target_app.h"
#include "support/dictation_history.h"
#include "support/parakeet_model_generator.h"
#include "support/qwen3_model_generator.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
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

struct RoadOptions {
  std::filesystem::path model;  // linked into the private home as `modelFile`
  std::filesystem::path modelFile = "ggml-large-v3-turbo.bin";  // under ~/.voxlet/models
  std::string text;
  std::optional<double> seconds;  // the utterance padded or cut to this
  int tapAfterMs = 300;           // the stop tap this long after the playback ended
  nlohmann::json defaults = nlohmann::json::object();
  bool stallAccessibility = false;  // the accessibility bus stopped from the stop tap to the paste
};

// The dbus-daemon of this session's accessibility bus, known by its address
// under the session's runtime folder.
std::optional<pid_t> accessibilityBusPid() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) return std::nullopt;
  const std::string address = std::string("unix:path=") + runtime + "/at-spi/bus";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (cmdline.find("accessibility.conf") != std::string::npos && cmdline.find(address) != std::string::npos)
      return static_cast<pid_t>(std::stol(name));
  }
  return std::nullopt;
}

// Stops a process for its lifetime.
class Stopped {
 public:
  explicit Stopped(std::optional<pid_t> pid) : pid_(pid) {
    if (pid_) ::kill(*pid_, SIGSTOP);
  }
  ~Stopped() {
    if (pid_) ::kill(*pid_, SIGCONT);
  }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  std::optional<pid_t> pid_;
};

testing::TempDir& modelFolder() {
  static testing::TempDir folder;
  return folder;
}

// The generated model of `shape`, written once per process.
std::optional<std::filesystem::path> sharedModel(const testing::WhisperModelShape& shape, const std::string& name) {
  const auto path = modelFolder().path() / name;
  if (!std::filesystem::exists(path) && !testing::writeWhisperModel(path, shape)) return std::nullopt;
  return path;
}

// Parakeet at its real shapes, its joint biased to the blank: every encoder
// frame is visited and no text comes out (the text pasted is empty).
// In Q8_0, as the app's conversion writes it.
std::optional<std::filesystem::path> sharedParakeetModel() {
  const auto path = modelFolder().path() / "parakeet-real-shape-q8_0.bin";
  if (std::filesystem::exists(path)) return path;
  const auto half = modelFolder().path() / "parakeet-real-shape-f16.bin";
  auto shape = testing::ParakeetModelShape::realShape();
  shape.blankDecoding = true;
  const bool written = testing::writeParakeetModel(half, shape) && testing::writeParakeetEightBitCopy(half, path);
  std::filesystem::remove(half);
  if (!written) return std::nullopt;
  return path;
}

void runRoad(benchmark::State& state, const RoadOptions& options) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY unset: run inside scripts/desktop-session.sh");
    return;
  }
  testing::desktopTestApplication();
  testing::TempDir home;
  const auto placed = home.path() / ".voxlet" / "models" / options.modelFile;
  std::filesystem::create_directories(placed.parent_path());
  std::error_code ec;
  std::filesystem::create_hard_link(options.model, placed, ec);
  if (ec) std::filesystem::copy_file(options.model, placed, ec);
  if (ec) {
    state.SkipWithError("cannot place the model");
    return;
  }
  std::filesystem::create_directories(home.path() / ".config" / "voxlet");
  std::ofstream(home.path() / ".config" / "voxlet" / "defaults.json") << options.defaults.dump();
  const auto speech = home.path() / "speech.wav";
  if (!testing::writeSpeechWav(speech, options.text, options.seconds)) {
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

  std::optional<pid_t> busPid;
  if (options.stallAccessibility && !(busPid = accessibilityBusPid())) {
    state.SkipWithError("no accessibility bus in this session");
    return;
  }

  std::vector<double> total, stopping, filter, transcribe, deliver, other;
  int aheadUsed = 0, runs = 0;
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
    QThread::msleep(static_cast<unsigned long>(options.tapAfterMs));
    std::optional<Stopped> stalled;
    if (options.stallAccessibility) stalled.emplace(busPid);
    const auto stop = std::chrono::steady_clock::now();
    const double tapMs = msOfDay(std::chrono::system_clock::now());
    testing::tapKey("Super_R");
    const std::string marker = ">>> PASTE RAW (transform via Right Alt): ";
    auto pasted = voxlet.waitFor(marker, std::chrono::minutes(2), from);
    if (!pasted) {
      state.SkipWithError(("no paste:\n" + voxlet.log().substr(from)).c_str());
      break;
    }
    const auto dictated = testing::completedDictation(voxlet, home.path(), from);
    if (!dictated) {
      state.SkipWithError(("no completed history row:\n" + voxlet.log().substr(from)).c_str());
      break;
    }
    const std::string text = *dictated;
    expected += text;
    // NOTE: an empty text (Parakeet's blanks) changes nothing to wait for: the
    // run then ends at the log line, without the paste itself.
    if (!text.empty() && !target.waitForText(expected, std::chrono::seconds(30))) {
      state.SkipWithError("the pasted text never showed up");
      break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
    const double shownMs = msOfDay(std::chrono::system_clock::now());
    stalled.reset();
    state.SetIterationTime(seconds);
    total.push_back(seconds * 1000);
    const std::string lines = voxlet.log().substr(from);
    const double t = secondsAfter(lines, "TranscribeOnly completed in ").value_or(0) * 1000;
    transcribe.push_back(t);
    filter.push_back(secondsAfter(lines, "s total (took ").value_or(0) * 1000);
    other.push_back(seconds * 1000 - t);
    if (auto processing = stampMs(lines, "Processing with mode: ")) stopping.push_back(*processing - tapMs);
    if (auto ready = stampMs(lines, marker)) deliver.push_back(shownMs - *ready);
    ++runs;
    if (lines.find("Using the transcription started at the end of speech") != std::string::npos) ++aheadUsed;
    QThread::msleep(700);  // the icon and media restore 0.5 s after the paste
  }
  state.counters["stop_to_paste_ms"] = median(total);
  state.counters["stop_ms"] = median(stopping);
  state.counters["filter_ms"] = median(filter);
  state.counters["transcribe_ms"] = median(transcribe);
  state.counters["deliver_ms"] = median(deliver);
  state.counters["other_ms"] = median(other);
  state.counters["ahead_used"] = runs ? static_cast<double>(aheadUsed) / runs : 0;
  // The app's own log, to read a run's time line when a figure surprises.
  if (const char* logPath = std::getenv("ROAD_APP_LOG")) std::ofstream(logPath, std::ios::app) << voxlet.log();
  voxlet.terminate();
}

void BM_DictationRoad(benchmark::State& state) {
  auto model = sharedModel(testing::WhisperModelShape::tinyEnShape(), "tiny-en-shape.bin");
  if (!model) {
    state.SkipWithError("cannot write the model");
    return;
  }
  runRoad(state, {*model, "ggml-large-v3-turbo.bin", "please send the quarterly report to the team by friday", 3.0, 300,
                  nlohmann::json::object()});
}

void BM_DictationRoadAccessibilityStalled(benchmark::State& state) {
  auto model = sharedModel(testing::WhisperModelShape::tinyEnShape(), "tiny-en-shape.bin");
  if (!model) {
    state.SkipWithError("cannot write the model");
    return;
  }
  RoadOptions options{*model, "ggml-large-v3-turbo.bin", "please send the quarterly report to the team by friday", 3.0,
                      300, nlohmann::json::object()};
  options.stallAccessibility = true;
  runRoad(state, options);
}

// About ten seconds of speech without a pause long enough to end it.
constexpr const char* kTenSeconds =
    "please send the quarterly report to the whole team by friday morning and make sure that the numbers for "
    "the northern region are checked twice before anyone sees them";

void BM_DictationRoadTurbo(benchmark::State& state) {
  auto model = sharedModel(testing::WhisperModelShape::largeV3TurboShape(), "large-v3-turbo-shape.bin");
  if (!model) {
    state.SkipWithError("cannot write the model");
    return;
  }
  nlohmann::json defaults = {{"whisperBenchmarkTextTokens", 30}, {"transcribeAtEndOfSpeech", state.range(1) != 0}};
  runRoad(state, {*model, "ggml-large-v3-turbo.bin", kTenSeconds, std::nullopt, static_cast<int>(state.range(0)), defaults});
}

void BM_DictationRoadParakeet(benchmark::State& state) {
  auto model = sharedParakeetModel();
  if (!model) {
    state.SkipWithError("cannot write the model");
    return;
  }
  nlohmann::json defaults = {{"transcribeAtEndOfSpeech", state.range(1) != 0}};
  runRoad(state, {*model, std::filesystem::path("parakeet") / model_layout::kParakeetModelFileName, kTenSeconds,
                  std::nullopt, static_cast<int>(state.range(0)), defaults});
}

// The desktop this session runs, for the label.
std::string sessionName() {
  if (std::getenv("SWAYSOCK")) return "sway";
  if (!std::getenv("WAYLAND_DISPLAY")) return "x11";
  auto gnome = Process::run({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.Mutter.RemoteDesktop",
                             "/org/gnome/Mutter/RemoteDesktop", "org.freedesktop.DBus.Peer.Ping"});
  if (gnome.ok() && gnome->exitCode == 0) return "gnome";
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  if (desktop && std::string_view(desktop) == "KDE") return "kde";
  return "wayland";
}

// The stalls the app logged in `lines` ("GUI thread stalled N ms"), in ms.
std::vector<double> stallsIn(const std::string& lines) {
  const std::string marker = "GUI thread stalled ";
  std::vector<double> stalls;
  for (auto at = lines.find(marker); at != std::string::npos; at = lines.find(marker, at + 1))
    stalls.push_back(std::strtod(lines.c_str() + at + marker.size(), nullptr));
  return stalls;
}

double longest(const std::vector<double>& stalls) {
  return stalls.empty() ? 0 : *std::max_element(stalls.begin(), stalls.end());
}

double longestStall(const std::string& lines) { return longest(stallsIn(lines)); }

// The longest time the GUI thread was busy on a core within one of its
// stalls ("GUI thread stalled N ms (M ms on a core"), in ms: its own work,
// not a wait for a core on a loaded machine.
double longestBusy(const std::string& lines) {
  const std::string marker = " ms on a core";
  double busy = 0;
  for (auto at = lines.find(marker); at != std::string::npos; at = lines.find(marker, at + 1)) {
    const auto open = lines.rfind('(', at);
    if (open == std::string::npos) continue;
    busy = std::max(busy, std::strtod(lines.c_str() + open + 1, nullptr));
  }
  return busy;
}

// The stall figure's anchor: a thread of the bench that does nothing but
// wake on the app's probe beat, over the same window as the app's probe. On
// a shared or busy machine it is late too (the kernel's or the host's
// scheduling), and the app's figure means something only beside it.
class WakeUpAnchor {
 public:
  WakeUpAnchor() : thread_([this] { run(); }) {}
  ~WakeUpAnchor() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::vector<double>& stalls() const { return stalls_; }

 private:
  void run() {
    constexpr auto kBeat = std::chrono::milliseconds(4);
    while (!done_) {
      const auto before = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kBeat);
      const double late =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before - kBeat).count();
      if (late > 16) stalls_.push_back(late);
    }
  }

  std::atomic<bool> done_{false};
  std::vector<double> stalls_;
  std::thread thread_;
};

size_t over33(const std::vector<double>& stalls) {
  return static_cast<size_t>(std::count_if(stalls.begin(), stalls.end(), [](double ms) { return ms > 33; }));
}

// A screenshot-sized picture (2560×1440, noise: about 14 MB of PNG) that
// xclip offers on the clipboard while it runs.
struct CopiedPicture {
  std::filesystem::path file;
  bool write(const std::filesystem::path& path) {
    QImage image(2560, 1440, QImage::Format_ARGB32);
    std::uint32_t state = 0x9E3779B9u;
    for (int y = 0; y < image.height(); ++y) {
      auto* line = reinterpret_cast<std::uint32_t*>(image.scanLine(y));
      for (int x = 0; x < image.width(); ++x) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        line[x] = state;
      }
    }
    file = path;
    return image.save(QString::fromStdString(path.string()), "png");
  }
};

// The stop-to-text road (see BM_StopToText); with `copyPicture` a
// screenshot-sized PNG is copied (xclip, X11 only) while the utterance plays.
void stopToText(benchmark::State& state, bool copyPicture);

void BM_StopToText(benchmark::State& state) { stopToText(state, false); }
void BM_StopToTextPictureCopied(benchmark::State& state) { stopToText(state, true); }

void stopToText(benchmark::State& state, bool copyPicture) {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    state.SkipWithError("no display: run inside scripts/desktop-session.sh");
    return;
  }
  // The stalls of a copied picture do not depend on the model: tiny.en shapes suffice.
  auto model = copyPicture ? sharedModel(testing::WhisperModelShape::tinyEnShape(), "tiny-en-shape.bin")
                           : sharedModel(testing::WhisperModelShape::largeV3TurboShape(), "large-v3-turbo-shape.bin");
  if (!model) {
    state.SkipWithError("cannot write the model");
    return;
  }
  testing::desktopTestApplication();
  state.SetLabel(sessionName());
  testing::TempDir home;
  const auto placed = home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin";
  std::filesystem::create_directories(placed.parent_path());
  std::error_code ec;
  std::filesystem::create_hard_link(*model, placed, ec);
  if (ec) std::filesystem::copy_file(*model, placed, ec);
  std::filesystem::create_directories(home.path() / ".config" / "voxlet");
  std::ofstream(home.path() / ".config" / "voxlet" / "defaults.json")
      << nlohmann::json{{"whisperBenchmarkTextTokens", 30}}.dump();
  const auto speech = home.path() / "speech.wav";
  if (ec || !testing::writeSpeechWav(speech, "please send the quarterly report to the team by friday", 3.0)) {
    state.SkipWithError("cannot place the model or make the speech");
    return;
  }
  CopiedPicture picture;
  if (copyPicture && !picture.write(home.path() / "screenshot.png")) {
    state.SkipWithError("cannot write the picture");
    return;
  }
  qputenv("VOXLET_GUI_STALL_MS", "16");
  // The paste line carries the text only with debug logging; reading the
  // history instead would wait for a line that comes after the paste.
  qputenv("VOXLET_DEBUG", "1");
  testing::VoxletAppProcess voxlet;
  WakeUpAnchor anchor;
  const bool up = voxlet.start(home.path()) && voxlet.waitFor("loaded successfully", std::chrono::minutes(3)) &&
                  voxlet.waitFor("Found main window");
  qunsetenv("VOXLET_GUI_STALL_MS");
  qunsetenv("VOXLET_DEBUG");
  if (!up) {
    state.SkipWithError(("voxlet did not come up:\n" + voxlet.log()).c_str());
    return;
  }
  // The window maps half a second after the start; the target must map after it.
  voxlet.waitFor("setupShortcutIfNeeded", std::chrono::seconds(5));
  testing::DesktopTargetApp target;
  if (!target.start("lineedit")) {
    state.SkipWithError("the target line edit did not come up");
    return;
  }
  const std::string voxletBinary = (testing::binaryDir() / "src" / "voxlet").string();
  auto toggle = [&] {
    auto run = Process::run({voxletBinary, "--toggle"});
    return run.ok() && run->exitCode == 0;
  };
  std::vector<double> total, deliver;
  std::string expected;
  const size_t firstRun = voxlet.log().size();
  for (auto _ : state) {
    const size_t from = voxlet.log().size();
    if (!toggle() || !voxlet.waitFor("Session started", std::chrono::seconds(10), from) ||
        !voxlet.waitFor("[Audio] Mic:", std::chrono::seconds(10), from)) {
      state.SkipWithError(("the recording did not start:\n" + voxlet.log().substr(from)).c_str());
      break;
    }
    QThread::msleep(500);  // a monitor carries only audio played after the capture stream connected
    if (copyPicture) {
      // xclip owns the clipboard until someone else takes it, then ends.
      if (!QProcess::startDetached("xclip", {"-selection", "clipboard", "-t", "image/png", "-i",
                                             QString::fromStdString(picture.file.string())})) {
        state.SkipWithError("xclip did not start");
        break;
      }
    }
    auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
    if (!play.ok() || play->exitCode != 0) {
      state.SkipWithError("paplay failed");
      break;
    }
    QThread::msleep(300);
    const auto stop = std::chrono::steady_clock::now();
    if (!toggle()) {
      state.SkipWithError("the stop did not reach voxlet");
      break;
    }
    auto pasted = voxlet.waitFor("PASTE RAW", std::chrono::minutes(2), from);
    if (!pasted) {
      state.SkipWithError(("no paste:\n" + voxlet.log().substr(from)).c_str());
      break;
    }
    const auto colon = pasted->find(": ", pasted->find("PASTE RAW"));
    expected += pasted->substr(colon + 2);
    bool arrived = false;
    if (copyPicture) {
      // The picture comes with the words ([img:1]), after the last run's paste
      // (the same words); the field's text comes through the event loop.
      const std::string words = pasted->substr(colon + 2);
      const size_t earlier = expected.size() - words.size();
      arrived = testing::pumpUntil(
          [&] {
            const auto text = target.lastText();
            return text && text->size() > earlier && text->find(words, earlier) != std::string::npos &&
                   text->find("[img:", earlier) != std::string::npos;
          },
          std::chrono::seconds(30));
      expected = target.lastText().value_or("");
    } else {
      arrived = target.waitForText(expected, std::chrono::seconds(30));
    }
    if (!arrived) {
      state.SkipWithError(("the pasted text never showed up (the field holds \"" + target.lastText().value_or("") +
                           "\"):\n" + voxlet.log().substr(from))
                              .c_str());
      break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
    const double shownMs = msOfDay(std::chrono::system_clock::now());
    state.SetIterationTime(seconds);
    total.push_back(seconds * 1000);
    if (auto ready = stampMs(voxlet.log().substr(from), "PASTE RAW")) deliver.push_back(shownMs - *ready);
    QThread::msleep(700);  // the icon and media restore 0.5 s after the paste
  }
  anchor.stop();
  const std::string lines = voxlet.log();
  const auto stalls = stallsIn(lines);
  state.counters["stop_to_text_ms"] = median(total);
  state.counters["deliver_ms"] = median(deliver);
  state.counters["deliver_max_ms"] = deliver.empty() ? 0 : *std::max_element(deliver.begin(), deliver.end());
  state.counters["road_stall_ms"] = longestStall(lines.substr(firstRun));
  state.counters["road_busy_ms"] = longestBusy(lines.substr(firstRun));
  state.counters["gui_stall_ms"] = longestStall(lines);
  state.counters["startup_stall_ms"] = longestStall(lines.substr(0, firstRun));
  state.counters["stalls_over_16ms"] = static_cast<double>(stalls.size());
  state.counters["stalls_over_33ms"] = static_cast<double>(over33(stalls));
  const auto& idle = anchor.stalls();
  state.counters["anchor_stall_ms"] = longest(idle);
  state.counters["anchor_stalls_over_33ms"] = static_cast<double>(over33(idle));
  if (const char* logPath = std::getenv("ROAD_APP_LOG")) std::ofstream(logPath, std::ios::app) << voxlet.log();
  voxlet.terminate();
}

// A small Qwen3 of random 4-bit weights (Qwen3-0.6B's layers and widths, a
// tokenizer-sized vocabulary): a dictation's background rewrite on it runs
// its whole token limit for seconds, as a real model writing a long rewrite does.
std::optional<std::filesystem::path> sharedLanguageModel() {
  const auto folder = modelFolder().path() / "qwen3-small";
  if (std::filesystem::exists(folder / "config.json")) return folder;
  testing::Qwen3ModelShape shape{1024, 3072, 28, 16, 8, 128, 0, 64, true, 1};
  if (!testing::writeQwen3ModelFolder(folder, shape).ok()) return std::nullopt;
  return folder;
}

// The quit 2 s after a dictation's paste, with the local language model on
// (range 1: its rewrite of the dictation runs then) or off (0): "quit_ms",
// SIGTERM to the process's end.
void BM_QuitDuringARewrite(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("DISPLAY unset: run inside scripts/desktop-session.sh");
    return;
  }
  const bool local = state.range(0) != 0;
  auto model = sharedModel(testing::WhisperModelShape::tinyEnShape(), "tiny-en-shape.bin");
  auto language = sharedLanguageModel();
  if (!model || !language) {
    state.SkipWithError("cannot write the models");
    return;
  }
  testing::desktopTestApplication();
  std::vector<double> quits;
  for (auto _ : state) {
    testing::TempDir home;
    const auto placed = home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin";
    std::filesystem::create_directories(placed.parent_path());
    std::error_code ec;
    std::filesystem::create_hard_link(*model, placed, ec);
    const auto llm = home.path() / ".voxlet" / "models" / "llm" / "qwen3-1.7b-4bit";
    std::filesystem::create_directories(llm);
    for (const auto& file : std::filesystem::directory_iterator(*language))
      std::filesystem::create_hard_link(file.path(), llm / file.path().filename(), ec);
    std::filesystem::create_directories(home.path() / ".config" / "voxlet");
    std::ofstream(home.path() / ".config" / "voxlet" / "defaults.json") << nlohmann::json{{"useLocalLLM", local}}.dump();
    const auto speech = home.path() / "speech.wav";
    if (ec || !testing::writeSpeechWav(speech, "please send the quarterly report to the team by friday", 3.0)) {
      state.SkipWithError("cannot place the models or make the speech");
      break;
    }
    testing::VoxletAppProcess voxlet;
    if (!voxlet.start(home.path()) || !voxlet.waitFor("Shortcuts registered") ||
        !voxlet.waitFor("loaded successfully", std::chrono::minutes(3)) ||
        (local && !voxlet.waitFor("Warmup complete", std::chrono::minutes(3)))) {
      state.SkipWithError(("voxlet did not come up:\n" + voxlet.log()).c_str());
      break;
    }
    testing::DesktopTargetApp target;
    if (!target.start("lineedit")) {
      state.SkipWithError("the target line edit did not come up");
      break;
    }
    const size_t from = voxlet.log().size();
    testing::tapKey("Super_R");
    if (!voxlet.waitFor("Session started", std::chrono::seconds(10), from)) {
      state.SkipWithError(("the recording did not start:\n" + voxlet.log()).c_str());
      break;
    }
    QThread::msleep(500);
    auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
    QThread::msleep(300);
    testing::tapKey("Super_R");
    if (!play.ok() || !voxlet.waitFor("Recorded paste of", std::chrono::minutes(2), from) ||
        (local && !voxlet.waitFor("Starting background pre-compute", std::chrono::seconds(10), from))) {
      state.SkipWithError(("no paste or no rewrite:\n" + voxlet.log().substr(from)).c_str());
      break;
    }
    QThread::msleep(2000);
    const auto quit = std::chrono::steady_clock::now();
    const int exitCode = voxlet.terminate();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quit).count();
    if (exitCode != 0) {
      state.SkipWithError(("the quit failed:\n" + voxlet.log().substr(from)).c_str());
      break;
    }
    if (local && voxlet.log().find("Pre-compute complete", from) != std::string::npos)
      state.SetLabel("the rewrite ended before the quit: make the model slower");
    state.SetIterationTime(seconds);
    quits.push_back(seconds * 1000);
  }
  state.counters["quit_ms"] = median(quits);
}

BENCHMARK(BM_DictationRoad)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationRoadAccessibilityStalled)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuitDuringARewrite)->ArgName("local_model")->Arg(1)->Arg(0)->Iterations(3)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationRoadTurbo)
    ->ArgNames({"tap_ms", "ahead"})
    ->ArgsProduct({{0, 1000}, {0, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictationRoadParakeet)
    ->ArgNames({"tap_ms", "ahead"})
    ->ArgsProduct({{0, 1000}, {0, 1}})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopToText)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StopToTextPictureCopied)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxlet
