// The longest stall of the GUI thread while a user works the interface: a
// watchdog timer on the event loop (every millisecond) records the longest
// gap between two of its turns. Each case plays the user's actions at a
// human pace through the event loop:
//   open_settings     Settings is opened and shown, and the desktop answers
//   type_api_key      40 characters typed into the API key field, then Tab
//   drag_vad_slider   the silence slider dragged from one end to the other
//   main_window_dictation  Start Recording pressed in the main window, two
//                     seconds of level meter, Stop, the processing card and
//                     the result card (the application state is scripted)
//   meeting_transcript     the system-audio view of a 30-minute meeting,
//                     updated four times a second as new speech comes in
// The desktop behind the window is slow on purpose: every secret-store call
// (a locked keyring) and every sound-server or session-bus query answers
// after 1 s. Settings changes are written through the coalescing settings
// file; the font database is loaded on a worker beforehand and the first
// paint of Settings prepared at idle, as in the application.
// Goal: no stall above 16 ms (one frame at 60 Hz): max_stall_ms.

#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTimer>
#include <chrono>
#include <thread>

#include "core/app_settings.h"
#include "core/contextual_prompt_store.h"
#include "models/model_download_service.h"
#include "platform/async/serial_queue.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/log.h"
#include "platform/secret_store.h"
#include "platform/user_defaults.h"
#include "support/fake_desktop.h"
#include "support/main_window_rig.h"
#include "support/offscreen_application.h"
#include "support/scripted_window_state.h"
#include "support/temp_home.h"
#include "ui/main_window/main_window.h"
#include "ui/settings/settings_fakes.h"
#include "ui/settings/settings_view.h"
#include "ui/settings/system_audio_transcription_view.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;
constexpr auto kSlowAnswer = 1s;

// The longest gap between two turns of a 1 ms timer on the GUI thread.
class StallWatchdog {
 public:
  StallWatchdog() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  }
  void start() {
    longest_ = 0;
    clock_.start();
    last_ = 0;
    timer_.start();
  }
  // The longest gap, in milliseconds.
  double stop() {
    tick();
    timer_.stop();
    return static_cast<double>(longest_) / 1e6;
  }

 private:
  void tick() {
    const qint64 now = clock_.nsecsElapsed();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
  }
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 longest_ = 0;
};

// Runs the event loop for `duration` of wall time.
void runFor(std::chrono::milliseconds duration) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < duration.count()) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

// Plays `steps` user actions `every` apart through the event loop, each one
// its own turn, then lets `settle` pass.
void play(int steps, std::chrono::milliseconds every, const std::function<void(int)>& step,
          std::chrono::milliseconds settle) {
  for (int i = 0; i < steps; ++i) QTimer::singleShot(static_cast<int>(every.count() * i), [step, i] { step(i); });
  runFor(every * steps + settle);
}

// A keyring behind a prompt: each call answers after a second.
class SlowSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(const std::string& key) override {
    std::this_thread::sleep_for(kSlowAnswer);
    return memory_.read(key);
  }
  Status write(const std::string& key, const std::string& value) override {
    std::this_thread::sleep_for(kSlowAnswer);
    return memory_.write(key, value);
  }
  Status remove(const std::string& key) override {
    std::this_thread::sleep_for(kSlowAnswer);
    return memory_.remove(key);
  }

 private:
  MemorySecretStore memory_;
};

// A sound server and a session bus that each take a second to answer.
class SlowDesktop final : public DesktopPermissionChecks {
 public:
  Result<Microphones> microphones() const override {
    std::this_thread::sleep_for(kSlowAnswer);
    return Microphones{{{"alsa_input.usb", "USB Microphone"}}, "alsa_input.usb"};
  }
  Result<std::string> defaultSinkMonitor() const override {
    std::this_thread::sleep_for(kSlowAnswer);
    return std::string("alsa_output.pci.monitor");
  }
  bool isAccessibilityEnabled() const override {
    std::this_thread::sleep_for(kSlowAnswer);
    return true;
  }
  Status enableAccessibility() override {
    std::this_thread::sleep_for(kSlowAnswer);
    return Status::success();
  }
  void openPath(const std::string&) override {}
};

