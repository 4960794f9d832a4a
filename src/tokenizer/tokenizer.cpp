#include "tokenizer/tokenizer.h"

#include "core/text_rules.h"

#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "platform/base64.h"
#include "platform/files.h"

namespace voxlet {
namespace {

using Json = nlohmann::json;

const char* const kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
const std::string kMetaspace = "\xE2\x96\x81";  // U+2581 LOWER ONE EIGHTH BLOCK

std::string codepointToUtf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

std::vector<std::string> splitCharacters(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    const size_t n = std::min(utf8Length(static_cast<unsigned char>(text[i])), text.size() - i);
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// GPT-2's reversible map from bytes to printable characters.
struct ByteLevelTable {
  std::string byteToText[256];
  std::unordered_map<std::string, uint8_t> textToByte;

  ByteLevelTable() {
    int extra = 0;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      const uint32_t cp = printable ? static_cast<uint32_t>(b) : static_cast<uint32_t>(256 + extra++);
      byteToText[b] = codepointToUtf8(cp);
      textToByte[byteToText[b]] = static_cast<uint8_t>(b);
    }
  }
};

const ByteLevelTable& byteLevel() {
  static const ByteLevelTable table;
  return table;
}

// SentencePiece's compiled normalisation rules ("precompiled_charsmap"): a
// little-endian 32-bit size, a double-array trie of that many bytes over
// UTF-8 keys, then the NUL-terminated replacement texts the trie's values
// index. At each position the longest key starting there is replaced; any
// other character is kept as it is.
class PrecompiledCharsMap {
 public:
  static Result<std::shared_ptr<const PrecompiledCharsMap>> parse(std::string_view blob) {
    const Error malformed("tokenizer.json: malformed precompiled character map");
    if (blob.size() < 4) return malformed;
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(blob[i])); };
    const uint32_t trieBytes = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    if (trieBytes == 0 || trieBytes % 4 != 0 || trieBytes > blob.size() - 4) return malformed;
    auto map = std::make_shared<PrecompiledCharsMap>();
    map->units_.resize(trieBytes / 4);
    for (size_t i = 0; i < map->units_.size(); ++i) {
      const size_t at = 4 + 4 * i;
      map->units_[i] = byte(at) | byte(at + 1) << 8 | byte(at + 2) << 16 | byte(at + 3) << 24;
    }
    map->replacements_ = std::string(blob.substr(4 + trieBytes));
    return std::shared_ptr<const PrecompiledCharsMap>(std::move(map));
  }

  std::string apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
      const auto [length, value] = longestKey(text.substr(at));
      if (length > 0) {
        out += replacements_.c_str() + value;  // stops at its NUL (the string's own at the end)
        at += length;
        continue;
      }
      const size_t n = std::min(utf8Length(static_cast<unsigned char>(text[at])), text.size() - at);
      out.append(text.substr(at, n));
      at += n;
    }
    return out;
  }

 private:
  // Unit fields of the double array: a leaf flag, the child offset, the
  // label a child must carry, and a leaf's value.
  static bool hasLeaf(uint32_t unit) { return ((unit >> 8) & 1) == 1; }
  static uint32_t offset(uint32_t unit) { return (unit >> 10) << ((unit & (1U << 9)) >> 6); }
  static uint32_t label(uint32_t unit) { return unit & ((1U << 31) | 0xFF); }
  static uint32_t value(uint32_t unit) { return unit & ((1U << 31) - 1); }

  // Length and replacement offset of the longest key that prefixes `key`; {0, 0} when none does.
  std::pair<size_t, size_t> longestKey(std::string_view key) const {
    std::pair<size_t, size_t> found{0, 0};
    size_t node = offset(units_[0]);
    for (size_t i = 0; i < key.size(); ++i) {
      const auto c = static_cast<unsigned char>(key[i]);
      node ^= c;
      if (node >= units_.size() || label(units_[node]) != c) break;
      const uint32_t unit = units_[node];
      node ^= offset(unit);
      if (!hasLeaf(unit)) continue;
      if (node >= units_.size()) break;
      if (value(units_[node]) < replacements_.size()) found = {i + 1, value(units_[node])};
    }
    return found;
  }

  std::vector<uint32_t> units_;
  std::string replacements_;
};

