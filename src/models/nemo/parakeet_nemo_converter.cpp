#include "models/nemo/parakeet_nemo_converter.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "models/nemo/archive_reading.h"
#include "models/nemo/parakeet_nemo_checkpoint.h"
#include "models/nemo/sentencepiece_model.h"
#include "models/nemo/torch_pickle.h"
#include "ggml.h"
#include "platform/ml/safetensors.h"

namespace voxlet {

namespace fs = std::filesystem;

bool isCheckpointContentError(const Error& error) {
  return error.code == kNemoCheckpointRefused || error.code == kTorchPickleRefused || error.code == kArchiveRefused;
}

namespace {

Error refused(const std::string& text) { return Error(text, kNemoCheckpointRefused); }

constexpr int64_t kMaxPickleBytes = 64 << 20;
constexpr uint32_t kGgmlMagic = 0x67676d6c;

// ----- number formats -----

float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exponent = (h >> 10) & 0x1f;
  uint32_t mantissa = h & 0x3ff;
  uint32_t x;
  if (exponent == 0) {
    if (mantissa == 0) {
      x = sign;
    } else {
      int e = -1;
      do {
        ++e;
        mantissa <<= 1;
      } while (!(mantissa & 0x400));
      x = sign | (static_cast<uint32_t>(112 - e) << 23) | ((mantissa & 0x3ff) << 13);
    }
  } else if (exponent == 0x1f) {
    x = sign | 0x7f800000 | (mantissa << 13);
  } else {
    x = sign | ((exponent + 112) << 23) | (mantissa << 13);
  }
  float out;
  std::memcpy(&out, &x, 4);
  return out;
}

// ----- the plan of the ggml file -----

enum class OutType : int32_t { f32 = 0, f16 = 1, q8_0 = 8, i32 = 26 };

struct Planned {
  std::string name;             // in the ggml file
  std::vector<int64_t> ne;      // ggml order
  OutType type = OutType::f32;
  std::vector<std::string> sources;  // summed element-wise when more than one
};

std::vector<int64_t> squeezed(const std::vector<int64_t>& dims) {
  std::vector<int64_t> out;
  for (int64_t d : dims)
    if (d != 1) out.push_back(d);
  return out;
}

std::string shapeText(const std::vector<int64_t>& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
  return out + "]";
}

struct Hparams {
  int32_t vocab = 0, audioCtx = 0, state = 0, heads = 0, layers = 0, mels = 0, fft = 0, subsampling = 0, channels = 0,
          kernel = 0, predDim = 0, predLayers = 0, maxTokens = 0;
  std::vector<uint32_t> durations;
};

class Converter {
 public:
  Converter(const TorchStateDict& dict, StoredZip zip, std::string prefix)
      : zip_(std::move(zip)), prefix_(std::move(prefix)) {
    for (const auto& [name, tensor] : dict) tensors_.emplace(name, tensor);
  }

