#include "neural/gliner2_heads.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include "ggml.h"
#include "neural/ggml_network.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

using Shape = std::vector<int64_t>;

std::string shapeText(const Shape& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

std::optional<int64_t> parseCount(const std::string& text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
  return value;
}

// Biases and embeddings may be stored in half precision; ggml's element-wise
// operations want them in F32.
wsp_ggml_tensor* asF32(wsp_ggml_context* ctx, wsp_ggml_tensor* t) {
  return t->type == WSP_GGML_TYPE_F32 ? t : wsp_ggml_cast(ctx, t, WSP_GGML_TYPE_F32);
}

// A head's weights with the checks every head makes on load.
struct HeadWeights {
  std::shared_ptr<const GgmlWeights> weights;
  std::string package;  // for error texts
  int64_t hidden = 0;

  static Result<HeadWeights> load(const fs::path& packageDir, std::string_view module) {
    const std::string name = packageDir.filename().string();
    std::error_code ec;
    if (!fs::is_directory(packageDir, ec)) return Error("Model package " + name + " not found");
    const fs::path file = packageDir / std::string(kNeuralPackageWeights);
    if (!fs::exists(file, ec)) return Error(name + " holds no " + std::string(kNeuralPackageWeights));
    auto loaded = GgmlWeights::load(file);
    if (!loaded.ok()) return Error(name + ": " + loaded.error().message);
    HeadWeights head{std::move(*loaded), name, 0};
    const auto& metadata = head.weights->metadata();
    const auto found = metadata.find(std::string(kHeadModuleKey));
    if (found == metadata.end() || found->second != module)
      return Error(name + " is not a GLiNER2 " + std::string(module) + " head");
    head.hidden = VOXLET_TRY(head.count(kHeadHiddenSizeKey));
    return head;
  }

  Result<int64_t> count(std::string_view key) const {
    const auto& metadata = weights->metadata();
    const auto found = metadata.find(std::string(key));
    if (found == metadata.end()) return Error(package + " has no \"" + std::string(key) + "\" in its metadata");
    const auto value = parseCount(found->second);
    if (!value) return Error(package + " has an invalid \"" + std::string(key) + "\": " + found->second);
    return *value;
  }

  Result<wsp_ggml_tensor*> tensor(const std::string& name, Shape shape) const {
    auto t = weights->tensor(name, std::move(shape));
    if (!t.ok()) return Error(package + ": " + t.error().message);
    return *t;
  }
};

// A stack of Linear layers with ReLU between them, as GLiNER's MLP builders
// make them (nn.Sequential: Linear at indices 0, 2, ... or 0, 3, ... when
// dropout layers sit between). The layers are found by their indices, so
// either numbering loads.
struct Mlp {
  std::vector<std::pair<wsp_ggml_tensor*, wsp_ggml_tensor*>> layers;  // weight, bias
  int64_t in = 0;
  int64_t out = 0;

  // `out` 0 accepts any output width.
  static Result<Mlp> load(const HeadWeights& head, const std::string& prefix, int64_t in, int64_t out) {
    std::vector<int> indices;
    for (const auto& name : head.weights->names()) {
      if (name.size() <= prefix.size() + 7 || name.compare(0, prefix.size(), prefix) != 0) continue;
      if (name.compare(name.size() - 7, 7, ".weight") != 0) continue;
      const std::string index = name.substr(prefix.size(), name.size() - prefix.size() - 7);
      int value = 0;
      const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), value);
      if (ec == std::errc() && end == index.data() + index.size()) indices.push_back(value);
    }
    if (indices.empty()) return Error(head.package + ": no layers \"" + prefix + "N.weight\"");
    std::sort(indices.begin(), indices.end());
    Mlp mlp;
    mlp.in = in;
    int64_t width = in;
    for (int index : indices) {
      const std::string base = prefix + std::to_string(index);
      const Shape shape = head.weights->shape(base + ".weight");
      if (shape.size() != 2 || shape[1] != width)
        return Error(head.package + ": \"" + base + ".weight\" has shape " + shapeText(shape) +
                     ", expected [*, " + std::to_string(width) + "]");
      wsp_ggml_tensor* weight = VOXLET_TRY(head.tensor(base + ".weight", shape));
      wsp_ggml_tensor* bias = VOXLET_TRY(head.tensor(base + ".bias", {shape[0]}));
      mlp.layers.emplace_back(weight, bias);
      width = shape[0];
    }
    if (out != 0 && width != out)
      return Error(head.package + ": \"" + prefix + "\" ends in " + std::to_string(width) + " values, expected " +
                   std::to_string(out));
    mlp.out = width;
    return mlp;
  }

  wsp_ggml_tensor* apply(wsp_ggml_context* ctx, wsp_ggml_tensor* x) const {
    x = wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, layers[0].first, x), asF32(ctx, layers[0].second));
    return applyAfterFirst(ctx, x);
  }
  // The layers after the first, on the first layer's output.
  wsp_ggml_tensor* applyAfterFirst(wsp_ggml_context* ctx, wsp_ggml_tensor* x) const {
    for (size_t i = 1; i < layers.size(); ++i)
      x = wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, layers[i].first, wsp_ggml_relu(ctx, x)), asF32(ctx, layers[i].second));
    return x;
  }
};

