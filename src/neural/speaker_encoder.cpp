#include "neural/speaker_encoder.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "neural/ggml_network.h"
#include "neural/int8_convolution.h"
#include "platform/ml/safetensors.h"

namespace voxlet {

namespace {

constexpr const char* kFormat = "voxlet.speaker-encoder";
constexpr const char* kLogMel = "log-mel";
constexpr const char* kKaldiFbankCmn = "kaldi-fbank-cmn";

Result<int> positiveInt(const std::map<std::string, std::string>& metadata, const std::string& key, int fallback) {
  const auto found = metadata.find(key);
  if (found == metadata.end()) return fallback;
  char* end = nullptr;
  const long value = std::strtol(found->second.c_str(), &end, 10);
  if (end == found->second.c_str() || *end != '\0' || value < 1 || value > 1 << 20)
    return Error("Speaker encoder metadata \"" + key + "\" is not a positive integer: " + found->second);
  return static_cast<int>(value);
}

// Per-channel batch-norm scale and shift, worked out once at load and kept in
// a CPU buffer of their own beside the weights.
class FoldedConstants {
 public:
  ~FoldedConstants() {
    if (buffer_ != nullptr) wsp_ggml_backend_buffer_free(buffer_);
    if (context_ != nullptr) wsp_ggml_free(context_);
  }
  Status reserve(size_t count) {
    wsp_ggml_init_params params{(count + 1) * wsp_ggml_tensor_overhead(), nullptr, true};
    context_ = wsp_ggml_init(params);
    return context_ != nullptr ? Status::success() : Status(Error("Cannot allocate the speaker encoder"));
  }
  // A [1, 1, C, 1] tensor (broadcast over width and height); the values are set by commit().
  wsp_ggml_tensor* add(std::vector<float> values) {
    wsp_ggml_tensor* tensor = wsp_ggml_new_tensor_4d(context_, WSP_GGML_TYPE_F32, 1, 1,
                                                     static_cast<int64_t>(values.size()), 1);
    pending_.emplace_back(tensor, std::move(values));
    return tensor;
  }
  Status commit() {
    buffer_ = wsp_ggml_backend_alloc_ctx_tensors_from_buft(context_, wsp_ggml_backend_cpu_buffer_type());
    if (buffer_ == nullptr) return Error("Not enough memory for the speaker encoder");
    for (auto& [tensor, values] : pending_) wsp_ggml_backend_tensor_set(tensor, values.data(), 0, values.size() * sizeof(float));
    pending_.clear();
    return Status::success();
  }

 private:
  wsp_ggml_context* context_ = nullptr;
  wsp_ggml_backend_buffer* buffer_ = nullptr;
  std::vector<std::pair<wsp_ggml_tensor*, std::vector<float>>> pending_;
};

Result<std::vector<float>> readVector(const GgmlWeights& weights, const std::string& name, int64_t length) {
  wsp_ggml_tensor* tensor = VOXLET_TRY(weights.tensor(name, {length}));
  std::vector<float> values(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; ++i) {
    values[static_cast<size_t>(i)] = tensor->type == WSP_GGML_TYPE_F16
                                         ? wsp_ggml_fp16_to_fp32(static_cast<const wsp_ggml_fp16_t*>(tensor->data)[i])
                                         : static_cast<const float*>(tensor->data)[i];
  }
  return values;
}

struct Norm {
  wsp_ggml_tensor* scale = nullptr;
  wsp_ggml_tensor* shift = nullptr;
};

struct Conv {
  wsp_ggml_tensor* weight = nullptr;  // ne [KW, KH, IC, OC]
  Norm norm;
  int stride = 1;
  int padding = 1;
};

struct Block {
  Conv conv1;
  Conv conv2;
  bool hasShortcut = false;
  Conv shortcut;
};

// A block with batch-norm folded into 8-bit weights.
struct Int8Block {
  Int8Convolution conv1;
  Int8Convolution conv2;
  bool hasShortcut = false;
  Int8Convolution shortcut;
};


class SpeakerEncoder final : public NeuralModel {
 public:
  static Result<std::unique_ptr<NeuralModel>> load(const std::filesystem::path& package, int threads,
                                                    SpeakerEncoderPrecision precision) {
    const auto file = package / kSpeakerEncoderWeightsFile;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return Error("No " + std::string(kSpeakerEncoderWeightsFile) + " in " + package.string());
    auto weights = VOXLET_TRY(GgmlWeights::load(file));
    auto config = VOXLET_TRY(SpeakerEncoderConfig::fromMetadata(weights->metadata()));
    std::unique_ptr<SpeakerEncoder> encoder(new SpeakerEncoder(std::move(weights), config, threads));
    VOXLET_TRY_STATUS(encoder->bind(precision));
    return std::unique_ptr<NeuralModel>(std::move(encoder));
  }