  Result<Hparams> hparams(const ParakeetNemoConfig& config, size_t pieces) {
    Hparams h;
    auto shapeOf = [&](const std::string& name) -> Result<std::vector<int64_t>> {
      auto found = tensors_.find(name);
      if (found == tensors_.end()) return refused("The checkpoint has no tensor " + name);
      return found->second.shape;
    };
    auto dim = [](const std::vector<int64_t>& s, size_t i) -> int64_t { return i < s.size() ? s[i] : -1; };
    const auto preOut = VOXLET_TRY(shapeOf("encoder.pre_encode.out.weight"));
    const auto conv0 = VOXLET_TRY(shapeOf("encoder.pre_encode.conv.0.weight"));
    const auto fb = VOXLET_TRY(shapeOf("preprocessor.featurizer.fb"));
    (void)VOXLET_TRY(shapeOf("preprocessor.featurizer.window"));
    const auto dw = VOXLET_TRY(shapeOf("encoder.layers.0.conv.depthwise_conv.weight"));
    const auto embed = VOXLET_TRY(shapeOf("decoder.prediction.embed.weight"));
    const auto fbDims = squeezed(fb);
    if (preOut.size() != 2 || conv0.size() != 4 || fbDims.size() != 2 || dw.size() != 3 || embed.size() != 2)
      return refused("The checkpoint's tensors do not have the shapes of Parakeet TDT");
    h.state = static_cast<int32_t>(preOut[0]);
    h.channels = static_cast<int32_t>(conv0[0]);
    h.mels = static_cast<int32_t>(fbDims[0]);
    h.kernel = static_cast<int32_t>(dim(dw, 2));
    h.vocab = static_cast<int32_t>(embed[0] - 1);
    h.predDim = static_cast<int32_t>(embed[1]);
    h.fft = config.fft.value_or(static_cast<int>((fbDims[1] - 1) * 2));
    if (fbDims[1] != h.fft / 2 + 1) return refused("The checkpoint's mel filter bank does not match n_fft");
    h.heads = *config.heads;
    h.subsampling = config.subsampling.value_or(8);
    h.audioCtx = config.audioCtx.value_or(5000);
    h.maxTokens = config.maxTokens.value_or(10);
    h.durations = config.durations;

    std::set<int> layers, lstm;
    for (const auto& [name, t] : tensors_) {
      int n = 0;
      if (std::sscanf(name.c_str(), "encoder.layers.%d.", &n) == 1 && n >= 0 && n < 1000) layers.insert(n);
      if (std::sscanf(name.c_str(), "decoder.prediction.dec_rnn.lstm.weight_ih_l%d", &n) == 1 && n >= 0 && n < 100)
        lstm.insert(n);
    }
    h.layers = static_cast<int32_t>(layers.size());
    h.predLayers = static_cast<int32_t>(lstm.size());
    if (h.layers == 0 || *layers.rbegin() != h.layers - 1) return refused("The checkpoint's encoder layers are not numbered 0 to n-1");
    if (h.predLayers == 0 || *lstm.rbegin() != h.predLayers - 1)
      return refused("The checkpoint's prediction network layers are not numbered 0 to n-1");
    if (config.layers && *config.layers != h.layers)
      return refused("The checkpoint's config names " + std::to_string(*config.layers) + " encoder layers, its weights hold " +
                     std::to_string(h.layers));
    if (config.kernel && *config.kernel != h.kernel) return refused("The checkpoint's config and weights disagree on the conv kernel");
    if (config.mels && *config.mels != h.mels) return refused("The checkpoint's config and weights disagree on the mel bands");
    if (h.subsampling != 8) return refused("The Parakeet engine subsamples by 8; the checkpoint by " + std::to_string(h.subsampling));
    if (h.heads <= 0 || h.state % h.heads != 0) return refused("The checkpoint's attention heads do not divide its width");
    if (preOut[1] != static_cast<int64_t>(h.mels / h.subsampling) * h.channels)
      return refused("The checkpoint's subsampling output does not match its mel bands and channels");
    if (static_cast<int64_t>(pieces) != h.vocab)
      return refused("The tokenizer holds " + std::to_string(pieces) + " pieces, the decoder " + std::to_string(h.vocab));

    // The port refuses anything beyond the 0.6B model's values; say so here.
    const std::pair<const char*, std::pair<int32_t, int32_t>> limits[] = {
        {"vocabulary", {h.vocab, 8192}},        {"n_audio_ctx", {h.audioCtx, 5000}},
        {"width", {h.state, 1024}},             {"heads", {h.heads, 8}},
        {"layers", {h.layers, 24}},             {"mel bands", {h.mels, 128}},
        {"n_fft", {h.fft, 512}},                {"subsampling channels", {h.channels, 256}},
        {"conv kernel", {h.kernel, 9}},         {"prediction width", {h.predDim, 640}},
        {"prediction layers", {h.predLayers, 2}}, {"durations", {static_cast<int32_t>(h.durations.size()), 5}},
        {"max symbols", {h.maxTokens, 10}}};
    for (const auto& [what, v] : limits)
      if (v.first <= 0 || v.first > v.second)
        return refused(std::string("The checkpoint's ") + what + " (" + std::to_string(v.first) +
                       ") is beyond what the Parakeet engine runs (" + std::to_string(v.second) + ")");
    if (h.mels != 128) return refused("The Parakeet engine needs 128 mel bands; the checkpoint has " + std::to_string(h.mels));
    return h;
  }

