#include "support/fake_parakeet_engine.h"

#include <algorithm>

namespace voxlet::testing {

class FakeParakeetRecognizer final : public ParakeetRecognizer {
 public:
  explicit FakeParakeetRecognizer(FakeParakeetEngine& engine) : engine_(engine) {}
  Task<Result<ParakeetTranscript>> transcribe(std::vector<float> samples, CancellationToken cancel) override {
    FakeParakeetEngine& engine = engine_;
    ++engine.transcriptions;
    engine.sampleCounts.push_back(samples.size());
    engine.cancels.push_back(cancel);
    if (engine.holdTranscriptions) {
      Completion<Unit> gate;
      engine.transcriptionGates_.push_back(gate);
      co_await gate;
    }
    if (engine.transcriptionError) co_return Error(*engine.transcriptionError);
    co_return ParakeetTranscript{engine.text, 2};
  }
  void cleanup() override { ++engine_.cleanups; }

 private:
  FakeParakeetEngine& engine_;
};

void FakeParakeetEngine::releaseLoads() {
  auto gates = std::move(loadGates_);
  for (auto& gate : gates) gate.resolve(Unit{});
}

void FakeParakeetEngine::releaseDownloads() {
  auto gates = std::move(downloadGates_);
  for (auto& gate : gates) gate.resolve(Unit{});
}

void FakeParakeetEngine::releaseTranscriptions() {
  auto gates = std::move(transcriptionGates_);
  for (auto& gate : gates) gate.resolve(Unit{});
}

Task<Result<std::filesystem::path>> FakeParakeetEngine::downloadModels() {
  ++downloads;
  if (holdDownloads && !modelsPresent) {
    Completion<Unit> gate;
    downloadGates_.push_back(gate);
    co_await gate;
  }
  if (downloadError) co_return Error(*downloadError);
  modelsPresent = true;
  co_return std::filesystem::path("/fake/parakeet");
}

Task<Result<std::unique_ptr<ParakeetRecognizer>>> FakeParakeetEngine::loadModels(std::filesystem::path) {
  ++loads;
  ++loadsRunning;
  maxLoadsRunning = std::max(maxLoadsRunning, loadsRunning);
  if (holdLoads) {
    Completion<Unit> gate;
    loadGates_.push_back(gate);
    co_await gate;
  }
  --loadsRunning;
  if (loadError) co_return Error(*loadError);
  co_return std::unique_ptr<ParakeetRecognizer>(std::make_unique<FakeParakeetRecognizer>(*this));
}

}  // namespace voxlet::testing