// One step of the normaliser chain.
struct NormalizerStep {
  enum class Kind { Unicode, Lowercase, Replace, Strip, Prepend, Precompiled } kind;
  const icu::Normalizer2* form = nullptr;
  std::string pattern, content;
  bool left = false, right = false;
  std::shared_ptr<const icu::RegexPattern> regex;  // a Replace of a regular expression
  std::shared_ptr<const PrecompiledCharsMap> charsMap;
};

Result<std::vector<NormalizerStep>> parseNormalizer(const Json& node) {
  std::vector<NormalizerStep> steps;
  if (node.is_null()) return steps;
  if (!node.is_object() || !node.contains("type")) return Error("tokenizer.json: malformed normalizer");
  const std::string type = node["type"].get<std::string>();
  UErrorCode status = U_ZERO_ERROR;
  auto unicode = [&](const icu::Normalizer2* form) -> Result<std::vector<NormalizerStep>> {
    if (U_FAILURE(status) || form == nullptr) return Error("Unicode normalisation is unavailable");
    steps.push_back({NormalizerStep::Kind::Unicode, form, {}, {}, false, false, nullptr, nullptr});
    return steps;
  };
  if (type == "Sequence") {
    for (const auto& child : node.value("normalizers", Json::array())) {
      auto more = VOXLET_TRY(parseNormalizer(child));
      steps.insert(steps.end(), more.begin(), more.end());
    }
    return steps;
  }
  if (type == "NFC") return unicode(icu::Normalizer2::getNFCInstance(status));
  if (type == "NFD") return unicode(icu::Normalizer2::getNFDInstance(status));
  if (type == "NFKC") return unicode(icu::Normalizer2::getNFKCInstance(status));
  if (type == "NFKD") return unicode(icu::Normalizer2::getNFKDInstance(status));
  if (type == "Precompiled") {
    // An empty map (a model trained without normalisation) changes nothing.
    const std::string encoded = node.value("precompiled_charsmap", std::string());
    if (encoded.empty()) return steps;
    const auto blob = base64DecodeStrict(encoded);
    if (!blob) return Error("tokenizer.json: the precompiled character map is not Base64");
    NormalizerStep step{NormalizerStep::Kind::Precompiled, nullptr, {}, {}, false, false, nullptr, nullptr};
    step.charsMap = VOXLET_TRY(PrecompiledCharsMap::parse(*blob));
    steps.push_back(std::move(step));
    return steps;
  }
  if (type == "Lowercase") {
    steps.push_back({NormalizerStep::Kind::Lowercase, nullptr, {}, {}, false, false, nullptr, nullptr});
    return steps;
  }
  if (type == "Strip") {
    steps.push_back({NormalizerStep::Kind::Strip, nullptr, {}, {}, node.value("strip_left", true),
                     node.value("strip_right", true), nullptr, nullptr});
    return steps;
  }
  if (type == "Prepend") {
    steps.push_back({NormalizerStep::Kind::Prepend, nullptr, {}, node.value("prepend", std::string()), false, false, nullptr, nullptr});
    return steps;
  }
  if (type == "Replace") {
    const auto& pattern = node.value("pattern", Json::object());
    NormalizerStep step{NormalizerStep::Kind::Replace, nullptr, {}, node.value("content", std::string()), false, false, nullptr, nullptr};
    if (pattern.contains("String")) {
      step.pattern = pattern["String"].get<std::string>();
    } else if (pattern.contains("Regex")) {
      // DeBERTa-v3's tokenizer folds runs of spaces with " {2,}".
      UParseError parseError{};
      std::shared_ptr<const icu::RegexPattern> compiled(icu::RegexPattern::compile(
          icu::UnicodeString::fromUTF8(pattern["Regex"].get<std::string>()), 0, parseError, status));
      if (U_FAILURE(status) || compiled == nullptr)
        return Error("tokenizer.json: the Replace pattern is not a valid regular expression");
      step.regex = std::move(compiled);
    } else {
      return Error("tokenizer.json: malformed Replace normalizer");
    }
    steps.push_back(std::move(step));
    return steps;
  }
  return Error("tokenizer.json: unsupported normalizer " + type);
}

