// The dictation road's wiring: the microphone, the history, the frontmost
// application, the paste and the tracker of the last paste. GUI thread, at
// start-up; the production graph owns what is made here.

#include "main/production_graph.h"

namespace voxlet::wiring {

void wireDictationRoad(ProductionGraph& g) {
  g.audioInput.setPreferredSource([&g] { return g.settings.audioInputDevice.get(); });
  g.systemAudioCapture.setMicrophoneSource([&g] { return g.settings.audioInputDevice.get(); });
  g.recorder = std::make_unique<AudioRecorder>(g.audioInput, g.main);
  SpeakerEmbeddingDownloadService::setShared(&g.speakerDownloads);
  g.history = std::make_unique<HistoryStore>(g.main);
  if (g.workspace) {
    g.contextDetection = std::make_unique<ContextDetectionService>(*g.workspace);
    g.frontmost = std::make_unique<FrontmostAdapter>(*g.contextDetection);
  }
  if (g.api) g.rewriter = std::make_unique<RewriterAdapter>(*g.api, g.llm);
  if (g.keys && g.workspace) {
    g.pasteService = std::make_unique<PasteService>(g.main, *g.keys, *g.workspace);
    PasteService::setShared(g.pasteService.get());
    // On sway the keys themselves give the focus back first (wireDesktop).
    g.pasteService->setFocusCheck([&g]() -> std::optional<std::string> {
      g.panels.unmapBeforePaste();
      return ownWindowWithKeyboard();
    });
  }
  if (g.pasteService && g.accessibility && g.rewriter && g.frontmost) {
    g.tracker = std::make_unique<TransformationTracker>(TransformationTracker::Collaborators{
        g.main, g.settings, g.pasteboard, *g.pasteService, *g.keys, *g.accessibility, *g.workspace, g.sounds,
        g.recentAdapter, *g.rewriter, *g.frontmost, &g.accessibilityQueue, &g.clipboardTurn});
    TransformationTracker::setShared(g.tracker.get());
    g.trackerActions = std::make_unique<TrackerActions>(*g.tracker);
  }
}

}  // namespace voxlet::wiring
