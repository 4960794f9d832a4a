#include "support/nemo_checkpoint_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace voxlet::testing {

namespace fs = std::filesystem;

namespace {

void putLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

float halfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exponent = (h >> 10) & 0x1f;
  const uint32_t mantissa = h & 0x3ff;
  float value;
  if (exponent == 0) value = std::ldexp(static_cast<float>(mantissa), -24);
  else if (exponent == 31) value = mantissa ? NAN : INFINITY;
  else value = std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  bits |= sign;
  std::memcpy(&value, &bits, 4);
  return value;
}

std::string floats(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

}  // namespace

// ----- pickle -----

PickleWriter::PickleWriter() { out_ = "\x80\x02"; }
PickleWriter& PickleWriter::op(char opcode) {
  out_.push_back(opcode);
  return *this;
}
PickleWriter& PickleWriter::raw(const std::string& bytes) {
  out_ += bytes;
  return *this;
}
PickleWriter& PickleWriter::global(const std::string& module, const std::string& name) {
  out_ += "c" + module + "\n" + name + "\n";
  return *this;
}
PickleWriter& PickleWriter::string(const std::string& text) {
  out_.push_back('X');
  putLE(out_, text.size(), 4);
  out_ += text;
  return *this;
}
PickleWriter& PickleWriter::integer(int64_t value) {
  if (value >= 0 && value < 256) {
    out_.push_back('K');
    out_.push_back(static_cast<char>(value));
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    out_.push_back('J');
    putLE(out_, static_cast<uint32_t>(static_cast<int32_t>(value)), 4);
  } else {
    out_ += "\x8a\x08";
    putLE(out_, static_cast<uint64_t>(value), 8);
  }
  return *this;
}
PickleWriter& PickleWriter::orderedDict() { return global("collections", "OrderedDict").emptyTuple().reduce(); }
PickleWriter& PickleWriter::tensor(const std::string& storageType, const std::string& key, int64_t storageElements,
                                   int64_t offset, const std::vector<int64_t>& shape) {
  global("torch._utils", "_rebuild_tensor_v2");
  mark();
  mark().string("storage").global("torch", storageType).string(key).string("cpu").integer(storageElements).tuple();
  op('Q');
  integer(offset);
  mark();
  for (int64_t d : shape) integer(d);
  tuple();
  mark();
  int64_t stride = 1;
  std::vector<int64_t> strides(shape.size());
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= shape[i];
  }
  for (int64_t s : strides) integer(s);
  tuple();
  op('\x89');
  orderedDict();
  tuple();
  return reduce();
}
std::string PickleWriter::finish() {
  out_.push_back('.');
  return out_;
}

std::string statePickle(const std::vector<NemoTensor>& tensors) {
  PickleWriter p;
  p.orderedDict().op('q').raw(std::string(1, '\0'));
  p.mark();
  for (size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    const size_t es = t.storageType == "HalfStorage" || t.storageType == "BFloat16Storage" ? 2
                      : t.storageType == "LongStorage" || t.storageType == "DoubleStorage" ? 8
                                                                                          : 4;
    p.string(t.name).tensor(t.storageType, std::to_string(i), static_cast<int64_t>(t.data.size() / es), 0, t.shape);
  }
  p.op('u');
  // What state_dict() carries beside the tensors: its _metadata attribute.
  p.op('}').string("_metadata").orderedDict();
  p.mark().string("").op('}').string("version").integer(1).op('s').op('u');
  p.op('s').op('b');
  return p.finish();
}

// ----- zip, tar -----

