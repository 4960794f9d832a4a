#pragma once
// A scripted stand-in for the speech package: loads and transcriptions
// answer at once, or wait until the test opens their gate, so a test can
// hold a load across virtual time or keep a transcription running.

#include <string>
#include <vector>

#include "transcription/engines/parakeet_engine.h"

namespace voxlet::testing {

class FakeParakeetEngine final : public ParakeetEngine {
 public:
  // Scripted answers.
  std::string text = "hello world";
  std::optional<std::string> downloadError;
  std::optional<std::string> loadError;  // checked after a held load is released
  std::optional<std::string> transcriptionError;
  bool holdLoads = false;
  bool holdDownloads = false;  // a download of a missing model waits for releaseDownloads()
  bool holdTranscriptions = false;
  // Whether the model counts as on disk; a successful download puts it there.
  bool modelsPresent = true;

  // What happened.
  int downloads = 0;
  int loads = 0;
  int loadsRunning = 0;
  int maxLoadsRunning = 0;
  int transcriptions = 0;
  int cleanups = 0;
  std::vector<size_t> sampleCounts;
  std::vector<CancellationToken> cancels;  // each transcription's, in order

  // Lets every held load / transcription continue.
  void releaseLoads();
  void releaseDownloads();
  void releaseTranscriptions();

  bool hasModels() const override { return modelsPresent; }
  Task<Result<std::filesystem::path>> downloadModels() override;
  Task<Result<std::unique_ptr<ParakeetRecognizer>>> loadModels(std::filesystem::path folder) override;

 private:
  friend class FakeParakeetRecognizer;
  std::vector<Completion<Unit>> loadGates_;
  std::vector<Completion<Unit>> downloadGates_;
  std::vector<Completion<Unit>> transcriptionGates_;
};

}  // namespace voxlet::testing