  Result<std::vector<float>> predict(const NeuralInputs& inputs) override {
    const auto found = inputs.find("feats");
    if (found == inputs.end()) return Error("The speaker encoder needs the input \"feats\"");
    const NeuralInput& feats = found->second;
    if (feats.shape.size() != 3 || feats.shape[0] != 1 || feats.shape[2] != config_.featDim || feats.shape[1] < 1)
      return Error("\"feats\" must have the shape [1, frames, " + std::to_string(config_.featDim) + "]");
    const int64_t frames = feats.shape[1];
    if (static_cast<int64_t>(feats.floats.size()) != frames * config_.featDim)
      return Error("\"feats\" holds " + std::to_string(feats.floats.size()) + " values, not its shape's");
    int64_t pooledFrames = frames;
    for (size_t layer = 1; layer < config_.numBlocks.size(); ++layer) pooledFrames = (pooledFrames + 1) / 2;
    if (pooledFrames < 2) return Error("\"feats\" has too few frames for the speaker encoder");

    if (int8_) return predictInt8(feats.floats, frames);
    return compute_.run([&](wsp_ggml_context* ctx, GraphInputs& graphInputs) -> Result<wsp_ggml_tensor*> {
      // (frames, mels) row-major → a one-channel image with time as its width.
      wsp_ggml_tensor* x = graphInputs.floats(feats.floats, {config_.featDim, frames});
      x = wsp_ggml_cont(ctx, wsp_ggml_transpose(ctx, x));
      x = wsp_ggml_reshape_4d(ctx, x, frames, config_.featDim, 1, 1);
      x = wsp_ggml_relu(ctx, convolve(ctx, stem_, x));
      for (const Block& block : blocks_) {
        wsp_ggml_tensor* out = wsp_ggml_relu(ctx, convolve(ctx, block.conv1, x));
        out = convolve(ctx, block.conv2, out);
        out = wsp_ggml_add(ctx, out, block.hasShortcut ? convolve(ctx, block.shortcut, x) : x);
        x = wsp_ggml_relu(ctx, out);
      }
      const int64_t time = x->ne[0];
      return poolAndEmbed(ctx, x, time);
    });
  }

 private:
  // Statistics over time (x: [time, bands, channels]): mean and unbiased
  // standard deviation per (channel, band), then the embedding layer.
  wsp_ggml_tensor* poolAndEmbed(wsp_ggml_context* ctx, wsp_ggml_tensor* x, int64_t time) const {
    wsp_ggml_tensor* mean = wsp_ggml_mean(ctx, x);
    wsp_ggml_tensor* centred = wsp_ggml_sub(ctx, x, mean);
    wsp_ggml_tensor* variance = wsp_ggml_sum_rows(ctx, wsp_ggml_sqr(ctx, centred));
    variance = wsp_ggml_scale_bias(ctx, variance, 1.0f / static_cast<float>(time - 1), 1e-7f);
    wsp_ggml_tensor* deviation = wsp_ggml_sqrt(ctx, variance);
    const int64_t statistics = x->ne[1] * x->ne[2];
    wsp_ggml_tensor* pooled = wsp_ggml_concat(ctx, wsp_ggml_reshape_1d(ctx, mean, statistics),
                                              wsp_ggml_reshape_1d(ctx, deviation, statistics), 0);
    wsp_ggml_tensor* bias =
        embedBias_->type == WSP_GGML_TYPE_F32 ? embedBias_ : wsp_ggml_cast(ctx, embedBias_, WSP_GGML_TYPE_F32);
    return wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, embedWeight_, pooled), bias);
  }