// `text` without the white space at its start and/or end: any character of
// Unicode's White_Space (no-break and ideographic spaces, NEL...), not only
// ASCII's, as Hugging Face's Strip normalizer (Rust's char::is_whitespace).
std::string stripWhiteSpace(const std::string& text, bool left, bool right) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(std::min<size_t>(text.size(), std::numeric_limits<int32_t>::max()));
  int32_t begin = 0, end = length;
  while (left && begin < end) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, end, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  while (right && end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(s, begin, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  if (end == length) return text.substr(static_cast<size_t>(begin));
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string normalize(const std::vector<NormalizerStep>& steps, std::string text) {
  for (const auto& step : steps) {
    switch (step.kind) {
      case NormalizerStep::Kind::Unicode: {
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString result = step.form->normalize(icu::UnicodeString::fromUTF8(text), status);
        if (U_SUCCESS(status)) {
          text.clear();
          result.toUTF8String(text);
        }
        break;
      }
      case NormalizerStep::Kind::Lowercase: {
        icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
        value.toLower();
        text.clear();
        value.toUTF8String(text);
        break;
      }
      case NormalizerStep::Kind::Replace: {
        if (!step.regex) {
          replaceAll(text, step.pattern, step.content);
          break;
        }
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
        std::unique_ptr<icu::RegexMatcher> matcher(step.regex->matcher(value, status));
        if (U_FAILURE(status)) break;
        // The content is literal text, not a template with group references.
        icu::UnicodeString content = icu::UnicodeString::fromUTF8(step.content);
        content.findAndReplace("\\", "\\\\").findAndReplace("$", "\\$");
        const icu::UnicodeString replaced = matcher->replaceAll(content, status);
        if (U_SUCCESS(status)) {
          text.clear();
          replaced.toUTF8String(text);
        }
        break;
      }
      case NormalizerStep::Kind::Strip:
        text = stripWhiteSpace(text, step.left, step.right);
        break;
      case NormalizerStep::Kind::Prepend:
        if (!text.empty()) text = step.content + text;
        break;
      case NormalizerStep::Kind::Precompiled:
        text = step.charsMap->apply(text);
        break;
    }
  }
  return text;
}

// Splits text by a regex, keeping both matches and the text between them.
class RegexSplitter {
 public:
  static Result<std::unique_ptr<RegexSplitter>> create(const std::string& pattern, bool invert) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status) || compiled == nullptr)
      return Error("tokenizer.json: the split pattern is not a valid regular expression");
    auto splitter = std::make_unique<RegexSplitter>();
    splitter->pattern_ = std::move(compiled);
    splitter->invert_ = invert;
    return splitter;
  }

  std::vector<std::string> split(const std::string& text) const {
    std::vector<std::string> pieces;
    icu::UnicodeString value = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(value, status));
    if (U_FAILURE(status)) return {text};
    auto add = [&](int32_t begin, int32_t end) {
      if (end <= begin) return;
      std::string piece;
      value.tempSubStringBetween(begin, end).toUTF8String(piece);
      pieces.push_back(std::move(piece));
    };
    int32_t last = 0;
    while (matcher->find(status) && U_SUCCESS(status)) {
      const int32_t begin = matcher->start(status);
      const int32_t end = matcher->end(status);
      if (end == begin) continue;
      if (invert_) {
        add(begin, end);
      } else {
        add(last, begin);
        add(begin, end);
      }
      last = end;
    }
    if (!invert_) add(last, value.length());
    return pieces;
  }

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
  bool invert_ = false;
};

struct AddedToken {
  std::string content;
  int id;
};

// Behaviour common to both models: added tokens, vocabulary lookups.
class TokenizerBase : public Tokenizer {
 public:
  std::optional<int> tokenId(std::string_view token) const override {
    auto added = addedByContent_.find(std::string(token));
    if (added != addedByContent_.end()) return added->second;
    auto found = vocabulary_.find(std::string(token));
    if (found != vocabulary_.end()) return found->second;
    return std::nullopt;
  }
  int vocabularySize() const override { return static_cast<int>(idToToken_.size()); }

  std::vector<int> encode(std::string_view text) const override {
    std::vector<int> ids;
    size_t segmentStart = 0;
    size_t at = 0;
    while (at < text.size()) {
      const AddedToken* match = nullptr;
      for (const auto& token : added_)  // longest first
        if (text.compare(at, token.content.size(), token.content) == 0) {
          match = &token;
          break;
        }
      if (match == nullptr) {
        ++at;
        continue;
      }
      encodeSegment(text.substr(segmentStart, at - segmentStart), ids);
      ids.push_back(match->id);
      at += match->content.size();
      segmentStart = at;
    }
    encodeSegment(text.substr(segmentStart), ids);
    return ids;
  }

