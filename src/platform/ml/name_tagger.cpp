#include "platform/ml/name_tagger.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <set>

namespace voxlet {
namespace {

const std::set<std::string>& openers() {
  static const std::set<std::string> words = {
      "The", "A", "An", "This", "That", "These", "Those", "I", "We", "You", "He", "She", "It", "They", "My", "Our",
      "Your", "His", "Her", "Their", "If", "When", "Then", "So", "But", "And", "Or", "Yes", "No", "Please", "Thanks",
      "Hello", "Hi", "Hey", "Ok", "Okay", "Well", "Also", "Just", "Let", "Let's", "What", "Why", "How", "Where", "Who",
      "There", "Here", "Today", "Tomorrow", "Yesterday", "Now", "Maybe", "Can", "Could", "Would", "Should", "Will",
      "Is", "Are", "Was", "Do", "Did", "Don't", "In", "On", "At", "For", "From", "To", "With", "After", "Before",
      "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday", "January", "February", "March",
      "April", "May", "June", "July", "August", "September", "October", "November", "December"};
  return words;
}

const std::set<std::string>& joiners() {
  static const std::set<std::string> words = {"of", "de", "van", "von", "da", "the", "del", "la"};
  return words;
}

const std::set<std::string>& organisationWords() {
  static const std::set<std::string> words = {
      "Inc", "Corp", "Corporation", "Ltd", "LLC", "GmbH", "AG", "SA", "Company", "Co", "Group", "University",
      "College", "Bank", "Institute", "Foundation", "Agency", "Association", "Labs", "Technologies", "Systems",
      "Ministry", "Department", "Council", "Committee", "Club", "Party", "Records", "Studios", "Airlines"};
  return words;
}

const std::set<std::string>& placeWords() {
  static const std::set<std::string> words = {
      "City", "Street", "St", "Avenue", "Road", "River", "Lake", "Mountain", "Mount", "Island", "Islands", "County",
      "Valley", "Bay", "Park", "Square", "Beach", "Airport", "Station", "Kingdom", "Republic", "States"};
  return words;
}

const std::set<std::string>& placePrepositions() {
  static const std::set<std::string> words = {"in", "at", "from", "to", "near", "visit", "visiting", "into"};
  return words;
}

bool isCapitalised(const icu::UnicodeString& word) { return word.length() > 0 && u_isupper(word.char32At(0)); }

bool isAcronym(const icu::UnicodeString& word) {
  if (word.length() < 2 || word.length() > 6) return false;
  for (int32_t i = 0; i < word.length(); ++i)
    if (!u_isupper(word.charAt(i))) return false;
  return true;
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

struct Word {
  icu::UnicodeString text;
  int32_t start = 0, end = 0;
  bool sentenceStart = false;
};

std::string trimmed(std::string_view text) {
  const char* blanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(blanks) - first + 1));
}

}  // namespace

std::vector<std::string> splitSentencesICU(std::string_view text) {
  const auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
  std::vector<std::string> sentences;
  if (U_FAILURE(status) || !it) {
    if (auto t = trimmed(text); !t.empty()) sentences.push_back(t);
    return sentences;
  }
  it->setText(u);
  for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    auto sentence = trimmed(utf8(u.tempSubStringBetween(start, end)));
    if (!sentence.empty()) sentences.push_back(std::move(sentence));
  }
  return sentences;
}

std::vector<TaggedName> HeuristicNameTagger::names(std::string_view text) {
  const auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> wordsIt(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
  std::unique_ptr<icu::BreakIterator> sentencesIt(
      icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !wordsIt || !sentencesIt) return {};
  sentencesIt->setText(u);
  wordsIt->setText(u);
  std::vector<Word> words;
  for (int32_t start = wordsIt->first(), end = wordsIt->next(); end != icu::BreakIterator::DONE;
       start = end, end = wordsIt->next()) {
    if (wordsIt->getRuleStatus() == UBRK_WORD_NONE) continue;  // spaces and punctuation
    words.push_back({u.tempSubStringBetween(start, end), start, end, sentencesIt->isBoundary(start) || start == 0});
  }
  // A sentence start is the first word after a sentence boundary.
  for (size_t i = 1; i < words.size(); ++i) {
    const int32_t boundary = sentencesIt->preceding(words[i].start + 1);
    words[i].sentenceStart = boundary != icu::BreakIterator::DONE && boundary > words[i - 1].start;
  }
  if (!words.empty()) words[0].sentenceStart = true;

  std::vector<TaggedName> found;
  for (size_t i = 0; i < words.size();) {
    if (!isCapitalised(words[i].text)) {
      ++i;
      continue;
    }
    size_t last = i;
    while (true) {
      if (last + 1 < words.size() && isCapitalised(words[last + 1].text) && !words[last + 1].sentenceStart) {
        ++last;
      } else if (last + 2 < words.size() && joiners().count(utf8(words[last + 1].text)) &&
                 isCapitalised(words[last + 2].text) && !words[last + 2].sentenceStart) {
        last += 2;
      } else {
        break;
      }
    }
    size_t first = i;
    // A sentence opener in front of a name is not part of it ("The Acme Corp").
    if (words[i].sentenceStart && openers().count(utf8(words[i].text))) ++first;
    bool onlyOpeners = true;
    for (size_t k = first; k <= last && onlyOpeners; ++k) onlyOpeners = openers().count(utf8(words[k].text)) > 0;
    if (first <= last && !onlyOpeners) {
      const std::string lastWord = utf8(words[last].text);
      NameTag tag = NameTag::personalName;
      bool organisation = first == last && isAcronym(words[first].text);
      for (size_t k = first; k <= last; ++k) organisation = organisation || organisationWords().count(utf8(words[k].text));
      if (organisation) {
        tag = NameTag::organizationName;
      } else if (placeWords().count(lastWord) ||
                 (first > 0 && placePrepositions().count(utf8(words[first - 1].text)))) {
        tag = NameTag::placeName;
      }
      found.push_back({utf8(u.tempSubStringBetween(words[first].start, words[last].end)), tag});
    }
    i = last + 1;
  }
  return found;
}

}  // namespace voxlet
