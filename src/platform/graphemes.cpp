#include "platform/graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace voxlet::graphemes {

std::vector<size_t> boundaries(std::string_view utf8) {
  std::vector<size_t> result;
  if (utf8.empty()) {
    result.push_back(0);
    return result;
  }
  UErrorCode status = U_ZERO_ERROR;
  UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    if (text) utext_close(text);
    // No ICU data: fall back to one byte per character rather than failing.
    for (size_t i = 0; i <= utf8.size(); ++i) result.push_back(i);
    return result;
  }
  it->setText(text, status);
  // With a UTF-8 UText, break positions are native (byte) indexes.
  for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) result.push_back(static_cast<size_t>(p));
  utext_close(text);
  if (result.empty() || result.back() != utf8.size()) result.push_back(utf8.size());
  return result;
}

size_t count(std::string_view utf8) { return boundaries(utf8).size() - 1; }

size_t byteOffset(std::string_view utf8, size_t index) {
  auto b = boundaries(utf8);
  return index < b.size() ? b[index] : utf8.size();
}

std::string prefixWithinBytes(std::string_view utf8, size_t maxBytes) {
  if (utf8.size() <= maxBytes) return std::string(utf8);
  // Whether a cluster ends at an offset depends on what comes before it and
  // on the one character after it (at most four bytes): the rest of a long
  // text need not be looked at.
  const auto b = boundaries(utf8.substr(0, maxBytes + 4));
  const auto end = std::upper_bound(b.begin(), b.end(), maxBytes);
  return std::string(utf8.substr(0, end == b.begin() ? 0 : *(end - 1)));
}

size_t indexAtByte(std::string_view utf8, size_t offset) {
  auto b = boundaries(utf8);
  auto it = std::upper_bound(b.begin(), b.end(), offset);
  return it == b.begin() ? 0 : static_cast<size_t>(it - b.begin()) - 1;
}

std::string substr(std::string_view utf8, size_t from, size_t length) {
  auto b = boundaries(utf8);
  const size_t clusters = b.size() - 1;
  if (from >= clusters) return {};
  const size_t last = length == std::string::npos ? clusters : std::min(clusters, from + length);
  return std::string(utf8.substr(b[from], b[last] - b[from]));
}

size_t utf16Length(std::string_view utf8) {
  return static_cast<size_t>(icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))).length());
}

}  // namespace voxlet::graphemes
