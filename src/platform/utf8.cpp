#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>

namespace voxlet {

namespace {

// How many bytes of the well-formed sequence that starts at `i` are there
// (its full length when whole); 0 when the first byte starts none. Follows
// Unicode's table of well-formed byte sequences, so a cut-short character
// ends at the first byte that cannot continue it.
size_t wellFormedPrefix(std::string_view text, size_t i, size_t& length) {
  const auto c = static_cast<unsigned char>(text[i]);
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (c < 0x80) {
    length = 1;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    length = 1;
    return 0;
  }
  size_t k = 1;
  for (; k < length && i + k < text.size(); ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if (k == 1 ? (next < low || next > high) : (next & 0xC0) != 0x80) break;
  }
  return k;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t length = 0;
    if (wellFormedPrefix(text, i, length) != length) return false;
    i += length;
  }
  return true;
}

std::string desktopText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t length = 0;
    const size_t whole = wellFormedPrefix(text, i, length);
    if (whole == length) {
      if (text[i] != '\0') out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      i += whole == 0 ? 1 : whole;
    }
  }
  return out;
}

}  // namespace voxlet
