#include "transcription/engines/whisper_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include <memory>
#include <vector>

#include "neural/half_cache_attention.h"
#include "neural/half_matrix_products.h"
#include "neural/int8_convolution.h"
#include "neural/int8_matrix_products.h"
#include "platform/compute_threads.h"
#include "platform/log.h"
#include "ports/whisper_port_access.h"
#include "transcription/engines/ggml_model_check.h"
#include "transcription/engines/model_file_reader.h"
#include "whisper.h"

struct shim_whisper_handle {
  whisper_context* context = nullptr;
  // The model's 8-bit products (the encoder's are most of a transcription's
  // time on a CPU, the decoder's steps wait on reading F16 weights); keyed by
  // the context's weights, so freed with it.
  std::unique_ptr<voxlet::Int8MatrixProducts> products;
};

namespace {

// whisper.cpp and ggml narrate every load on stderr; keep their warnings and
// errors in our log (at DEBUG: they are library chatter, our own lines say
// what failed) and drop the rest.
void forwardLibraryLog(wsp_ggml_log_level level, const char* text, void*) {
  if (level != WSP_GGML_LOG_LEVEL_WARN && level != WSP_GGML_LOG_LEVEL_ERROR) return;
  std::string line = text ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (!line.empty()) voxlet::log(voxlet::LogLevel::DEBUG, voxlet::LogCategory::Whisper, "whisper.cpp: " + line);
}

void installLogForwarding() {
  static const bool installed = [] {
    whisper_log_set(forwardLibraryLog, nullptr);
    return true;
  }();
  (void)installed;
}

// One core is left to the window and the desktop: packing on every core
// held the GUI thread off its core for up to 70 ms while the model loaded.
int packingThreads() { return std::max(1, static_cast<int>(voxlet::usableCores()) - 1); }

// whisper.cpp's load is its reading of the file: about half of the cores
// the packing leaves read it, the rest pack from it meanwhile.
int readingThreads() { return std::clamp((static_cast<int>(voxlet::usableCores()) - 1) / 2, 1, 4); }

// Started before whisper.cpp's load, so the products are packed from the
// file while whisper.cpp reads it.
std::unique_ptr<voxlet::Int8MatrixProducts::FromFile> startPacking(const char* path,
                                                                   std::vector<voxlet::GgmlTensorRecord> records) {
  std::vector<voxlet::Int8MatrixProducts::StoredMatrix> matrices;
  matrices.reserve(records.size());
  for (auto& record : records)
    matrices.push_back({std::move(record.name), record.type, record.ne, record.dataOffset});
  try {
    return std::make_unique<voxlet::Int8MatrixProducts::FromFile>(path, std::move(matrices),
                                                                   std::max(1, packingThreads() - readingThreads()));
  } catch (const std::exception&) {
    return nullptr;  // packed after the load instead
  }
}

std::unique_ptr<voxlet::Int8MatrixProducts> packWeights(whisper_context* context,
                                                        voxlet::Int8MatrixProducts::FromFile* early) {
  const int count = voxlet_whisper_weight_matrices(context, nullptr, 0);
  std::vector<const wsp_ggml_tensor*> matrices(static_cast<size_t>(std::max(count, 0)));
  voxlet_whisper_weight_matrices(context, matrices.data(), count);
  if (!early) return voxlet::Int8MatrixProducts::pack(matrices, packingThreads());
  return voxlet::Int8MatrixProducts::pack(matrices, packingThreads(), *early, [&](const wsp_ggml_tensor* weight) {
    const char* name = voxlet_whisper_weight_name(context, weight);
    return std::string(name ? name : "");
  });
}

// The products a run's graphs take over, and with them the attention, for as
// long as the run: the 8-bit ones where they were packed, else the F16 kernel
// where the processor runs it.
struct MatrixProductScope {
  explicit MatrixProductScope(voxlet::Int8MatrixProducts* products) {
    if (products)
      voxlet_whisper_use_matrix_product(&voxlet::Int8MatrixProducts::product, products);
    else if (voxlet::halfMatrixProductsAvailable())
      voxlet_whisper_use_matrix_product(&voxlet::halfMatrixProduct, nullptr);
    else
      return;
    voxlet_whisper_use_attention(&voxlet::halfCacheAttention);
  }
  ~MatrixProductScope() {
    voxlet_whisper_use_matrix_product(nullptr, nullptr);
    voxlet_whisper_use_attention(nullptr);
  }
  MatrixProductScope(const MatrixProductScope&) = delete;
  MatrixProductScope& operator=(const MatrixProductScope&) = delete;
};

// The run's abort, asked after every graph node while the run lasts: the
// backends outlive the run, its callback's data does not.
struct AbortScope {
  AbortScope(whisper_context* context, wsp_ggml_abort_callback abort, void* data) : context(context) {
    voxlet_whisper_set_abort(context, abort, data);
  }
  ~AbortScope() { voxlet_whisper_set_abort(context, nullptr, nullptr); }
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;
  whisper_context* context;
};

// Forces the text tokens 0, 1, 2 ... (`forced_text_tokens` of them), then the
// end of text: distinct words, so the output never looks like a loop.
void forceShortText(whisper_context* context, whisper_state*, const whisper_token_data* tokens, int n_tokens,
                    float* logits, void* user_data) {
  const int wanted = *static_cast<const int32_t*>(user_data);
  const int vocabulary = whisper_n_vocab(context);
  const whisper_token keep = n_tokens >= wanted ? whisper_token_eot(context) : static_cast<whisper_token>(n_tokens);
  (void)tokens;
  for (int id = 0; id < vocabulary; ++id)
    if (id != keep) logits[id] = -INFINITY;
}

}  // namespace

