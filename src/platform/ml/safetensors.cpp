#include "platform/ml/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

namespace voxlet {
namespace {

Result<TensorDType> parseDType(const std::string& name) {
  static const std::map<std::string, TensorDType> names = {
      {"F32", TensorDType::F32}, {"F16", TensorDType::F16}, {"BF16", TensorDType::BF16},
      {"U32", TensorDType::U32}, {"I32", TensorDType::I32}, {"U8", TensorDType::U8},
      {"I8", TensorDType::I8},   {"I64", TensorDType::I64}, {"F64", TensorDType::F64},
      {"U16", TensorDType::U16}, {"I16", TensorDType::I16}};
  auto found = names.find(name);
  if (found == names.end()) return Error("unsupported tensor type " + name);
  return found->second;
}

}  // namespace

size_t dtypeSize(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::U8: case TensorDType::I8: return 1;
    case TensorDType::F16: case TensorDType::BF16: case TensorDType::U16: case TensorDType::I16: return 2;
    case TensorDType::F32: case TensorDType::U32: case TensorDType::I32: return 4;
    case TensorDType::I64: case TensorDType::F64: return 8;
  }
  return 1;
}

std::string_view dtypeName(TensorDType dtype) {
  switch (dtype) {
    case TensorDType::F32: return "F32";
    case TensorDType::F16: return "F16";
    case TensorDType::BF16: return "BF16";
    case TensorDType::U32: return "U32";
    case TensorDType::I32: return "I32";
    case TensorDType::U8: return "U8";
    case TensorDType::I8: return "I8";
    case TensorDType::I64: return "I64";
    case TensorDType::F64: return "F64";
    case TensorDType::U16: return "U16";
    case TensorDType::I16: return "I16";
  }
  return "?";
}

int64_t TensorView::elementCount() const {
  int64_t count = 1;
  for (int64_t dim : shape) count *= dim;
  return count;
}

SafetensorsFile::~SafetensorsFile() {
  if (mapping_ != nullptr) munmap(mapping_, mappingSize_);
}

const TensorView* SafetensorsFile::find(const std::string& name) const {
  auto found = tensors_.find(name);
  return found == tensors_.end() ? nullptr : &found->second;
}

void SafetensorsFile::release(const TensorView& tensor) const {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<uintptr_t>(tensor.bytes.data());
  auto end = begin + tensor.bytes.size();
  begin = (begin + page - 1) / page * page;
  end = end / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

Result<std::unique_ptr<SafetensorsFile>> SafetensorsFile::open(const std::filesystem::path& path) {
  const std::string where = path.filename().string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("Cannot open " + where + ": " + std::strerror(errno));
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    ::close(fd);
    return Error("Cannot read " + where);
  }
  const auto fileSize = static_cast<uint64_t>(info.st_size);
  if (fileSize < 8) {
    ::close(fd);
    return Error(where + " is truncated (" + std::to_string(fileSize) + " bytes)");
  }
  void* mapping = mmap(nullptr, fileSize, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapping == MAP_FAILED) return Error("Cannot map " + where + ": " + std::strerror(errno));

  std::unique_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->path_ = path;
  file->mapping_ = mapping;
  file->mappingSize_ = fileSize;
  const auto* base = static_cast<const uint8_t*>(mapping);

  uint64_t headerSize = 0;
  for (int i = 7; i >= 0; --i) headerSize = (headerSize << 8) | base[i];
  if (headerSize > fileSize - 8) return Error(where + " is truncated: its header runs past the end of the file");
  const uint64_t dataStart = 8 + headerSize;
  const uint64_t dataSize = fileSize - dataStart;

  nlohmann::json header = nlohmann::json::parse(reinterpret_cast<const char*>(base + 8),
                                                reinterpret_cast<const char*>(base + dataStart), nullptr, false);
  if (header.is_discarded() || !header.is_object()) return Error(where + " has a malformed header");

  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") {
      // Free-form strings; anything else in it is ignored rather than refused.
      if (entry.is_object())
        for (const auto& [key, value] : entry.items())
          if (value.is_string()) file->metadata_[key] = value.get<std::string>();
      continue;
    }
    const std::string what = where + ": tensor " + name;
    if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
        !entry.contains("data_offsets") || !entry["dtype"].is_string() || !entry["shape"].is_array() ||
        !entry["data_offsets"].is_array() || entry["data_offsets"].size() != 2)
      return Error(what + " has a malformed entry");
    TensorView view;
    view.dtype = VOXLET_TRY(parseDType(entry["dtype"].get<std::string>()));
    for (const auto& dim : entry["shape"]) {
      if (!dim.is_number_unsigned() && !(dim.is_number_integer() && dim.get<int64_t>() >= 0))
        return Error(what + " has a malformed shape");
      view.shape.push_back(dim.get<int64_t>());
    }
    const auto& offsets = entry["data_offsets"];
    if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
      return Error(what + " has malformed offsets");
    const auto begin = offsets[0].get<uint64_t>();
    const auto end = offsets[1].get<uint64_t>();
    if (begin > end || end > dataSize)
      return Error(where + " is truncated: tensor " + name + " lies past the end of the file");
    // Overflow-safe: a shape whose byte size disagrees with its range is corrupt.
    uint64_t expected = dtypeSize(view.dtype);
    bool overflow = false;
    for (int64_t dim : view.shape) overflow |= __builtin_mul_overflow(expected, static_cast<uint64_t>(dim), &expected);
    if (overflow || expected != end - begin) return Error(what + " has a size that does not match its shape");
    view.bytes = std::span<const uint8_t>(base + dataStart + begin, end - begin);
    file->tensors_.emplace(name, std::move(view));
  }
  return file;
}

