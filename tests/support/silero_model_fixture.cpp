#include "support/silero_model_fixture.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace voxlet::testing {

namespace {

uint16_t toHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint32_t sign = (bits >> 16) & 0x8000;
  const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  uint32_t mantissa = bits & 0x7fffff;
  if (exponent <= 0) return static_cast<uint16_t>(sign);  // tiny values flush to zero
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7c00);
  mantissa += 0x1000;  // round to nearest
  if (mantissa & 0x800000) return static_cast<uint16_t>(sign | ((exponent + 1) << 10));
  return static_cast<uint16_t>(sign | (exponent << 10) | (mantissa >> 13));
}

class Writer {
 public:
  explicit Writer(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {}
  void i32(int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void u32(uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
  void text(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
  void tensor(const std::string& name, std::vector<int32_t> ne, int type, std::mt19937& rng, float scale) {
    i32(static_cast<int32_t>(ne.size()));
    i32(static_cast<int32_t>(name.size()));
    i32(type);
    size_t count = 1;
    for (int32_t n : ne) {
      i32(n);
      count *= static_cast<size_t>(n);
    }
    text(name);
    std::normal_distribution<float> dist(0.0f, scale);
    for (size_t i = 0; i < count; ++i) {
      const float v = dist(rng);
      if (type == 1) {
        const uint16_t h = toHalf(v);
        out_.write(reinterpret_cast<const char*>(&h), sizeof h);
      } else {
        out_.write(reinterpret_cast<const char*>(&v), sizeof v);
      }
    }
  }

 private:
  std::ofstream out_;
};

}  // namespace

void writeSileroModel(const std::filesystem::path& path, uint32_t seed, SileroModelDamage damage) {
  std::mt19937 rng(seed);
  {
    Writer w(path);
    w.u32(0x67676d6c);
    if (damage == SileroModelDamage::hugeTypeString) {
      w.i32(0x7fffffff);
      return;
    }
    w.i32(10);
    w.text("silero-16k");
    for (int v : {5, 1, 2}) w.i32(v);
    w.i32(512);
    w.i32(64);
    w.i32(4);
    const int layers[4][2] = {{129, 128}, {128, 64}, {64, 64}, {64, 128}};
    for (auto& l : layers) {
      w.i32(l[0]);
      w.i32(damage == SileroModelDamage::wrongHparams ? l[1] + 1 : l[1]);
      w.i32(3);
    }
    for (int v : {128, 128, 128, 1}) w.i32(v);

    w.tensor("_model.stft.forward_basis_buffer", {256, 1, 258}, 1, rng, 0.05f);
    for (int i = 0; i < 4; ++i) {
      const std::string prefix = "_model.encoder." + std::to_string(i) + ".reparam_conv.";
      const int type = damage == SileroModelDamage::wrongTensorType && i == 2 ? 0 : 1;
      w.tensor(prefix + "weight", {3, layers[i][0], layers[i][1]}, type, rng, 0.05f);
      w.tensor(prefix + "bias", {layers[i][1]}, 0, rng, 0.05f);
    }
    w.tensor("_model.decoder.rnn.weight_ih", {128, 512}, 0, rng, 0.05f);
    w.tensor("_model.decoder.rnn.weight_hh", {128, 512}, 0, rng, 0.05f);
    w.tensor("_model.decoder.rnn.bias_ih", {512}, 0, rng, 0.05f);
    if (damage != SileroModelDamage::missingTensor) w.tensor("_model.decoder.rnn.bias_hh", {512}, 0, rng, 0.05f);
    w.tensor("_model.decoder.decoder.2.weight", {128}, 1, rng, 0.5f);
    w.tensor("_model.decoder.decoder.2.bias", {}, 0, rng, 0.1f);
  }
  if (damage == SileroModelDamage::truncated)
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
}

}  // namespace voxlet::testing
