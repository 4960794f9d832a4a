#include "support/whisper_model_generator.h"

#include <cmath>
#include <string>

#include "support/ggml_model_file_writer.h"

namespace voxlet::testing {
namespace {

using Type = GgmlModelFileWriter::TensorType;

constexpr int32_t kAudioCtx = 1500;
constexpr int32_t kTextCtx = 448;
constexpr int32_t kFftBins = 201;

void attention(GgmlModelFileWriter& w, const std::string& prefix, int32_t s, Type wtype) {
  w.tensor(prefix + ".query.weight", {s, s}, wtype);
  w.tensor(prefix + ".query.bias", {s}, Type::f32);
  w.tensor(prefix + ".key.weight", {s, s}, wtype);
  w.tensor(prefix + ".value.weight", {s, s}, wtype);
  w.tensor(prefix + ".value.bias", {s}, Type::f32);
  w.tensor(prefix + ".out.weight", {s, s}, wtype);
  w.tensor(prefix + ".out.bias", {s}, Type::f32);
}

void mlp(GgmlModelFileWriter& w, const std::string& prefix, int32_t s, Type wtype) {
  w.layerNorm(prefix + ".mlp_ln", s);
  w.tensor(prefix + ".mlp.0.weight", {s, 4 * s}, wtype);
  w.tensor(prefix + ".mlp.0.bias", {4 * s}, Type::f32);
  w.tensor(prefix + ".mlp.2.weight", {4 * s, s}, wtype);
  w.tensor(prefix + ".mlp.2.bias", {s}, Type::f32);
}

}  // namespace

bool writeWhisperModel(const std::filesystem::path& path, const WhisperModelShape& shape) {
  GgmlModelFileWriter w(path, shape.seed);
  const int32_t s = shape.state;
  for (int32_t v : {shape.vocab, kAudioCtx, s, shape.heads, shape.encoderLayers, kTextCtx, s, shape.heads,
                    shape.decoderLayers, shape.mels, shape.ftype})
    w.i32(v);

  // Triangular mel filters over the 201 FFT bins.
  w.triangularMelFilters(shape.mels, kFftBins);

  // A short vocabulary; the loader names the ids beyond it. " " must be at 220.
  constexpr int32_t kWords = 256;
  w.i32(kWords);
  for (int32_t i = 0; i < kWords; ++i) w.word(i == 220 ? std::string(" ") : " w" + std::to_string(i));

  const Type wtype = shape.ftype == 0 ? Type::f32 : Type::f16;
  const Type convType = shape.ftype == 0 ? Type::f32 : Type::f16;
  w.tensor("encoder.positional_embedding", {s, kAudioCtx}, Type::f32);
  w.tensor("encoder.conv1.weight", {3, shape.mels, s}, convType);
  w.tensor("encoder.conv1.bias", {1, s}, Type::f32);
  w.tensor("encoder.conv2.weight", {3, s, s}, convType);
  w.tensor("encoder.conv2.bias", {1, s}, Type::f32);
  w.layerNorm("encoder.ln_post", s);
  for (int32_t l = 0; l < shape.encoderLayers; ++l) {
    const std::string p = "encoder.blocks." + std::to_string(l);
    w.layerNorm(p + ".attn_ln", s);
    attention(w, p + ".attn", s, wtype);
    mlp(w, p, s, wtype);
  }
  w.tensor("decoder.positional_embedding", {s, kTextCtx}, Type::f32);
  w.tensor("decoder.token_embedding.weight", {s, shape.vocab}, wtype);
  w.layerNorm("decoder.ln", s);
  for (int32_t l = 0; l < shape.decoderLayers; ++l) {
    const std::string p = "decoder.blocks." + std::to_string(l);
    w.layerNorm(p + ".attn_ln", s);
    attention(w, p + ".attn", s, wtype);
    w.layerNorm(p + ".cross_attn_ln", s);
    attention(w, p + ".cross_attn", s, wtype);
    mlp(w, p, s, wtype);
  }
  return w.ok();
}

std::vector<float> makeTestTone(double seconds, uint32_t seed) {
  const size_t n = static_cast<size_t>(seconds * 16000.0);
  std::vector<float> samples(n);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1664525u + 1013904223u;
    const float noise = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.05f;
    samples[i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * double(i) / 16000.0)) + noise;
  }
  return samples;
}

}  // namespace voxlet::testing