  // The int8 network runs on the image transposed (rows are frames, columns
  // bands, channels innermost), which is how the features arrive; the kernels
  // were transposed to match at load.
  Result<std::vector<float>> predictInt8(const std::vector<float>& feats, int64_t frames) {
    return compute_.run([&](wsp_ggml_context* ctx, GraphInputs& graphInputs) -> Result<wsp_ggml_tensor*> {
      wsp_ggml_tensor* x = graphInputs.floats(feats, {1, config_.featDim, frames});
      const auto width = [](const wsp_ggml_tensor* t) { return static_cast<int>(t->ne[1]); };
      const auto height = [](const wsp_ggml_tensor* t) { return static_cast<int>(t->ne[2]); };
      x = int8Stem_.apply(ctx, Int8Convolution::quantize(ctx, x), width(x), height(x));
      for (const Int8Block& block : int8Blocks_) {
        wsp_ggml_tensor* quantized = Int8Convolution::quantize(ctx, x);
        wsp_ggml_tensor* out = block.conv1.apply(ctx, quantized, width(x), height(x));
        wsp_ggml_tensor* shortcut = block.hasShortcut ? block.shortcut.apply(ctx, quantized, width(x), height(x)) : x;
        x = block.conv2.apply(ctx, Int8Convolution::quantize(ctx, out), width(out), height(out), shortcut);
      }
      // [channels, bands, time] → [time, bands, channels] for the pooling.
      x = wsp_ggml_cont(ctx, wsp_ggml_permute(ctx, x, 2, 1, 0, 3));
      return poolAndEmbed(ctx, x, x->ne[0]);
    });
  }

  // The convolution with its batch-norm folded in, rounded to 8 bits.
  Result<Int8Convolution> int8Conv(const std::string& weight, const std::string& normPrefix, int64_t in, int64_t out,
                                   int kernel, int stride, Int8Activation activation) {
    auto values = tensorValues(VOXLET_TRY(weights_->tensor(weight, {out, in, kernel, kernel})));
    auto gamma = VOXLET_TRY(readVector(*weights_, normPrefix + ".weight", out));
    auto beta = VOXLET_TRY(readVector(*weights_, normPrefix + ".bias", out));
    auto mean = VOXLET_TRY(readVector(*weights_, normPrefix + ".running_mean", out));
    auto var = VOXLET_TRY(readVector(*weights_, normPrefix + ".running_var", out));
    std::vector<float> shift(static_cast<size_t>(out));
    const size_t perOutput = static_cast<size_t>(in) * kernel * kernel;
    for (size_t o = 0; o < shift.size(); ++o) {
      const float scale = gamma[o] / std::sqrt(var[o] + config_.batchNormEps);
      shift[o] = beta[o] - mean[o] * scale;
      for (size_t i = 0; i < perOutput; ++i) values[o * perOutput + i] *= scale;
    }
    const Int8Convolution::Shape shape{static_cast<int>(out), static_cast<int>(in), kernel, stride};
    return Int8Convolution::pack(shape, values, shift, activation, /*swapKernelAxes=*/true);
  }

  Status bindInt8() {
    int64_t in = config_.channels;
    int8Stem_ = VOXLET_TRY(int8Conv("conv1.weight", "bn1", 1, in, 3, 1, Int8Activation::relu));
    for (size_t layer = 0; layer < config_.numBlocks.size(); ++layer) {
      const int64_t planes = static_cast<int64_t>(config_.channels) << layer;
      for (int b = 0; b < config_.numBlocks[layer]; ++b) {
        const std::string prefix = "layer" + std::to_string(layer + 1) + "." + std::to_string(b) + ".";
        const int stride = (b == 0 && layer > 0) ? 2 : 1;
        Int8Block block;
        block.conv1 = VOXLET_TRY(int8Conv(prefix + "conv1.weight", prefix + "bn1", in, planes, 3, stride, Int8Activation::relu));
        // ReLU after the shortcut is added (apply's residual).
        block.conv2 = VOXLET_TRY(int8Conv(prefix + "conv2.weight", prefix + "bn2", planes, planes, 3, 1, Int8Activation::relu));
        block.hasShortcut = stride != 1 || in != planes;
        if (block.hasShortcut)
          block.shortcut = VOXLET_TRY(int8Conv(prefix + "shortcut.0.weight", prefix + "shortcut.1", in, planes, 1,
                                               stride, Int8Activation::none));
        int8Blocks_.push_back(std::move(block));
        in = planes;
      }
    }
    return Status::success();
  }

  SpeakerEncoder(std::shared_ptr<const GgmlWeights> weights, SpeakerEncoderConfig config, int threads)
      : weights_(std::move(weights)), config_(std::move(config)), compute_(threads) {}