  std::string decode(std::span<const int> ids) const override {
    std::string out;
    std::vector<std::string> run;  // consecutive model tokens, decoded together
    auto flush = [&] {
      if (!run.empty()) out += decodeTokens(run, out.empty());
      run.clear();
    };
    for (int id : ids) {
      if (id < 0 || id >= static_cast<int>(idToToken_.size())) continue;
      if (isAdded_[id]) {
        flush();
        out += idToToken_[id];
      } else {
        run.push_back(idToToken_[id]);
      }
    }
    flush();
    return out;
  }

 protected:
  virtual void encodeSegment(std::string_view text, std::vector<int>& ids) const = 0;
  virtual std::string decodeTokens(const std::vector<std::string>& tokens, bool atStart) const = 0;

  // What both models read after their vocabularies: the added tokens, the
  // normalizer and the pre-tokenizer chain.
  Status readPipeline(const Json& root) {
    VOXLET_TRY_STATUS(readAddedTokens(root));
    normalizer_ = VOXLET_TRY(parseNormalizer(root.value("normalizer", Json())));
    return readPreTokenizer(root.value("pre_tokenizer", Json()));
  }

  // Flattens "Sequence" nodes; every other step is the model's to accept or refuse.
  Status readPreTokenizer(const Json& node) {
    if (node.is_null()) return Status::success();
    const std::string type = node.value("type", std::string());
    if (type == "Sequence") {
      for (const auto& child : node.value("pretokenizers", Json::array())) VOXLET_TRY_STATUS(readPreTokenizer(child));
      return Status::success();
    }
    return readPreTokenizerStep(node, type);
  }
  virtual Status readPreTokenizerStep(const Json& node, const std::string& type) = 0;

  Status readAddedTokens(const Json& root) {
    for (const auto& entry : root.value("added_tokens", Json::array())) {
      if (!entry.is_object() || !entry.contains("id") || !entry.contains("content") || !entry["id"].is_number_integer() ||
          !entry["content"].is_string())
        return Error("tokenizer.json: malformed added token");
      const int id = entry["id"].get<int>();
      if (id < 0 || id > (1 << 24)) return Error("tokenizer.json: added token id out of range");
      const std::string content = entry["content"].get<std::string>();
      if (content.empty()) continue;
      added_.push_back({content, id});
      addedByContent_[content] = id;
      setToken(id, content, true);
    }
    std::stable_sort(added_.begin(), added_.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.content.size() > b.content.size(); });
    return Status::success();
  }

  void setToken(int id, const std::string& token, bool added) {
    if (id >= static_cast<int>(idToToken_.size())) {
      idToToken_.resize(id + 1);
      isAdded_.resize(id + 1, false);
    }
    idToToken_[id] = token;
    isAdded_[id] = added;
  }

  std::unordered_map<std::string, int> vocabulary_;
  std::vector<std::string> idToToken_;
  std::vector<bool> isAdded_;
  std::vector<AddedToken> added_;
  std::unordered_map<std::string, int> addedByContent_;
  std::vector<NormalizerStep> normalizer_;
};

