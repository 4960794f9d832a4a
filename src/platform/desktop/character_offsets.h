#pragma once
// Conversions between the system's text positions (grapheme clusters) and
// the Unicode-character offsets AT-SPI uses. A character offset inside a
// cluster maps to that cluster; positions past the end clamp to the end.

#include <cstdint>
#include <string_view>

namespace voxlet::character_offsets {

// Unicode characters (code points) of UTF-8 text before byte `byteOffset`.
std::int64_t codePointsBefore(std::string_view utf8, size_t byteOffset);

std::int64_t graphemeToCodePoint(std::string_view utf8, std::int64_t graphemeIndex);
std::int64_t codePointToGrapheme(std::string_view utf8, std::int64_t codePointOffset);

}  // namespace voxlet::character_offsets
