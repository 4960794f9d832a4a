#include "neural/deberta_encoder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "ggml.h"
#include "neural/disentangled_attention.h"
#include "neural/ggml_network.h"
#include "neural/int8_convolution.h"
#include "platform/compute_threads.h"

namespace voxlet {

namespace {

Result<int> metadataInt(const std::map<std::string, std::string>& metadata, const std::string& key) {
  const auto found = metadata.find(key);
  if (found == metadata.end()) return Error("The encoder's metadata has no \"" + key + "\"");
  int value = 0;
  const std::string& text = found->second;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size())
    return Error("The encoder's metadata \"" + key + "\" is not a whole number: \"" + text + "\"");
  return value;
}

Result<float> metadataFloat(const std::map<std::string, std::string>& metadata, const std::string& key) {
  const auto found = metadata.find(key);
  if (found == metadata.end()) return Error("The encoder's metadata has no \"" + key + "\"");
  const std::string& text = found->second;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value))
    return Error("The encoder's metadata \"" + key + "\" is not a number: \"" + text + "\"");
  return static_cast<float>(value);
}

// Where the positional rows of a layer sit for every query/key pair the
// encoder can see: the bucketed relative position clamped to the table, and
// whether it is a plain shift (no buckets merged, nothing clamped), which lets
// each query read its band of positions directly instead of through a gather.
struct PositionRange {
  int low = 0;
  int high = 0;
  bool shifted = false;
};

int tableRow(const DebertaConfig& config, int relative) {
  const int span = config.attentionSpan();
  const int bucket = config.positionBuckets > 0
                         ? debertaBucketPosition(relative, config.positionBuckets, config.maxRelativePositions)
                         : relative;
  return std::clamp(bucket + span, 0, 2 * span - 1);
}

PositionRange positionRange(const DebertaConfig& config) {
  const int reach = kDebertaMaxTokens - 1;
  PositionRange range{tableRow(config, -reach), tableRow(config, reach), true};
  for (int r = -reach; r <= reach; ++r) range.shifted = range.shifted && tableRow(config, r) == config.attentionSpan() + r;
  return range;
}

class DebertaEncoder final : public NeuralModel {
 public:
  static Result<std::unique_ptr<NeuralModel>> load(const std::filesystem::path& package, int threads,
                                                    DebertaPrecision precision);
  Result<std::vector<float>> predict(const NeuralInputs& inputs) override;

 private:
  struct Layer {
    wsp_ggml_tensor *query, *queryBias, *key, *keyBias, *value, *valueBias;
    wsp_ggml_tensor *attentionOut, *attentionOutBias, *attentionNorm, *attentionNormBias;
    wsp_ggml_tensor *up, *upBias, *down, *downBias, *outputNorm, *outputNormBias;
    // key_proj and query_proj of the normalised rel_embeddings rows
    // low...high: keys from high down to low, queries from low up to high.
    wsp_ggml_tensor* positionKeys = nullptr;
    wsp_ggml_tensor* positionQueries = nullptr;
  };
  // The dense layers in 8 bits; query, key and value as one product.
  struct Int8Layer {
    Int8Convolution queryKeyValue, attentionOut, up, down;
  };

  explicit DebertaEncoder(int threads) : compute_(threads > 0 ? threads : currentComputeThreads()), fixedThreads_(threads) {}
  Status bindWeights();
  Status derivePositionProjections();
  Status packInt8();
  wsp_ggml_tensor* layerNorm(wsp_ggml_context* ctx, wsp_ggml_tensor* x, wsp_ggml_tensor* weight,
                             wsp_ggml_tensor* bias) const;
  Result<wsp_ggml_tensor*> build(wsp_ggml_context* ctx, GraphInputs& inputs, std::span<const int32_t> ids,
                                 const std::vector<float>& mask, const std::vector<float>& keyMask,
                                 const std::vector<int32_t>& keyGather, const std::vector<int32_t>& queryGather) const;