Result<const NeuralInput*> input(const NeuralInputs& inputs, const std::string& name, bool isFloat) {
  const auto found = inputs.find(name);
  if (found == inputs.end()) return Error("Missing input \"" + name + "\"");
  const NeuralInput& value = found->second;
  int64_t elements = 1;
  for (int64_t d : value.shape) elements = d >= 1 ? elements * d : -1;
  const size_t given = isFloat ? value.floats.size() : value.ints.size();
  if (value.shape.empty() || elements < 1 || static_cast<size_t>(elements) != given)
    return Error("Input \"" + name + "\" of shape " + shapeText(value.shape) + " holds " + std::to_string(given) +
                 (isFloat ? " float" : " int32") + " values");
  return &value;
}

Status expectShape(const std::string& name, const NeuralInput& value, const Shape& expected) {
  if (value.shape != expected)
    return Error("Input \"" + name + "\" has shape " + shapeText(value.shape) + ", expected " + shapeText(expected));
  return Status::success();
}

// Base of the heads: the weights and the compute context of one package.
class Head : public NeuralModel {
 protected:
  Head(HeadWeights head, int threads) : head_(std::move(head)), compute_(threads) {}
  HeadWeights head_;
  GgmlCompute compute_;
};

// GLiNER's span marker: start and end projections of every word, the pair
// of a span's start and end rows concatenated, ReLU, and an output MLP.
class SpanRepHead final : public Head {
 public:
  SpanRepHead(HeadWeights head, int threads, Mlp start, Mlp end, Mlp out)
      : Head(std::move(head), threads), start_(std::move(start)), end_(std::move(end)), out_(std::move(out)) {}