  static wsp_ggml_tensor* convolve(wsp_ggml_context* ctx, const Conv& conv, wsp_ggml_tensor* x) {
    // im2col keeps the weights' precision (ggml's own conv_2d would round F32 to F16).
    const wsp_ggml_type columnType = conv.weight->type == WSP_GGML_TYPE_F16 ? WSP_GGML_TYPE_F16 : WSP_GGML_TYPE_F32;
    wsp_ggml_tensor* columns = wsp_ggml_im2col(ctx, conv.weight, x, conv.stride, conv.stride, conv.padding,
                                               conv.padding, 1, 1, true, columnType);
    const int64_t k = columns->ne[0], width = columns->ne[1], height = columns->ne[2];
    const int64_t outChannels = conv.weight->ne[3];
    wsp_ggml_tensor* out = wsp_ggml_mul_mat(ctx, wsp_ggml_reshape_2d(ctx, columns, k, width * height),
                                            wsp_ggml_reshape_2d(ctx, conv.weight, k, outChannels));
    out = wsp_ggml_reshape_4d(ctx, out, width, height, outChannels, 1);
    return wsp_ggml_add(ctx, wsp_ggml_mul(ctx, out, conv.norm.scale), conv.norm.shift);
  }

  Result<Norm> norm(const std::string& prefix, int64_t channels) {
    auto gamma = VOXLET_TRY(readVector(*weights_, prefix + ".weight", channels));
    auto beta = VOXLET_TRY(readVector(*weights_, prefix + ".bias", channels));
    auto mean = VOXLET_TRY(readVector(*weights_, prefix + ".running_mean", channels));
    auto var = VOXLET_TRY(readVector(*weights_, prefix + ".running_var", channels));
    std::vector<float> scale(static_cast<size_t>(channels)), shift(static_cast<size_t>(channels));
    for (size_t c = 0; c < scale.size(); ++c) {
      scale[c] = gamma[c] / std::sqrt(var[c] + config_.batchNormEps);
      shift[c] = beta[c] - mean[c] * scale[c];
    }
    return Norm{constants_.add(std::move(scale)), constants_.add(std::move(shift))};
  }

  Result<Conv> conv(const std::string& weight, const std::string& normPrefix, int64_t in, int64_t out, int kernel,
                    int stride) {
    Conv c;
    c.weight = VOXLET_TRY(weights_->tensor(weight, {out, in, kernel, kernel}));
    c.norm = VOXLET_TRY(norm(normPrefix, out));
    c.stride = stride;
    c.padding = kernel / 2;
    return c;
  }

  Status bind(SpeakerEncoderPrecision precision) {
    if (precision == SpeakerEncoderPrecision::int8) {
      int8_ = true;
      VOXLET_TRY_STATUS(bindInt8());
    }
    size_t norms = 1;
    for (int n : config_.numBlocks) norms += static_cast<size_t>(n) * 3;
    VOXLET_TRY_STATUS(constants_.reserve(norms * 2));
    int64_t in = config_.channels;
    stem_ = VOXLET_TRY(conv("conv1.weight", "bn1", 1, in, 3, 1));
    for (size_t layer = 0; layer < config_.numBlocks.size(); ++layer) {
      const int64_t planes = static_cast<int64_t>(config_.channels) << layer;
      for (int b = 0; b < config_.numBlocks[layer]; ++b) {
        const std::string prefix = "layer" + std::to_string(layer + 1) + "." + std::to_string(b) + ".";
        const int stride = (b == 0 && layer > 0) ? 2 : 1;
        Block block;
        block.conv1 = VOXLET_TRY(conv(prefix + "conv1.weight", prefix + "bn1", in, planes, 3, stride));
        block.conv2 = VOXLET_TRY(conv(prefix + "conv2.weight", prefix + "bn2", planes, planes, 3, 1));
        block.hasShortcut = stride != 1 || in != planes;
        if (block.hasShortcut)
          block.shortcut = VOXLET_TRY(conv(prefix + "shortcut.0.weight", prefix + "shortcut.1", in, planes, 1, stride));
        blocks_.push_back(block);
        in = planes;
      }
    }
    int64_t bands = config_.featDim;
    for (size_t layer = 1; layer < config_.numBlocks.size(); ++layer) bands = (bands + 1) / 2;
    const int64_t pooled = 2 * bands * in;
    embedWeight_ = VOXLET_TRY(weights_->tensor("seg_1.weight", {config_.embedDim, pooled}));
    embedBias_ = VOXLET_TRY(weights_->tensor("seg_1.bias", {config_.embedDim}));
    return constants_.commit();
  }

