#include "platform/desktop/character_offsets.h"

#include <algorithm>

#include "platform/graphemes.h"

namespace voxlet::character_offsets {

namespace {
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
// A four-byte UTF-8 sequence is a character outside the Basic Multilingual
// Plane: two UTF-16 units.
int unitsOfLead(unsigned char c, OffsetUnit unit) { return unit == OffsetUnit::Utf16 && c >= 0xF0 ? 2 : 1; }
}  // namespace

std::int64_t unitsBefore(std::string_view utf8, size_t byteOffset, OffsetUnit unit) {
  byteOffset = std::min(byteOffset, utf8.size());
  std::int64_t count = 0;
  for (size_t i = 0; i < byteOffset; ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (!isContinuation(c)) count += unitsOfLead(c, unit);
  }
  return count;
}

std::int64_t graphemeToOffset(std::string_view utf8, std::int64_t graphemeIndex, OffsetUnit unit) {
  if (graphemeIndex <= 0) return 0;
  return unitsBefore(utf8, graphemes::byteOffset(utf8, static_cast<size_t>(graphemeIndex)), unit);
}

std::int64_t offsetToGrapheme(std::string_view utf8, std::int64_t offset, OffsetUnit unit) {
  if (offset <= 0) return 0;
  // Byte offset of the unit, then the cluster that holds it (an offset in
  // the middle of a surrogate pair lands on its character).
  size_t byte = 0;
  std::int64_t seen = 0;
  while (byte < utf8.size()) {
    const auto c = static_cast<unsigned char>(utf8[byte]);
    if (!isContinuation(c)) {
      if (seen >= offset) break;
      seen += unitsOfLead(c, unit);
      if (seen > offset) break;
    }
    ++byte;
  }
  if (byte >= utf8.size()) return static_cast<std::int64_t>(graphemes::count(utf8));
  return static_cast<std::int64_t>(graphemes::indexAtByte(utf8, byte));
}

}  // namespace voxlet::character_offsets
