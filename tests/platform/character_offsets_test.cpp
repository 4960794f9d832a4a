#include "platform/desktop/character_offsets.h"

#include <gtest/gtest.h>

namespace voxlet {
namespace {

using namespace character_offsets;

TEST(CharacterOffsetsTest, GraphemesAndCodePointsConvertBothWays) {
  // "e" + combining acute is one grapheme of two code points; the flag is one
  // grapheme of two code points; "ü" is one of each.
  const std::string text = "ae\xCC\x81\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xC3\xBCz";
  struct Case {
    std::int64_t grapheme;
    std::int64_t codePoint;
  };
  for (const auto& c : std::vector<Case>{{0, 0}, {1, 1}, {2, 3}, {3, 5}, {4, 6}, {5, 7}}) {
    EXPECT_EQ(graphemeToCodePoint(text, c.grapheme), c.codePoint) << c.grapheme;
    EXPECT_EQ(codePointToGrapheme(text, c.codePoint), c.grapheme) << c.codePoint;
  }
  EXPECT_EQ(codePointToGrapheme(text, 2), 1) << "inside a cluster maps to that cluster";
  EXPECT_EQ(codePointToGrapheme(text, 99), 5) << "past the end clamps";
  EXPECT_EQ(graphemeToCodePoint(text, 99), 7);
  EXPECT_EQ(graphemeToCodePoint(text, -3), 0);
}

TEST(CharacterOffsetsTest, Utf16UnitsCountAstralCharactersTwice) {
  const std::string text = "\xF0\x9F\x98\x80 hi \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA!";  // emoji, " hi ", flag, "!"
  struct Case {
    std::int64_t grapheme;
    std::int64_t utf16;
  };
  for (const auto& c : std::vector<Case>{{0, 0}, {1, 2}, {2, 3}, {5, 6}, {6, 10}, {7, 11}}) {
    EXPECT_EQ(graphemeToOffset(text, c.grapheme, OffsetUnit::Utf16), c.utf16) << c.grapheme;
    EXPECT_EQ(offsetToGrapheme(text, c.utf16, OffsetUnit::Utf16), c.grapheme) << c.utf16;
  }
  EXPECT_EQ(offsetToGrapheme(text, 1, OffsetUnit::Utf16), 0) << "inside a surrogate pair";
  EXPECT_EQ(unitsBefore(text, text.size(), OffsetUnit::Utf16), 11);
  EXPECT_EQ(unitsBefore(text, text.size(), OffsetUnit::CodePoint), 8);
}

}  // namespace
}  // namespace voxlet