  std::shared_ptr<const GgmlWeights> weights_;
  SpeakerEncoderConfig config_;
  FoldedConstants constants_;
  GgmlCompute compute_;
  Conv stem_;
  std::vector<Block> blocks_;
  bool int8_ = false;
  Int8Convolution int8Stem_;
  std::vector<Int8Block> int8Blocks_;
  wsp_ggml_tensor* embedWeight_ = nullptr;
  wsp_ggml_tensor* embedBias_ = nullptr;
};

}  // namespace

Result<SpeakerEncoderConfig> SpeakerEncoderConfig::fromMetadata(const std::map<std::string, std::string>& metadata) {
  const auto value = [&](const std::string& key) {
    const auto found = metadata.find(key);
    return found == metadata.end() ? std::string() : found->second;
  };
  if (value("format") != kFormat)
    return Error("Not a speaker encoder weight file (metadata \"format\" is \"" + value("format") + "\", expected \"" +
                 kFormat + "\")");
  if (!value("architecture").empty() && value("architecture") != "ResNet")
    return Error("Unsupported speaker encoder architecture \"" + value("architecture") + "\"");
  if (!value("pooling_func").empty() && value("pooling_func") != "TSTP")
    return Error("Unsupported speaker encoder pooling \"" + value("pooling_func") + "\"");
  if (!value("two_emb_layer").empty() && value("two_emb_layer") != "false")
    return Error("Speaker encoders with a second embedding layer are not supported");

  SpeakerEncoderConfig config;
  if (const std::string frontEnd = value("frontend"); frontEnd == kKaldiFbankCmn)
    config.frontEnd = SpeakerFrontEnd::kaldiFbankCmn;
  else if (!frontEnd.empty() && frontEnd != kLogMel)
    return Error("Unsupported speaker encoder front end \"" + frontEnd + "\"");
  config.channels = VOXLET_TRY(positiveInt(metadata, "m_channels", config.channels));
  config.featDim = VOXLET_TRY(positiveInt(metadata, "feat_dim", config.featDim));
  config.embedDim = VOXLET_TRY(positiveInt(metadata, "embed_dim", config.embedDim));
  if (const std::string blocks = value("num_blocks"); !blocks.empty()) {
    config.numBlocks.clear();
    std::stringstream stream(blocks);
    std::string item;
    while (std::getline(stream, item, ',')) {
      const int n = VOXLET_TRY(positiveInt({{"num_blocks", item}}, "num_blocks", 0));
      config.numBlocks.push_back(n);
    }
    if (config.numBlocks.empty() || config.numBlocks.size() > 6)
      return Error("Speaker encoder metadata \"num_blocks\" is not a list of 1 to 6 counts: " + blocks);
  }
  if (const std::string eps = value("bn_eps"); !eps.empty()) {
    char* end = nullptr;
    config.batchNormEps = std::strtof(eps.c_str(), &end);
    if (end == eps.c_str() || *end != '\0' || !(config.batchNormEps > 0))
      return Error("Speaker encoder metadata \"bn_eps\" is not a positive number: " + eps);
  }
  return config;
}

std::map<std::string, std::string> SpeakerEncoderConfig::toMetadata() const {
  std::string blocks;
  for (int n : numBlocks) blocks += (blocks.empty() ? "" : ",") + std::to_string(n);
  char eps[32];
  std::snprintf(eps, sizeof eps, "%g", static_cast<double>(batchNormEps));
  return {{"format", kFormat},
          {"architecture", "ResNet"},
          {"num_blocks", blocks},
          {"m_channels", std::to_string(channels)},
          {"feat_dim", std::to_string(featDim)},
          {"embed_dim", std::to_string(embedDim)},
          {"pooling_func", "TSTP"},
          {"two_emb_layer", "false"},
          {"bn_eps", eps},
          {"frontend", frontEnd == SpeakerFrontEnd::kaldiFbankCmn ? kKaldiFbankCmn : kLogMel}};
}

Result<std::unique_ptr<NeuralModel>> loadSpeakerEncoder(const std::filesystem::path& package, int threads,
                                                        SpeakerEncoderPrecision precision) {
  return SpeakerEncoder::load(package, threads, precision);
}

Result<SpeakerFrontEnd> speakerEncoderFrontEnd(const std::filesystem::path& package) {
  auto file = VOXLET_TRY(SafetensorsFile::open(package / kSpeakerEncoderWeightsFile));
  const auto config = VOXLET_TRY(SpeakerEncoderConfig::fromMetadata(file->metadata()));
  return config.frontEnd;
}

}  // namespace voxlet