float bf16ToFloat(uint16_t bits) {
  uint32_t word = static_cast<uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

uint16_t floatToHalf(float value) {
  uint32_t x;
  std::memcpy(&x, &value, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  const uint32_t exponent = (x >> 23) & 0xff;
  uint32_t mantissa = x & 0x7fffff;
  if (exponent == 0xff) return static_cast<uint16_t>(sign | 0x7c00 | (mantissa ? 0x200 | (mantissa >> 13) : 0));
  const int32_t e = static_cast<int32_t>(exponent) - 127 + 15;
  if (e >= 0x1f) return static_cast<uint16_t>(sign | 0x7c00);
  if (e <= 0) {
    if (e < -10) return static_cast<uint16_t>(sign);
    mantissa |= 0x800000;
    const uint32_t shift = static_cast<uint32_t>(14 - e);
    uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (half & 1))) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  uint32_t half = sign | (static_cast<uint32_t>(e) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1fff;
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;  // a carry rolls into the exponent, as it should
  return static_cast<uint16_t>(half);
}

float f16ToFloat(uint16_t bits) {
  const uint32_t sign = (bits & 0x8000u) << 16;
  uint32_t exponent = (bits >> 10) & 0x1f;
  uint32_t mantissa = bits & 0x3ffu;
  uint32_t word;
  if (exponent == 0) {
    if (mantissa == 0) {
      word = sign;
    } else {
      exponent = 127 - 15 + 1;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      mantissa &= 0x3ffu;
      word = sign | (exponent << 23) | (mantissa << 13);
    }
  } else if (exponent == 31) {
    word = sign | 0x7f800000u | (mantissa << 13);
  } else {
    word = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &word, sizeof value);
  return value;
}

float readFloat(const TensorView& tensor, int64_t index) {
  const uint8_t* at = tensor.bytes.data() + index * static_cast<int64_t>(dtypeSize(tensor.dtype));
  switch (tensor.dtype) {
    case TensorDType::F32: {
      float value;
      std::memcpy(&value, at, 4);
      return value;
    }
    case TensorDType::F16: {
      uint16_t bits;
      std::memcpy(&bits, at, 2);
      return f16ToFloat(bits);
    }
    case TensorDType::BF16: {
      uint16_t bits;
      std::memcpy(&bits, at, 2);
      return bf16ToFloat(bits);
    }
    default:
      return 0.0f;
  }
}

}  // namespace voxlet
