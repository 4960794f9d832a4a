#include "llm/qwen3_model.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "platform/files.h"
#include "llm/cached_attention.h"
#include "llm/decode_pool.h"
#include "llm/language_model_runtime.h"
#include "llm/llm_thread_count.h"
#include "llm/q4_kernels.h"
#include "llm/q4_matmul.h"
#include "platform/ml/safetensors.h"

namespace voxlet {
namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

bool isFloat(TensorDType dtype) {
  return dtype == TensorDType::F32 || dtype == TensorDType::F16 || dtype == TensorDType::BF16;
}

// The weight files of a folder and where each tensor lives.
struct WeightFiles {
  std::vector<std::unique_ptr<SafetensorsFile>> files;
  std::map<std::string, std::pair<const SafetensorsFile*, const TensorView*>> tensors;

  Result<const TensorView*> get(const std::string& name, const std::vector<int64_t>& shape) const {
    auto found = tensors.find(name);
    if (found == tensors.end()) return Error("Missing weight " + name);
    const TensorView* view = found->second.second;
    if (view->shape != shape)
      return Error("Weight " + name + " has shape " + shapeText(view->shape) + ", expected " + shapeText(shape));
    return view;
  }
  bool has(const std::string& name) const { return tensors.count(name) != 0; }
  void release(const std::string& name) const {
    auto found = tensors.find(name);
    if (found != tensors.end()) found->second.first->release(*found->second.second);
  }
};

Result<WeightFiles> openWeights(const std::filesystem::path& folder) {
  WeightFiles weights;
  std::vector<std::string> names;
  const auto index = folder / "model.safetensors.index.json";
  std::error_code ec;
  if (std::filesystem::exists(index, ec)) {
    auto text = readFile(index);
    if (!text.ok()) return Error("Cannot read model.safetensors.index.json: " + text.error().message);
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (json.is_discarded() || !json.contains("weight_map") || !json["weight_map"].is_object())
      return Error("model.safetensors.index.json is malformed");
    std::set<std::string> unique;
    for (const auto& [tensor, file] : json["weight_map"].items()) {
      if (!file.is_string()) return Error("model.safetensors.index.json is malformed");
      const auto name = file.get<std::string>();
      // The index may only name files inside the model folder.
      if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return Error("model.safetensors.index.json names an invalid file \"" + name + "\"");
      unique.insert(name);
    }
    names.assign(unique.begin(), unique.end());
  }
  if (names.empty()) names.push_back("model.safetensors");
  for (const auto& name : names) {
    const auto path = folder / name;
    if (!std::filesystem::exists(path, ec)) return Error("Missing model file " + name);
    auto file = SafetensorsFile::open(path);
    if (!file.ok()) return file.error();
    for (const auto& [tensor, view] : (*file)->tensors()) weights.tensors[tensor] = {file->get(), &view};
    weights.files.push_back(std::move(*file));
  }
  return weights;
}

void fillFloat(wsp_ggml_tensor* tensor, const TensorView& view) {
  auto* out = static_cast<float*>(tensor->data);
  const int64_t count = view.elementCount();
  for (int64_t i = 0; i < count; ++i) out[i] = readFloat(view, i);
}

void fillF16(wsp_ggml_tensor* tensor, const TensorView& view) {
  auto* out = static_cast<wsp_ggml_fp16_t*>(tensor->data);
  const int64_t count = view.elementCount();
  for (int64_t i = 0; i < count; ++i) out[i] = wsp_ggml_fp32_to_fp16(readFloat(view, i));
}

// NOTE: the scales and biases are stored as fp16: exact for bf16 and fp16
// folders as long as they fit fp16's range (bf16 keeps 8 mantissa bits, fp16 11).
// A group larger than the kernels' is several of theirs with the same scale and bias.
void packAffine4(uint8_t* out, const TensorView& packed, const TensorView& scales, const TensorView& biases,
                 int64_t rows, int64_t columns, int groupSize) {
  const int64_t groups = scales.elementCount();
  const int64_t split = groupSize / q4::kGroupSize;
  std::vector<uint16_t> scales16(static_cast<size_t>(groups * split)), biases16(static_cast<size_t>(groups * split));
  for (int64_t i = 0; i < groups; ++i) {
    const uint16_t scale = wsp_ggml_fp32_to_fp16(readFloat(scales, i));
    const uint16_t bias = wsp_ggml_fp32_to_fp16(readFloat(biases, i));
    std::fill_n(scales16.begin() + i * split, split, scale);
    std::fill_n(biases16.begin() + i * split, split, bias);
  }
  q4::pack(out, reinterpret_cast<const uint8_t*>(packed.bytes.data()),
           scales16.data(), biases16.data(), rows, columns);
}

}  // namespace

