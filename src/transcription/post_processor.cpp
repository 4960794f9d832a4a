#include "transcription/post_processor.h"

#include "core/text_rules.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "platform/files.h"
#include "platform/graphemes.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/uuid.h"

namespace voxlet {
namespace {

using json = nlohmann::json;

// Horizontal white space: U+0009, U+0020 and the Unicode space separators.
// Line breaks are not in the set, so they survive step 1.
bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string normaliseBlanks(std::string_view text) {
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
    piece.clear();
  };
  int32_t i = 0;
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
    if (c >= 0 && isBlank(c)) {
      flush();
    } else {
      piece.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  flush();
  return out;
}

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string foldCase(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  s.foldCase();
  return toUtf8(s);
}

std::string upperCase(std::string_view utf8) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  s.toUpper(icu::Locale::getRoot());
  return toUtf8(s);
}

bool startsWithUpperCaseLetter(std::string_view utf8) {
  if (utf8.empty()) return false;
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(utf8.data()), i, static_cast<int32_t>(utf8.size()), c);
  return c >= 0 && u_isupper(c);
}

// The first grapheme in upper case, the rest unchanged.
std::string capitaliseFirst(std::string_view text) {
  if (text.empty()) return std::string(text);
  const size_t end = graphemes::byteOffset(text, 1);
  return upperCase(text.substr(0, end)) + std::string(text.substr(end));
}

// First match of `pattern` in `text` at or after grapheme `from`, as grapheme
// indices [start, end). Matches begin and end on grapheme boundaries.
std::optional<std::pair<size_t, size_t>> findMatch(std::string_view text, const std::vector<size_t>& bounds,
                                                   size_t from, std::string_view pattern, bool caseSensitive) {
  const size_t clusters = bounds.size() - 1;
  const std::string wanted = caseSensitive ? std::string(pattern) : foldCase(pattern);
  if (wanted.empty()) return std::nullopt;
  for (size_t start = from; start < clusters; ++start) {
    std::string seen;
    for (size_t end = start + 1; end <= clusters; ++end) {
      const auto cluster = text.substr(bounds[end - 1], bounds[end] - bounds[end - 1]);
      seen += caseSensitive ? std::string(cluster) : foldCase(cluster);
      if (seen.size() >= wanted.size()) {
        if (seen == wanted) return std::make_pair(start, end);
        break;
      }
      if (wanted.compare(0, seen.size(), seen) != 0) break;
    }
  }
  return std::nullopt;
}

std::string applyEntry(std::string text, const VocabularyEntry& entry) {
  size_t position = 0;  // in graphemes
  for (;;) {
    const auto bounds = graphemes::boundaries(text);
    auto match = findMatch(text, bounds, position, entry.pattern, entry.caseSensitive);
    if (!match) return text;
    const auto [start, end] = *match;
    const std::string_view matched(text.data() + bounds[start], bounds[end] - bounds[start]);
    std::string insert = entry.replacement;
    if (!entry.caseSensitive && startsWithUpperCaseLetter(matched)) insert = capitaliseFirst(insert);
    text = text.substr(0, bounds[start]) + insert + text.substr(bounds[end]);
    // Resume after the inserted text so it is never searched again.
    position = start + graphemes::count(insert);
  }
}


}  // namespace

std::string makeUUID() { return Uuid::random().uuidString(); }

std::vector<VocabularyEntry> defaultVocabulary() {
  static constexpr std::array<std::pair<const char*, const char*>, 7> kDefaults = {{{"gonna", "going to"},
                                                                                    {"wanna", "want to"},
                                                                                    {"gotta", "got to"},
                                                                                    {"kinda", "kind of"},
                                                                                    {"sorta", "sort of"},
                                                                                    {"lemme", "let me"},
                                                                                    {"gimme", "give me"}}};
  std::vector<VocabularyEntry> entries;
  for (const auto& [pattern, replacement] : kDefaults) entries.push_back({makeUUID(), pattern, replacement, false});
  return entries;
}

Result<std::vector<VocabularyEntry>> decodeVocabulary(std::string_view text) {
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return Error("The data couldn't be read because it isn't in the correct format.");
  if (!document.is_array()) return Error("Expected to decode an array of vocabulary entries.");
  std::vector<VocabularyEntry> entries;
  for (size_t i = 0; i < document.size(); ++i) {
    const json& item = document[i];
    const std::string where = "entry " + std::to_string(i);
    if (!item.is_object()) return Error(where + " is not an object");
    for (const char* key : {"id", "pattern", "replacement", "caseSensitive"})
      if (!item.contains(key)) return Error(where + " has no value for key \"" + key + "\"");
    if (!item["id"].is_string() || !Uuid::parse(item["id"].get<std::string>()))
      return Error(where + " has an invalid \"id\"");
    if (!item["pattern"].is_string() || !item["replacement"].is_string())
      return Error(where + " has a value of the wrong type");
    if (!item["caseSensitive"].is_boolean()) return Error(where + " has a value of the wrong type for \"caseSensitive\"");
    entries.push_back({item["id"].get<std::string>(), item["pattern"].get<std::string>(),
                       item["replacement"].get<std::string>(), item["caseSensitive"].get<bool>()});
  }
  return entries;
}

std::string encodeVocabulary(const std::vector<VocabularyEntry>& entries) {
  json document = json::array();
  for (const auto& e : entries)
    document.push_back({{"id", e.id}, {"pattern", e.pattern}, {"replacement", e.replacement}, {"caseSensitive", e.caseSensitive}});
  // Invalid UTF-8 in a hand-edited file is written back replaced, never thrown.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string postProcess(std::string_view input, const std::vector<VocabularyEntry>& vocabulary) {
  std::string text = normaliseBlanks(input);
  for (const auto& entry : vocabulary) text = applyEntry(std::move(text), entry);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPunctuation = {
      {{" ,", ","}, {" .", "."}, {" ?", "?"}, {" !", "!"}, {" :", ":"}, {" ;", ";"}, {"( ", "("}, {" )", ")"}}};
  for (const auto& [find, with] : kPunctuation) replaceAll(text, find, with);
  return capitaliseFirst(text);
}

PostProcessor::PostProcessor() : vocabularyURL_(paths::voxletDirectory() / "vocabulary.json") { loadVocabulary(); }

void PostProcessor::loadVocabulary() {
  std::error_code ec;
  if (!std::filesystem::exists(vocabularyURL_, ec)) {
    vocabulary_ = defaultVocabulary();
    saveVocabulary();
    return;
  }
  auto bytes = readFile(vocabularyURL_);
  auto decoded = bytes.ok() ? decodeVocabulary(*bytes) : Result<std::vector<VocabularyEntry>>(bytes.error());
  if (!decoded.ok()) {
    log(LogLevel::ERROR, LogCategory::Transcription, "Failed to load vocabulary: " + decoded.error().message);
    vocabulary_ = defaultVocabulary();  // the file stays as the user left it
    return;
  }
  vocabulary_ = std::move(decoded).value();
}

void PostProcessor::saveVocabulary() {
  Status status = ensureDirectory(vocabularyURL_.parent_path());
  // NOTE: written atomically, so a crash mid-write never leaves the user's
  // hand-edited file half written.
  if (status.ok()) status = writeFileAtomically(vocabularyURL_, encodeVocabulary(vocabulary_), 0600);
  if (!status.ok()) log(LogLevel::ERROR, LogCategory::Transcription, "Failed to save vocabulary: " + status.error().message);
}

}  // namespace voxlet