std::string storedZip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out, directory;
  for (const auto& [name, data] : members) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const size_t offset = out.size();
    putLE(out, 0x04034b50, 4);
    putLE(out, 20, 2);
    putLE(out, 0, 2);
    putLE(out, 0, 2);  // stored
    putLE(out, 0, 4);
    putLE(out, crc, 4);
    putLE(out, data.size(), 4);
    putLE(out, data.size(), 4);
    putLE(out, name.size(), 2);
    putLE(out, 0, 2);
    out += name + data;

    putLE(directory, 0x02014b50, 4);
    putLE(directory, 20, 2);
    putLE(directory, 20, 2);
    putLE(directory, 0, 2);
    putLE(directory, 0, 2);
    putLE(directory, 0, 4);
    putLE(directory, crc, 4);
    putLE(directory, data.size(), 4);
    putLE(directory, data.size(), 4);
    putLE(directory, name.size(), 2);
    putLE(directory, 0, 2);
    putLE(directory, 0, 2);
    putLE(directory, 0, 2);
    putLE(directory, 0, 2);
    putLE(directory, 0, 4);
    putLE(directory, offset, 4);
    directory += name;
  }
  const size_t directoryOffset = out.size();
  out += directory;
  putLE(out, 0x06054b50, 4);
  putLE(out, 0, 4);
  putLE(out, members.size(), 2);
  putLE(out, members.size(), 2);
  putLE(out, directory.size(), 4);
  putLE(out, directoryOffset, 4);
  putLE(out, 0, 2);
  return out;
}

std::string torchCheckpointZip(const std::vector<NemoTensor>& tensors, const std::string& archive) {
  std::vector<std::pair<std::string, std::string>> members;
  members.emplace_back(archive + "/data.pkl", statePickle(tensors));
  members.emplace_back(archive + "/byteorder", "little");
  for (size_t i = 0; i < tensors.size(); ++i) members.emplace_back(archive + "/data/" + std::to_string(i), tensors[i].data);
  members.emplace_back(archive + "/version", "3\n");
  return storedZip(members);
}

std::string tarArchive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  for (const auto& [name, data] : members) {
    std::string header(512, '\0');
    std::memcpy(header.data(), name.data(), std::min<size_t>(name.size(), 99));
    std::snprintf(header.data() + 100, 8, "%07o", 0644);
    std::snprintf(header.data() + 108, 8, "%07o", 0);
    std::snprintf(header.data() + 116, 8, "%07o", 0);
    std::snprintf(header.data() + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
    std::snprintf(header.data() + 136, 12, "%011o", 0);
    header[156] = name.back() == '/' ? '5' : '0';
    std::memcpy(header.data() + 257, "ustar\0" "00", 8);
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header.data() + 148, 8, "%06o", sum);
    header[155] = ' ';
    out += header + data + std::string((512 - data.size() % 512) % 512, '\0');
  }
  out += std::string(1024, '\0');
  return out;
}

std::string sentencePieceModel(const std::vector<std::string>& pieces) {
  auto varint = [](std::string& out, uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  };
  std::string out;
  for (const auto& piece : pieces) {
    std::string message;
    message.push_back(0x0a);  // piece = 1
    varint(message, piece.size());
    message += piece;
    message += std::string("\x15\0\0\0\0", 5);  // score = 2 (float 0)
    message += "\x18\x01";                       // type = 3 (NORMAL)
    out.push_back(0x0a);                         // pieces = 1
    varint(out, message.size());
    out += message;
  }
  out += "\x12\x02\x08\x02";  // trainer_spec = 2 { model_type = 2 }, skipped by readers
  return out;
}

// ----- from the ggml file -----

// The port keeps an LSTM's gates as [i, f, o, g], PyTorch as [i, f, g, o]:
// the same swap of the last two blocks both ways.
void swapLastGates(std::string& data) {
  const size_t block = data.size() / 4;
  std::swap_ranges(data.begin() + static_cast<std::ptrdiff_t>(2 * block),
                   data.begin() + static_cast<std::ptrdiff_t>(3 * block),
                   data.begin() + static_cast<std::ptrdiff_t>(3 * block));
}

// A float x with x + 1e-5f == v, the nearest there is.
float varianceBeforeEps(float v) {
  constexpr float eps = 1e-5f;
  float x = v - eps;
  for (int step = 0; step < 16 && x + eps != v; ++step) x = std::nextafter(x, x + eps < v ? v : -v);
  return x;
}