  std::vector<Planned> plan(const Hparams& h, OutType matrix) const {
    const int64_t s = h.state, c = h.channels, p = h.predDim, v = h.vocab;
    const int64_t d = static_cast<int64_t>(h.durations.size());
    std::vector<Planned> out;
    auto add = [&](std::string name, std::vector<int64_t> ne, OutType type, std::vector<std::string> sources = {}) {
      if (sources.empty()) sources.push_back(name);
      out.push_back(Planned{std::move(name), std::move(ne), type, std::move(sources)});
    };
    add("encoder.pre_encode.out.weight", {(h.mels / h.subsampling) * c, s}, matrix);
    add("encoder.pre_encode.out.bias", {s}, OutType::f32);
    for (int conv : {0, 2, 5}) {
      add("encoder.pre_encode.conv." + std::to_string(conv) + ".weight", {3, 3, 1, c}, OutType::f32);
      add("encoder.pre_encode.conv." + std::to_string(conv) + ".bias", {1, 1, c, 1}, OutType::f32);
    }
    for (int conv : {3, 6}) {
      add("encoder.pre_encode.conv." + std::to_string(conv) + ".weight", {1, 1, c, c}, OutType::f32);
      add("encoder.pre_encode.conv." + std::to_string(conv) + ".bias", {1, 1, c, 1}, OutType::f32);
    }
    for (int32_t l = 0; l < h.layers; ++l) {
      const std::string q = "encoder.layers." + std::to_string(l);
      auto norm = [&](const std::string& n) {
        add(q + "." + n + ".weight", {s}, OutType::f32);
        add(q + "." + n + ".bias", {s}, OutType::f32);
      };
      norm("norm_feed_forward1");
      add(q + ".feed_forward1.linear1.weight", {s, 4 * s}, matrix);
      add(q + ".feed_forward1.linear2.weight", {4 * s, s}, matrix);
      norm("norm_conv");
      add(q + ".conv.pointwise_conv1.weight", {s, 2 * s}, matrix);
      add(q + ".conv.depthwise_conv.weight", {h.kernel, s}, OutType::f32);
      add(q + ".conv.batch_norm.weight", {s}, OutType::f32);
      add(q + ".conv.batch_norm.bias", {s}, OutType::f32);
      add(q + ".conv.batch_norm.running_mean", {s}, OutType::f32);
      add(q + ".conv.batch_norm.running_var", {s}, OutType::f32);
      add(q + ".conv.batch_norm.num_batches_tracked", {1}, OutType::i32);
      add(q + ".conv.pointwise_conv2.weight", {s, s}, matrix);
      norm("norm_self_att");
      add(q + ".self_attn.pos_bias_u", {s / h.heads, h.heads}, OutType::f32);
      add(q + ".self_attn.pos_bias_v", {s / h.heads, h.heads}, OutType::f32);
      for (const char* m : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
        add(q + ".self_attn." + m + ".weight", {s, s}, matrix);
      norm("norm_feed_forward2");
      add(q + ".feed_forward2.linear1.weight", {s, 4 * s}, matrix);
      add(q + ".feed_forward2.linear2.weight", {4 * s, s}, matrix);
      norm("norm_out");
    }
    add("decoder.prediction.embed.weight", {p, v + 1}, matrix);
    for (int32_t l = 0; l < h.predLayers; ++l) {
      const std::string n = std::to_string(l);
      const std::string lstm = "decoder.prediction.dec_rnn.lstm.";
      add(lstm + "weight_ih_l" + n, {p, 4 * p}, matrix);
      add(lstm + "weight_hh_l" + n, {p, 4 * p}, matrix);
      // The port adds one bias; PyTorch's LSTM adds two.
      add(lstm + "bias_h_l" + n, {4 * p}, OutType::f32, {lstm + "bias_ih_l" + n, lstm + "bias_hh_l" + n});
    }
    add("joint.pred.weight", {p, p}, matrix);
    add("joint.pred.bias", {p}, OutType::f32);
    add("joint.enc.weight", {s, p}, matrix);
    add("joint.enc.bias", {p}, OutType::f32);
    // NeMo's joint net is (activation, dropout, linear), without the dropout
    // when the config sets none; the engine names the linear by the first.
    const std::string output = has("joint.joint_net.2.weight") || !has("joint.joint_net.1.weight") ? "joint.joint_net.2."
                                                                                                 : "joint.joint_net.1.";
    add("joint.joint_net.2.weight", {p, v + d + 1}, matrix, {output + "weight"});
    add("joint.joint_net.2.bias", {v + d + 1}, OutType::f32, {output + "bias"});
    return out;
  }

  // Every source tensor of the plan exists with the planned element layout;
  // weights the engine has no place for (linear biases) are refused rather
  // than silently dropped.
  Status check(const std::vector<Planned>& plan) const {
    std::set<std::string> used = {"preprocessor.featurizer.fb", "preprocessor.featurizer.window"};
    for (const auto& item : plan) {
      std::vector<int64_t> reversed(item.ne.rbegin(), item.ne.rend());
      for (const auto& source : item.sources) {
        used.insert(source);
        auto found = tensors_.find(source);
        if (found == tensors_.end()) return refused("The checkpoint has no tensor " + source);
        if (squeezed(found->second.shape) != squeezed(reversed))
          return refused("The checkpoint's tensor " + source + " has the shape " + shapeText(found->second.shape) +
                         ", the Parakeet engine needs " + shapeText(reversed));
        if (!found->second.isContiguous()) return refused("The checkpoint's tensor " + source + " is not contiguous");
      }
    }
    for (const auto& [name, t] : tensors_) {
      if (used.count(name)) continue;
      const bool engineModule = name.rfind("encoder.", 0) == 0 || name.rfind("decoder.", 0) == 0 || name.rfind("joint.", 0) == 0;
      if (engineModule && t.elementCount() > 1)
        return refused("The checkpoint holds " + name + ", which the Parakeet engine has no place for");
    }
    return Status::success();
  }

  // What the engine computes differently from NeMo, made up for in the
  // weights: PyTorch packs an LSTM's gates as [i, f, g, o], the engine reads
  // [i, f, o, g]; the engine divides by sqrt(running_var) where BatchNorm1d
  // divides by sqrt(running_var + eps); the engine has no xscaling, which is
  // a scale on the subsampling's output.
  void adapt(const Hparams& h, const ParakeetNemoConfig& config) {
    for (int32_t l = 0; l < h.predLayers; ++l) {
      const std::string lstm = "decoder.prediction.dec_rnn.lstm.";
      const std::string n = std::to_string(l);
      for (const auto& name : {lstm + "weight_ih_l" + n, lstm + "weight_hh_l" + n, lstm + "bias_ih_l" + n,
                               lstm + "bias_hh_l" + n})
        transforms_[name].gateOrder = {0, 1, 3, 2};
    }
    for (int32_t l = 0; l < h.layers; ++l)
      transforms_["encoder.layers." + std::to_string(l) + ".conv.batch_norm.running_var"].offset = kBatchNormEps;
    if (config.xscaling) {
      const float scale = std::sqrt(static_cast<float>(h.state));
      transforms_["encoder.pre_encode.out.weight"].scale = scale;
      transforms_["encoder.pre_encode.out.bias"].scale = scale;
    }
  }

  // The elements [first, first + count) of a tensor as the engine wants them, as floats.
  Status readFloats(const std::string& name, int64_t first, int64_t count, std::vector<float>& out) const {
    const auto transform = transforms_.find(name);
    if (transform == transforms_.end()) return readStored(name, first, count, out);
    const Transform& t = transform->second;
    if (t.gateOrder[0] < 0) {
      VOXLET_TRY_STATUS(readStored(name, first, count, out));
    } else {
      // Each of the four gate blocks is read from where PyTorch keeps it.
      const int64_t total = elements(name);
      if (total % 4 != 0) return refused("The checkpoint's tensor " + name + " does not hold four gates");
      const int64_t block = total / 4;
      std::vector<float> part;
      out.clear();
      out.reserve(static_cast<size_t>(count));
      for (int64_t at = first; at < first + count;) {
        const int64_t b = at / block;
        if (b >= 4) return refused("The checkpoint's tensor " + name + " is smaller than the Parakeet engine needs");
        const int64_t n = std::min(first + count, (b + 1) * block) - at;
        VOXLET_TRY_STATUS(readStored(name, t.gateOrder[static_cast<size_t>(b)] * block + (at - b * block), n, part));
        out.insert(out.end(), part.begin(), part.end());
        at += n;
      }
    }
    // Only when there is something to apply: adding 0 would turn -0 into +0.
    if (t.scale != 1.0f || t.offset != 0.0f)
      for (float& v : out) v = v * t.scale + t.offset;
    return Status::success();
  }

  // The stored elements of a tensor as floats, in blocks.
  Status readStored(const std::string& name, int64_t first, int64_t count, std::vector<float>& out) const {
    const TorchTensorRef& t = tensors_.at(name);
    VOXLET_TRY_STATUS(checkStorage(t));
    if (!t.isContiguous()) return refused("The checkpoint's tensor " + name + " is not contiguous");
    if (first < 0 || count < 0 || first + count > t.elementCount())
      return refused("The checkpoint's tensor " + name + " is smaller than the Parakeet engine needs");
    const size_t es = elementSize(t.dtype);
    raw_.resize(static_cast<size_t>(count) * es);
    auto region = VOXLET_TRY(storage(t.storageKey));
    VOXLET_TRY_STATUS(region.read((t.storageOffset + first) * static_cast<int64_t>(es), raw_.data(), raw_.size()));
    out.resize(static_cast<size_t>(count));
    const unsigned char* p = raw_.data();
    for (int64_t i = 0; i < count; ++i, p += es) {
      switch (t.dtype) {
        case TorchDType::float32: std::memcpy(&out[i], p, 4); break;
        case TorchDType::float16: {
          uint16_t hbits;
          std::memcpy(&hbits, p, 2);
          out[i] = halfToFloat(hbits);
          break;
        }
        case TorchDType::bfloat16: {
          uint32_t bits = static_cast<uint32_t>(p[0] | (p[1] << 8)) << 16;
          std::memcpy(&out[i], &bits, 4);
          break;
        }
        case TorchDType::float64: {
          double dv;
          std::memcpy(&dv, p, 8);
          out[i] = static_cast<float>(dv);
          break;
        }
        default: return refused("The checkpoint's tensor " + name + " holds " + std::string(dtypeName(t.dtype)) + ", not floats");
      }
    }
    return Status::success();
  }

  Result<int64_t> readInteger(const std::string& name) const {
    const TorchTensorRef& t = tensors_.at(name);
    VOXLET_TRY_STATUS(checkStorage(t));
    auto region = VOXLET_TRY(storage(t.storageKey));
    const size_t es = elementSize(t.dtype);
    unsigned char b[8] = {};
    VOXLET_TRY_STATUS(region.read(t.storageOffset * static_cast<int64_t>(es), b, es));
    switch (t.dtype) {
      case TorchDType::int64: {
        int64_t v;
        std::memcpy(&v, b, 8);
        return v;
      }
      case TorchDType::int32: {
        int32_t v;
        std::memcpy(&v, b, 4);
        return v;
      }
      default: return refused("The checkpoint's tensor " + name + " is not an integer");
    }
  }

  int64_t elements(const std::string& name) const { return tensors_.at(name).elementCount(); }
  bool has(const std::string& name) const { return tensors_.count(name) > 0; }

 private:
  Result<FileRegion> storage(const std::string& key) const {
    return zip_.member(prefix_ + "/data/" + key);
  }
  Status checkStorage(const TorchTensorRef& t) const {
    auto region = VOXLET_TRY(storage(t.storageKey));
    if (region.size() < t.storageElements * static_cast<int64_t>(elementSize(t.dtype)))
      return refused("The checkpoint's storage " + t.storageKey + " is shorter than its tensors");
    return Status::success();
  }

  // BatchNorm1d's default, which NeMo's convolution module keeps.
  static constexpr float kBatchNormEps = 1e-5f;
  struct Transform {
    std::array<int, 4> gateOrder = {-1, -1, -1, -1};  // output gate block b is stored block gateOrder[b]
    float scale = 1.0f;
    float offset = 0.0f;
  };

  StoredZip zip_;
  std::string prefix_;
  std::map<std::string, TorchTensorRef> tensors_;
  std::map<std::string, Transform> transforms_;
  mutable std::vector<unsigned char> raw_;
};

// ----- writing -----

class Output {
 public:
  explicit Output(const fs::path& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) status_ = Error("Cannot write " + path.filename().string() + ": " + std::strerror(errno));
    buffer_.reserve(kBuffer);
  }
  ~Output() {
    if (fd_ >= 0) ::close(fd_);
  }
  void bytes(const void* data, size_t n) {
    const auto* p = static_cast<const char*>(data);
    if (buffer_.size() + n > kBuffer) flush();
    if (n > kBuffer) return writeAll(p, n);
    buffer_.insert(buffer_.end(), p, p + n);
  }
  void i32(int32_t v) { bytes(&v, 4); }
  void u32(uint32_t v) { bytes(&v, 4); }
  void f32(float v) { bytes(&v, 4); }
  void f16(float v) {
    const uint16_t h = floatToHalf(v);
    bytes(&h, 2);
  }
  Status finish() {
    flush();
    if (status_.ok() && ::fsync(fd_) != 0) status_ = Error("Cannot write " + path_.filename().string() + ": " + std::strerror(errno));
    if (fd_ >= 0 && ::close(fd_) != 0 && status_.ok()) status_ = Error("Cannot write " + path_.filename().string());
    fd_ = -1;
    return status_;
  }
  const Status& status() const { return status_; }

