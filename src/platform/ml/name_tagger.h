#pragma once
// Candidate names in running text (people, places, organisations) and the
// text's sentences, standing in for a platform language tagger.
//
// HeuristicNameTagger finds names by capitalisation, not by a trained model:
// - words come from ICU word breaks; whitespace and punctuation are skipped;
// - a name is a run of neighbouring capitalised words (an inner "of", "de",
//   "van", "von", "da" or "the" may join two of them, as in "Bank of America");
// - a run of one word at the start of a sentence is skipped when it is a
//   common sentence opener ("The", "This", "I", …), as are runs made only of
//   such words, month and weekday names;
// - an organisation holds a company or institution word ("Inc", "Corp",
//   "University", "Bank", …) or is an acronym of 2 to 6 capitals;
// - a place follows "in", "at", "from", "to", "near" or "visit", or ends in a
//   place word ("City", "Street", "River", …);
// - everything else is a person.
// Results come in text order. Not thread-safe: one call at a time.

#include <string>
#include <string_view>
#include <vector>

namespace voxlet {

enum class NameTag { personalName, placeName, organizationName };

struct TaggedName {
  std::string text;
  NameTag tag = NameTag::personalName;
  bool operator==(const TaggedName&) const = default;
};

class NameTagger {
 public:
  virtual ~NameTagger() = default;
  virtual std::vector<TaggedName> names(std::string_view text) = 0;
};

class HeuristicNameTagger final : public NameTagger {
 public:
  std::vector<TaggedName> names(std::string_view text) override;
};

// ICU sentence breaks (root locale); each sentence trimmed, empty ones dropped.
std::vector<std::string> splitSentencesICU(std::string_view text);

}  // namespace voxlet