  Result<std::vector<float>> predict(const NeuralInputs& inputs) override {
    const int64_t d = head_.hidden;
    const NeuralInput* tokens = VOXLET_TRY(input(inputs, "token_embeddings", true));
    const NeuralInput* spans = VOXLET_TRY(input(inputs, "span_indices", false));
    if (tokens->shape.size() != 3 || tokens->shape[0] != 1 || tokens->shape[2] != d)
      return Error("Input \"token_embeddings\" has shape " + shapeText(tokens->shape) + ", expected [1, L, " +
                   std::to_string(d) + "]");
    if (spans->shape.size() != 3 || spans->shape[0] != 1 || spans->shape[2] != 2)
      return Error("Input \"span_indices\" has shape " + shapeText(spans->shape) + ", expected [1, S, 2]");
    const int64_t words = tokens->shape[1], count = spans->shape[1];
    std::vector<int32_t> starts(static_cast<size_t>(count)), ends(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      starts[i] = spans->ints[2 * i];
      ends[i] = spans->ints[2 * i + 1];
      if (starts[i] < 0 || starts[i] >= words || ends[i] < 0 || ends[i] >= words)
        return Error("Span " + std::to_string(i) + " (" + std::to_string(starts[i]) + ", " + std::to_string(ends[i]) +
                     ") lies outside the " + std::to_string(words) + " words");
    }
    // Spans repeat (every unused row is (0, 0)): each distinct pair is
    // computed once and its row copied to the spans that share it.
    std::map<std::pair<int32_t, int32_t>, int32_t> distinct;
    std::vector<int32_t> firstWords, lastWords, rowOfSpan(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      const auto [at, added] = distinct.emplace(std::pair{starts[i], ends[i]}, static_cast<int32_t>(firstWords.size()));
      if (added) {
        firstWords.push_back(starts[i]);
        lastWords.push_back(ends[i]);
      }
      rowOfSpan[i] = at->second;
    }
    const auto pairs = static_cast<int64_t>(firstWords.size());
    return compute_.run([&](wsp_ggml_context* ctx, GraphInputs& in) -> Result<wsp_ggml_tensor*> {
      wsp_ggml_tensor* h = in.floats(tokens->floats, {d, words});
      wsp_ggml_tensor* start = wsp_ggml_relu(ctx, start_.apply(ctx, h));
      wsp_ggml_tensor* end = wsp_ggml_relu(ctx, end_.apply(ctx, h));
      // The output MLP's first layer on [start; end] is the sum of its two
      // column halves applied to each side, so they run per word, not per span.
      wsp_ggml_tensor* w = out_.layers[0].first;  // ne [2D, hidden]
      wsp_ggml_tensor* startHalf = wsp_ggml_view_2d(ctx, w, d, w->ne[1], w->nb[1], 0);
      wsp_ggml_tensor* endHalf = wsp_ggml_view_2d(ctx, w, d, w->ne[1], w->nb[1], static_cast<size_t>(d) * w->nb[0]);
      wsp_ggml_tensor* fromStart = wsp_ggml_get_rows(ctx, wsp_ggml_mul_mat(ctx, startHalf, start), in.ints(firstWords, {pairs}));
      wsp_ggml_tensor* fromEnd = wsp_ggml_get_rows(ctx, wsp_ggml_mul_mat(ctx, endHalf, end), in.ints(lastWords, {pairs}));
      wsp_ggml_tensor* x = wsp_ggml_add(ctx, wsp_ggml_add(ctx, fromStart, fromEnd), asF32(ctx, out_.layers[0].second));
      return wsp_ggml_get_rows(ctx, out_.applyAfterFirst(ctx, x), in.ints(rowOfSpan, {count}));
    });
  }

 private:
  Mlp start_, end_, out_;
};

// An MLP over each row of its one input: count_pred (one row, logits per
// count) and classifier (M rows, one score each).
class RowMlpHead final : public Head {
 public:
  enum class Rows { one, any };
  RowMlpHead(HeadWeights head, int threads, Mlp mlp, std::string inputName, Rows rows)
      : Head(std::move(head), threads), mlp_(std::move(mlp)), inputName_(std::move(inputName)), rows_(rows) {}

  Result<std::vector<float>> predict(const NeuralInputs& inputs) override {
    const int64_t d = head_.hidden;
    const NeuralInput* x = VOXLET_TRY(input(inputs, inputName_, true));
    int64_t rows = 1;
    if (rows_ == Rows::one) {
      VOXLET_TRY_STATUS(expectShape(inputName_, *x, {1, d}));
    } else {
      if (x->shape.size() != 2 || x->shape[1] != d)
        return Error("Input \"" + inputName_ + "\" has shape " + shapeText(x->shape) + ", expected [M, " +
                     std::to_string(d) + "]");
      rows = x->shape[0];
    }
    return compute_.run([&](wsp_ggml_context* ctx, GraphInputs& in) -> Result<wsp_ggml_tensor*> {
      return mlp_.apply(ctx, in.floats(x->floats, {d, rows}));
    });
  }

 private:
  Mlp mlp_;
  std::string inputName_;
  Rows rows_;
};