Qwen3KvCache::~Qwen3KvCache() {
  if (buffer_ != nullptr) wsp_ggml_backend_buffer_free(buffer_);
  if (context_ != nullptr) wsp_ggml_free(context_);
}

void Qwen3KvCache::truncate(int count) { size_ = std::clamp(count, 0, size_); }

Status Qwen3KvCache::reserve(int capacity) {
  if (capacity <= capacity_) return Status::success();
  const auto& config = model_.config_;
  const int newCapacity = std::max({capacity, capacity_ * 2, 256});
  const int layers = config.layerCount;
  wsp_ggml_init_params params{static_cast<size_t>(2 * layers + 1) * wsp_ggml_tensor_overhead(), nullptr, true};
  wsp_ggml_context* context = wsp_ggml_init(params);
  if (context == nullptr) return Error("Cannot allocate the key-value cache");
  std::vector<wsp_ggml_tensor*> keys, values;
  for (int i = 0; i < layers; ++i) {
    keys.push_back(wsp_ggml_new_tensor_3d(context, WSP_GGML_TYPE_F16, config.headDim, config.keyValueHeadCount,
                                          newCapacity));
    values.push_back(wsp_ggml_new_tensor_3d(context, WSP_GGML_TYPE_F16, config.headDim, config.keyValueHeadCount,
                                            newCapacity));
  }
  wsp_ggml_backend_buffer* buffer =
      wsp_ggml_backend_alloc_ctx_tensors_from_buft(context, wsp_ggml_backend_cpu_buffer_type());
  if (buffer == nullptr) {
    wsp_ggml_free(context);
    return Error("Cannot allocate the key-value cache");
  }
  // Positions are the outermost axis, so the filled part is one prefix. The
  // rest is cleared, which faults every page in now, at a prefill: a decode
  // writing a cell on an untouched page would take the fault on its one
  // thread, between the products the others wait on (half of a token's
  // serial work measured).
  for (int i = 0; i < layers; ++i) {
    for (auto [to, from] : {std::pair{keys[i], size_ > 0 ? keys_[i] : nullptr},
                            std::pair{values[i], size_ > 0 ? values_[i] : nullptr}}) {
      const size_t filled = static_cast<size_t>(size_) * to->nb[2];
      if (from != nullptr) std::memcpy(to->data, from->data, filled);
      std::memset(static_cast<char*>(to->data) + filled, 0, wsp_ggml_nbytes(to) - filled);
    }
  }
  if (buffer_ != nullptr) wsp_ggml_backend_buffer_free(buffer_);
  if (context_ != nullptr) wsp_ggml_free(context_);
  context_ = context;
  buffer_ = buffer;
  keys_ = std::move(keys);
  values_ = std::move(values);
  capacity_ = newCapacity;
  return Status::success();
}

Qwen3Model::~Qwen3Model() {
  // Its threads may still be reading the weights.
  decodePool_.reset();
  if (allocator_ != nullptr) wsp_ggml_gallocr_free(allocator_);
  if (weightsBuffer_ != nullptr) wsp_ggml_backend_buffer_free(weightsBuffer_);
  if (weightsContext_ != nullptr) wsp_ggml_free(weightsContext_);
  if (backend_ != nullptr) wsp_ggml_backend_free(backend_);
  if (decodeBackend_ != nullptr) wsp_ggml_backend_free(decodeBackend_);
  if (decodeThreadpool_ != nullptr) wsp_ggml_threadpool_free(decodeThreadpool_);
  if (threadpool_ != nullptr) wsp_ggml_threadpool_free(threadpool_);
}

std::unique_ptr<Qwen3KvCache> Qwen3Model::newCache() const {
  return std::unique_ptr<Qwen3KvCache>(new Qwen3KvCache(*this));
}

