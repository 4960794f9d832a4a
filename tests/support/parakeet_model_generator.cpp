#include "support/parakeet_model_generator.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/ggml_model_file_writer.h"

namespace voxlet::testing {
namespace {

using Type = GgmlModelFileWriter::TensorType;
using Fill = GgmlModelFileWriter::Fill;

constexpr int32_t kMels = 128;
constexpr int32_t kFft = 512;
constexpr int32_t kSubsampling = 8;
constexpr int32_t kDurations = 5;
constexpr int32_t kMaxTokens = 10;

}  // namespace

bool writeParakeetModel(const std::filesystem::path& path, const ParakeetModelShape& shape) {
  GgmlModelFileWriter w(path, shape.seed);
  const int32_t s = shape.state, c = shape.subsamplingChannels, p = shape.predDim, v = shape.vocab;
  for (int32_t value : {v, shape.audioCtx, s, shape.heads, shape.layers, kMels, shape.ftype, kFft, kSubsampling, c,
                        shape.convKernel, p, shape.predLayers, kDurations, kMaxTokens})
    w.i32(value);

  const int32_t bins = kFft / 2 + 1;
  w.triangularMelFilters(kMels, bins);
  constexpr int32_t kWindow = 400;
  w.i32(kWindow);
  for (int32_t i = 0; i < kWindow; ++i) w.f32(static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kWindow)));
  for (uint32_t d = 0; d < kDurations; ++d) w.u32(d);

  // SentencePiece pieces with "▁" marking a word start; the loader adds the blank.
  w.i32(v);
  for (int32_t i = 0; i < v; ++i) w.word(i == 0 ? std::string("<unk>") : (i % 3 == 1 ? "\xE2\x96\x81w" : "x") + std::to_string(i));

  const Type wtype = shape.ftype == 0 ? Type::f32 : Type::f16;
  w.tensor("encoder.pre_encode.out.weight", {(kMels / kSubsampling) * c, s}, wtype);
  w.tensor("encoder.pre_encode.out.bias", {s}, Type::f32);
  for (int conv : {0, 2, 5}) {
    w.tensor("encoder.pre_encode.conv." + std::to_string(conv) + ".weight", {3, 3, 1, c}, Type::f32);
    w.tensor("encoder.pre_encode.conv." + std::to_string(conv) + ".bias", {1, 1, c, 1}, Type::f32);
  }
  for (int conv : {3, 6}) {
    w.tensor("encoder.pre_encode.conv." + std::to_string(conv) + ".weight", {1, 1, c, c}, Type::f32);
    w.tensor("encoder.pre_encode.conv." + std::to_string(conv) + ".bias", {1, 1, c, 1}, Type::f32);
  }
  for (int32_t l = 0; l < shape.layers; ++l) {
    const std::string q = "encoder.layers." + std::to_string(l);
    w.layerNorm(q + ".norm_feed_forward1", s);
    w.tensor(q + ".feed_forward1.linear1.weight", {s, 4 * s}, wtype);
    w.tensor(q + ".feed_forward1.linear2.weight", {4 * s, s}, wtype);
    w.layerNorm(q + ".norm_conv", s);
    w.tensor(q + ".conv.pointwise_conv1.weight", {s, 2 * s}, wtype);
    w.tensor(q + ".conv.depthwise_conv.weight", {shape.convKernel, s}, Type::f32);
    w.tensor(q + ".conv.batch_norm.weight", {s}, Type::f32, Fill::ones);
    w.tensor(q + ".conv.batch_norm.bias", {s}, Type::f32, Fill::zeros);
    w.tensor(q + ".conv.batch_norm.running_mean", {s}, Type::f32, Fill::zeros);
    w.tensor(q + ".conv.batch_norm.running_var", {s}, Type::f32, Fill::ones);
    w.tensor(q + ".conv.batch_norm.num_batches_tracked", {1}, Type::i32);
    w.tensor(q + ".conv.pointwise_conv2.weight", {s, s}, wtype);
    w.layerNorm(q + ".norm_self_att", s);
    w.tensor(q + ".self_attn.pos_bias_u", {s / shape.heads, shape.heads}, Type::f32);
    w.tensor(q + ".self_attn.pos_bias_v", {s / shape.heads, shape.heads}, Type::f32);
    for (const char* m : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
      w.tensor(q + ".self_attn." + m + ".weight", {s, s}, wtype);
    w.layerNorm(q + ".norm_feed_forward2", s);
    w.tensor(q + ".feed_forward2.linear1.weight", {s, 4 * s}, wtype);
    w.tensor(q + ".feed_forward2.linear2.weight", {4 * s, s}, wtype);
    w.layerNorm(q + ".norm_out", s);
  }
  w.tensor("decoder.prediction.embed.weight", {p, v + 1}, wtype);
  for (int32_t l = 0; l < shape.predLayers; ++l) {
    const std::string n = std::to_string(l);
    w.tensor("decoder.prediction.dec_rnn.lstm.weight_ih_l" + n, {p, 4 * p}, wtype);
    w.tensor("decoder.prediction.dec_rnn.lstm.weight_hh_l" + n, {p, 4 * p}, wtype);
    w.tensor("decoder.prediction.dec_rnn.lstm.bias_h_l" + n, {4 * p}, Type::f32);
  }
  w.tensor("joint.pred.weight", {p, p}, wtype);
  w.tensor("joint.pred.bias", {p}, Type::f32);
  w.tensor("joint.enc.weight", {s, p}, wtype);
  w.tensor("joint.enc.bias", {p}, Type::f32);
  w.tensor("joint.joint_net.2.weight", {p, v + kDurations + 1}, wtype, Fill::random, 0.5f);
  const auto bias = [&](int64_t i, float drawn) {
    if (!shape.blankDecoding) return drawn;
    if (i == v) return drawn + 100.0f;          // the blank
    if (i == v + 1 + 1) return drawn + 100.0f;  // duration 1
    return drawn;
  };
  w.tensor("joint.joint_net.2.bias", {v + kDurations + 1}, Type::f32, Fill::random, 0.5f, bias);
  return w.ok();
}