// GLiNER2's count embedding (CountLSTM): learned embeddings of the instance
// indices 0 … k-1 run as a sequence through a one-layer GRU whose initial
// state is each field vector; every step's state, concatenated with the field
// vector, goes through a projection MLP. Output row j·M + f is field f of
// instance j.
class CountEmbedHead final : public Head {
 public:
  struct Parts {
    wsp_ggml_tensor* positions;  // [maxCount, D]
    wsp_ggml_tensor* weightIH;   // [3D, D], gates r, z, n
    wsp_ggml_tensor* weightHH;
    wsp_ggml_tensor* biasIH;     // [3D]
    wsp_ggml_tensor* biasHH;
    Mlp projector;               // count_lstm: 2D → D
    // count_lstm_v2: the GRU states plus the field vectors through a small
    // post-norm transformer over the fields of each instance.
    struct Layer {
      wsp_ggml_tensor* inProj;     // [3E, E]: query, key, value rows
      wsp_ggml_tensor* inProjBias;
      wsp_ggml_tensor* outProj;    // [E, E]
      wsp_ggml_tensor* outProjBias;
      wsp_ggml_tensor* up;         // linear1 [F, E]
      wsp_ggml_tensor* upBias;
      wsp_ggml_tensor* down;       // linear2 [E, F]
      wsp_ggml_tensor* downBias;
      wsp_ggml_tensor* norm1;
      wsp_ggml_tensor* norm1Bias;
      wsp_ggml_tensor* norm2;
      wsp_ggml_tensor* norm2Bias;
    };
    struct Transformer {
      wsp_ggml_tensor* inProjector;  // [E, D]
      wsp_ggml_tensor* inProjectorBias;
      std::vector<Layer> layers;
      int64_t width = 0;  // E
      int64_t heads = 0;
      Mlp outProjector;  // E + D → D
    };
    std::optional<Transformer> transformer;
  };
  CountEmbedHead(HeadWeights head, int threads, Parts parts, int64_t count)
      : Head(std::move(head), threads), parts_(std::move(parts)), count_(count) {}

