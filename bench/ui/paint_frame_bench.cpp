// The GUI thread's cost of one animation frame during a dictation: a
// synchronous repaint of the widget that animates, through Qt's backing store
// as the display's frame clock would ask for it (whatever Qt paints behind a
// widget that does not cover its rectangle is part of the frame).
//   floating_recording     the floating recorder card while recording, its wave moving
//   floating_transcribing  the card while transcribing, its loader turning
//   floating_stop          the card's frame at each change between recording
//                          and transcribing, which redraws what it keeps
//   main_window_waveform   the recording card's live level meter in the main window
// Each iteration moves the animation on, so a frame never repeats the last one.
// Goal: well under a frame at 60 Hz (16 ms), beside a build as on an idle machine.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "core/app_settings.h"
#include "models/model_download_service.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/log.h"
#include "platform/user_defaults.h"
#include "support/fake_desktop.h"
#include "support/main_window_rig.h"
#include "support/offscreen_application.h"
#include "support/scripted_recorder_model.h"
#include "support/scripted_window_state.h"
#include "support/temp_home.h"
#include "ui/components.h"
#include "ui/floating/floating_recorder_view.h"
#include "ui/main_window/main_window.h"

namespace voxlet {
namespace {

void settle() {
  for (int turn = 0; turn < 20; ++turn) QApplication::processEvents();
}

void paintFloatingFrames(benchmark::State& state, RecordingState recording) {
  testing::offscreenApplication();
  auto model = std::make_shared<testing::ScriptedRecorderModel>();
  model->stateValue = recording;
  model->duration = 65;
  model->speech = 12;
  Published<FloatingWindowPosition> corner{FloatingWindowPosition::bottomRight};
  FloatingRecorderView view(model, corner, false, true);
  view.show();
  settle();
  int frame = 0;
  for (auto _ : state) {
    // A new second on the clock now and then, as while recording.
    if (++frame % 60 == 0) model->duration = model->duration.get() + 1;
    state.PauseTiming();
    QApplication::processEvents();  // the animations' next values
    state.ResumeTiming();
    view.repaint();
  }
}

void BM_FloatingRecording(benchmark::State& state) { paintFloatingFrames(state, RecordingState::recording()); }
BENCHMARK(BM_FloatingRecording)->Name("floating_recording")->Unit(benchmark::kMicrosecond);

void BM_FloatingTranscribing(benchmark::State& state) { paintFloatingFrames(state, RecordingState::transcribing()); }
BENCHMARK(BM_FloatingTranscribing)->Name("floating_transcribing")->Unit(benchmark::kMicrosecond);

void BM_FloatingStop(benchmark::State& state) {
  testing::offscreenApplication();
  auto model = std::make_shared<testing::ScriptedRecorderModel>();
  model->stateValue = RecordingState::recording();
  Published<FloatingWindowPosition> corner{FloatingWindowPosition::bottomRight};
  FloatingRecorderView view(model, corner, false, true);
  view.show();
  settle();
  int frame = 0;
  for (auto _ : state) {
    model->stateValue = ++frame % 2 ? RecordingState::transcribing() : RecordingState::recording();
    view.repaint();
  }
}
BENCHMARK(BM_FloatingStop)->Name("floating_stop")->Unit(benchmark::kMicrosecond);

void BM_MainWindowWaveform(benchmark::State& state) {
  testing::offscreenApplication();
  setLogSink([](std::string_view) {});
  testing::TempHome home;
  QtMainExecutor main;
  testing::MainWindowRig rig(main);
  auto& app = rig.app;
  MainWindow window(rig.services);
  window.resize(700, 600);
  window.show();
  app.stateValue = RecordingState::recording();
  settle();
  WaveformView* meter = nullptr;
  // The meter has no meta-object of its own: findChildren would take any widget.
  for (QWidget* child : window.findChildren<QWidget*>())
    if (auto* candidate = dynamic_cast<WaveformView*>(child); candidate && candidate->isVisibleTo(&window)) meter = candidate;
  if (!meter) {
    state.SkipWithError("no level meter in the recording card");
    return;
  }
  int frame = 0;
  for (auto _ : state) {
    app.level = static_cast<float>(0.2 + 0.6 * ((++frame * 7) % 10) / 10.0);
    state.PauseTiming();
    QApplication::processEvents();
    state.ResumeTiming();
    meter->repaint();
  }
}
BENCHMARK(BM_MainWindowWaveform)->Name("main_window_waveform")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace voxlet