bool writeParakeetEightBitCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  auto copy = [&](size_t n) {
    std::vector<char> b(n);
    in.read(b.data(), static_cast<std::streamsize>(n));
    out.write(b.data(), static_cast<std::streamsize>(n));
    return b;
  };
  auto i32 = [&] {
    int32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), 4);
    return v;
  };
  copy(4);
  int32_t header[15];
  in.read(reinterpret_cast<char*>(header), sizeof header);
  header[6] = 7;
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  const int32_t mels = i32(), bins = i32();
  out.write(reinterpret_cast<const char*>(&mels), 4);
  out.write(reinterpret_cast<const char*>(&bins), 4);
  copy(static_cast<size_t>(mels) * bins * 4);
  const int32_t window = i32();
  out.write(reinterpret_cast<const char*>(&window), 4);
  copy(static_cast<size_t>(window) * 4 + static_cast<size_t>(header[13]) * 4);
  const int32_t words = i32();
  out.write(reinterpret_cast<const char*>(&words), 4);
  for (int32_t i = 0; i < words; ++i) {
    const int32_t length = i32();
    out.write(reinterpret_cast<const char*>(&length), 4);
    copy(static_cast<size_t>(length));
  }
  while (true) {
    int32_t record[3];
    if (!in.read(reinterpret_cast<char*>(record), sizeof record)) break;
    int32_t ne[4] = {1, 1, 1, 1};
    in.read(reinterpret_cast<char*>(ne), 4 * record[0]);
    std::string name(static_cast<size_t>(record[1]), '\0');
    in.read(name.data(), record[1]);
    const int64_t n = int64_t{ne[0]} * ne[1] * ne[2] * ne[3];
    std::vector<char> data(static_cast<size_t>(n) * (record[2] == 1 ? 2 : 4));
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    if (record[2] == 1) {
      std::vector<float> values(static_cast<size_t>(n));
      wsp_ggml_fp16_to_fp32_row(reinterpret_cast<const wsp_ggml_fp16_t*>(data.data()), values.data(), n);
      data.resize(wsp_ggml_row_size(WSP_GGML_TYPE_Q8_0, n));
      data.resize(wsp_ggml_wsp_quantize_chunk(WSP_GGML_TYPE_Q8_0, values.data(), data.data(), 0, n / ne[0], ne[0],
                                              nullptr));
      record[2] = WSP_GGML_TYPE_Q8_0;
    }
    out.write(reinterpret_cast<const char*>(record), sizeof record);
    out.write(reinterpret_cast<const char*>(ne), 4 * record[0]);
    out.write(name.data(), static_cast<std::streamsize>(name.size()));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  return static_cast<bool>(out);
}

}  // namespace voxlet::testing
