#pragma once
// The streaming voice-activity detector on whisper.cpp's Silero VAD. Each
// chunk (a whole number of 512-sample frames) runs through the model with
// its recurrent state carried over from the previous chunk; the chunk's
// probability is the highest of its frames, and advanceVadStream() turns it
// into speech start and end events.
//
// The model file is ggml-silero-v5.1.2.bin in ~/.voxlet/models/; create()
// fetches it through the ModelFileFetcher when it is missing, from the model
// hub the user defaults name (voiceActivityModelURL). Every file is
// checked against the Silero layout before whisper.cpp reads it, since the
// loader trusts its input.
//
// Thread-safety: not thread-safe (one stream, one sequence). Owns its
// whisper VAD context.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "models/model_layout.h"
#include "platform/async/executor.h"
#include "platform/async/task.h"
#include "platform/ml/model_file_fetcher.h"
#include "platform/ml/voice_activity_detector.h"
#include "platform/user_defaults.h"

struct whisper_vad_context;

namespace voxlet {

class SileroVoiceActivityDetector final : public VoiceActivityDetector {
 public:
  static constexpr int kFrameSamples = 512;
  static constexpr std::string_view kModelFileName = model_layout::kVoiceActivityModelFileName;

  static std::filesystem::path defaultModelPath();

  // Checks that `path` holds a whole Silero VAD model in whisper.cpp's layout.
  static Status validateModelFile(const std::filesystem::path& path);

  static Result<std::unique_ptr<SileroVoiceActivityDetector>> load(const std::filesystem::path& path,
                                                                    VadDetectorConfig config = {});

  // Loads the model at `path`, fetching it from `url` first when it is
  // missing. A missing model with no fetcher or no address, or a failed
  // fetch, is an error.
  static Task<Result<std::unique_ptr<VoiceActivityDetector>>> create(VadDetectorConfig config,
                                                                     ModelFileFetcher* fetcher,
                                                                     std::filesystem::path path,
                                                                     std::string url = {});
  // The same, with a model at hand read and loaded on `loader` (tens of
  // milliseconds of disk and parsing kept off the caller's thread); resumes
  // on the caller's executor. A missing or damaged model goes create()'s way.
  static Task<Result<std::unique_ptr<VoiceActivityDetector>>> createOn(Executor& loader, VadDetectorConfig config,
                                                                       ModelFileFetcher* fetcher,
                                                                       std::filesystem::path path,
                                                                       std::string url = {});

  ~SileroVoiceActivityDetector() override;

  VadStreamState makeStreamState() override;
  Result<VadStreamResult> processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                                const VadSegmentationConfig& config, int timeDecimals) override;
  Result<VadLeadingFrames> processLeadingFrames(std::span<const float> samples) override;

  // Frame probabilities of the last chunk.
  const std::vector<float>& lastFrameProbabilities() const { return frameProbabilities_; }

 private:
  SileroVoiceActivityDetector(whisper_vad_context* context, VadDetectorConfig config);
  // Runs whole frames; their probabilities, valid until the next run.
  Result<std::span<const float>> runFrames(std::span<const float> frames);

  whisper_vad_context* context_;
  VadDetectorConfig config_;
  std::vector<float> frameProbabilities_;
  std::vector<float> leadingProbabilities_;  // frames of the next chunk already run
};

// The default model path, fetched through `fetcher` (which may be null: then
// a missing model is an error) from the hub `defaults` names at each call.
// `defaults` outlives the factory.
VoiceActivityDetectorFactory makeSileroDetectorFactory(ModelFileFetcher* fetcher, const UserDefaults& defaults);

}  // namespace voxlet