  Result<std::vector<float>> predict(const NeuralInputs& inputs) override {
    const int64_t d = head_.hidden, k = count_;
    const NeuralInput* x = VOXLET_TRY(input(inputs, "schema_embedding", true));
    if (x->shape.size() != 2 || x->shape[1] != d)
      return Error("Input \"schema_embedding\" has shape " + shapeText(x->shape) + ", expected [M, " +
                   std::to_string(d) + "]");
    const int64_t m = x->shape[0];
    return compute_.run([&](wsp_ggml_context* ctx, GraphInputs& in) -> Result<wsp_ggml_tensor*> {
      wsp_ggml_tensor* fields = in.floats(x->floats, {d, m});
      // Gate g of a [3D, D] weight, as a [D, D] matrix (rows g·D … g·D + D - 1).
      const auto gate = [&](wsp_ggml_tensor* w, int g) {
        return wsp_ggml_view_2d(ctx, w, d, d, w->nb[1], static_cast<size_t>(g) * d * w->nb[1]);
      };
      const auto gateBias = [&](wsp_ggml_tensor* b, int g) {
        return asF32(ctx, wsp_ggml_view_1d(ctx, b, d, static_cast<size_t>(g) * d * b->nb[0]));
      };
      wsp_ggml_tensor* positions = asF32(
          ctx, wsp_ggml_view_2d(ctx, parts_.positions, d, k, parts_.positions->nb[1], 0));
      wsp_ggml_tensor* fromInput[3];
      for (int g = 0; g < 3; ++g)
        fromInput[g] = wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, gate(parts_.weightIH, g), positions),
                                    gateBias(parts_.biasIH, g));  // [D, k]
      wsp_ggml_tensor* state = fields;
      wsp_ggml_tensor* steps = nullptr;
      for (int64_t t = 0; t < k; ++t) {
        const auto stepInput = [&](int g) {
          return wsp_ggml_view_1d(ctx, fromInput[g], d, static_cast<size_t>(t) * fromInput[g]->nb[1]);
        };
        const auto fromState = [&](int g) {
          return wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, gate(parts_.weightHH, g), state),
                              gateBias(parts_.biasHH, g));  // [D, M]
        };
        wsp_ggml_tensor* r = wsp_ggml_sigmoid(ctx, wsp_ggml_add(ctx, fromState(0), stepInput(0)));
        wsp_ggml_tensor* z = wsp_ggml_sigmoid(ctx, wsp_ggml_add(ctx, fromState(1), stepInput(1)));
        wsp_ggml_tensor* n = wsp_ggml_tanh(ctx, wsp_ggml_add(ctx, wsp_ggml_mul(ctx, r, fromState(2)), stepInput(2)));
        // h' = (1 - z)·n + z·h
        state = wsp_ggml_add(ctx, n, wsp_ggml_mul(ctx, z, wsp_ggml_sub(ctx, state, n)));
        steps = steps == nullptr ? state : wsp_ggml_concat(ctx, steps, state, 1);
      }
      wsp_ggml_tensor* tiled = wsp_ggml_repeat(ctx, fields, steps);  // row j·M + f holds field f
      if (parts_.transformer) return transform(ctx, *parts_.transformer, wsp_ggml_add(ctx, steps, tiled), m, k);
      return parts_.projector.apply(ctx, wsp_ggml_concat(ctx, steps, tiled, 0));
    });
  }

 private:
  // PyTorch's LayerNorm over each row (eps 1e-5, the module's default).
  static wsp_ggml_tensor* layerNorm(wsp_ggml_context* ctx, wsp_ggml_tensor* x, wsp_ggml_tensor* weight,
                                    wsp_ggml_tensor* bias) {
    return wsp_ggml_add(ctx, wsp_ggml_mul(ctx, wsp_ggml_norm(ctx, x, 1e-5f), asF32(ctx, weight)), asF32(ctx, bias));
  }

  // The v2 layer on x [D, M·k]: a projection to E, encoder layers as
  // nn.TransformerEncoderLayer computes them (batch_first with the instances
  // as the batch, so attention runs across the M fields of one instance;
  // post-norm; ReLU; no dropout at inference), then the E outputs beside x
  // through the output MLP.
  static wsp_ggml_tensor* transform(wsp_ggml_context* ctx, const Parts::Transformer& t, wsp_ggml_tensor* x,
                                    int64_t m, int64_t k) {
    const int64_t e = t.width, heads = t.heads, headSize = e / heads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headSize));
    wsp_ggml_tensor* h = wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, t.inProjector, x), asF32(ctx, t.inProjectorBias));
    const auto rows = [&](wsp_ggml_tensor* w, int part) {  // part of the packed [3E, E] matrix
      return wsp_ggml_view_2d(ctx, w, e, e, w->nb[1], static_cast<size_t>(part) * e * w->nb[1]);
    };
    const auto biasPart = [&](wsp_ggml_tensor* b, int part) {
      return asF32(ctx, wsp_ggml_view_1d(ctx, b, e, static_cast<size_t>(part) * e * b->nb[0]));
    };
    for (const auto& layer : t.layers) {
      wsp_ggml_tensor* q = wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, rows(layer.inProj, 0), h), biasPart(layer.inProjBias, 0));
      wsp_ggml_tensor* kk = wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, rows(layer.inProj, 1), h), biasPart(layer.inProjBias, 1));
      wsp_ggml_tensor* v = wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, rows(layer.inProj, 2), h), biasPart(layer.inProjBias, 2));
      // [E, M·k] → [headSize, M, heads, k]
      const auto split = [&](wsp_ggml_tensor* a) {
        return wsp_ggml_permute(ctx, wsp_ggml_reshape_4d(ctx, a, headSize, heads, m, k), 0, 2, 1, 3);
      };
      wsp_ggml_tensor* scores = wsp_ggml_mul_mat(ctx, wsp_ggml_cont(ctx, split(kk)), wsp_ggml_cont(ctx, split(q)));
      wsp_ggml_tensor* probabilities = wsp_ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);  // over the keys
      // [M keys, headSize, heads, k]
      wsp_ggml_tensor* valuesByKey =
          wsp_ggml_cont(ctx, wsp_ggml_permute(ctx, wsp_ggml_reshape_4d(ctx, v, headSize, heads, m, k), 1, 2, 0, 3));
      wsp_ggml_tensor* context = wsp_ggml_mul_mat(ctx, valuesByKey, probabilities);  // [headSize, M, heads, k]
      context = wsp_ggml_reshape_2d(ctx, wsp_ggml_cont(ctx, wsp_ggml_permute(ctx, context, 0, 2, 1, 3)), e, m * k);
      wsp_ggml_tensor* attention =
          wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, layer.outProj, context), asF32(ctx, layer.outProjBias));
      h = layerNorm(ctx, wsp_ggml_add(ctx, h, attention), layer.norm1, layer.norm1Bias);
      wsp_ggml_tensor* up = wsp_ggml_relu(ctx, wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, layer.up, h), asF32(ctx, layer.upBias)));
      wsp_ggml_tensor* down = wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, layer.down, up), asF32(ctx, layer.downBias));
      h = layerNorm(ctx, wsp_ggml_add(ctx, h, down), layer.norm2, layer.norm2Bias);
    }
    return t.outProjector.apply(ctx, wsp_ggml_concat(ctx, h, x, 0));
  }

  Parts parts_;
  int64_t count_;
};

