#pragma once
// Our stand-in for the speech-model package's Parakeet side: it finds or
// downloads the model once, loads it and transcribes 16 kHz mono samples.
// ParakeetTranscriber talks to these interfaces only; tests put fakes behind
// them. GgmlParakeetEngine is the real one, over the ggml Parakeet TDT port.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "models/parakeet_download_service.h"
#include "platform/async/task.h"
#include "platform/result.h"

struct parakeet_context;

namespace voxlet {

class Int8MatrixProducts;

// The encoder's 8-bit products for a model whose matrices are Q8_0 (what the
// app's conversion writes); nullptr for f16 or f32 matrices, which keep
// ggml's float products at the precision their file was chosen for.
std::unique_ptr<Int8MatrixProducts> packParakeetEncoderProducts(parakeet_context* context, int threads);

struct ParakeetTranscript {
  std::string text;
  int tokenCount = 0;
};

// A loaded model ready to transcribe (the package's "manager" with its
// models). transcribe() may be called from any executor and resumes there;
// the engine never runs two transcriptions of one recogniser at once. Once
// `cancel` is raised, a run not yet begun is not begun and a running one
// stops early; either fails with kParakeetRunCancelled.
class ParakeetRecognizer {
 public:
  static constexpr const char* kParakeetRunCancelled = "Parakeet run cancelled";
  virtual ~ParakeetRecognizer() = default;
  virtual Task<Result<ParakeetTranscript>> transcribe(std::vector<float> samples, CancellationToken cancel) = 0;
  // Releases the model; later transcriptions fail. A running transcription
  // is stopped early rather than waited for to its end.
  virtual void cleanup() = 0;
};

class ParakeetEngine {
 public:
  virtual ~ParakeetEngine() = default;
  // Whether the model files are on this computer (a plain existence test;
  // a damaged file counts until a load refuses it).
  virtual bool hasModels() const = 0;
  // The folder holding the model files, downloading them when missing.
  virtual Task<Result<std::filesystem::path>> downloadModels() = 0;
  virtual Task<Result<std::unique_ptr<ParakeetRecognizer>>> loadModels(std::filesystem::path folder) = 0;
};

// The ggml Parakeet port. The model is one file in ~/.voxlet/models/parakeet/;
// when it is missing (or fails the layout check) `downloader` brings it (the
// NeMo checkpoint, downloaded and converted); without a downloader it must be
// put there by hand. Files are checked for a sound ggml layout before the
// port reads them. Loading and inference run on `worker`; results come back
// to the awaiting executor. Thread-safe; borrows the downloader and the worker.
class GgmlParakeetEngine final : public ParakeetEngine {
 public:
  struct Options {
    std::string fileName = std::string(model_layout::kParakeetModelFileName);
    // ggml threads for the encoder; 0: the project's rule at each transcription.
    int threads = 0;
  };

  GgmlParakeetEngine(ParakeetModelDownloader* downloader, Executor& worker, Options options);

  // ~/.voxlet/models/parakeet (from $HOME at the time of the call).
  static std::filesystem::path cacheDirectory();

  bool hasModels() const override;
  Task<Result<std::filesystem::path>> downloadModels() override;
  Task<Result<std::unique_ptr<ParakeetRecognizer>>> loadModels(std::filesystem::path folder) override;

 private:
  ParakeetModelDownloader* downloader_;
  Executor& worker_;
  Options options_;
};

}  // namespace voxlet