extern "C" {

shim_whisper_handle* shim_whisper_open(const char* model_path) {
  if (!model_path) return nullptr;
  installLogForwarding();
  std::vector<voxlet::GgmlTensorRecord> records;
  if (auto check = voxlet::checkWhisperModelFile(model_path, &records); !check.ok()) {
    voxlet::log(voxlet::LogLevel::DEBUG, voxlet::LogCategory::Whisper, check.error().message);
    return nullptr;
  }
  // Without the processor's integer products nothing is packed: the F16
  // kernel (or ggml's own products) reads the weights as loaded.
  const bool packs = voxlet::int8ProductsRunNatively();
  auto early = packs ? startPacking(model_path, std::move(records)) : nullptr;
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;  // no GPU back end is built in: whisper.cpp stays on the CPU
  params.flash_attn = true;  // the encoder's attention is most of the wait on a CPU
  whisper_context* context = nullptr;
  try {
    // whisper.cpp's own reading, through our reader: the same bytes in the
    // same order, the large reads on several threads.
    if (auto reader = voxlet::ModelFileReader::open(model_path, readingThreads())) {
      whisper_model_loader loader{};
      loader.context = reader.get();
      loader.read = [](void* self, void* out, size_t bytes) {
        return static_cast<voxlet::ModelFileReader*>(self)->read(out, bytes);
      };
      loader.eof = [](void* self) { return static_cast<voxlet::ModelFileReader*>(self)->atEnd(); };
      loader.close = [](void*) {};
      context = whisper_init_with_params(&loader, params);
    }
  } catch (const std::exception&) {
    context = nullptr;
  }
  if (!context) return nullptr;
  // Which kernels the loader picked (AVX-512 or not) decides most of the speed.
  static std::once_flag kernelsLogged;
  std::call_once(kernelsLogged, [] {
    voxlet::log(voxlet::LogLevel::INFO, voxlet::LogCategory::Whisper,
                std::string("Compute kernels: ") + whisper_print_system_info());
  });
  auto* handle = new (std::nothrow) shim_whisper_handle;
  if (!handle) {
    whisper_free(context);
    return nullptr;
  }
  handle->context = context;
  try {
    if (packs) handle->products = packWeights(context, early.get());
  } catch (const std::exception&) {
    handle->products.reset();  // ggml's own products still work
  }
  if (handle->products)
    voxlet::log(voxlet::LogLevel::DEBUG, voxlet::LogCategory::Whisper,
                std::to_string(handle->products->matrixCount()) + " weight matrices in 8-bit products");
  return handle;
}

void shim_whisper_close(shim_whisper_handle* handle) {
  if (!handle) return;
  if (handle->context) whisper_free(handle->context);
  delete handle;  // the products after the context that their graphs read
}

char* shim_whisper_transcribe(shim_whisper_handle* handle, const float* samples, int32_t count,
                              const shim_whisper_options* options) {
  if (!handle || !handle->context || !samples || count < 1 || !options) return nullptr;
  try {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
    params.n_threads = options->threads;
    params.beam_search.beam_size = options->beam_size;
    params.greedy.best_of = options->best_of;
    params.beam_search.patience = 1.0f;
    params.language = options->language;
    params.initial_prompt = options->initial_prompt;
    params.translate = false;
    params.no_context = true;
    params.single_segment = false;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    params.suppress_nst = true;
    if (options->temperature_inc >= 0.0f) params.temperature_inc = options->temperature_inc;
    params.abort_callback = options->abort_callback;
    params.abort_callback_user_data = options->abort_data;
    if (options->audio_ctx > 0) params.audio_ctx = options->audio_ctx;
    if (options->forced_text_tokens > 0) {
      params.logits_filter_callback = forceShortText;
      params.logits_filter_callback_user_data = const_cast<int32_t*>(&options->forced_text_tokens);
    }

    {
      MatrixProductScope products(handle->products.get());
      AbortScope abort(handle->context, options->abort_callback, options->abort_data);
      if (whisper_full(handle->context, params, samples, count) != 0) return nullptr;
    }

    std::string text;
    const int segments = whisper_full_n_segments(handle->context);
    for (int i = 0; i < segments; ++i) {
      if (const char* segment = whisper_full_get_segment_text(handle->context, i)) text += segment;
    }
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
  } catch (...) {
    // whisper_full can throw through its C interface (e.g. std::out_of_range).
    return nullptr;
  }
}

void shim_free_text(char* text) { std::free(text); }

bool shim_is_valid(const shim_whisper_handle* handle) { return handle && handle->context; }

}  // extern "C"
