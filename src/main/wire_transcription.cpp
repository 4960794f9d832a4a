// The transcription's wiring: the Parakeet engine, the transcription
// service, the provider's services, and the voice-activity detector the
// streaming services make. GUI thread, at start-up; the production graph owns
// what is made here.

#include <filesystem>
#include <system_error>

#include "main/production_graph.h"
#include "models/model_hosts.h"
#include "transcription/engines/silero_voice_activity_detector.h"

namespace voxlet::wiring {

namespace {

// Where the converted Silero weights ship: beside the installed binary, or in
// the build tree when run from there.
std::filesystem::path bundledSileroModel() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  for (const auto& candidate : {exe.parent_path().parent_path() / "share" / "voxlet" / "models",
                                exe.parent_path().parent_path() / "models", exe.parent_path() / "models"}) {
    const auto file = candidate / SileroVoiceActivityDetector::kModelFileName;
    if (std::filesystem::exists(file, ec)) return file;
  }
  return {};
}

}  // namespace

VoiceActivityDetectorFactory sileroFactory(ModelFileFetcher* fetcher, Executor& loader, const UserDefaults& defaults) {
  return [fetcher, &loader, &defaults](VadDetectorConfig config) -> Task<Result<std::unique_ptr<VoiceActivityDetector>>> {
    std::error_code ec;
    auto path = SileroVoiceActivityDetector::defaultModelPath();
    if (!std::filesystem::exists(path, ec)) {
      if (auto bundled = bundledSileroModel(); !bundled.empty()) path = bundled;
    }
    auto result =
        co_await SileroVoiceActivityDetector::createOn(loader, config, fetcher, path, voiceActivityModelURL(defaults));
    co_return result;
  };
}

void wireTranscription(ProductionGraph& g) {
  g.parakeet = std::make_unique<GgmlParakeetEngine>(&g.parakeetDownloads, g.parakeetWorker, GgmlParakeetEngine::Options{});
  g.transcription = std::make_unique<TranscriptionService>(TranscriptionService::Dependencies{g.main, g.settings, *g.parakeet});
  LLMService::setShared(&g.llm);
  g.processing = ProcessingServices{g.cloud.get(), &g.rewriteQueue, &g.llmModel, &g.promptSource};
  TranscriptionProvider::setServices(&g.processing);
}

}  // namespace voxlet::wiring
