#pragma once
// A 128-bit universally unique identifier (RFC 4122 version 4 when random).
// Its text form is the canonical 36-character upper-case 8-4-4-4-12 spelling;
// parsing also accepts lower-case hexadecimal digits. A plain value: copy freely.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace voxlet {

class Uuid {
 public:
  Uuid() = default;  // all zero
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Thread-safe.
  static Uuid random();
  static std::optional<Uuid> parse(std::string_view text);

  std::string uuidString() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace voxlet