// The v2 count layer's transformer, its layers found by index as
// nn.TransformerEncoder numbers them.
Result<CountEmbedHead::Parts::Transformer> loadCountTransformer(const HeadWeights& head) {
  const int64_t d = head.hidden;
  CountEmbedHead::Parts::Transformer t;
  const Shape inShape = head.weights->shape("transformer.in_projector.weight");
  if (inShape.size() != 2 || inShape[1] != d || inShape[0] < 1)
    return Error(head.package + ": \"transformer.in_projector.weight\" has shape " + shapeText(inShape) +
                 ", expected [*, " + std::to_string(d) + "]");
  const int64_t e = inShape[0];
  t.width = e;
  t.heads = VOXLET_TRY(head.count(kHeadTransformerHeadsKey));
  if (e % t.heads != 0)
    return Error(head.package + ": " + std::to_string(t.heads) + " heads do not divide the width " + std::to_string(e));
  t.inProjector = VOXLET_TRY(head.tensor("transformer.in_projector.weight", inShape));
  t.inProjectorBias = VOXLET_TRY(head.tensor("transformer.in_projector.bias", {e}));
  for (int i = 0;; ++i) {
    const std::string base = "transformer.transformer.layers." + std::to_string(i) + ".";
    if (head.weights->shape(base + "self_attn.in_proj_weight").empty()) break;
    const Shape upShape = head.weights->shape(base + "linear1.weight");
    if (upShape.size() != 2 || upShape[1] != e)
      return Error(head.package + ": \"" + base + "linear1.weight\" has shape " + shapeText(upShape) +
                   ", expected [*, " + std::to_string(e) + "]");
    const int64_t f = upShape[0];
    CountEmbedHead::Parts::Layer layer{};
    layer.inProj = VOXLET_TRY(head.tensor(base + "self_attn.in_proj_weight", {3 * e, e}));
    layer.inProjBias = VOXLET_TRY(head.tensor(base + "self_attn.in_proj_bias", {3 * e}));
    layer.outProj = VOXLET_TRY(head.tensor(base + "self_attn.out_proj.weight", {e, e}));
    layer.outProjBias = VOXLET_TRY(head.tensor(base + "self_attn.out_proj.bias", {e}));
    layer.up = VOXLET_TRY(head.tensor(base + "linear1.weight", {f, e}));
    layer.upBias = VOXLET_TRY(head.tensor(base + "linear1.bias", {f}));
    layer.down = VOXLET_TRY(head.tensor(base + "linear2.weight", {e, f}));
    layer.downBias = VOXLET_TRY(head.tensor(base + "linear2.bias", {e}));
    layer.norm1 = VOXLET_TRY(head.tensor(base + "norm1.weight", {e}));
    layer.norm1Bias = VOXLET_TRY(head.tensor(base + "norm1.bias", {e}));
    layer.norm2 = VOXLET_TRY(head.tensor(base + "norm2.weight", {e}));
    layer.norm2Bias = VOXLET_TRY(head.tensor(base + "norm2.bias", {e}));
    t.layers.push_back(layer);
  }
  if (t.layers.empty()) return Error(head.package + ": the count transformer has no layers");
  t.outProjector = VOXLET_TRY(Mlp::load(head, "transformer.out_projector.", e + d, d));
  return t;
}

}  // namespace