  DebertaConfig config_;
  std::shared_ptr<const GgmlWeights> weights_;
  std::unique_ptr<GgmlConstants> constants_;
  PositionRange range_;
  wsp_ggml_tensor* wordEmbeddings_ = nullptr;
  wsp_ggml_tensor* embeddingNorm_ = nullptr;
  wsp_ggml_tensor* embeddingNormBias_ = nullptr;
  wsp_ggml_tensor* relEmbeddings_ = nullptr;
  wsp_ggml_tensor* relNorm_ = nullptr;
  wsp_ggml_tensor* relNormBias_ = nullptr;
  std::vector<Layer> layers_;
  std::vector<Int8Layer> int8Layers_;  // empty: the weights' precision
  // One node per layer for the whole attention where relative positions are
  // plain shifts (empty otherwise: ggml's products and a gather).
  std::vector<DisentangledAttention> attention_;
  GgmlCompute compute_;
  int fixedThreads_;
};

}  // namespace

int debertaBucketPosition(int relative, int buckets, int maxPosition) {
  // The published implementation's arithmetic, in 32-bit floats like its tensors.
  const int mid = buckets / 2;
  const int sign = relative > 0 ? 1 : (relative < 0 ? -1 : 0);
  const int absolute = (relative < mid && relative > -mid) ? mid - 1 : std::abs(relative);
  if (absolute <= mid) return relative;
  const float ratio = static_cast<float>(absolute) / static_cast<float>(mid);
  const float base = std::log(static_cast<float>(maxPosition - 1) / static_cast<float>(mid));
  const float logPosition = std::ceil(std::log(ratio) / base * static_cast<float>(mid - 1)) + static_cast<float>(mid);
  return static_cast<int>(logPosition) * sign;
}

Result<DebertaConfig> DebertaConfig::fromMetadata(const std::map<std::string, std::string>& metadata) {
  DebertaConfig config;
  config.hiddenSize = VOXLET_TRY(metadataInt(metadata, "hidden_size"));
  config.layerCount = VOXLET_TRY(metadataInt(metadata, "num_hidden_layers"));
  config.headCount = VOXLET_TRY(metadataInt(metadata, "num_attention_heads"));
  config.intermediateSize = VOXLET_TRY(metadataInt(metadata, "intermediate_size"));
  config.vocabSize = VOXLET_TRY(metadataInt(metadata, "vocab_size"));
  config.positionBuckets = VOXLET_TRY(metadataInt(metadata, "position_buckets"));
  config.maxRelativePositions = VOXLET_TRY(metadataInt(metadata, "max_relative_positions"));
  config.layerNormEps = VOXLET_TRY(metadataFloat(metadata, "layer_norm_eps"));
  if (config.hiddenSize <= 0 || config.layerCount <= 0 || config.headCount <= 0 || config.intermediateSize <= 0 ||
      config.vocabSize <= 0)
    return Error("The encoder's metadata has a size that is not positive");
  if (config.hiddenSize % config.headCount != 0)
    return Error("The encoder's hidden_size " + std::to_string(config.hiddenSize) +
                 " is not a multiple of num_attention_heads " + std::to_string(config.headCount));
  if (config.maxRelativePositions <= 1)
    return Error("The encoder's max_relative_positions must be above 1, not " +
                 std::to_string(config.maxRelativePositions));
  if (config.positionBuckets < 0 || config.positionBuckets == 1 || config.positionBuckets > 1 << 20 ||
      config.maxRelativePositions > 1 << 20)
    return Error("The encoder's position_buckets " + std::to_string(config.positionBuckets) + " cannot be used");
  if (!(config.layerNormEps > 0)) return Error("The encoder's layer_norm_eps must be positive");
  return config;
}

