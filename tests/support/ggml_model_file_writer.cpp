#include "support/ggml_model_file_writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace voxlet::testing {
namespace {

uint16_t toHalf(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
  const uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent <= 0) return static_cast<uint16_t>(sign);  // tiny values flush to zero
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13));
}

}  // namespace

GgmlModelFileWriter::GgmlModelFileWriter(const std::filesystem::path& path, uint32_t seed)
    : out_(path, std::ios::binary | std::ios::trunc), state_(0x9E3779B97F4A7C15ull ^ seed) {
  u32(0x67676d6c);
}

void GgmlModelFileWriter::i32(int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
void GgmlModelFileWriter::u32(uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
void GgmlModelFileWriter::f32(float v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
void GgmlModelFileWriter::bytes(const std::string& s) { out_.write(s.data(), static_cast<std::streamsize>(s.size())); }
void GgmlModelFileWriter::word(const std::string& s) {
  u32(static_cast<uint32_t>(s.size()));
  bytes(s);
}

float GgmlModelFileWriter::nextRandom() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  return static_cast<float>(static_cast<double>(state_ >> 11) / 4503599627370496.0 - 1.0);
}

void GgmlModelFileWriter::tensor(const std::string& name, std::vector<int32_t> ne, TensorType type, Fill fill,
                                 float scale, const std::function<float(int64_t, float)>& adjust) {
  i32(static_cast<int32_t>(ne.size()));
  i32(static_cast<int32_t>(name.size()));
  i32(static_cast<int32_t>(type));
  int64_t count = 1;
  for (int32_t n : ne) {
    i32(n);
    count *= n;
  }
  bytes(name);
  auto value = [&]() -> float {
    switch (fill) {
      case Fill::ones: return 1.0f;
      case Fill::zeros: return 0.0f;
      case Fill::random: break;
    }
    return nextRandom() * scale;
  };
  constexpr int64_t kChunk = 1 << 16;
  std::vector<char> buffer;
  for (int64_t done = 0; done < count; done += kChunk) {
    const int64_t n = std::min(kChunk, count - done);
    buffer.clear();
    for (int64_t i = 0; i < n; ++i) {
      if (type == TensorType::f16) {
        const uint16_t h = toHalf(adjust ? adjust(done + i, value()) : value());
        buffer.insert(buffer.end(), reinterpret_cast<const char*>(&h), reinterpret_cast<const char*>(&h) + 2);
      } else if (type == TensorType::i32) {
        const int32_t v = 0;
        buffer.insert(buffer.end(), reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 4);
      } else {
        const float f = adjust ? adjust(done + i, value()) : value();
        buffer.insert(buffer.end(), reinterpret_cast<const char*>(&f), reinterpret_cast<const char*>(&f) + 4);
      }
    }
    out_.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  }
}

void GgmlModelFileWriter::layerNorm(const std::string& prefix, int32_t size) {
  tensor(prefix + ".weight", {size}, TensorType::f32, Fill::ones);
  tensor(prefix + ".bias", {size}, TensorType::f32, Fill::zeros);
}

void GgmlModelFileWriter::triangularMelFilters(int32_t mels, int32_t bins) {
  i32(mels);
  i32(bins);
  for (int32_t m = 0; m < mels; ++m) {
    const double centre = 1.0 + (bins - 2) * (m + 1) / double(mels + 1);
    const double width = (bins - 2) / double(mels + 1);
    for (int32_t k = 0; k < bins; ++k) f32(static_cast<float>(std::max(0.0, 1.0 - std::abs(k - centre) / width)));
  }
}

}  // namespace voxlet::testing
