#pragma once
// The rule-based clean-up every local transcription passes through: blanks
// normalised, the user's vocabulary of literal replacements applied, blanks
// before punctuation and inside parentheses closed up, the first character
// capitalised. No language model.
//
// The vocabulary lives in ~/.voxlet/vocabulary.json, read once at creation
// (written with the defaults when missing). Lengths and positions are counted
// in grapheme clusters. One instance per owner, used on its owner's thread;
// no lock.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace voxlet {

struct VocabularyEntry {
  std::string id;  // UUID, standard 36-character form
  std::string pattern;
  std::string replacement;
  bool caseSensitive = false;

  bool operator==(const VocabularyEntry&) const = default;
};

// The built-in contractions ("gonna" -> "going to", ...), each with a fresh id.
std::vector<VocabularyEntry> defaultVocabulary();

// JSON array of {"id","pattern","replacement","caseSensitive"}; all four keys
// are required and typed, else the whole text is refused.
Result<std::vector<VocabularyEntry>> decodeVocabulary(std::string_view json);
std::string encodeVocabulary(const std::vector<VocabularyEntry>& entries);

// A fresh random (version 4) UUID in upper-case text form.
std::string makeUUID();

// The four clean-up steps with the given vocabulary. Pure.
std::string postProcess(std::string_view text, const std::vector<VocabularyEntry>& vocabulary);

class PostProcessor {
 public:
  // Loads ~/.voxlet/vocabulary.json (from $HOME now). Never fails: problems
  // are logged and the defaults used.
  PostProcessor();

  std::string process(std::string_view text) const { return postProcess(text, vocabulary_); }

  const std::vector<VocabularyEntry>& vocabulary() const { return vocabulary_; }
  const std::filesystem::path& vocabularyURL() const { return vocabularyURL_; }

 private:
  void loadVocabulary();
  void saveVocabulary();

  std::vector<VocabularyEntry> vocabulary_;
  std::filesystem::path vocabularyURL_;
};

}  // namespace voxlet