namespace {

Result<std::unique_ptr<NeuralModel>> DebertaEncoder::load(const std::filesystem::path& package, int threads,
                                                          DebertaPrecision precision) {
  const auto file = package / "model.safetensors";
  if (!std::filesystem::exists(file)) return Error("The encoder package has no model.safetensors: " + file.string());
  std::unique_ptr<DebertaEncoder> encoder(new DebertaEncoder(threads));
  encoder->weights_ = VOXLET_TRY(GgmlWeights::load(file));
  encoder->config_ = VOXLET_TRY(DebertaConfig::fromMetadata(encoder->weights_->metadata()));
  encoder->range_ = positionRange(encoder->config_);
  VOXLET_TRY_STATUS(encoder->bindWeights());
  VOXLET_TRY_STATUS(encoder->derivePositionProjections());
  if (precision == DebertaPrecision::int8) VOXLET_TRY_STATUS(encoder->packInt8());
  return std::unique_ptr<NeuralModel>(std::move(encoder));
}

Status DebertaEncoder::packInt8() {
  const int hidden = config_.hiddenSize;
  const int inner = config_.intermediateSize;
  auto linear = [](int out, int in, std::vector<float> weights, std::vector<float> bias,
                   Int8Activation activation = Int8Activation::none) {
    return Int8Convolution::pack({out, in, 1, 1}, weights, bias, activation);
  };
  for (const Layer& layer : layers_) {
    std::vector<float> qkv = tensorValues(layer.query), qkvBias = tensorValues(layer.queryBias);
    for (const auto* part : {layer.key, layer.value}) {
      const auto values = tensorValues(part);
      qkv.insert(qkv.end(), values.begin(), values.end());
    }
    for (const auto* part : {layer.keyBias, layer.valueBias}) {
      const auto values = tensorValues(part);
      qkvBias.insert(qkvBias.end(), values.begin(), values.end());
    }
    Int8Layer packed;
    packed.queryKeyValue = linear(3 * hidden, hidden, std::move(qkv), std::move(qkvBias));
    packed.attentionOut = linear(hidden, hidden, tensorValues(layer.attentionOut), tensorValues(layer.attentionOutBias));
    // The activation is applied as each tile of the product is written.
    packed.up = linear(inner, hidden, tensorValues(layer.up), tensorValues(layer.upBias), Int8Activation::gelu);
    packed.down = linear(hidden, inner, tensorValues(layer.down), tensorValues(layer.downBias));
    int8Layers_.push_back(std::move(packed));
  }
  return Status::success();
}

Status DebertaEncoder::bindWeights() {
  const int64_t hidden = config_.hiddenSize;
  const int64_t inner = config_.intermediateSize;
  auto matrix = [&](const std::string& name, int64_t rows, int64_t columns) -> Result<wsp_ggml_tensor*> {
    wsp_ggml_tensor* tensor = VOXLET_TRY(weights_->tensor(name, {rows, columns}));
    if (tensor->type != WSP_GGML_TYPE_F32 && tensor->type != WSP_GGML_TYPE_F16)
      return Error("Tensor \"" + name + "\" must be F16 or F32");
    return tensor;
  };
  auto vector = [&](const std::string& name, int64_t size) -> Result<wsp_ggml_tensor*> {
    wsp_ggml_tensor* tensor = VOXLET_TRY(weights_->tensor(name, {size}));
    if (tensor->type != WSP_GGML_TYPE_F32) return Error("Tensor \"" + name + "\" must be F32");
    return tensor;
  };
  wordEmbeddings_ = VOXLET_TRY(matrix("embeddings.word_embeddings.weight", config_.vocabSize, hidden));
  embeddingNorm_ = VOXLET_TRY(vector("embeddings.LayerNorm.weight", hidden));
  embeddingNormBias_ = VOXLET_TRY(vector("embeddings.LayerNorm.bias", hidden));
  relEmbeddings_ = VOXLET_TRY(matrix("encoder.rel_embeddings.weight", 2 * config_.attentionSpan(), hidden));
  relNorm_ = VOXLET_TRY(vector("encoder.LayerNorm.weight", hidden));
  relNormBias_ = VOXLET_TRY(vector("encoder.LayerNorm.bias", hidden));
  for (int i = 0; i < config_.layerCount; ++i) {
    const std::string prefix = "encoder.layer." + std::to_string(i) + ".";
    Layer layer{};
    layer.query = VOXLET_TRY(matrix(prefix + "attention.self.query_proj.weight", hidden, hidden));
    layer.queryBias = VOXLET_TRY(vector(prefix + "attention.self.query_proj.bias", hidden));
    layer.key = VOXLET_TRY(matrix(prefix + "attention.self.key_proj.weight", hidden, hidden));
    layer.keyBias = VOXLET_TRY(vector(prefix + "attention.self.key_proj.bias", hidden));
    layer.value = VOXLET_TRY(matrix(prefix + "attention.self.value_proj.weight", hidden, hidden));
    layer.valueBias = VOXLET_TRY(vector(prefix + "attention.self.value_proj.bias", hidden));
    layer.attentionOut = VOXLET_TRY(matrix(prefix + "attention.output.dense.weight", hidden, hidden));
    layer.attentionOutBias = VOXLET_TRY(vector(prefix + "attention.output.dense.bias", hidden));
    layer.attentionNorm = VOXLET_TRY(vector(prefix + "attention.output.LayerNorm.weight", hidden));
    layer.attentionNormBias = VOXLET_TRY(vector(prefix + "attention.output.LayerNorm.bias", hidden));
    layer.up = VOXLET_TRY(matrix(prefix + "intermediate.dense.weight", inner, hidden));
    layer.upBias = VOXLET_TRY(vector(prefix + "intermediate.dense.bias", inner));
    layer.down = VOXLET_TRY(matrix(prefix + "output.dense.weight", hidden, inner));
    layer.downBias = VOXLET_TRY(vector(prefix + "output.dense.bias", hidden));
    layer.outputNorm = VOXLET_TRY(vector(prefix + "output.LayerNorm.weight", hidden));
    layer.outputNormBias = VOXLET_TRY(vector(prefix + "output.LayerNorm.bias", hidden));
    layers_.push_back(layer);
  }
  if (weights_->has("encoder.layer." + std::to_string(config_.layerCount) + ".attention.self.query_proj.weight"))
    return Error("The encoder has more layers than its num_hidden_layers " + std::to_string(config_.layerCount));
  return Status::success();
}

// Each row normalised, scaled and shifted in one node rather than ggml's
// three (norm, mul, add), each of which the threads wait at; the arithmetic
// is ggml's: sums in doubles, the scale in floats.
void layerNormOp(wsp_ggml_tensor* dst, int ith, int nth, void* userdata) {
  const float eps = *static_cast<const float*>(userdata);
  const wsp_ggml_tensor* x = dst->src[0];
  const auto* weight = static_cast<const float*>(dst->src[1]->data);
  const auto* bias = static_cast<const float*>(dst->src[2]->data);
  const int64_t width = x->ne[0], rows = wsp_ggml_nrows(x);
  for (int64_t row = rows * ith / nth, end = rows * (ith + 1) / nth; row < end; ++row) {
    const float* in = static_cast<const float*>(x->data) + row * width;
    float* out = static_cast<float*>(dst->data) + row * width;
    // Eight partial sums: one chain of double additions would wait on itself.
    double sums[8] = {};
    int64_t c = 0;
    for (; c + 8 <= width; c += 8)
      for (int k = 0; k < 8; ++k) sums[k] += in[c + k];
    for (; c < width; ++c) sums[0] += in[c];
    const float mean = static_cast<float>(
        (((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]))) /
        static_cast<double>(width));
    double squares[8] = {};
    for (c = 0; c + 8 <= width; c += 8)
      for (int k = 0; k < 8; ++k) {
        const float centred = in[c + k] - mean;
        out[c + k] = centred;
        squares[k] += static_cast<double>(centred * centred);
      }
    for (; c < width; ++c) {
      const float centred = in[c] - mean;
      out[c] = centred;
      squares[0] += static_cast<double>(centred * centred);
    }
    const double variance =
        (((squares[0] + squares[1]) + (squares[2] + squares[3])) + ((squares[4] + squares[5]) + (squares[6] + squares[7]))) /
        static_cast<double>(width);
    const float scale = 1.0f / std::sqrt(static_cast<float>(variance) + eps);
    for (int64_t c = 0; c < width; ++c) out[c] = out[c] * scale * weight[c] + bias[c];
  }
}

