#include "platform/ml/name_tagger.h"

#include <gtest/gtest.h>

namespace voxlet {
namespace {

TEST(HeuristicNameTagger, TagsCapitalisedRunsByTheirContext) {
  HeuristicNameTagger tagger;
  const auto names = tagger.names("The meeting with Ann Lee is in Paris. Bank of America and IBM sent Bo a note.");
  const std::vector<TaggedName> expected = {
      {"Ann Lee", NameTag::personalName},
      {"Paris", NameTag::placeName},
      {"Bank of America", NameTag::organizationName},
      {"IBM", NameTag::organizationName},
      {"Bo", NameTag::personalName},
  };
  EXPECT_EQ(names, expected);
}

TEST(HeuristicNameTagger, SentenceOpenersAndPlainTextAreNoNames) {
  HeuristicNameTagger tagger;
  EXPECT_TRUE(tagger.names("The cat sat. It was late on Monday. we went home").empty());
  EXPECT_TRUE(tagger.names("").empty());
}

TEST(SentenceSplitter, IcuSentencesTrimmedWithoutEmptyOnes) {
  EXPECT_EQ(splitSentencesICU("  First one.  Second one?  Third "),
            (std::vector<std::string>{"First one.", "Second one?", "Third"}));
  EXPECT_TRUE(splitSentencesICU("   ").empty());
}

}  // namespace
}  // namespace voxlet