class BpeTokenizer final : public TokenizerBase {
 public:
  static Result<std::unique_ptr<Tokenizer>> create(const Json& root) {
    auto tokenizer = std::make_unique<BpeTokenizer>();
    const Json& model = root["model"];
    if (!model.contains("vocab") || !model["vocab"].is_object()) return Error("tokenizer.json: BPE model without vocab");
    for (const auto& [token, id] : model["vocab"].items()) {
      if (!id.is_number_integer() || id.get<int>() < 0 || id.get<int>() > (1 << 24))
        return Error("tokenizer.json: malformed vocab entry");
      tokenizer->vocabulary_[token] = id.get<int>();
      tokenizer->setToken(id.get<int>(), token, false);
    }
    int rank = 0;
    for (const auto& merge : model.value("merges", Json::array())) {
      std::string left, right;
      if (merge.is_string()) {
        const std::string text = merge.get<std::string>();
        const size_t space = text.find(' ', 1);
        if (space == std::string::npos) return Error("tokenizer.json: malformed merge \"" + text + "\"");
        left = text.substr(0, space);
        right = text.substr(space + 1);
      } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
        left = merge[0].get<std::string>();
        right = merge[1].get<std::string>();
      } else {
        return Error("tokenizer.json: malformed merge");
      }
      tokenizer->ranks_.emplace(left + '\x01' + right, rank++);
    }
    VOXLET_TRY_STATUS(tokenizer->readPipeline(root));
    if (tokenizer->splitters_.empty() && tokenizer->byteLevel_) {
      tokenizer->splitters_.push_back(VOXLET_TRY(RegexSplitter::create(kGpt2Pattern, false)));
    }
    return std::unique_ptr<Tokenizer>(std::move(tokenizer));
  }

 private:
  Status readPreTokenizerStep(const Json& node, const std::string& type) override {
    if (type == "Split") {
      const auto& pattern = node.value("pattern", Json::object());
      std::string regex;
      if (pattern.contains("Regex")) {
        regex = pattern["Regex"].get<std::string>();
      } else if (pattern.contains("String")) {
        // A literal: quote it for ICU.
        regex = "\\Q" + pattern["String"].get<std::string>() + "\\E";
      } else {
        return Error("tokenizer.json: malformed Split pattern");
      }
      const std::string behavior = node.value("behavior", std::string("Isolated"));
      if (behavior != "Isolated") return Error("tokenizer.json: Split behaviour " + behavior + " is not supported");
      splitters_.push_back(VOXLET_TRY(RegexSplitter::create(regex, node.value("invert", false))));
      return Status::success();
    }
    if (type == "ByteLevel") {
      byteLevel_ = true;
      addPrefixSpace_ = node.value("add_prefix_space", false);
      if (node.value("use_regex", true)) splitters_.push_back(VOXLET_TRY(RegexSplitter::create(kGpt2Pattern, false)));
      return Status::success();
    }
    return Error("tokenizer.json: unsupported pre-tokenizer " + type);
  }

  void encodeSegment(std::string_view segment, std::vector<int>& ids) const override {
    if (segment.empty()) return;
    std::string text = normalize(normalizer_, std::string(segment));
    if (addPrefixSpace_ && !text.empty() && text[0] != ' ') text = std::string(1, ' ') + text;
    std::vector<std::string> pieces{text};
    for (const auto& splitter : splitters_) {
      std::vector<std::string> next;
      for (const auto& piece : pieces) {
        auto parts = splitter->split(piece);
        next.insert(next.end(), parts.begin(), parts.end());
      }
      pieces = std::move(next);
    }
    for (const auto& piece : pieces) encodeWord(piece, ids);
  }

  void encodeWord(const std::string& word, std::vector<int>& ids) const {
    {
      std::lock_guard lock(cacheMutex_);
      auto cached = cache_.find(word);
      if (cached != cache_.end()) {
        ids.insert(ids.end(), cached->second.begin(), cached->second.end());
        return;
      }
    }
    std::vector<std::string> symbols;
    if (byteLevel_) {
      for (unsigned char byte : word) symbols.push_back(byteLevel().byteToText[byte]);
    } else {
      symbols = splitCharacters(word);
    }
    // Merge the best-ranked adjacent pair until no pair has a rank.
    while (symbols.size() > 1) {
      int bestRank = std::numeric_limits<int>::max();
      size_t best = 0;
      for (size_t i = 0; i + 1 < symbols.size(); ++i) {
        auto found = ranks_.find(symbols[i] + '\x01' + symbols[i + 1]);
        if (found != ranks_.end() && found->second < bestRank) {
          bestRank = found->second;
          best = i;
        }
      }
      if (bestRank == std::numeric_limits<int>::max()) break;
      symbols[best] += symbols[best + 1];
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    std::vector<int> result;
    for (const auto& symbol : symbols) {
      auto found = vocabulary_.find(symbol);
      if (found != vocabulary_.end()) {
        result.push_back(found->second);
      } else if (!byteLevel_) {
        // Fall back on single characters; a character outside the vocabulary is dropped.
        for (const auto& ch : splitCharacters(symbol)) {
          auto single = vocabulary_.find(ch);
          if (single != vocabulary_.end()) result.push_back(single->second);
        }
      }
    }
    ids.insert(ids.end(), result.begin(), result.end());
    std::lock_guard lock(cacheMutex_);
    if (cache_.size() > 50000) cache_.clear();
    cache_.emplace(word, std::move(result));
  }

  std::string decodeTokens(const std::vector<std::string>& tokens, bool) const override {
    std::string joined;
    for (const auto& token : tokens) joined += token;
    if (!byteLevel_) return joined;
    std::string bytes;
    const auto& table = byteLevel().textToByte;
    for (const auto& ch : splitCharacters(joined)) {
      auto found = table.find(ch);
      bytes += found != table.end() ? static_cast<char>(found->second) : '?';
    }
    return bytes;
  }

  std::unordered_map<std::string, int> ranks_;
  std::vector<std::unique_ptr<RegexSplitter>> splitters_;
  bool byteLevel_ = false;
  bool addPrefixSpace_ = false;
  mutable std::mutex cacheMutex_;
  mutable std::unordered_map<std::string, std::vector<int>> cache_;
};

