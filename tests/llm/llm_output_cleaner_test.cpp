#include "llm/llm_output_cleaner.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace voxlet {
namespace {

constexpr const char* kInput = "the input sentence that was dictated";  // 36 characters

struct CleanCase {
  const char* name;
  std::string raw;
  std::string input;
  std::string expected;
};

class CleanOutputTest : public ::testing::TestWithParam<CleanCase> {};

TEST_P(CleanOutputTest, Cleans) {
  const auto& c = GetParam();
  EXPECT_EQ(cleanOutput(c.raw, c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CleanOutputTest,
    ::testing::Values(
        CleanCase{"PlainAnswerIsTrimmed", "  Hello there, friend.\n", kInput, "Hello there, friend."},
        CleanCase{"ClosedThinkBlock", "<think>\nLet me see.\nOk.\n</think>\n\nHello there, friend.", kInput,
                  "Hello there, friend."},
        CleanCase{"TextAroundThinkBlockIsJoined", "Hello <think>hmm</think>there, friend.", kInput,
                  "Hello there, friend."},
        CleanCase{"OnlyClosingThink", "reasoning leaks\n</think>Hello there, friend.", kInput,
                  "Hello there, friend."},
        CleanCase{"UnclosedThink", "Hello there, friend.<think>and then it rambles", kInput,
                  "Hello there, friend."},
        CleanCase{"ChatMarkersAndBold", "<|im_start|>**Hello** there, /no_thinkfriend.<|im_end|>", kInput,
                  "Hello there, friend."},
        CleanCase{"FenceWithLanguageLine", "```text\nHello there, friend.\n```", kInput, "Hello there, friend."},
        CleanCase{"FenceWithoutLineFeed", "```Hello there, friend.```", kInput, "Hello there, friend."},
        CleanCase{"FenceInTheMiddle", "Hello ```there```, friend.", kInput, "Hello there, friend."},
        CleanCase{"DashSeparator", "Hello there, friend.\n---\nExplanation follows", kInput, "Hello there, friend."},
        // The bold markers go first, so a star rule is cut down to one star.
        CleanCase{"StarRuleLosesItsBoldPairFirst", "Hello there, friend.\n***\nmore", kInput,
                  "Hello there, friend.\n*\nmore"},
        CleanCase{"UnderscoreSeparator", "Hello there, friend.\n___\nmore", kInput, "Hello there, friend."},
        CleanCase{"PrefixInAnyCase", "HeRe Is ThE CoRrEcTeD TeXt:   Hello there, friend.", kInput,
                  "Hello there, friend."},
        CleanCase{"LongerPrefix", "Corrected text:\nHello there, friend.", kInput, "Hello there, friend."},
        CleanCase{"OnlyOnePrefixRemoved", "Output: Result: Hello there, friend.", kInput,
                  "Result: Hello there, friend."},
        CleanCase{"TrailingNoteDropped", "Hello there, friend.\n\nNOTE: I fixed the comma.", kInput,
                  "Hello there, friend."},
        CleanCase{"TrailingNoteAfterBlanks", "Hello there.\n\nSecond paragraph.\n\n  \tI've fixed the comma.", kInput,
                  "Hello there.\n\nSecond paragraph."},
        CleanCase{"LoneNoteParagraphKept", "Note: this is what the user said.", kInput,
                  "Note: this is what the user said."},
        CleanCase{"NonNoteLastParagraphKept", "Hello there.\n\nSee you soon, friend.", kInput,
                  "Hello there.\n\nSee you soon, friend."},
        CleanCase{"SixtyInTwelveOutFallsBack", "Short answer",
                  "012345678901234567890123456789012345678901234567890123456789",
                  "012345678901234567890123456789012345678901234567890123456789"},
        CleanCase{"SixtyInTwentyOutIsKept", "Twenty characters!!!",
                  "012345678901234567890123456789012345678901234567890123456789", "Twenty characters!!!"},
        CleanCase{"EightInFiveOut", "Hello", "12345678", "Hello"},
        CleanCase{"FourCharactersAlwaysFallBack", "Hey!", "abc", "abc"},
        CleanCase{"EmptyAfterCleaningFallsBack", "<think>only thoughts</think>", kInput, kInput},
        CleanCase{"CountsCharactersNotBytes", "\xC3\xA9t\xC3\xA9s", "abc", "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CleanOutputLog, FallbackIsLogged) {
  testing::LogCapture logs;
  EXPECT_EQ(cleanOutput("ok", "a longer input text"), "a longer input text");
  EXPECT_TRUE(logs.contains("[LLM] Suspicious output, returning original"));
  testing::LogCapture quiet;
  (void)cleanOutput("Hello there, friend.", kInput);
  EXPECT_FALSE(quiet.contains("Suspicious"));
}

// What the fallback hides from cleanOutput's callers: whether the answer was
// usable, and why not.
TEST(CleanOutputChecked, SaysWhyAnAnswerIsUnusable) {
  struct Case {
    const char* raw;
    std::optional<std::string> unusable;
  };
  for (const auto& c : {Case{"<think>only thoughts</think>", "empty"}, Case{"", "empty"}, Case{"\n\n ", "empty"},
                        Case{"ok", "too short"}, Case{"Short answer", "too short"},
                        Case{"Hello there, friend.", std::nullopt}}) {
    SCOPED_TRACE(c.raw);
    const CleanedOutput cleaned = cleanOutputChecked(c.raw, "012345678901234567890123456789012345678901234567890123456789");
    EXPECT_EQ(cleaned.unusable, c.unusable);
    EXPECT_EQ(cleaned.text, c.unusable ? "012345678901234567890123456789012345678901234567890123456789" : c.raw);
  }
}

}  // namespace
}  // namespace voxlet
