#include "core/text_rules.h"

#include <gtest/gtest.h>

namespace voxlet {
namespace {

// Both trims walk the same code points from each end and differ only in what
// they drop: line breaks stay for trimmingBlanks, go for the other.
TEST(TextRulesTest, TrimmingStopsAtTheFirstKeptCodePointFromEachEnd) {
  struct Case {
    std::string text;
    std::string whitespaceAndNewlines;
    std::string blanks;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t ", "", ""},
      {"\n a b \t\n", "a b", "\n a b \t\n"},
      {" \t a b\t ", "a b", "a b"},
      {"\xC2\xA0word\xE2\x80\x83", "word", "word"},            // no-break space, em space
      {" \r\nline\n ", "line", "\r\nline\n"},
      {" \xFFx ", "\xFFx", "\xFFx"},                           // invalid UTF-8 ends the trim
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trimmingWhitespaceAndNewlines(c.text), c.whitespaceAndNewlines);
    EXPECT_EQ(trimmingBlanks(c.text), c.blanks);
  }
}

}  // namespace
}  // namespace voxlet