class UnigramTokenizer final : public TokenizerBase {
 public:
  static Result<std::unique_ptr<Tokenizer>> create(const Json& root) {
    auto tokenizer = std::make_unique<UnigramTokenizer>();
    const Json& model = root["model"];
    if (!model.contains("vocab") || !model["vocab"].is_array()) return Error("tokenizer.json: Unigram model without vocab");
    int id = 0;
    double minScore = 0.0;
    for (const auto& entry : model["vocab"]) {
      if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
        return Error("tokenizer.json: malformed Unigram vocab entry");
      const std::string piece = entry[0].get<std::string>();
      tokenizer->vocabulary_.emplace(piece, id);
      tokenizer->scores_.push_back(entry[1].get<double>());
      tokenizer->setToken(id, piece, false);
      tokenizer->maxPieceBytes_ = std::max(tokenizer->maxPieceBytes_, piece.size());
      minScore = std::min(minScore, entry[1].get<double>());
      ++id;
    }
    if (model.contains("unk_id") && model["unk_id"].is_number_integer()) {
      tokenizer->unknownId_ = model["unk_id"].get<int>();
      if (*tokenizer->unknownId_ < 0 || *tokenizer->unknownId_ >= id) return Error("tokenizer.json: unk_id out of range");
    }
    tokenizer->unknownScore_ = minScore - 10.0;
    tokenizer->byteFallback_ = model.value("byte_fallback", false);
    VOXLET_TRY_STATUS(tokenizer->readPipeline(root));
    return std::unique_ptr<Tokenizer>(std::move(tokenizer));
  }

 private:
  Status readPreTokenizerStep(const Json& node, const std::string& type) override {
    if (type == "WhitespaceSplit") {
      whitespaceSplit_ = true;
      return Status::success();
    }
    if (type == "Metaspace") {
      metaspace_ = true;
      replacement_ = node.value("replacement", kMetaspace);
      const std::string scheme = node.value("prepend_scheme", std::string());
      prependAlways_ = scheme.empty() ? node.value("add_prefix_space", true) : scheme != "never";
      splitWords_ = node.value("split", true);
      return Status::success();
    }
    return Error("tokenizer.json: unsupported pre-tokenizer " + type + " for a Unigram model");
  }

