#include "support/safetensors_writer.h"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

namespace voxlet::testing {

namespace {

uint16_t toHalf(float value) {
  // Round-to-nearest-even conversion; tests stay within the normal range.
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000;
  int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xff) - 127 + 15;
  uint32_t mantissa = bits & 0x7fffff;
  if (exponent <= 0) return static_cast<uint16_t>(sign);
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7c00);
  uint32_t half = sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1fff;
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
  return static_cast<uint16_t>(half);
}

uint16_t toBf16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t rounding = 0x7fff + ((bits >> 16) & 1);
  return static_cast<uint16_t>((bits + rounding) >> 16);
}

}  // namespace

Status writeSafetensors(const std::filesystem::path& file, const std::vector<TensorToWrite>& tensors,
                        const std::map<std::string, std::string>& metadata) {
  nlohmann::json header = nlohmann::json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::string data;
  for (const auto& tensor : tensors) {
    const size_t begin = data.size();
    for (float value : tensor.values) {
      if (tensor.dtype == "F32") {
        data.append(reinterpret_cast<const char*>(&value), 4);
      } else {
        const uint16_t half = tensor.dtype == "F16" ? toHalf(value) : toBf16(value);
        data.append(reinterpret_cast<const char*>(&half), 2);
      }
    }
    header[tensor.name] = {{"dtype", tensor.dtype}, {"shape", tensor.shape}, {"data_offsets", {begin, data.size()}}};
  }
  std::string headerText = header.dump();
  headerText.append((8 - headerText.size() % 8) % 8, ' ');
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Error("Cannot write " + file.string());
  const uint64_t size = headerText.size();
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((size >> (8 * i)) & 0xff));
  out << headerText << data;
  if (!out) return Error("Cannot write " + file.string());
  return Status::success();
}

Status writeSafetensors(const std::filesystem::path& file, const std::vector<LazyTensorToWrite>& tensors,
                        const std::map<std::string, std::string>& metadata) {
  nlohmann::json header = nlohmann::json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  size_t offset = 0;
  std::vector<size_t> counts;
  for (const auto& tensor : tensors) {
    size_t count = 1;
    for (int64_t dim : tensor.shape) count *= static_cast<size_t>(dim);
    counts.push_back(count);
    const size_t bytes = count * (tensor.dtype == "F32" ? 4 : 2);
    header[tensor.name] = {{"dtype", tensor.dtype}, {"shape", tensor.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string headerText = header.dump();
  headerText.append((8 - headerText.size() % 8) % 8, ' ');
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Error("Cannot write " + file.string());
  const uint64_t size = headerText.size();
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((size >> (8 * i)) & 0xff));
  out << headerText;
  for (const auto& tensor : tensors) {
    const std::vector<float> values = tensor.values();
    if (values.size() != counts[&tensor - tensors.data()])
      return Error("Tensor " + tensor.name + " has values that do not fill its shape");
    if (tensor.dtype == "F32") {
      out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    } else {
      std::vector<uint16_t> halves(values.size());
      for (size_t i = 0; i < values.size(); ++i)
        halves[i] = tensor.dtype == "F16" ? toHalf(values[i]) : toBf16(values[i]);
      out.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(halves.size() * 2));
    }
  }
  if (!out) return Error("Cannot write " + file.string());
  return Status::success();
}

std::vector<float> randomValues(size_t count, uint32_t seed, float scale) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> uniform(-scale, scale);
  std::vector<float> values(count);
  for (auto& value : values) value = uniform(generator);
  return values;
}

}  // namespace voxlet::testing