void Qwen3Model::setThreadCounts(int prompt, int decode) {
  prompt = std::max(1, prompt);
  decode = std::max(1, decode);
  if (prompt != threads_ || threadpool_ == nullptr) {
    threads_ = prompt;
    // The pool's threads live as long as the model, so an evaluation does not
    // start and join a new set; a new count needs a new pool. Between graphs
    // they sleep rather than poll: a decode after a prefill runs on other
    // threads, which they would hold cores from.
    wsp_ggml_threadpool_params params = wsp_ggml_threadpool_params_default(threads_);
    params.poll = 0;
    wsp_ggml_threadpool* pool = wsp_ggml_threadpool_new(&params);
    wsp_ggml_backend_cpu_set_threadpool(backend_, pool);
    wsp_ggml_backend_cpu_set_n_threads(backend_, threads_);
    if (threadpool_ != nullptr) wsp_ggml_threadpool_free(threadpool_);
    threadpool_ = pool;
  }
  if (decodePool_ == nullptr || decodePool_->threads() != decode) {
    decodePool_ = std::make_unique<DecodePool>(decode);
  }
}

size_t Qwen3Model::weightBytes() const {
  size_t total = 0;
  for (auto* tensor = wsp_ggml_get_first_tensor(weightsContext_); tensor != nullptr;
       tensor = wsp_ggml_get_next_tensor(weightsContext_, tensor))
    if (tensor != embedding_ || outputHead_ == embedding_) total += wsp_ggml_nbytes(tensor);
  return total;
}