// Everything Settings stands on, with the slow desktop and the coalescing
// settings file of the application.
struct SettingsFixture {
  SettingsFixture() {
    defaults = std::make_unique<UserDefaults>(home.path() / "config" / "defaults.json");
    defaults->coalesceWrites(main, writer);
    settings = std::make_unique<AppSettings>(*defaults, secrets);
    downloader = std::make_unique<ModelDownloadService>(main, UrlSessionFactory{}, *defaults);
    prompts = std::make_unique<ContextualPromptStore>(*defaults, home.voxlet() / "prompts.json");
    // The application loads the font database on a worker once start-up is over.
    worker.post(warmFonts);
    worker.waitUntilIdle();
    // And, at idle on this thread, what the first paint of Settings draws.
    warmSettingsPaint(main);
    for (int turn = 0; turn < 80; ++turn) QApplication::processEvents();
  }
  ~SettingsFixture() {
    view.reset();
    worker.waitUntilIdle();
    QApplication::processEvents();
    defaults->stopCoalescingWrites();
  }
  void open() {
    view = std::make_unique<SettingsView>(SettingsViewServices{main, *settings, transcription, *downloader, llm,
                                                               *prompts, api, desktop, worker, lastPermissions});
    view->show();
  }
  template <typename T>
  T* find(const char* name) const {
    return testing::childOf<T>(view.get(), name);
  }

  testing::TempHome home;
  QtMainExecutor main;
  SerialQueue writer{"settings-file"};
  SerialQueue worker{"settings-worker"};
  SlowSecretStore secrets;
  SlowDesktop desktop;
  std::unique_ptr<UserDefaults> defaults;
  std::unique_ptr<AppSettings> settings;
  std::unique_ptr<ModelDownloadService> downloader;
  std::unique_ptr<ContextualPromptStore> prompts;
  testing::FakeTranscriptionModels transcription;
  testing::FakeLanguageModel llm;
  testing::FakeCloudAddress api;
  DesktopPermissionSnapshot lastPermissions;
  std::unique_ptr<SettingsView> view;
};

void report(benchmark::State& state, double longest) {
  state.counters["max_stall_ms"] = longest;
  state.counters["goal_ms"] = 16;
}