wsp_ggml_tensor* DebertaEncoder::layerNorm(wsp_ggml_context* ctx, wsp_ggml_tensor* x, wsp_ggml_tensor* weight,
                                           wsp_ggml_tensor* bias) const {
  if (!wsp_ggml_is_contiguous(x)) x = wsp_ggml_cont(ctx, x);
  wsp_ggml_tensor* args[] = {x, weight, bias};
  return wsp_ggml_custom_4d(ctx, WSP_GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, layerNormOp,
                            WSP_GGML_N_TASKS_MAX, const_cast<float*>(&config_.layerNormEps));
}

// The positional keys and queries depend on the weights alone: computed once
// here, they spare every call two projections of the whole position table.
Status DebertaEncoder::derivePositionProjections() {
  const int64_t hidden = config_.hiddenSize;
  const int64_t rows = range_.high - range_.low + 1;
  // Rows low...high of the normalised table through a layer's key or query projection.
  auto project = [&](wsp_ggml_tensor* weight, wsp_ggml_tensor* bias) {
    return compute_.run([&](wsp_ggml_context* ctx, GraphInputs&) -> Result<wsp_ggml_tensor*> {
      wsp_ggml_tensor* table = relEmbeddings_->type == WSP_GGML_TYPE_F32
                                   ? relEmbeddings_
                                   : wsp_ggml_cast(ctx, relEmbeddings_, WSP_GGML_TYPE_F32);
      table = layerNorm(ctx, table, relNorm_, relNormBias_);
      wsp_ggml_tensor* used = wsp_ggml_view_2d(ctx, table, hidden, rows, table->nb[1],
                                               static_cast<size_t>(range_.low) * table->nb[1]);
      return wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, weight, used), bias);
    });
  };
  if (range_.shifted) {
    // Row low + m is then the relative position m - reach, the order the
    // attention node takes; it keeps them in floats.
    const int heads = config_.headCount;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hidden / heads * 3));
    for (const Layer& layer : layers_) {
      const auto keys = VOXLET_TRY(project(layer.key, layer.keyBias));
      const auto queries = VOXLET_TRY(project(layer.query, layer.queryBias));
      attention_.emplace_back(heads, static_cast<int>(hidden / heads), kDebertaMaxTokens - 1, scale, keys, queries);
    }
    return Status::success();
  }
  std::vector<GgmlConstants::Tensor> constants;
  for (size_t i = 0; i < layers_.size(); ++i) {
    for (const bool keys : {true, false}) {
      wsp_ggml_tensor* weight = keys ? layers_[i].key : layers_[i].query;
      auto values = VOXLET_TRY(project(weight, keys ? layers_[i].keyBias : layers_[i].queryBias));
      if (keys) {
        // Keys from the highest position down, as the gather's indices count them.
        std::vector<float> reversed(values.size());
        for (int64_t r = 0; r < rows; ++r)
          std::copy_n(values.begin() + (rows - 1 - r) * hidden, hidden, reversed.begin() + r * hidden);
        values.swap(reversed);
      }
      constants.push_back({"layer" + std::to_string(i) + (keys ? ".position_keys" : ".position_queries"),
                           {hidden, rows},
                           weight->type == WSP_GGML_TYPE_F16,
                           std::move(values)});
    }
  }
  constants_ = VOXLET_TRY(GgmlConstants::create(std::move(constants)));
  for (size_t i = 0; i < layers_.size(); ++i) {
    layers_[i].positionKeys = constants_->tensor("layer" + std::to_string(i) + ".position_keys");
    layers_[i].positionQueries = constants_->tensor("layer" + std::to_string(i) + ".position_queries");
  }
  return Status::success();
}