Result<std::unique_ptr<NeuralModel>> loadSpanRepHead(const fs::path& package, int threads) {
  HeadWeights head = VOXLET_TRY(HeadWeights::load(package, "span_rep"));
  const int64_t d = head.hidden;
  Mlp start = VOXLET_TRY(Mlp::load(head, "span_rep_layer.project_start.", d, d));
  Mlp end = VOXLET_TRY(Mlp::load(head, "span_rep_layer.project_end.", d, d));
  Mlp out = VOXLET_TRY(Mlp::load(head, "span_rep_layer.out_project.", 2 * d, d));
  return std::unique_ptr<NeuralModel>(
      new SpanRepHead(std::move(head), threads, std::move(start), std::move(end), std::move(out)));
}

Result<std::unique_ptr<NeuralModel>> loadCountPredHead(const fs::path& package, int threads) {
  HeadWeights head = VOXLET_TRY(HeadWeights::load(package, "count_pred"));
  Mlp mlp = VOXLET_TRY(Mlp::load(head, "", head.hidden, 0));
  return std::unique_ptr<NeuralModel>(
      new RowMlpHead(std::move(head), threads, std::move(mlp), "embedding", RowMlpHead::Rows::one));
}

Result<std::unique_ptr<NeuralModel>> loadClassifierHead(const fs::path& package, int threads) {
  HeadWeights head = VOXLET_TRY(HeadWeights::load(package, "classifier"));
  Mlp mlp = VOXLET_TRY(Mlp::load(head, "", head.hidden, 1));
  return std::unique_ptr<NeuralModel>(
      new RowMlpHead(std::move(head), threads, std::move(mlp), "embeddings", RowMlpHead::Rows::any));
}

Result<std::unique_ptr<NeuralModel>> loadCountEmbedHead(const fs::path& package, int expected, int threads) {
  HeadWeights head = VOXLET_TRY(HeadWeights::load(package, "count_embed"));
  const int64_t d = head.hidden;
  const int64_t count = VOXLET_TRY(head.count(kHeadCountKey));
  if (count != expected)
    return Error(head.package + " embeds " + std::to_string(count) + " instances, expected " +
                 std::to_string(expected));
  const Shape positionsShape = head.weights->shape("pos_embedding.weight");
  if (positionsShape.size() != 2 || positionsShape[1] != d)
    return Error(head.package + ": \"pos_embedding.weight\" has shape " + shapeText(positionsShape) +
                 ", expected [*, " + std::to_string(d) + "]");
  if (count > positionsShape[0])
    return Error(head.package + ": \"count\" " + std::to_string(count) + " exceeds the " +
                 std::to_string(positionsShape[0]) + " learned positions");
  CountEmbedHead::Parts parts{};
  parts.positions = VOXLET_TRY(head.tensor("pos_embedding.weight", positionsShape));
  parts.weightIH = VOXLET_TRY(head.tensor("gru.weight_ih_l0", {3 * d, d}));
  parts.weightHH = VOXLET_TRY(head.tensor("gru.weight_hh_l0", {3 * d, d}));
  parts.biasIH = VOXLET_TRY(head.tensor("gru.bias_ih_l0", {3 * d}));
  parts.biasHH = VOXLET_TRY(head.tensor("gru.bias_hh_l0", {3 * d}));
  const auto& metadata = head.weights->metadata();
  const auto layer = metadata.find(std::string(kHeadCountingLayerKey));
  const std::string variant = layer == metadata.end() ? std::string(kCountLstm) : layer->second;
  if (variant == kCountLstm) {
    parts.projector = VOXLET_TRY(Mlp::load(head, "projector.", 2 * d, d));
  } else if (variant == kCountLstmV2) {
    parts.transformer = VOXLET_TRY(loadCountTransformer(head));
  } else {
    return Error(head.package + ": the counting layer \"" + variant + "\" is not implemented");
  }
  return std::unique_ptr<NeuralModel>(new CountEmbedHead(std::move(head), threads, std::move(parts), count));
}

}  // namespace voxlet
