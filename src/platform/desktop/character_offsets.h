#pragma once
// Conversions between the system's text positions (grapheme clusters) and
// the Unicode-character offsets AT-SPI uses. A character offset inside a
// cluster maps to that cluster; positions past the end clamp to the end.

#include <cstdint>
#include <string_view>

namespace voxlet::character_offsets {

// Which unit an offset counts: Unicode characters (code points, as AT-SPI
// specifies) or UTF-16 code units (what some toolkits send instead).
enum class OffsetUnit { CodePoint, Utf16 };

// Units of UTF-8 text before byte `byteOffset`.
std::int64_t unitsBefore(std::string_view utf8, size_t byteOffset, OffsetUnit unit = OffsetUnit::CodePoint);
inline std::int64_t codePointsBefore(std::string_view utf8, size_t byteOffset) {
  return unitsBefore(utf8, byteOffset, OffsetUnit::CodePoint);
}

std::int64_t graphemeToOffset(std::string_view utf8, std::int64_t graphemeIndex, OffsetUnit unit);
std::int64_t offsetToGrapheme(std::string_view utf8, std::int64_t offset, OffsetUnit unit);

inline std::int64_t graphemeToCodePoint(std::string_view utf8, std::int64_t graphemeIndex) {
  return graphemeToOffset(utf8, graphemeIndex, OffsetUnit::CodePoint);
}
inline std::int64_t codePointToGrapheme(std::string_view utf8, std::int64_t codePointOffset) {
  return offsetToGrapheme(utf8, codePointOffset, OffsetUnit::CodePoint);
}

}  // namespace voxlet::character_offsets