Result<std::unique_ptr<Qwen3Model>> Qwen3Model::load(const std::filesystem::path& folder, const Qwen3Config& config,
                                                     const std::function<void(double)>& progress, int threads) {
  WeightFiles weights = VOXLET_TRY(openWeights(folder));
  std::unique_ptr<Qwen3Model> model(new Qwen3Model());
  model->config_ = config;
  model->packed_ = std::make_unique<Q4Matmul>();
  model->threads_ = threads > 0 ? threads : defaultLanguageModelThreads();
  const int decodeThreads = threads > 0 ? threads : defaultLanguageModelDecodeThreads();

  const int tensorCount = 12 * config.layerCount + 3;
  wsp_ggml_init_params params{static_cast<size_t>(tensorCount + 8) * wsp_ggml_tensor_overhead(), nullptr, true};
  model->weightsContext_ = wsp_ggml_init(params);
  if (model->weightsContext_ == nullptr) return Error("Cannot allocate the model");
  wsp_ggml_context* context = model->weightsContext_;

  // Tensors are declared first (shapes checked), filled once the buffer exists.
  std::vector<std::function<void()>> fills;
  std::vector<size_t> fillBytes;

  struct Affine4Views {
    const TensorView* packed;
    const TensorView* scales;
    const TensorView* biases;
  };
  auto affine4 = [&](const std::string& name, int64_t columns, int64_t rows) -> Result<Affine4Views> {
    const int group = *config.quantizationGroupSize;
    if (columns % group != 0) return Error("Weight " + name + " has an input size that is not a multiple of the group size");
    const TensorView* packed = VOXLET_TRY(weights.get(name + ".weight", {rows, columns / 8}));
    const TensorView* scales = VOXLET_TRY(weights.get(name + ".scales", {rows, columns / group}));
    const TensorView* biases = VOXLET_TRY(weights.get(name + ".biases", {rows, columns / group}));
    if (packed->dtype != TensorDType::U32) return Error("Weight " + name + ".weight is not packed 4-bit data (U32)");
    if (!isFloat(scales->dtype) || !isFloat(biases->dtype))
      return Error("Weight " + name + " has scales or biases of an unsupported type");
    return Affine4Views{packed, scales, biases};
  };
  auto matrix = [&](const std::string& name, int64_t columns, int64_t rows) -> Result<wsp_ggml_tensor*> {
    if (config.quantizationGroupSize) {
      const int group = *config.quantizationGroupSize;
      const Affine4Views views = VOXLET_TRY(affine4(name, columns, rows));
      auto* tensor = model->packed_->newMatrix(context, columns, rows);
      wsp_ggml_set_name(tensor, name.c_str());
      fills.push_back([=, &weights] {
        packAffine4(static_cast<uint8_t*>(tensor->data), *views.packed, *views.scales, *views.biases, rows, columns,
                    group);
        weights.release(name + ".weight");
      });
      fillBytes.push_back(views.packed->bytes.size());
      return tensor;
    }
    const TensorView* view = VOXLET_TRY(weights.get(name + ".weight", {rows, columns}));
    if (!isFloat(view->dtype)) return Error("Weight " + name + ".weight has an unsupported type");
    auto* tensor = wsp_ggml_new_tensor_2d(context, WSP_GGML_TYPE_F16, columns, rows);
    fills.push_back([=] { fillF16(tensor, *view); });
    fillBytes.push_back(view->bytes.size());
    return tensor;
  };
  auto vector = [&](const std::string& name, int64_t size) -> Result<wsp_ggml_tensor*> {
    const TensorView* view = VOXLET_TRY(weights.get(name, {size}));
    if (!isFloat(view->dtype)) return Error("Weight " + name + " has an unsupported type");
    auto* tensor = wsp_ggml_new_tensor_1d(context, WSP_GGML_TYPE_F32, size);
    fills.push_back([=] { fillFloat(tensor, *view); });
    fillBytes.push_back(view->bytes.size());
    return tensor;
  };

  const int64_t hidden = config.hiddenSize;
  const int64_t queryWidth = static_cast<int64_t>(config.headCount) * config.headDim;
  const int64_t keyValueWidth = static_cast<int64_t>(config.keyValueHeadCount) * config.headDim;

  // Matrices that multiply the same input, as one matrix with their rows one
  // after another: one product, so one wait for the threads instead of one
  // per matrix. Each row is computed as it would be alone. Needs every part
  // to fill whole tiles; nullptr when they do not (or the weights are not
  // 4-bit), and the parts are then kept apart.
  auto fused = [&](const std::vector<std::pair<std::string, int64_t>>& parts,
                   int64_t columns) -> Result<wsp_ggml_tensor*> {
    if (!config.quantizationGroupSize) return nullptr;
    int64_t rows = 0;
    for (const auto& [name, partRows] : parts) {
      if (partRows % q4::kTileRows != 0) return nullptr;
      rows += partRows;
    }
    const int group = *config.quantizationGroupSize;
    auto* tensor = model->packed_->newMatrix(context, columns, rows);
    int64_t firstRow = 0;
    for (const auto& [name, partRows] : parts) {
      const Affine4Views views = VOXLET_TRY(affine4(name, columns, partRows));
      const size_t offset = static_cast<size_t>(firstRow / q4::kTileRows) * q4::tileBytes(columns);
      fills.push_back([=, &weights, partRows = partRows, name = name] {
        packAffine4(static_cast<uint8_t*>(tensor->data) + offset, *views.packed, *views.scales, *views.biases,
                    partRows, columns, group);
        weights.release(name + ".weight");
      });
      fillBytes.push_back(views.packed->bytes.size());
      firstRow += partRows;
    }
    return tensor;
  };
  // The query heads' norm weight once per query head, then the key heads':
  // with the queries and keys side by side in one product's output, one norm
  // and one rotation serve both.
  auto headNorms = [&](const std::string& prefix) -> Result<wsp_ggml_tensor*> {
    const TensorView* query = VOXLET_TRY(weights.get(prefix + "self_attn.q_norm.weight", {config.headDim}));
    const TensorView* key = VOXLET_TRY(weights.get(prefix + "self_attn.k_norm.weight", {config.headDim}));
    if (!isFloat(query->dtype) || !isFloat(key->dtype))
      return Error("Weight " + prefix + "self_attn.q_norm.weight or k_norm.weight has an unsupported type");
    auto* tensor = wsp_ggml_new_tensor_2d(context, WSP_GGML_TYPE_F32, config.headDim,
                                          config.headCount + config.keyValueHeadCount);
    const int queryHeads = config.headCount, heads = config.headCount + config.keyValueHeadCount;
    const int64_t headDim = config.headDim;
    fills.push_back([=] {
      auto* out = static_cast<float*>(tensor->data);
      for (int head = 0; head < heads; ++head)
        for (int64_t i = 0; i < headDim; ++i) out[head * headDim + i] = readFloat(head < queryHeads ? *query : *key, i);
    });
    fillBytes.push_back(query->bytes.size() + key->bytes.size());
    return tensor;
  };
  model->embedding_ = VOXLET_TRY(matrix("model.embed_tokens", hidden, config.vocabularySize));
  for (int i = 0; i < config.layerCount; ++i) {
    const std::string prefix = "model.layers." + std::to_string(i) + ".";
    Layer layer;
    layer.attentionNorm = VOXLET_TRY(vector(prefix + "input_layernorm.weight", hidden));
    layer.queryKeyValue = VOXLET_TRY(fused({{prefix + "self_attn.q_proj", queryWidth},
                                            {prefix + "self_attn.k_proj", keyValueWidth},
                                            {prefix + "self_attn.v_proj", keyValueWidth}},
                                           hidden));
    if (layer.queryKeyValue == nullptr) {
      layer.queryProjection = VOXLET_TRY(matrix(prefix + "self_attn.q_proj", hidden, queryWidth));
      layer.keyProjection = VOXLET_TRY(matrix(prefix + "self_attn.k_proj", hidden, keyValueWidth));
      layer.valueProjection = VOXLET_TRY(matrix(prefix + "self_attn.v_proj", hidden, keyValueWidth));
    }
    layer.outputProjection = VOXLET_TRY(matrix(prefix + "self_attn.o_proj", queryWidth, hidden));
    if (layer.queryKeyValue != nullptr) {
      layer.queryKeyNorm = VOXLET_TRY(headNorms(prefix));
    } else {
      layer.queryNorm = VOXLET_TRY(vector(prefix + "self_attn.q_norm.weight", config.headDim));
      layer.keyNorm = VOXLET_TRY(vector(prefix + "self_attn.k_norm.weight", config.headDim));
    }
    layer.mlpNorm = VOXLET_TRY(vector(prefix + "post_attention_layernorm.weight", hidden));
    layer.gateUp = VOXLET_TRY(fused({{prefix + "mlp.gate_proj", config.intermediateSize},
                                     {prefix + "mlp.up_proj", config.intermediateSize}},
                                    hidden));
    if (layer.gateUp == nullptr) {
      layer.gateProjection = VOXLET_TRY(matrix(prefix + "mlp.gate_proj", hidden, config.intermediateSize));
      layer.upProjection = VOXLET_TRY(matrix(prefix + "mlp.up_proj", hidden, config.intermediateSize));
    }
    layer.downProjection = VOXLET_TRY(matrix(prefix + "mlp.down_proj", config.intermediateSize, hidden));
    model->layers_.push_back(layer);
  }
  model->finalNorm_ = VOXLET_TRY(vector("model.norm.weight", hidden));
  if (config.tieWordEmbeddings && !weights.has("lm_head.weight"))
    model->outputHead_ = model->embedding_;
  else
    model->outputHead_ = VOXLET_TRY(matrix("lm_head", hidden, config.vocabularySize));

  model->weightsBuffer_ = wsp_ggml_backend_alloc_ctx_tensors_from_buft(context, wsp_ggml_backend_cpu_buffer_type());
  if (model->weightsBuffer_ == nullptr) return Error("Not enough memory for the model weights");
  wsp_ggml_backend_buffer_set_usage(model->weightsBuffer_, WSP_GGML_BACKEND_BUFFER_USAGE_WEIGHTS);

  // Tensors are independent: repack them on all threads. Progress is reported
  // from the calling thread only, as it finishes its own share.
  size_t total = 0;
  for (size_t bytes : fillBytes) total += bytes;
  std::atomic<size_t> next{0}, done{0};
  auto work = [&](bool report) {
    for (size_t i = next++; i < fills.size(); i = next++) {
      fills[i]();
      const size_t now = done += fillBytes[i];
      if (report && progress && total > 0) progress(static_cast<double>(now) / static_cast<double>(total));
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (int i = 1; i < model->threads_; ++i) helpers.emplace_back([&] { work(false); });
    work(true);
  }
  if (progress) progress(1.0);

  model->backend_ = wsp_ggml_backend_cpu_init();
  model->decodeBackend_ = wsp_ggml_backend_cpu_init();
  if (model->backend_ == nullptr || model->decodeBackend_ == nullptr) return Error("Cannot start the CPU backend");
  wsp_ggml_backend_cpu_set_n_threads(model->decodeBackend_, 1);
  // A token's graph runs in pieces, between its products: without a pool of
  // its own, ggml would make and free one for every piece.
  wsp_ggml_threadpool_params decodeParams = wsp_ggml_threadpool_params_default(1);
  model->decodeThreadpool_ = wsp_ggml_threadpool_new(&decodeParams);
  if (model->decodeThreadpool_ == nullptr) return Error("Cannot start the model's threads");
  wsp_ggml_backend_cpu_set_threadpool(model->decodeBackend_, model->decodeThreadpool_);
  model->setThreadCounts(model->threads_, decodeThreads);
  if (model->threadpool_ == nullptr) return Error("Cannot start the model's threads");
  model->allocator_ = wsp_ggml_gallocr_new(wsp_ggml_backend_cpu_buffer_type());
  if (model->allocator_ == nullptr) return Error("Cannot allocate the compute buffer");
  return model;
}

bool Qwen3Model::stopAsked(void* model) { return (*static_cast<Qwen3Model*>(model)->stop_)(); }

Result<std::vector<float>> Qwen3Model::evaluate(Qwen3KvCache& cache, std::span<const int> tokens, LogitsFor which) {
  const auto& config = config_;
  const int count = static_cast<int>(tokens.size());
  if (count == 0) return Error("Nothing to evaluate");
  for (int token : tokens)
    if (token < 0 || token >= config.vocabularySize) return Error("Token id " + std::to_string(token) + " is out of range");
  const int past = cache.size_;
  const int total = past + count;
  VOXLET_TRY_STATUS(cache.reserve(total));

  constexpr size_t kMaxNodes = 8192;
  const size_t metadata = wsp_ggml_tensor_overhead() * kMaxNodes + wsp_ggml_graph_overhead_custom(kMaxNodes, false);
  std::vector<uint8_t> metadataBuffer(metadata);
  wsp_ggml_init_params params{metadata, metadataBuffer.data(), true};
  wsp_ggml_context* ctx = wsp_ggml_init(params);
  if (ctx == nullptr) return Error("Cannot build the compute graph");
  struct ContextFree {
    wsp_ggml_context* c;
    ~ContextFree() { wsp_ggml_free(c); }
  } contextGuard{ctx};
  wsp_ggml_cgraph* graph = wsp_ggml_new_graph_custom(ctx, kMaxNodes, false);

  const int64_t headDim = config.headDim;
  const float eps = config.rmsNormEps;

  auto* tokenInput = wsp_ggml_new_tensor_1d(ctx, WSP_GGML_TYPE_I32, count);
  wsp_ggml_set_input(tokenInput);
  auto* positionInput = wsp_ggml_new_tensor_1d(ctx, WSP_GGML_TYPE_I32, count);
  wsp_ggml_set_input(positionInput);

  wsp_ggml_tensor* x = packed_->getRows(ctx, embedding_, tokenInput);
  for (int i = 0; i < config.layerCount; ++i) {
    const Layer& layer = layers_[i];
    wsp_ggml_tensor* h = wsp_ggml_mul(ctx, wsp_ggml_rms_norm(ctx, x, eps), layer.attentionNorm);

    auto rope = [&](wsp_ggml_tensor* heads) {
      return wsp_ggml_rope_ext(ctx, heads, positionInput, nullptr, static_cast<int>(headDim), WSP_GGML_ROPE_TYPE_NEOX, 0,
                               config.ropeTheta, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    };
    wsp_ggml_tensor *q, *k, *v;
    if (layer.queryKeyValue != nullptr) {
      wsp_ggml_tensor* qkv = packed_->multiply(ctx, layer.queryKeyValue, h);
      const size_t headBytes = static_cast<size_t>(headDim) * sizeof(float);
      wsp_ggml_tensor* qk = wsp_ggml_view_3d(ctx, qkv, headDim, config.headCount + config.keyValueHeadCount, count,
                                             headBytes, qkv->nb[1], 0);
      qk = rope(wsp_ggml_mul(ctx, wsp_ggml_rms_norm(ctx, qk, eps), layer.queryKeyNorm));
      q = wsp_ggml_view_3d(ctx, qk, headDim, config.headCount, count, qk->nb[1], qk->nb[2], 0);
      k = wsp_ggml_view_3d(ctx, qk, headDim, config.keyValueHeadCount, count, qk->nb[1], qk->nb[2],
                           static_cast<size_t>(config.headCount) * qk->nb[1]);
      v = wsp_ggml_view_3d(ctx, qkv, headDim, config.keyValueHeadCount, count, headBytes, qkv->nb[1],
                           static_cast<size_t>(config.headCount + config.keyValueHeadCount) * headBytes);
    } else {
      q = wsp_ggml_reshape_3d(ctx, packed_->multiply(ctx, layer.queryProjection, h), headDim, config.headCount, count);
      q = rope(wsp_ggml_mul(ctx, wsp_ggml_rms_norm(ctx, q, eps), layer.queryNorm));
      k = wsp_ggml_reshape_3d(ctx, packed_->multiply(ctx, layer.keyProjection, h), headDim, config.keyValueHeadCount,
                              count);
      k = rope(wsp_ggml_mul(ctx, wsp_ggml_rms_norm(ctx, k, eps), layer.keyNorm));
      v = wsp_ggml_reshape_3d(ctx, packed_->multiply(ctx, layer.valueProjection, h), headDim, config.keyValueHeadCount,
                              count);
    }

    wsp_ggml_tensor* keyCache = cache.keys_[i];
    wsp_ggml_tensor* valueCache = cache.values_[i];
    auto slot = [&](wsp_ggml_tensor* cacheTensor) {
      return wsp_ggml_view_3d(ctx, cacheTensor, headDim, config.keyValueHeadCount, count, cacheTensor->nb[1],
                              cacheTensor->nb[2], static_cast<size_t>(past) * cacheTensor->nb[2]);
    };
    wsp_ggml_build_forward_expand(graph, wsp_ggml_cpy(ctx, k, slot(keyCache)));
    wsp_ggml_build_forward_expand(graph, wsp_ggml_cpy(ctx, v, slot(valueCache)));
    wsp_ggml_tensor* attention = cachedAttention(ctx, q, keyCache, valueCache, positionInput,
                                                 1.0f / std::sqrt(static_cast<float>(headDim)));
    attention = wsp_ggml_reshape_2d(ctx, attention, headDim * config.headCount, count);
    x = wsp_ggml_add(ctx, x, packed_->multiply(ctx, layer.outputProjection, attention));

    h = wsp_ggml_mul(ctx, wsp_ggml_rms_norm(ctx, x, eps), layer.mlpNorm);
    wsp_ggml_tensor* mlp;
    if (layer.gateUp != nullptr) {
      // silu(gate) * up, the gate being the first half of each row.
      mlp = wsp_ggml_swiglu(ctx, packed_->multiply(ctx, layer.gateUp, h));
    } else {
      wsp_ggml_tensor* gate = wsp_ggml_silu(ctx, packed_->multiply(ctx, layer.gateProjection, h));
      mlp = wsp_ggml_mul(ctx, gate, packed_->multiply(ctx, layer.upProjection, h));
    }
    x = wsp_ggml_add(ctx, x, packed_->multiply(ctx, layer.downProjection, mlp));
  }
  if (which == LogitsFor::LastToken && count > 1)
    x = wsp_ggml_view_1d(ctx, x, config.hiddenSize, static_cast<size_t>(count - 1) * x->nb[1]);
  x = wsp_ggml_mul(ctx, wsp_ggml_rms_norm(ctx, x, eps), finalNorm_);
  wsp_ggml_tensor* logits = packed_->multiply(ctx, outputHead_, x);
  wsp_ggml_set_output(logits);
  wsp_ggml_build_forward_expand(graph, logits);

  if (!wsp_ggml_gallocr_alloc_graph(allocator_, graph)) return Error("Not enough memory to run the model");

  wsp_ggml_backend_tensor_set(tokenInput, tokens.data(), 0, sizeof(int) * count);
  std::vector<int> positions(count);
  for (int t = 0; t < count; ++t) positions[t] = past + t;
  wsp_ggml_backend_tensor_set(positionInput, positions.data(), 0, sizeof(int) * count);

  bool computed = false;
  if (count == 1 && decodePool_->threads() > 1) {
    computed = packed_->computeSharingProducts(decodeBackend_, graph, *decodePool_);
  } else {
    wsp_ggml_backend_t backend = count == 1 ? decodeBackend_ : backend_;
    // A one-token step is short: the generation asks between tokens.
    const bool askStop = count > 1 && stop_ != nullptr && *stop_;
    if (askStop) wsp_ggml_backend_cpu_set_abort_callback(backend, &stopAsked, this);
    const wsp_ggml_status status = wsp_ggml_backend_graph_compute(backend, graph);
    if (askStop) wsp_ggml_backend_cpu_set_abort_callback(backend, nullptr, nullptr);
    if (status == WSP_GGML_STATUS_ABORTED) return Error("The generation was stopped", kGenerationStopped);
    computed = status == WSP_GGML_STATUS_SUCCESS;
  }
  if (!computed) return Error("The model computation failed");
  cache.size_ = total;

  std::vector<float> result(wsp_ggml_nelements(logits));
  wsp_ggml_backend_tensor_get(logits, result.data(), 0, result.size() * sizeof(float));
  return result;
}

}  // namespace voxlet