Result<std::vector<float>> DebertaEncoder::predict(const NeuralInputs& inputs) {
  const auto idsInput = inputs.find("input_ids");
  const auto maskInput = inputs.find("attention_mask");
  if (idsInput == inputs.end() || maskInput == inputs.end())
    return Error("The encoder needs \"input_ids\" and \"attention_mask\"");
  const auto& ids = idsInput->second.ints;
  const auto& mask = maskInput->second.ints;
  const std::vector<int64_t>& shape = idsInput->second.shape;
  if (shape.size() != 2 || shape[0] != 1 || shape[1] < 1 || shape[1] > kDebertaMaxTokens ||
      static_cast<int64_t>(ids.size()) != shape[1] || maskInput->second.shape != shape || mask.size() != ids.size())
    return Error("The encoder's inputs must be int32 [1, n] with n from 1 to " + std::to_string(kDebertaMaxTokens));
  for (int32_t id : ids)
    if (id < 0 || id >= config_.vocabSize)
      return Error("Token id " + std::to_string(id) + " is outside the encoder's vocabulary of " +
                   std::to_string(config_.vocabSize));

  const int64_t hidden = config_.hiddenSize;
  const size_t total = ids.size();
  // Masked keys never reach an unmasked row, so trailing padding is left out
  // of the graph; masked rows inside it are masked as keys.
  size_t used = total;
  while (used > 0 && mask[used - 1] == 0) --used;
  std::vector<float> output(total * static_cast<size_t>(hidden), 0.0f);
  if (used == 0) return output;
  const int n = static_cast<int>(used);
  const bool holes = std::find(mask.begin(), mask.begin() + n, 0) != mask.begin() + n;

  // Holes are masked as keys: per key for the attention node, per score for ggml's softmax.
  std::vector<float> scoreMask;
  std::vector<float> keyMask;
  if (holes) {
    keyMask.assign(used, 0.0f);
    for (size_t j = 0; j < used; ++j)
      if (mask[j] == 0) keyMask[j] = -std::numeric_limits<float>::infinity();
    if (attention_.empty()) {
      scoreMask.resize(used * used);
      for (size_t i = 0; i < used; ++i) std::copy(keyMask.begin(), keyMask.end(), scoreMask.begin() + i * used);
    }
  }
  std::vector<int32_t> keyGather;
  std::vector<int32_t> queryGather;
  if (attention_.empty()) {
    // Flat indices into the [rows, n, heads] position scores, laid out as the
    // [n keys, n queries, heads] attention scores.
    const int rows = range_.high - range_.low + 1;
    const int heads = config_.headCount;
    keyGather.resize(used * used * static_cast<size_t>(heads));
    queryGather.resize(keyGather.size());
    size_t at = 0;
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j, ++at) {
          const int row = tableRow(config_, i - j);
          keyGather[at] = h * rows * n + i * rows + (range_.high - row);
          queryGather[at] = h * rows * n + j * rows + (row - range_.low);
        }
  }

  if (fixedThreads_ <= 0) {
    const int threads = currentComputeThreads();
    if (threads != compute_.threads()) compute_.setThreads(threads);
  }
  auto values = VOXLET_TRY(compute_.run([&](wsp_ggml_context* ctx, GraphInputs& graphInputs) {
    return build(ctx, graphInputs, std::span<const int32_t>(ids.data(), used), scoreMask, keyMask, keyGather,
                 queryGather);
  }));
  if (values.size() != used * static_cast<size_t>(hidden)) return Error("The encoder computed an unexpected shape");
  for (size_t row = 0; row < used; ++row)
    if (mask[row] != 0)
      std::copy_n(values.begin() + static_cast<ptrdiff_t>(row * hidden), hidden,
                  output.begin() + static_cast<ptrdiff_t>(row * hidden));
  return output;
}

