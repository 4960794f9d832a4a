#pragma once
// Read-only view of a safetensors weight file: the JSON header is parsed and
// checked against the file size, the data stays memory-mapped and is read in
// place. Every tensor's byte range is validated at open time, so a truncated or
// malformed file fails with a description instead of reading out of bounds.
//
// Thread-safety: immutable after `open`; safe to read from any thread.
// Ownership: owns the mapping; tensor views die with the object.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace voxlet {

enum class TensorDType { F32, F16, BF16, U32, I32, U8, I8, I64, F64, U16, I16 };

struct TensorView {
  TensorDType dtype = TensorDType::F32;
  std::vector<int64_t> shape;   // outermost first, as written in the file
  std::span<const uint8_t> bytes;

  int64_t elementCount() const;
};

size_t dtypeSize(TensorDType dtype);
std::string_view dtypeName(TensorDType dtype);

class SafetensorsFile {
 public:
  static Result<std::unique_ptr<SafetensorsFile>> open(const std::filesystem::path& path);
  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile&) = delete;
  SafetensorsFile& operator=(const SafetensorsFile&) = delete;

  const std::map<std::string, TensorView>& tensors() const { return tensors_; }
  const TensorView* find(const std::string& name) const;
  // The header's "__metadata__" strings.
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  const std::filesystem::path& path() const { return path_; }

  // Tells the kernel that a tensor's pages are no longer needed (after they
  // were converted), so a loader's peak memory is not weights twice over.
  // The view stays valid: pages are read again from the file if touched.
  void release(const TensorView& tensor) const;

 private:
  SafetensorsFile() = default;

  std::filesystem::path path_;
  void* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  std::map<std::string, TensorView> tensors_;
  std::map<std::string, std::string> metadata_;
};

// Converts one 16-bit float of either kind to float.
float bf16ToFloat(uint16_t bits);
float f16ToFloat(uint16_t bits);
// The nearest half-precision float (ties to even; overflow gives infinity).
uint16_t floatToHalf(float value);

// Reads element `index` of a floating tensor (F32, F16 or BF16) as float.
float readFloat(const TensorView& tensor, int64_t index);

}  // namespace voxlet
