#include "transcription/engines/parakeet_engine.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "ggml.h"
#include "neural/int8_convolution.h"
#include "neural/int8_matrix_products.h"
#include "parakeet.h"
#include "platform/compute_threads.h"
#include "platform/files.h"
#include "platform/log.h"
#include "ports/parakeet_port_access.h"
#include "transcription/engines/ggml_model_check.h"
#include "transcription/engines/parakeet_decoder.h"

namespace voxlet {
namespace {

void forwardLibraryLog(wsp_ggml_log_level level, const char* text, void*) {
  if (level != WSP_GGML_LOG_LEVEL_WARN && level != WSP_GGML_LOG_LEVEL_ERROR) return;
  std::string line = text ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (!line.empty()) log(LogLevel::DEBUG, LogCategory::Whisper, "parakeet: " + line);
}

// One context; the mutex keeps a cleanup from freeing it under a running
// transcription (both may be asked for from different threads).
struct SharedContext {
  std::mutex mutex;
  // Raised by cleanup() so a running transcription stops instead of holding
  // the mutex to its end.
  std::atomic<bool> closing{false};
  parakeet_context* context = nullptr;
  // Our decoding loop over the context's weights; empty when they are of a
  // layout it cannot read, and then the port's parakeet_full runs.
  std::optional<ParakeetGreedyDecoder> decoder;
  // The encoder's 8-bit products; null for a model without 8-bit weights.
  // Keyed by the context's weight tensors: used with this context only.
  std::unique_ptr<Int8MatrixProducts> products;
  ~SharedContext() {
    if (context) parakeet_free(context);
  }
};

// What the ggml graphs poll between their nodes.
struct RunStop {
  const SharedContext& shared;
  CancellationToken cancel;
  bool requested() const { return cancel.isCancelled() || shared.closing.load(std::memory_order_relaxed); }
  static bool poll(void* data) { return static_cast<const RunStop*>(data)->requested(); }
};

Error runCancelled() { return Error(ParakeetRecognizer::kParakeetRunCancelled); }

// NOTE: the port itself polls only between its encoder and decoder; this
// path serves just the models whose decoder layout ours cannot read.
Result<ParakeetTranscript> transcribeWithPort(SharedContext& shared, const std::vector<float>& samples, int threads,
                                              const RunStop& stop) {
  parakeet_full_params params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  params.n_threads = threads;
  params.abort_callback = &RunStop::poll;
  params.abort_callback_user_data = const_cast<RunStop*>(&stop);
  // The port's own features run one frame past NeMo's end.
  const float* features = nullptr;
  int frames = 0, mels = 0;
  int rc = voxlet_parakeet_features(shared.context, samples.data(), static_cast<int>(samples.size()), threads,
                                    &features, &frames, &mels);
  ParakeetTranscript transcript;
  if (rc == 0 && frames == 0) return transcript;
  if (rc == 0) rc = parakeet_full(shared.context, params, nullptr, 0);
  if (stop.requested()) return runCancelled();
  if (rc != 0) return Error("Parakeet inference failed (code " + std::to_string(rc) + ")");
  const int segments = parakeet_full_n_segments(shared.context);
  for (int i = 0; i < segments; ++i) {
    if (const char* text = parakeet_full_get_segment_text(shared.context, i)) transcript.text += text;
    transcript.tokenCount += parakeet_full_n_tokens(shared.context, i);
  }
  return transcript;
}

// The port's encoder on `threads`, then our single-threaded decoding loop.
Result<ParakeetTranscript> transcribeWithOurDecoder(SharedContext& shared, const std::vector<float>& samples,
                                                    int threads, const RunStop& stop) {
  const float* frames = nullptr;
  int count = 0, width = 0;
  int64_t stride = 0;
  const int rc = voxlet_parakeet_encode(shared.context, samples.data(), static_cast<int>(samples.size()), threads,
                                        &RunStop::poll, const_cast<RunStop*>(&stop),
                                        shared.products ? &Int8MatrixProducts::product : nullptr,
                                        shared.products.get(), &frames, &count, &width, &stride);
  if (rc == VOXLET_PARAKEET_ABORTED || stop.requested()) return runCancelled();
  if (rc != 0) return Error("Parakeet inference failed (code " + std::to_string(rc) + ")");
  if (width != shared.decoder->encoderWidth()) return Error("Parakeet inference failed (encoder width)");
  const auto tokens = shared.decoder->decode(frames, count, stride, threads);
  std::vector<parakeet_token> ids;
  ids.reserve(tokens.size());
  for (const auto& token : tokens) ids.push_back(token.id);
  const int size = voxlet_parakeet_tokens_text(shared.context, ids.data(), static_cast<int>(ids.size()), nullptr, 0);
  std::string text(static_cast<size_t>(size) + 1, '\0');
  voxlet_parakeet_tokens_text(shared.context, ids.data(), static_cast<int>(ids.size()), text.data(), size + 1);
  text.resize(static_cast<size_t>(size));
  return ParakeetTranscript{std::move(text), static_cast<int>(tokens.size())};
}

class GgmlParakeetRecognizer final : public ParakeetRecognizer {
 public:
  GgmlParakeetRecognizer(std::shared_ptr<SharedContext> context, Executor& worker, int threads)
      : context_(std::move(context)), worker_(worker), threads_(threads) {}

