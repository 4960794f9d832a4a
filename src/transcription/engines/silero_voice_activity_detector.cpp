#include "transcription/engines/silero_voice_activity_detector.h"

#include <whisper.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "models/model_hosts.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kGgmlMagic = 0x67676d6c;

struct ExpectedTensor {
  int type;  // 0 f32, 1 f16
  std::array<int64_t, 3> ne;
};

std::map<std::string, ExpectedTensor> expectedTensors() {
  std::map<std::string, ExpectedTensor> t;
  t["_model.stft.forward_basis_buffer"] = {1, {256, 1, 258}};
  const int layers[4][2] = {{129, 128}, {128, 64}, {64, 64}, {64, 128}};
  for (int i = 0; i < 4; ++i) {
    const std::string prefix = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
    t[prefix + "weight"] = {1, {3, layers[i][0], layers[i][1]}};
    t[prefix + "bias"] = {0, {layers[i][1], 1, 1}};
  }
  t["_model.decoder.rnn.weight_ih"] = {0, {128, 512, 1}};
  t["_model.decoder.rnn.weight_hh"] = {0, {128, 512, 1}};
  t["_model.decoder.rnn.bias_ih"] = {0, {512, 1, 1}};
  t["_model.decoder.rnn.bias_hh"] = {0, {512, 1, 1}};
  t["_model.decoder.decoder.2.weight"] = {1, {128, 1, 1}};
  t["_model.decoder.decoder.2.bias"] = {0, {1, 1, 1}};
  return t;
}

class Reader {
 public:
  explicit Reader(const fs::path& path) : in_(path, std::ios::binary) {}
  bool isOpen() const { return in_.is_open(); }
  bool i32(int32_t& v) { return bytes(&v, sizeof v); }
  bool u32(uint32_t& v) { return bytes(&v, sizeof v); }
  bool bytes(void* out, size_t n) {
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    return static_cast<size_t>(in_.gcount()) == n;
  }
  bool skip(uint64_t n) {
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    return static_cast<bool>(in_);
  }
  bool atEnd() { return in_.peek() == std::char_traits<char>::eof(); }
  uint64_t remaining() {
    const auto here = in_.tellg();
    in_.seekg(0, std::ios::end);
    const auto end = in_.tellg();
    in_.seekg(here);
    return static_cast<uint64_t>(end - here);
  }

 private:
  std::ifstream in_;
};

void whisperLog(wsp_ggml_log_level level, const char* text, void*) {
  // whisper.cpp reports every VAD call at INFO; only trouble is worth a line.
  if (level != WSP_GGML_LOG_LEVEL_WARN && level != WSP_GGML_LOG_LEVEL_ERROR) return;
  std::string line(text ? text : "");
  while (!line.empty() && line.back() == '\n') line.pop_back();
  log(level == WSP_GGML_LOG_LEVEL_ERROR ? LogLevel::ERROR : LogLevel::WARN, LogCategory::Whisper, line);
}

Error invalidModel(const fs::path& path, const std::string& why) {
  return Error("Voice activity model is invalid (" + why + "): " + path.string());
}

}  // namespace

fs::path SileroVoiceActivityDetector::defaultModelPath() { return paths::modelsDirectory() / kModelFileName; }