 private:
  static constexpr size_t kBuffer = 4 << 20;
  void flush() {
    writeAll(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void writeAll(const char* p, size_t n) {
    while (status_.ok() && n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        status_ = Error("Cannot write " + path_.filename().string() + ": " + std::strerror(errno));
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  fs::path path_;
  int fd_ = -1;
  Status status_;
  std::vector<char> buffer_;
};

// The header's ftype for a matrix type (ggml's file types: all f32, mostly
// f16, mostly q8_0); the port gives every large matrix this type.
int32_t fileType(OutType matrix) {
  switch (matrix) {
    case OutType::f16: return 1;
    case OutType::q8_0: return 7;
    default: return 0;
  }
}

// One block of a tensor's values in its file type. Blocks start at multiples
// of 32 elements and q8_0 rows are whole blocks of 32, so quantising a block
// as rows of 32 gives each row's blocks exactly.
Status writeValues(Output& out, const Planned& item, const std::vector<float>& values, std::vector<char>& quantized) {
  switch (item.type) {
    case OutType::f16:
      for (float v : values) out.f16(v);
      break;
    case OutType::q8_0: {
      constexpr int64_t kQ8Block = 32;
      const auto n = static_cast<int64_t>(values.size());
      if (item.ne.empty() || item.ne.front() % kQ8Block != 0 || n % kQ8Block != 0)
        return refused("The checkpoint's " + item.name + " has rows that do not split into 8-bit blocks of 32");
      quantized.resize(wsp_ggml_row_size(WSP_GGML_TYPE_Q8_0, n));
      const size_t size = wsp_ggml_wsp_quantize_chunk(WSP_GGML_TYPE_Q8_0, values.data(), quantized.data(), 0,
                                                      n / kQ8Block, kQ8Block, nullptr);
      out.bytes(quantized.data(), size);
      break;
    }
    default: out.bytes(values.data(), values.size() * sizeof(float));
  }
  return out.status();
}

// A quit asks the conversion to stop: it is checked often enough (a block of
// weights, a step) that the worker is free within milliseconds.
Status stopPoint(const ParakeetConversionOptions& options) {
  if (options.stopRequested && options.stopRequested())
    return Error("The conversion was stopped", kParakeetConversionStopped);
  return Status::success();
}

Status writeModel(const fs::path& file, const Converter& converter, const Hparams& h, const std::vector<Planned>& plan,
                  const std::vector<std::string>& pieces, OutType matrix, const ParakeetConversionOptions& options) {
  Output out(file);
  if (!out.status().ok()) return out.status();
  out.u32(kGgmlMagic);
  for (int32_t v : {h.vocab, h.audioCtx, h.state, h.heads, h.layers, h.mels, fileType(matrix), h.fft,
                    h.subsampling, h.channels, h.kernel, h.predDim, h.predLayers,
                    static_cast<int32_t>(h.durations.size()), h.maxTokens})
    out.i32(v);

  std::vector<float> values;
  const int32_t bins = h.fft / 2 + 1;
  out.i32(h.mels);
  out.i32(bins);
  VOXLET_TRY_STATUS(converter.readFloats("preprocessor.featurizer.fb", 0, int64_t{h.mels} * bins, values));
  for (float v : values) out.f32(v);
  const int64_t window = converter.elements("preprocessor.featurizer.window");
  if (window <= 0 || window > h.fft) return refused("The checkpoint's analysis window does not fit n_fft");
  out.i32(static_cast<int32_t>(window));
  VOXLET_TRY_STATUS(converter.readFloats("preprocessor.featurizer.window", 0, window, values));
  for (float v : values) out.f32(v);
  for (uint32_t d : h.durations) out.u32(d);
  out.i32(static_cast<int32_t>(pieces.size()));
  for (const auto& piece : pieces) {
    out.u32(static_cast<uint32_t>(piece.size()));
    out.bytes(piece.data(), piece.size());
  }

  int64_t total = 0, written = 0;
  for (const auto& item : plan) total += converter.elements(item.sources.front());
  std::vector<char> quantized;
  constexpr int64_t kBlock = 1 << 20;
  std::vector<float> other;
  for (const auto& item : plan) {
    out.i32(static_cast<int32_t>(item.ne.size()));
    out.i32(static_cast<int32_t>(item.name.size()));
    out.i32(static_cast<int32_t>(item.type));
    for (int64_t n : item.ne) out.i32(static_cast<int32_t>(n));
    out.bytes(item.name.data(), item.name.size());
    const int64_t count = converter.elements(item.sources.front());
    if (item.type == OutType::i32) {
      const int64_t v = VOXLET_TRY(converter.readInteger(item.sources.front()));
      out.i32(static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)));
      written += count;
      continue;
    }
    for (int64_t first = 0; first < count; first += kBlock) {
      const int64_t n = std::min(kBlock, count - first);
      VOXLET_TRY_STATUS(converter.readFloats(item.sources.front(), first, n, values));
      for (size_t s = 1; s < item.sources.size(); ++s) {
        VOXLET_TRY_STATUS(converter.readFloats(item.sources[s], first, n, other));
        for (size_t i = 0; i < values.size(); ++i) values[i] += other[i];
      }
      VOXLET_TRY_STATUS(writeValues(out, item, values, quantized));
      VOXLET_TRY_STATUS(stopPoint(options));
      written += n;
      if (options.progress && total > 0) options.progress(static_cast<double>(written) / static_cast<double>(total));
    }
  }
  return out.finish();
}

}  // namespace

Status convertParakeetNemo(const fs::path& nemo, const fs::path& target, const ParakeetConversionOptions& options) {
  const fs::path folder = target.parent_path();
  const fs::path temporary = folder / ("." + target.filename().string() + ".converting");
  const fs::path scratch = folder / ("." + target.filename().string() + ".unpacked");
  auto cleanup = [&] {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    fs::remove_all(scratch, ignored);
  };
  auto run = [&]() -> Status {
    VOXLET_TRY_STATUS(stopPoint(options));
    auto parts = VOXLET_TRY(openNemo(nemo, scratch));
    VOXLET_TRY_STATUS(stopPoint(options));
    const auto config = VOXLET_TRY(readParakeetNemoConfig(parts.config));
    const auto pieces = VOXLET_TRY(readSentencePiecePieces(parts.tokenizer));

    auto zip = VOXLET_TRY(StoredZip::open(parts.weights));
    const auto state = VOXLET_TRY(readTorchZipStateDict(zip, kMaxPickleBytes, kNemoCheckpointRefused));
    VOXLET_TRY_STATUS(stopPoint(options));

    Converter converter(state.dict, std::move(zip), state.prefix);
    const auto h = VOXLET_TRY(converter.hparams(config, pieces.size()));
    const OutType matrix = options.matrices == ParakeetConversionOptions::Matrices::f16    ? OutType::f16
                           : options.matrices == ParakeetConversionOptions::Matrices::q8_0 ? OutType::q8_0
                                                                                           : OutType::f32;
    converter.adapt(h, config);
    const auto plan = converter.plan(h, matrix);
    VOXLET_TRY_STATUS(converter.check(plan));
    VOXLET_TRY_STATUS(writeModel(temporary, converter, h, plan, pieces, matrix, options));
    VOXLET_TRY_STATUS(stopPoint(options));
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) return Error("Cannot move " + target.filename().string() + " into place: " + ec.message());
    return Status::success();
  };
  Status status = run();
  cleanup();
  return status;
}

}  // namespace voxlet