Result<wsp_ggml_tensor*> DebertaEncoder::build(wsp_ggml_context* ctx, GraphInputs& inputs,
                                               std::span<const int32_t> ids, const std::vector<float>& mask,
                                               const std::vector<float>& keyMaskValues,
                                               const std::vector<int32_t>& keyGather,
                                               const std::vector<int32_t>& queryGather) const {
  const int64_t n = static_cast<int64_t>(ids.size());
  const int64_t hidden = config_.hiddenSize;
  const int64_t heads = config_.headCount;
  const int64_t headSize = hidden / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(headSize * 3));

  wsp_ggml_tensor* x = wsp_ggml_get_rows(ctx, wordEmbeddings_, inputs.ints(ids, {n}));
  x = layerNorm(ctx, x, embeddingNorm_, embeddingNormBias_);
  wsp_ggml_tensor* keyMask = mask.empty() ? nullptr : inputs.floats(mask, {n, n});
  wsp_ggml_tensor* keyMaskRow = keyMaskValues.empty() ? nullptr : inputs.floats(keyMaskValues, {n});
  wsp_ggml_tensor* keyIndex = keyGather.empty() ? nullptr : inputs.ints(keyGather, {n * n * heads});
  wsp_ggml_tensor* queryIndex = queryGather.empty() ? nullptr : inputs.ints(queryGather, {n * n * heads});

  // Bucketed positions: ggml's products against the whole position table,
  // then a gather of each pair's score.
  const int64_t rows = range_.high - range_.low + 1;
  auto headsOf = [&](wsp_ggml_tensor* t) {  // [hidden, m] (rows possibly strided) → [headSize, heads, m]
    return wsp_ggml_view_3d(ctx, t, headSize, heads, t->ne[1], t->nb[0] * static_cast<size_t>(headSize), t->nb[1], 0);
  };
  auto gatheredAttention = [&](const Layer& layer, wsp_ggml_tensor* q, wsp_ggml_tensor* k, wsp_ggml_tensor* v) {
    wsp_ggml_tensor* queries = wsp_ggml_permute(ctx, headsOf(q), 0, 2, 1, 3);
    wsp_ggml_tensor* keys = wsp_ggml_permute(ctx, headsOf(k), 0, 2, 1, 3);
    wsp_ggml_tensor* valuesByKey = wsp_ggml_cont(ctx, wsp_ggml_permute(ctx, headsOf(v), 1, 2, 0, 3));
    auto positionHeads = [&](wsp_ggml_tensor* table) {
      wsp_ggml_tensor* view = wsp_ggml_view_3d(ctx, table, headSize, heads, rows,
                                               table->nb[0] * static_cast<size_t>(headSize), table->nb[1], 0);
      return wsp_ggml_permute(ctx, view, 0, 2, 1, 3);
    };
    auto gather = [&](wsp_ggml_tensor* table, wsp_ggml_tensor* index) {
      wsp_ggml_tensor* flat = wsp_ggml_reshape_2d(ctx, table, 1, wsp_ggml_nelements(table));
      return wsp_ggml_reshape_3d(ctx, wsp_ggml_get_rows(ctx, flat, index), n, n, heads);
    };
    // [n keys, n queries, heads], then [rows, n queries, heads] and [rows, n keys, heads]
    wsp_ggml_tensor* scores = wsp_ggml_mul_mat(ctx, keys, queries);
    wsp_ggml_tensor* contentToPosition = wsp_ggml_mul_mat(ctx, positionHeads(layer.positionKeys), queries);
    wsp_ggml_tensor* positionToContent = wsp_ggml_mul_mat(ctx, positionHeads(layer.positionQueries), keys);
    scores = wsp_ggml_add(ctx, scores, gather(contentToPosition, keyIndex));
    scores = wsp_ggml_add(ctx, scores, gather(positionToContent, queryIndex));
    wsp_ggml_tensor* probabilities = wsp_ggml_soft_max_ext(ctx, scores, keyMask, scale, 0.0f);
    // [headSize, n, heads] → [hidden, n]
    wsp_ggml_tensor* context = wsp_ggml_mul_mat(ctx, valuesByKey, probabilities);
    return wsp_ggml_reshape_2d(ctx, wsp_ggml_cont(ctx, wsp_ggml_permute(ctx, context, 0, 2, 1, 3)), hidden, n);
  };

  const bool int8 = !int8Layers_.empty();
  for (size_t index = 0; index < layers_.size(); ++index) {
    const Layer& layer = layers_[index];
    wsp_ggml_tensor *q, *k, *v;
    if (int8) {
      // [3·hidden, n]: each token's query, key and value side by side.
      wsp_ggml_tensor* qkv = int8Layers_[index].queryKeyValue.linear(ctx, x);
      auto part = [&](int which) {
        return wsp_ggml_view_2d(ctx, qkv, hidden, n, qkv->nb[1], qkv->nb[0] * static_cast<size_t>(which * hidden));
      };
      q = part(0), k = part(1), v = part(2);
    } else {
      q = wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, layer.query, x), layer.queryBias);
      k = wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, layer.key, x), layer.keyBias);
      v = wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, layer.value, x), layer.valueBias);
    }
    wsp_ggml_tensor* context = attention_.empty() ? gatheredAttention(layer, q, k, v)
                                                  : attention_[index].apply(ctx, q, k, v, keyMaskRow);

    if (int8) {
      const Int8Layer& packed = int8Layers_[index];
      x = layerNorm(ctx, packed.attentionOut.linear(ctx, context, x), layer.attentionNorm, layer.attentionNormBias);
      x = layerNorm(ctx, packed.down.linear(ctx, packed.up.linear(ctx, x), x), layer.outputNorm, layer.outputNormBias);
      continue;
    }
    wsp_ggml_tensor* attention =
        wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, layer.attentionOut, context), layer.attentionOutBias);
    x = layerNorm(ctx, wsp_ggml_add(ctx, attention, x), layer.attentionNorm, layer.attentionNormBias);
    wsp_ggml_tensor* up = wsp_ggml_gelu_erf(ctx, wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, layer.up, x), layer.upBias));
    wsp_ggml_tensor* down = wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, layer.down, up), layer.downBias);
    x = layerNorm(ctx, wsp_ggml_add(ctx, down, x), layer.outputNorm, layer.outputNormBias);
  }
  return x;
}

}  // namespace

Result<std::unique_ptr<NeuralModel>> loadDebertaEncoder(const std::filesystem::path& package, int threads,
                                                        DebertaPrecision precision) {
  return DebertaEncoder::load(package, threads, precision);
}

}  // namespace voxlet