Status SileroVoiceActivityDetector::validateModelFile(const fs::path& path) {
  Reader in(path);
  if (!in.isOpen()) return Error("Voice activity model not found: " + path.string());
  uint32_t magic = 0;
  if (!in.u32(magic) || magic != kGgmlMagic) return invalidModel(path, "not a ggml file");
  int32_t typeLength = 0;
  if (!in.i32(typeLength) || typeLength < 0 || typeLength > 256 || !in.skip(static_cast<uint64_t>(typeLength)))
    return invalidModel(path, "bad header");
  int32_t header[3 + 2 + 1 + 12 + 4];
  if (!in.bytes(header, sizeof header)) return invalidModel(path, "truncated header");
  const int32_t expected[] = {512, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
  // header: major, minor, patch, n_window, n_context, n_layers, 4 x (in, out, k), lstm in/hidden, final in/out
  const int32_t actual[] = {header[3],  header[5],  header[6],  header[7],  header[8],  header[9],
                            header[10], header[11], header[12], header[13], header[14], header[15],
                            header[16], header[17], header[18], header[19], header[20], header[21]};
  if (std::memcmp(expected, actual, sizeof expected) != 0) return invalidModel(path, "not a Silero VAD v5 layout");

  auto tensors = expectedTensors();
  std::map<std::string, bool> seen;
  while (!in.atEnd()) {
    int32_t nDims = 0, nameLength = 0, type = 0;
    if (!in.i32(nDims) || !in.i32(nameLength) || !in.i32(type)) return invalidModel(path, "truncated tensor header");
    if (nDims < 0 || nDims > 4 || nameLength <= 0 || nameLength > 256) return invalidModel(path, "bad tensor header");
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    int64_t elements = 1;
    for (int i = 0; i < nDims; ++i) {
      int32_t n = 0;
      if (!in.i32(n) || n <= 0) return invalidModel(path, "bad tensor shape");
      ne[static_cast<size_t>(i)] = n;
      elements *= n;
    }
    std::string name(static_cast<size_t>(nameLength), '\0');
    if (!in.bytes(name.data(), name.size())) return invalidModel(path, "truncated tensor name");
    auto it = tensors.find(name);
    if (it == tensors.end() || seen[name]) return invalidModel(path, "unexpected tensor " + name);
    const ExpectedTensor& want = it->second;
    if (type != want.type || ne[0] != want.ne[0] || ne[1] != want.ne[1] || ne[2] != want.ne[2] || ne[3] != 1)
      return invalidModel(path, "wrong type or shape of " + name);
    const uint64_t size = static_cast<uint64_t>(elements) * (type == 0 ? 4u : 2u);
    if (in.remaining() < size || !in.skip(size)) return invalidModel(path, "truncated tensor " + name);
    seen[name] = true;
  }
  if (seen.size() != tensors.size()) return invalidModel(path, "missing tensors");
  return Status::success();
}

SileroVoiceActivityDetector::SileroVoiceActivityDetector(whisper_vad_context* context, VadDetectorConfig config)
    : context_(context), config_(config) {}

SileroVoiceActivityDetector::~SileroVoiceActivityDetector() { whisper_vad_free(context_); }

Result<std::unique_ptr<SileroVoiceActivityDetector>> SileroVoiceActivityDetector::load(const fs::path& path,
                                                                                       VadDetectorConfig config) {
  VOXLET_TRY_STATUS(validateModelFile(path));
  static std::once_flag logOnce;
  std::call_once(logOnce, [] { whisper_log_set(&whisperLog, nullptr); });
  whisper_vad_context_params params = whisper_vad_default_context_params();
  // NOTE: one thread is fastest for a model this small; more only add waits.
  params.n_threads = 1;
  params.use_gpu = false;
  whisper_vad_context* context = whisper_vad_init_from_file_with_params(path.c_str(), params);
  if (!context) return Error("Voice activity model could not be loaded: " + path.string());
  // The recurrent state starts as uninitialised memory.
  whisper_vad_reset_state(context);
  return std::unique_ptr<SileroVoiceActivityDetector>(new SileroVoiceActivityDetector(context, config));
}

Task<Result<std::unique_ptr<VoiceActivityDetector>>> SileroVoiceActivityDetector::create(VadDetectorConfig config,
                                                                                          ModelFileFetcher* fetcher,
                                                                                          fs::path path,
                                                                                          std::string url) {
  std::error_code ec;
  bool present = fs::exists(path, ec);
  if (present && fetcher && !validateModelFile(path).ok()) {
    // A broken copy (an interrupted write, a bad disk) is fetched again.
    log(LogLevel::WARN, LogCategory::VAD, "Voice activity model is damaged; downloading it again");
    fs::remove(path, ec);
    present = false;
  }
  if (!present) {
    if (!fetcher || url.empty()) co_return Error("Voice activity model not found: " + path.string());
    log(LogLevel::INFO, LogCategory::VAD, "Downloading voice activity model " + path.filename().string());
    if (auto made = ensureDirectory(path.parent_path()); !made.ok()) co_return made.error();
    Status fetched = co_await fetcher->fetch(url, path);
    if (!fetched.ok()) co_return Error("Voice activity model could not be downloaded: " + fetched.error().message);
    if (auto valid = validateModelFile(path); !valid.ok()) {
      fs::remove(path, ec);
      co_return valid.error();
    }
  }
  auto loaded = load(path, config);
  if (!loaded.ok()) co_return loaded.error();
  co_return std::unique_ptr<VoiceActivityDetector>(std::move(loaded).value());
}

Task<Result<std::unique_ptr<VoiceActivityDetector>>> SileroVoiceActivityDetector::createOn(Executor& loader,
                                                                                            VadDetectorConfig config,
                                                                                            ModelFileFetcher* fetcher,
                                                                                            fs::path path,
                                                                                            std::string url) {
  using Loaded = std::optional<Result<std::unique_ptr<SileroVoiceActivityDetector>>>;
  auto loadAtHand = [path, config, refetchable = fetcher && !url.empty()]() -> Loaded {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    auto loaded = load(path, config);
    // A damaged copy that can be fetched again is create()'s to replace.
    if (!loaded.ok() && refetchable && !validateModelFile(path).ok()) return std::nullopt;
    return loaded;
  };
  // NOTE: the task is built in its own statement: GCC 12 destroys a
  // temporary lambda argument twice when it sits in a co_await expression.
  auto loading = runOn(loader, std::move(loadAtHand));
  Loaded atHand = co_await std::move(loading);
  if (atHand) {
    if (!atHand->ok()) co_return atHand->error();
    co_return std::unique_ptr<VoiceActivityDetector>(std::move(*atHand).value());
  }
  auto creating = create(config, fetcher, std::move(path), std::move(url));
  auto created = co_await std::move(creating);
  co_return created;
}

VadStreamState SileroVoiceActivityDetector::makeStreamState() {
  whisper_vad_reset_state(context_);
  leadingProbabilities_.clear();
  return VadStreamState{};
}

Result<std::span<const float>> SileroVoiceActivityDetector::runFrames(std::span<const float> frames) {
  if (!whisper_vad_detect_speech_no_reset(context_, frames.data(), static_cast<int>(frames.size())))
    return Error("Failed to process audio through VAD");
  const int count = whisper_vad_n_probs(context_);
  const float* probs = whisper_vad_probs(context_);
  if (count != static_cast<int>(frames.size() / kFrameSamples) || !probs)
    return Error("Failed to process audio through VAD");
  return std::span<const float>(probs, static_cast<size_t>(count));
}

Result<VadLeadingFrames> SileroVoiceActivityDetector::processLeadingFrames(std::span<const float> samples) {
  const size_t frames = samples.size() / kFrameSamples;
  if (frames == 0) return VadLeadingFrames{};
  auto probs = runFrames(samples.first(frames * kFrameSamples));
  if (!probs.ok()) return probs.error();
  leadingProbabilities_.insert(leadingProbabilities_.end(), probs->begin(), probs->end());
  return VadLeadingFrames{frames * kFrameSamples, std::vector<float>(probs->begin(), probs->end())};
}

Result<VadStreamResult> SileroVoiceActivityDetector::processStreamingChunk(std::span<const float> chunk,
                                                                           const VadStreamState& state,
                                                                           const VadSegmentationConfig& config,
                                                                           int timeDecimals) {
  if (chunk.empty() || chunk.size() % kFrameSamples != 0)
    return Error("Voice activity chunks must be whole 512-sample frames, got " + std::to_string(chunk.size()));
  if (!config.isValid()) return Error("Invalid voice activity segmentation configuration");
  // The frames run ahead were this chunk's front: the model's state has
  // already moved past them.
  const size_t ahead = leadingProbabilities_.size() * kFrameSamples;
  if (ahead > chunk.size()) return Error("Voice activity frames run ahead exceed the chunk");
  frameProbabilities_ = std::move(leadingProbabilities_);
  leadingProbabilities_.clear();
  if (ahead < chunk.size()) {
    auto probs = runFrames(chunk.subspan(ahead));
    if (!probs.ok()) return probs.error();
    frameProbabilities_.insert(frameProbabilities_.end(), probs->begin(), probs->end());
  }
  // NOTE: the chunk counts as speech when any frame does, so a word at a
  // chunk's edge is kept rather than cut.
  const float probability = *std::max_element(frameProbabilities_.begin(), frameProbabilities_.end());
  auto result = advanceVadStream(state, probability, static_cast<int64_t>(chunk.size()), config_.threshold, config,
                                 timeDecimals);
  result.frameProbabilities = frameProbabilities_;
  return result;
}

VoiceActivityDetectorFactory makeSileroDetectorFactory(ModelFileFetcher* fetcher, const UserDefaults& defaults) {
  return [fetcher, &defaults](VadDetectorConfig config) {
    return SileroVoiceActivityDetector::create(config, fetcher, SileroVoiceActivityDetector::defaultModelPath(),
                                               voiceActivityModelURL(defaults));
  };
}

}  // namespace voxlet
