#pragma once
// A Qwen3 decoder on ggml's CPU backend, loaded from an mlx model folder.
//
// The mlx affine 4-bit matrices (a scale and a bias per group of 64 input
// weights) are repacked at load time, losslessly, into the interleaved tiles
// of q4_kernels.h, whose kernels run as operations of the ggml graph. Norm
// weights become F32. A prompt's graph runs on ggml's persistent pool of
// threads; one decoded token's runs on the threads of a DecodePool, which
// share its matrix products and take turns with the rest.
//
// Thread-safety: the model is immutable after `load` except for its compute
// scratch; `evaluate` calls must not overlap (one generation at a time).
// Ownership: owns its weights, backend and allocator; a `Qwen3KvCache` is owned
// by whoever holds it (one per prompt cache) and must not outlive its model.

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "llm/qwen3_config.h"
#include "platform/result.h"

struct wsp_ggml_context;
struct wsp_ggml_backend;
struct wsp_ggml_backend_buffer;
struct wsp_ggml_tensor;
struct wsp_ggml_gallocr;
struct wsp_ggml_threadpool;

namespace voxlet {

class Qwen3Model;
class Q4Matmul;
class DecodePool;

// Keys and values of every layer for the tokens evaluated so far (F16).
// Grows on demand, so a conversation has no length limit but memory.
class Qwen3KvCache {
 public:
  ~Qwen3KvCache();
  int size() const { return size_; }
  // Positions allocated; evaluating past them grows the cache.
  int capacity() const { return capacity_; }
  // Forgets every position from `count` on (to re-use a shared prefix).
  void truncate(int count);

 private:
  friend class Qwen3Model;
class Q4Matmul;
  explicit Qwen3KvCache(const Qwen3Model& model) : model_(model) {}
  Status reserve(int capacity);

  const Qwen3Model& model_;
  int size_ = 0;
  int capacity_ = 0;
  wsp_ggml_context* context_ = nullptr;
  wsp_ggml_backend_buffer* buffer_ = nullptr;
  std::vector<wsp_ggml_tensor*> keys_;
  std::vector<wsp_ggml_tensor*> values_;
};

enum class LogitsFor { LastToken, EveryToken };

class Qwen3Model {
 public:
  // `threads` 0 picks defaultLanguageModelThreads() and
  // defaultLanguageModelDecodeThreads().
  static Result<std::unique_ptr<Qwen3Model>> load(const std::filesystem::path& folder, const Qwen3Config& config,
                                                  const std::function<void(double)>& progress, int threads = 0);
  ~Qwen3Model();
  Qwen3Model(const Qwen3Model&) = delete;
  Qwen3Model& operator=(const Qwen3Model&) = delete;

  const Qwen3Config& config() const { return config_; }
  std::unique_ptr<Qwen3KvCache> newCache() const;
  // Threads of the matrix products (at least 1): of a prompt's graph, and
  // of one decoded token's products.
  void setThreadCount(int threads) { setThreadCounts(threads, threads); }
  void setThreadCounts(int prompt, int decode);
  // Bytes of the weights as the CPU reads them per decoded token.
  size_t weightBytes() const;

  // Runs `tokens` after the cache's positions and appends them to the cache.
  // Returns vocabularySize logits for the last token, or for every token
  // (token-major) with LogitsFor::EveryToken.
  Result<std::vector<float>> evaluate(Qwen3KvCache& cache, std::span<const int> tokens, LogitsFor which);

  // Asked between the graph's nodes of a step of several tokens (a prompt's):
  // true ends the step with kGenerationStopped, the cache as it was before
  // it. A step of a whole prompt can take seconds; a quit should not.
  // Null asks nothing. Not owned; set for the length of the steps.
  void setStopCheck(const std::function<bool()>* stop) { stop_ = stop; }

 private:
  friend class Qwen3KvCache;
  const std::function<bool()>* stop_ = nullptr;
  // The backend's abort callback: `model` is this model, its stop_ set.
  static bool stopAsked(void* model);
  struct Layer {
    wsp_ggml_tensor* attentionNorm = nullptr;
    wsp_ggml_tensor* queryProjection = nullptr;
    wsp_ggml_tensor* keyProjection = nullptr;
    wsp_ggml_tensor* valueProjection = nullptr;
    wsp_ggml_tensor* outputProjection = nullptr;
    wsp_ggml_tensor* queryNorm = nullptr;
    wsp_ggml_tensor* keyNorm = nullptr;
    wsp_ggml_tensor* mlpNorm = nullptr;
    wsp_ggml_tensor* gateProjection = nullptr;
    wsp_ggml_tensor* upProjection = nullptr;
    wsp_ggml_tensor* downProjection = nullptr;
    // The fused forms (4-bit weights whose parts fill whole tiles), which
    // replace the separate ones above: q, k and v; gate and up; and the
    // query and key norms as one weight per head.
    wsp_ggml_tensor* queryKeyValue = nullptr;
    wsp_ggml_tensor* gateUp = nullptr;
    wsp_ggml_tensor* queryKeyNorm = nullptr;
  };

  Qwen3Model() = default;

  Qwen3Config config_;
  int threads_ = 1;
  wsp_ggml_backend* backend_ = nullptr;
  // One token's graph runs on one thread at a time and shares its matrix
  // products, with `decodePool_` (see decode_pool.h and
  // Q4Matmul::computeSharingProducts).
  wsp_ggml_backend* decodeBackend_ = nullptr;
  wsp_ggml_threadpool* decodeThreadpool_ = nullptr;  // one thread: the one running a piece
  std::unique_ptr<DecodePool> decodePool_;
  wsp_ggml_context* weightsContext_ = nullptr;
  wsp_ggml_backend_buffer* weightsBuffer_ = nullptr;
  wsp_ggml_gallocr* allocator_ = nullptr;
  wsp_ggml_threadpool* threadpool_ = nullptr;
  std::unique_ptr<Q4Matmul> packed_;
  wsp_ggml_tensor* embedding_ = nullptr;
  wsp_ggml_tensor* finalNorm_ = nullptr;
  wsp_ggml_tensor* outputHead_ = nullptr;
  std::vector<Layer> layers_;
};

}  // namespace voxlet