  void encodeSegment(std::string_view segment, std::vector<int>& ids) const override {
    if (segment.empty()) return;
    std::string text = normalize(normalizer_, std::string(segment));
    std::vector<std::string> words;
    if (whitespaceSplit_) {
      std::string current;
      for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
          if (!current.empty()) words.push_back(std::move(current));
          current.clear();
        } else {
          current += c;
        }
      }
      if (!current.empty()) words.push_back(current);
    } else {
      words.push_back(text);
    }
    for (auto& word : words) {
      if (metaspace_) {
        replaceAll(word, " ", replacement_);
        if (prependAlways_ && word.compare(0, replacement_.size(), replacement_) != 0) word = replacement_ + word;
        if (splitWords_) {
          // Each piece starts at a replacement character.
          size_t start = 0;
          for (size_t at = word.find(replacement_, replacement_.size()); at != std::string::npos;
               at = word.find(replacement_, at + replacement_.size())) {
            viterbi(word.substr(start, at - start), ids);
            start = at;
          }
          viterbi(word.substr(start), ids);
          continue;
        }
      }
      viterbi(word, ids);
    }
  }

  // Best-scoring segmentation of `text` into vocabulary pieces.
  void viterbi(const std::string& text, std::vector<int>& ids) const {
    if (text.empty()) return;
    const size_t n = text.size();
    std::vector<double> best(n + 1, -std::numeric_limits<double>::infinity());
    std::vector<int> pieceAt(n + 1, -1);      // id ending here (-1: unknown character)
    std::vector<size_t> startAt(n + 1, 0);
    best[0] = 0.0;
    for (size_t start = 0; start < n; ++start) {
      if (best[start] == -std::numeric_limits<double>::infinity()) continue;
      const size_t charLength = std::min(utf8Length(static_cast<unsigned char>(text[start])), n - start);
      bool single = false;
      for (size_t length = 1; length <= maxPieceBytes_ && start + length <= n; ++length) {
        auto found = vocabulary_.find(text.substr(start, length));
        if (found == vocabulary_.end()) continue;
        if (length == charLength) single = true;
        const double score = best[start] + scores_[found->second];
        if (score > best[start + length]) {
          best[start + length] = score;
          pieceAt[start + length] = found->second;
          startAt[start + length] = start;
        }
      }
      if (!single) {
        const double score = best[start] + unknownScore_;
        if (score > best[start + charLength]) {
          best[start + charLength] = score;
          pieceAt[start + charLength] = -1;
          startAt[start + charLength] = start;
        }
      }
    }
    std::vector<std::pair<int, std::string>> pieces;
    for (size_t end = n; end > 0; end = startAt[end])
      pieces.emplace_back(pieceAt[end], text.substr(startAt[end], end - startAt[end]));
    std::reverse(pieces.begin(), pieces.end());
    bool lastWasUnknown = false;
    for (const auto& [id, piece] : pieces) {
      if (id >= 0) {
        ids.push_back(id);
        lastWasUnknown = false;
        continue;
      }
      if (byteFallback_) {
        bool all = true;
        std::vector<int> bytes;
        for (unsigned char byte : piece) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", byte);
          auto found = vocabulary_.find(name);
          if (found == vocabulary_.end()) {
            all = false;
            break;
          }
          bytes.push_back(found->second);
        }
        if (all) {
          ids.insert(ids.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      // Consecutive unknown characters become one unknown token.
      if (unknownId_ && !lastWasUnknown) ids.push_back(*unknownId_);
      lastWasUnknown = true;
    }
  }

  std::string decodeTokens(const std::vector<std::string>& tokens, bool atStart) const override {
    std::string out;
    for (const auto& token : tokens) {
      unsigned value = 0;
      if (byteFallback_ && token.size() == 6 && token.compare(0, 3, "<0x") == 0 && token[5] == '>' &&
          std::sscanf(token.c_str() + 3, "%2X", &value) == 1) {
        out += static_cast<char>(value);
      } else {
        out += token;
      }
    }
    if (!metaspace_) return out;
    replaceAll(out, replacement_, " ");
    if (atStart && prependAlways_ && !out.empty() && out[0] == ' ') out.erase(0, 1);
    return out;
  }

  std::vector<double> scores_;
  std::optional<int> unknownId_;
  double unknownScore_ = -10.0;
  bool byteFallback_ = false;
  size_t maxPieceBytes_ = 1;
  bool whitespaceSplit_ = false;
  bool metaspace_ = false;
  std::string replacement_ = kMetaspace;
  bool prependAlways_ = true;
  bool splitWords_ = true;
};

}  // namespace

Result<std::unique_ptr<Tokenizer>> Tokenizer::fromJson(std::string_view json) {
  Json root = Json::parse(json, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return Error("tokenizer.json is not valid JSON");
  if (!root.contains("model") || !root["model"].is_object()) return Error("tokenizer.json has no model");
  const std::string type = root["model"].value("type", std::string("BPE"));
  try {
    if (type == "BPE") return BpeTokenizer::create(root);
    if (type == "Unigram") return UnigramTokenizer::create(root);
  } catch (const Json::exception& error) {
    return Error(std::string("tokenizer.json is malformed: ") + error.what());
  }
  return Error("tokenizer.json: unsupported model type " + type);
}

Result<std::unique_ptr<Tokenizer>> Tokenizer::fromFile(const std::filesystem::path& path) {
  auto text = readFile(path);
  if (!text.ok()) return Error("Cannot read " + path.filename().string() + ": " + text.error().message);
  return fromJson(*text);
}

}  // namespace voxlet