  Task<Result<ParakeetTranscript>> transcribe(std::vector<float> samples, CancellationToken cancel) override {
    if (samples.empty()) co_return Error("No audio samples");
    if (samples.size() > static_cast<size_t>(INT32_MAX)) co_return Error("Audio too long");
    auto work = [context = context_, samples = std::move(samples), threads = threads_,
                 cancel = std::move(cancel)]() -> Result<ParakeetTranscript> {
      const RunStop stop{*context, cancel};
      if (cancel.isCancelled()) return runCancelled();
      std::lock_guard lock(context->mutex);
      if (!context->context) return Error("Model was unloaded");
      if (stop.requested()) return runCancelled();
      const int n = threads > 0 ? threads : currentComputeThreads();
      try {
        return context->decoder ? transcribeWithOurDecoder(*context, samples, n, stop)
                                : transcribeWithPort(*context, samples, n, stop);
      } catch (const std::exception& e) {
        return Error(std::string("Parakeet inference failed: ") + e.what());
      }
    };
    auto running = runOn(worker_, std::move(work));
    Result<ParakeetTranscript> transcript = co_await std::move(running);
    co_return transcript;
  }

  void cleanup() override {
    context_->closing.store(true);
    std::lock_guard lock(context_->mutex);
    if (context_->context) parakeet_free(std::exchange(context_->context, nullptr));
  }

 private:
  std::shared_ptr<SharedContext> context_;
  Executor& worker_;
  int threads_;
};

}  // namespace

std::unique_ptr<Int8MatrixProducts> packParakeetEncoderProducts(parakeet_context* context, int threads) {
  const int count = voxlet_parakeet_encoder_matrices(context, nullptr, 0);
  std::vector<const wsp_ggml_tensor*> matrices(static_cast<size_t>(std::max(count, 0)));
  voxlet_parakeet_encoder_matrices(context, matrices.data(), count);
  std::erase_if(matrices, [](const wsp_ggml_tensor* m) { return m == nullptr || m->type != WSP_GGML_TYPE_Q8_0; });
  return Int8MatrixProducts::pack(matrices, threads);
}

GgmlParakeetEngine::GgmlParakeetEngine(ParakeetModelDownloader* downloader, Executor& worker, Options options)
    : downloader_(downloader), worker_(worker), options_(std::move(options)) {
  static std::once_flag once;
  std::call_once(once, [] { parakeet_log_set(forwardLibraryLog, nullptr); });
}

std::filesystem::path GgmlParakeetEngine::cacheDirectory() { return model_layout::parakeetDirectory(); }

bool GgmlParakeetEngine::hasModels() const {
  std::error_code ec;
  return std::filesystem::is_regular_file(cacheDirectory() / options_.fileName, ec);
}

Task<Result<std::filesystem::path>> GgmlParakeetEngine::downloadModels() {
  const auto folder = cacheDirectory();
  const auto file = folder / options_.fileName;
  std::error_code ec;
  if (std::filesystem::is_regular_file(file, ec) && checkParakeetModelFile(file).ok()) co_return folder;
  if (!downloader_)
    co_return Error("no Parakeet model: put " + options_.fileName + " (a ggml conversion of Parakeet TDT 0.6B v3) in " +
                    folder.string());
  // A damaged file is replaced by a fresh download.
  std::filesystem::remove(file, ec);
  Status fetched = co_await downloader_->download();
  if (!fetched.ok()) co_return fetched.error();
  if (auto checked = checkParakeetModelFile(file); !checked.ok()) co_return checked.error();
  co_return folder;
}

Task<Result<std::unique_ptr<ParakeetRecognizer>>> GgmlParakeetEngine::loadModels(std::filesystem::path folder) {
  auto work = [file = folder / options_.fileName]() -> Result<std::shared_ptr<SharedContext>> {
    VOXLET_TRY_STATUS(checkParakeetModelFile(file));
    parakeet_context_params params = parakeet_context_default_params();
    params.use_gpu = false;
    auto shared = std::make_shared<SharedContext>();
    try {
      shared->context = parakeet_init_from_file_with_params(file.c_str(), params);
    } catch (const std::exception&) {
      shared->context = nullptr;
    }
    if (!shared->context) return Error("Cannot open Parakeet model file " + file.filename().string());
    voxlet_parakeet_decoder_weights weights{};
    if (voxlet_parakeet_get_decoder_weights(shared->context, &weights)) shared->decoder = ParakeetGreedyDecoder::create(weights);
    if (!shared->decoder)
      log(LogLevel::DEBUG, LogCategory::Whisper, "Parakeet: the model's decoder weights run through the port's own loop");
    // Without the processor's integer products ggml's own are the faster road.
    else if (int8ProductsRunNatively())
      shared->products = packParakeetEncoderProducts(shared->context, static_cast<int>(usableCores()));
    if (shared->products)
      log(LogLevel::DEBUG, LogCategory::Whisper,
          "Parakeet: " + std::to_string(shared->products->matrixCount()) + " encoder matrices in 8-bit products");
    return shared;
  };
  auto loading = runOn(worker_, std::move(work));
  auto loaded = co_await std::move(loading);
  if (!loaded.ok()) co_return std::move(loaded).error();
  co_return std::unique_ptr<ParakeetRecognizer>(
      std::make_unique<GgmlParakeetRecognizer>(std::move(loaded).value(), worker_, options_.threads));
}

}  // namespace voxlet
