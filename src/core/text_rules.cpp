#include "core/text_rules.h"
#include "core/utf8_repair.h"

#include "platform/log.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace voxlet {

std::string lowercased(std::string_view utf8) {
  bool ascii = std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(utf8);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  if (text.isBogus()) return std::string(utf8);
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

namespace {

template <typename IsTrimmed>
std::string_view trimming(std::string_view utf8, IsTrimmed isTrimmed) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
  auto length = static_cast<int32_t>(utf8.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !isTrimmed(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !isTrimmed(c)) break;
    end = previous;
  }
  return utf8.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace

std::string_view trimmingWhitespaceAndNewlines(std::string_view utf8) {
  return trimming(utf8, [](UChar32 c) { return u_isUWhiteSpace(c); });
}

std::string_view trimmingBlanks(std::string_view utf8) {
  return trimming(utf8, [](UChar32 c) { return u_isblank(c) != 0; });
}

bool isValidUtf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(data, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string withValidUtf8(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int64_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size());
  int64_t i = 0;
  while (i < length) {
    const int64_t start = i;
    UChar32 c;
    U8_NEXT(data, i, length, c);
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(bytes.data() + start, static_cast<size_t>(i - start));
  }
  return out;
}

std::string escapeHtml(std::string_view text, HtmlQuotes quotes) {
  const bool attribute = quotes == HtmlQuotes::escape;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\'': out += attribute ? "&#39;" : "'"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool contains(std::string_view text, std::string_view fragment) { return text.find(fragment) != std::string_view::npos; }

std::string formatBytes(int64_t bytes, SmallestByteUnit smallest) {
  const auto b = static_cast<double>(bytes);
  if (smallest == SmallestByteUnit::bytes && bytes <= 999) return std::to_string(bytes) + " B";
  if (bytes <= 999'999)
    return formatFixed(b / 1e3, smallest == SmallestByteUnit::bytes ? 1 : 0) + " KB";
  if (bytes <= 999'999'999) return formatFixed(b / 1e6, 1) + " MB";
  return formatFixed(b / 1e9, 2) + " GB";
}

}  // namespace voxlet
