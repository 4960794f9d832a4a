#include "main/composition_root.h"

#include <QApplication>
#include <QLayout>
#include <QSocketNotifier>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "audio/audio_saving_service.h"
#include "main/production_graph.h"
#include "ui/floating/floating_context_window.h"
#include "ui/settings/settings_widgets.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

int gSignalPipe[2] = {-1, -1};
void onTerminationSignal(int) {
  const char byte = 1;
  (void)!::write(gSignalPipe[1], &byte, 1);
}

}  // namespace

// The graph's members are built before the constructor's body runs and
// destroyed after the destructor's, in the order the graph declares them.
struct Application::Graph final : wiring::ProductionGraph {};

Application::Application() : graph_(std::make_unique<Graph>()) {
  Graph& g = *graph_;
  setMainExecutor(&g.main);
  AppSettings::setShared(&g.settings);
  // A slider drag or typing in a prompt is one write once it settles, done
  // off the GUI thread; quitting writes what is still pending.
  g.defaults.coalesceWrites(g.main, g.utility);

  wiring::wireDesktop(g);
  wiring::wireModels(g);
  wiring::wireTranscription(g);
  wiring::wireDictationRoad(g);
  wiring::wirePluginServer(g);
  wiring::wireClaudeCodeRelay(g);
  wiring::wireAppState(g);
  wiring::wireShell(g);
  wiring::wireMainWindow(g, [this] {
    if (graph_->quitting) return;
    graph_->quitting = true;
    graph_->delegate->applicationShouldTerminate();
  });
  wiring::wireSheets(g);

  // SIGINT and SIGTERM quit through the same postponed sequence as the menu.
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
    std::signal(SIGINT, onTerminationSignal);
    std::signal(SIGTERM, onTerminationSignal);
    g.signalNotifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(g.signalNotifier.get(), &QSocketNotifier::activated, [this] {
      char buffer[16];
      while (::read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
      }
      graph_->panels.quit();
    });
  }
}

Application::~Application() {
  if (graph_) {
    // Work still queued on other threads calls into the graph or posts to
    // its main executor: the recorder stops (its capture thread calls the
    // road) and the queues drain before anything they use is destroyed.
    if (!graph_->quitting) graph_->appState->cleanup();
    // An extraction in progress ends at its next step, so the queues that wait for it drain at once.
    graph_->gliner2.stop();
    AudioSavingService::shared().waitUntilSaved();
    drainContextThumbnails();
    graph_->parakeetWorker.waitUntilIdle();
    TranscriptionProvider::setServices(nullptr);
    TransformationTracker::setShared(nullptr);
    PasteService::setShared(nullptr);
    ModelBootstrapService::setShared(nullptr);
    GLiNER2Service::setShared(nullptr);
    LLMService::setShared(nullptr);
    ModelDownloadService::setShared(nullptr);
    if (graph_->api) APIService::setShared(nullptr);
    AppSettings::setShared(nullptr);
    graph_->defaults.stopCoalescingWrites();
  }
  graph_.reset();
  setMainExecutor(nullptr);
}

void Application::showMainWindow() { graph_->delegate->showMainWindow(); }

void Application::perform(RemoteAction action) {
  ShortcutManager& shortcuts = *graph_->shortcutManager;
  // Without key monitoring (a Wayland session) nothing registered the
  // manager, so nothing handed it the state yet.
  if (shortcuts.appState.expired()) shortcuts.appState = graph_->appState;
  switch (action) {
    case RemoteAction::toggle: shortcuts.toggleRecording(); break;
    case RemoteAction::cancel: shortcuts.cancelRecording(); break;
    case RemoteAction::correct: shortcuts.correctLastPaste(); break;
    case RemoteAction::transform: shortcuts.transformLastPaste(); break;
  }
}

int Application::run() {
  QApplication::setQuitOnLastWindowClosed(false);
  graph_->delegate->applicationDidFinishLaunching();
  // The delegate shows the main window at 0.5 s. A first show also lays the
  // window out and makes its X window, 20-50 ms of the GUI thread at once on
  // a busy machine; done ahead, each in a step of its own, the show is left
  // with mapping it.
  graph_->main.postAfter(std::chrono::milliseconds(150), [&g = *graph_] { g.mainWindow->ensurePolished(); });
  graph_->main.postAfter(std::chrono::milliseconds(250), [&g = *graph_] {
    if (QLayout* layout = g.mainWindow->layout()) layout->activate();
  });
  graph_->main.postAfter(std::chrono::milliseconds(350), [&g = *graph_] { g.mainWindow->winId(); });
  // The font database's first load, on a worker once start-up is over: a
  // window opened later (Settings from the tray) does not wait for it.
  // Then, on this thread in short steps (the database is no longer busy),
  // what the settings window's first paint needs.
  graph_->main.postAfter(std::chrono::seconds(1), [&g = *graph_] {
    g.settingsWorker.post([&g] {
      warmFonts();
      g.main.post([&g] { warmSettingsPaint(g.main); });
    });
  });
  return QApplication::exec();
}

}  // namespace voxlet
