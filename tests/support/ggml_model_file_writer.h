#pragma once
// Writes the legacy ggml model container (little-endian, "ggml" magic, then
// whatever header the model needs, then tensor records until the end of the
// file) with seeded random weights. Shared by the Whisper and Parakeet test
// model generators.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace voxlet::testing {

class GgmlModelFileWriter {
 public:
  enum class TensorType : int32_t { f32 = 0, f16 = 1, i32 = 26 };

  GgmlModelFileWriter(const std::filesystem::path& path, uint32_t seed);
  bool ok() const { return static_cast<bool>(out_); }

  void i32(int32_t v);
  void u32(uint32_t v);
  void f32(float v);
  void bytes(const std::string& s);
  void word(const std::string& s);  // u32 length + bytes

  enum class Fill { random, ones, zeros };
  // `ne` in ggml order (ne[0] is the contiguous dimension).
  // `adjust` (when set) maps (element index, drawn value) to the value written.
  void tensor(const std::string& name, std::vector<int32_t> ne, TensorType type, Fill fill = Fill::random,
              float scale = 0.05f, const std::function<float(int64_t, float)>& adjust = {});
  // "<prefix>.weight" of ones and "<prefix>.bias" of zeros, both f32 of `size`:
  // a layer norm that leaves its input as it is.
  void layerNorm(const std::string& prefix, int32_t size);

  // The mel filter bank header both speech models read: i32 mels, i32 bins,
  // then mels x bins f32 of evenly spaced triangular filters.
  void triangularMelFilters(int32_t mels, int32_t bins);

 private:
  float nextRandom();  // uniform in [-1, 1)

  std::ofstream out_;
  uint64_t state_;
};

}  // namespace voxlet::testing