void BM_OpenSettings(benchmark::State& state) {
  testing::offscreenApplication();
  setLogSink([](std::string_view) {});
  for (auto _ : state) {
    SettingsFixture f;
    StallWatchdog watchdog;
    watchdog.start();
    QTimer::singleShot(20, [&] { f.open(); });
    // The slow answers (four seconds in all on one worker) land meanwhile.
    runFor(5s);
    report(state, watchdog.stop());
  }
}
BENCHMARK(BM_OpenSettings)->Name("open_settings")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TypeApiKey(benchmark::State& state) {
  testing::offscreenApplication();
  setLogSink([](std::string_view) {});
  for (auto _ : state) {
    SettingsFixture f;
    f.open();
    runFor(200ms);
    auto* key = f.find<QLineEdit>("apiKey");
    if (!key) {
      state.SkipWithError("no API key field");
      return;
    }
    f.view->activateWindow();
    key->setFocus(Qt::TabFocusReason);
    StallWatchdog watchdog;
    watchdog.start();
    play(
        41, 40ms,
        [key](int i) {
          if (i == 40) {  // Tab: editing ends, the key is stored
            QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QApplication::sendEvent(key, &tab);
            Q_EMIT key->editingFinished();
            return;
          }
          const QString ch(QChar('a' + i % 26));
          QKeyEvent press(QEvent::KeyPress, Qt::Key_A + i % 26, Qt::NoModifier, ch);
          QKeyEvent release(QEvent::KeyRelease, Qt::Key_A + i % 26, Qt::NoModifier, ch);
          QApplication::sendEvent(key, &press);
          QApplication::sendEvent(key, &release);
        },
        2500ms);
    report(state, watchdog.stop());
  }
}
BENCHMARK(BM_TypeApiKey)->Name("type_api_key")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DragVadSlider(benchmark::State& state) {
  testing::offscreenApplication();
  setLogSink([](std::string_view) {});
  for (auto _ : state) {
    SettingsFixture f;
    f.open();
    if (auto* advanced = f.find<QAbstractButton>("advancedToggle")) advanced->click();
    runFor(200ms);
    auto* slider = f.find<QSlider>("silenceThreshold");
    if (!slider) {
      state.SkipWithError("no silence slider");
      return;
    }
    f.view->scrollArea()->ensureWidgetVisible(slider);
    runFor(100ms);
    static constexpr int kSteps = 60;
    // The drag starts on the handle at the lowest threshold.
    slider->setValue(slider->minimum());
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->value();
    option.sliderValue = slider->value();
    option.subControls = QStyle::SC_SliderHandle;
    const QRect handle =
        slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    StallWatchdog watchdog;
    watchdog.start();
    play(
        kSteps + 2, 16ms,
        [slider, handle](int i) {
          // From the handle's place at the start to the far end, in equal steps.
          const QPointF from = QRectF(handle).center();
          auto at = [&](int step) {
            const double to = slider->width() - from.x();
            return QPointF(from.x() + (to - from.x()) * std::clamp(step, 0, kSteps) / double(kSteps), from.y());
          };
          if (i == 0) {
            QMouseEvent press(QEvent::MouseButtonPress, at(0), slider->mapToGlobal(at(0)), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(slider, &press);
          } else if (i <= kSteps) {
            QMouseEvent move(QEvent::MouseMove, at(i), slider->mapToGlobal(at(i)), Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(slider, &move);
          } else {
            QMouseEvent release(QEvent::MouseButtonRelease, at(kSteps), slider->mapToGlobal(at(kSteps)),
                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(slider, &release);
          }
        },
        1500ms);  // the settings file is written once the drag settles
    report(state, watchdog.stop());
    state.counters["slider_end"] = slider->value();  // the far end: the drag went through
    state.counters["slider_max"] = slider->maximum();
  }
}
BENCHMARK(BM_DragVadSlider)->Name("drag_vad_slider")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

template <typename T>
T* visibleChild(QWidget* root, const char* name) {
  for (T* child : root->findChildren<T*>(name))
    if (child->isVisibleTo(root)) return child;
  return nullptr;
}

void BM_MainWindowDictation(benchmark::State& state) {
  testing::offscreenApplication();
  setLogSink([](std::string_view) {});
  for (auto _ : state) {
    testing::TempHome home;
    QtMainExecutor main;
    testing::MainWindowRig rig(main);
    auto& app = rig.app;
    MainWindow window(rig.services);
    window.show();
    runFor(300ms);

    StallWatchdog watchdog;
    watchdog.start();
    // The button, then the application state's answer: the recording card.
    QTimer::singleShot(20, [&] {
      if (auto* start = visibleChild<QAbstractButton>(window.stateContent(), "startRecording")) start->click();
      app.stateValue = RecordingState::recording();
    });
    // Two seconds of speech: the meter's level and the clock move 20 times a second.
    play(
        40, 50ms,
        [&](int i) {
          app.level = static_cast<float>(0.2 + 0.6 * ((i * 7) % 10) / 10.0);
          app.duration = 0.05 * i;
        },
        100ms);
    if (auto* stop = visibleChild<QAbstractButton>(window.stateContent(), "stopRecording")) stop->click();
    app.stateValue = RecordingState::transcribing();
    runFor(300ms);
    app.text = "hello world this is a test of a dictation from the main window";
    app.time = 0.4;
    app.stateValue = RecordingState::done(app.text.get());
    runFor(700ms);
    report(state, watchdog.stop());
  }
}
BENCHMARK(BM_MainWindowDictation)
    ->Name("main_window_dictation")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MeetingTranscript(benchmark::State& state) {
  testing::offscreenApplication();
  setLogSink([](std::string_view) {});
  for (auto _ : state) {
    testing::FakeSystemAudio audio;
    audio.active = true;
    audio.capturing = true;
    // A segment every six seconds, two speakers taking turns: 30 minutes.
    std::vector<SystemAudioSegment> segments;
    std::string text;
    auto add = [&](int i) {
      const int64_t start = int64_t{i} * 6000;
      SystemAudioSegment segment{start, start + 5500,
                                 "segment " + std::to_string(i) + " of the weekly planning meeting where the team "
                                                                  "talks through the release and its open questions",
                                 i % 2};
      text += (text.empty() ? "" : " ") + segment.text;
      segments.push_back(std::move(segment));
    };
    for (int i = 0; i < 300; ++i) add(i);
    audio.segments = segments;
    audio.text = text;
    audio.count = static_cast<int>(segments.size());
    SystemAudioTranscriptionView view(audio);
    view.resize(420, 300);
    view.show();
    runFor(300ms);

    StallWatchdog watchdog;
    watchdog.start();
    // Four times a second: the last segment's text grows, every other tick a new one starts.
    int next = 300;
    play(
        40, 250ms,
        [&](int i) {
          if (i % 2 == 0) {
            add(next++);
          } else {
            segments.back().text += " and more words";
            text += " and more words";
          }
          audio.segments = segments;
          audio.text = text;
          audio.count = static_cast<int>(segments.size());
          audio.progress = "Transcribing segment " + std::to_string(next) + "\u2026";
        },
        200ms);
    report(state, watchdog.stop());
  }
}
BENCHMARK(BM_MeetingTranscript)->Name("meeting_transcript")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace voxlet
