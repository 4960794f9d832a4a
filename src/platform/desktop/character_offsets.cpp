#include "platform/desktop/character_offsets.h"

#include <algorithm>

#include "platform/graphemes.h"

namespace voxlet::character_offsets {

namespace {
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }
}  // namespace

std::int64_t codePointsBefore(std::string_view utf8, size_t byteOffset) {
  byteOffset = std::min(byteOffset, utf8.size());
  std::int64_t count = 0;
  for (size_t i = 0; i < byteOffset; ++i) {
    if (!isContinuation(static_cast<unsigned char>(utf8[i]))) ++count;
  }
  return count;
}

std::int64_t graphemeToCodePoint(std::string_view utf8, std::int64_t graphemeIndex) {
  if (graphemeIndex <= 0) return 0;
  return codePointsBefore(utf8, graphemes::byteOffset(utf8, static_cast<size_t>(graphemeIndex)));
}

std::int64_t codePointToGrapheme(std::string_view utf8, std::int64_t codePointOffset) {
  if (codePointOffset <= 0) return 0;
  // Byte offset of the code point, then the cluster that holds it.
  size_t byte = 0;
  std::int64_t seen = 0;
  while (byte < utf8.size()) {
    if (!isContinuation(static_cast<unsigned char>(utf8[byte]))) {
      if (seen == codePointOffset) break;
      ++seen;
    }
    ++byte;
  }
  if (byte >= utf8.size()) return static_cast<std::int64_t>(graphemes::count(utf8));
  return static_cast<std::int64_t>(graphemes::indexAtByte(utf8, byte));
}

}  // namespace voxlet::character_offsets