bool readParakeetGgmlAsNemo(const fs::path& ggml, NemoContents& out, bool halfStorages) {
  std::ifstream in(ggml, std::ios::binary);
  auto i32 = [&] {
    int32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), 4);
    return v;
  };
  auto f32s = [&](size_t n) {
    std::vector<float> v(n);
    in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * 4));
    return v;
  };
  if (static_cast<uint32_t>(i32()) != 0x67676d6c) return false;
  int32_t h[15];
  for (auto& v : h) v = i32();
  const int32_t vocab = h[0], audioCtx = h[1], state = h[2], heads = h[3], layers = h[4], mels = h[5], fft = h[7],
                channels = h[9], kernel = h[10], predDim = h[11], predLayers = h[12], durations = h[13],
                maxTokens = h[14];
  const int32_t nMel = i32(), nFb = i32();
  const auto filters = f32s(static_cast<size_t>(nMel) * nFb);
  const int32_t nWindow = i32();
  const auto window = f32s(static_cast<size_t>(nWindow));
  std::vector<uint32_t> steps(static_cast<size_t>(durations));
  in.read(reinterpret_cast<char*>(steps.data()), static_cast<std::streamsize>(steps.size() * 4));
  std::vector<std::string> pieces(static_cast<size_t>(i32()));
  for (auto& piece : pieces) {
    piece.resize(static_cast<size_t>(i32()));
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  if (!in) return false;

  out.tensors.clear();
  out.tensors.push_back({"preprocessor.featurizer.window", "FloatStorage", {nWindow}, floats(window)});
  out.tensors.push_back({"preprocessor.featurizer.fb", "FloatStorage", {1, nMel, nFb}, floats(filters)});
  for (;;) {
    const int32_t dims = i32(), nameLength = i32(), type = i32();
    if (!in) break;
    std::vector<int64_t> ne;
    int64_t count = 1;
    for (int32_t d = 0; d < dims; ++d) {
      ne.push_back(i32());
      count *= ne.back();
    }
    std::string name(static_cast<size_t>(nameLength), '\0');
    in.read(name.data(), nameLength);
    const size_t es = type == 1 ? 2 : 4;
    std::string data(static_cast<size_t>(count) * es, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (!in) return false;

    NemoTensor t{name, "FloatStorage", std::vector<int64_t>(ne.rbegin(), ne.rend()), data};
    if (type == 1) {
      if (halfStorages) {
        t.storageType = "HalfStorage";
      } else {
        std::vector<float> widened(static_cast<size_t>(count));
        for (int64_t i = 0; i < count; ++i) {
          uint16_t bits;
          std::memcpy(&bits, data.data() + i * 2, 2);
          widened[static_cast<size_t>(i)] = halfToFloat(bits);
        }
        t.data = floats(widened);
      }
    }
    auto endsWith = [&](const std::string& suffix) {
      return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (name.rfind("encoder.pre_encode.conv.", 0) == 0 && endsWith(".bias")) {
      t.shape = {ne[2]};
    } else if (endsWith("pointwise_conv1.weight") || endsWith("pointwise_conv2.weight")) {
      t.shape = {ne[1], ne[0], 1};
    } else if (endsWith("depthwise_conv.weight")) {
      t.shape = {ne[1], 1, ne[0]};
    } else if (endsWith("num_batches_tracked")) {
      int32_t v;
      std::memcpy(&v, data.data(), 4);
      t.storageType = "LongStorage";
      t.shape = {};
      t.data.clear();
      const int64_t wide = v;
      t.data.assign(reinterpret_cast<const char*>(&wide), 8);
    } else if (endsWith("batch_norm.running_var")) {
      // The port divides by sqrt(var), BatchNorm1d by sqrt(var + eps): the
      // stored variance is the one that conversion turns back into the port's.
      std::vector<float> stored(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i) {
        float v;
        std::memcpy(&v, data.data() + i * 4, 4);
        stored[static_cast<size_t>(i)] = varianceBeforeEps(v);
      }
      t.data = floats(stored);
    } else if (name.find(".lstm.weight_") != std::string::npos) {
      swapLastGates(t.data);
    } else if (name.find(".lstm.bias_h_l") != std::string::npos) {
      swapLastGates(data);
      // Two biases whose float sum is exactly the port's one: the high bits and the rest.
      const std::string layer = name.substr(name.rfind('l') + 1);
      std::vector<float> high(static_cast<size_t>(count)), low(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i) {
        float v;
        std::memcpy(&v, data.data() + i * 4, 4);
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        bits &= 0xfffff000u;
        std::memcpy(&high[static_cast<size_t>(i)], &bits, 4);
        low[static_cast<size_t>(i)] = v - high[static_cast<size_t>(i)];
      }
      out.tensors.push_back({"decoder.prediction.dec_rnn.lstm.bias_ih_l" + layer, "FloatStorage", {count}, floats(high)});
      out.tensors.push_back({"decoder.prediction.dec_rnn.lstm.bias_hh_l" + layer, "FloatStorage", {count}, floats(low)});
      continue;
    }
    out.tensors.push_back(std::move(t));
  }

  out.tokenizer = sentencePieceModel(pieces);
  std::ostringstream yaml;
  yaml << "sample_rate: 16000\n"
       << "preprocessor:\n  _target_: nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor\n"
       << "  sample_rate: ${model.sample_rate}\n  window_size: 0.025\n  window: hann\n  features: " << mels
       << "\n  n_fft: " << fft << "\n"
       << "encoder:\n  feat_in: " << mels << "\n  n_layers: " << layers << "\n  d_model: " << state
       << "\n  subsampling: dw_striding\n  subsampling_factor: 8\n  subsampling_conv_channels: " << channels
       << "\n  self_attention_model: rel_pos\n  xscaling: false\n  n_heads: " << heads << "\n  conv_kernel_size: " << kernel
       << "\n  pos_emb_max_len: " << audioCtx << "\n"
       << "decoder:\n  vocab_size: " << vocab << "\n  prednet:\n    pred_hidden: " << predDim
       << "\n    pred_rnn_layers: " << predLayers << "\n"
       << "model_defaults:\n  tdt_durations:\n";
  for (uint32_t d : steps) yaml << "  - " << d << "\n";
  yaml << "decoding:\n  model_type: tdt\n  greedy:\n    max_symbols: " << maxTokens << "\n"
       << "tokenizer:\n  dir: null\n  type: bpe\n  model_path: nemo:8b1f4ad0_tokenizer.model\n";
  out.config = yaml.str();
  return true;
}

bool writeNemo(const fs::path& nemo, const NemoContents& contents, bool gzip) {
  const std::string tar = tarArchive({{"./", ""},  // NeMo adds its folder as "."; a folder is skipped by readers
                                      {"./model_config.yaml", contents.config},
                                      {"./8b1f4ad0_tokenizer.model", contents.tokenizer},
                                      {"./model_weights.ckpt", torchCheckpointZip(contents.tensors)}});
  if (gzip) {
    gzFile file = gzopen(nemo.c_str(), "wb");
    if (!file) return false;
    const bool ok = gzwrite(file, tar.data(), static_cast<unsigned>(tar.size())) == static_cast<int>(tar.size());
    return gzclose(file) == Z_OK && ok;
  }
  std::ofstream out(nemo, std::ios::binary | std::ios::trunc);
  out.write(tar.data(), static_cast<std::streamsize>(tar.size()));
  return static_cast<bool>(out);
}

bool writeParakeetNemo(const fs::path& ggml, const fs::path& nemo, const NemoWriteOptions& options) {
  NemoContents contents;
  if (!readParakeetGgmlAsNemo(ggml, contents, options.halfStorages)) return false;
  if (!options.config.empty()) contents.config = options.config;
  for (const auto& drop : options.dropTensors)
    std::erase_if(contents.tensors, [&](const NemoTensor& t) { return t.name == drop; });
  for (const auto& extra : options.extraTensors) contents.tensors.push_back(extra);
  return writeNemo(nemo, contents, options.gzip);
}

}  // namespace voxlet::testing
