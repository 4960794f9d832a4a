// The vocabulary post-processor: the clean-up rules on a table of texts, and
// the vocabulary file's life on a temporary home.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/scoped_environment.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "transcription/post_processor.h"

namespace voxlet {
namespace {

VocabularyEntry entry(std::string pattern, std::string replacement, bool caseSensitive = false) {
  return {makeUUID(), std::move(pattern), std::move(replacement), caseSensitive};
}

TEST(PostProcess, CleansUpTextWithTheDefaultVocabulary) {
  const auto vocabulary = defaultVocabulary();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"i'm gonna go", "I'm going to go"},
      {"Gonna be fine", "Going to be fine"},
      {"GONNA", "Going to"},
      {"gONNA", "Going to"},
      {"wannabe", "Want tobe"},
      {"hello , world .", "Hello, world."},
      {"( see note )", "(see note)"},
      {"is it ? yes ! a : b ; c", "Is it? yes! a: b; c"},
      {"a  b\t\tc", "A b c"},
      {"  leading", "Leading"},
      {"one\ntwo", "One\ntwo"},
      {"", ""},
      {"   ", ""},
      {"a\xC2\xA0\xE2\x80\x83" "b", "A b"},  // no-break and em spaces are blanks too
      {"lemme gimme kinda sorta gotta", "Let me give me kind of sort of got to"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // capitalisation beyond ASCII
      {"\xC3\x9F" "x", "SSx"},                      // an upper case form of two characters
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(postProcess(in, vocabulary), out) << "input: " << in;
}

TEST(PostProcess, VocabularyEntriesFollowTheirOwnRules) {
  struct Case {
    std::vector<VocabularyEntry> vocabulary;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      // A replacement containing its pattern is never searched again.
      {{entry("ha", "haha")}, "ha ha", "Haha haha"},
      {{entry("API", "A.P.I.", true)}, "the API and the api", "The A.P.I. and the api"},
      {{entry("", "x")}, "nothing changes", "Nothing changes"},
      // Each entry works on the previous one's result, in list order.
      {{entry("cat", "dog"), entry("dog", "bird")}, "cat", "Bird"},
      // Matches are whole grapheme clusters: "e" does not match inside "é" (e + combining acute).
      {{entry("e", "X")}, "cafe\xCC\x81 e", "Cafe\xCC\x81 X"},
      // Case-insensitive matching beyond ASCII.
      {{entry("\xC3\xA9t\xC3\xA9", "summer")}, "\xC3\x89T\xC3\x89 now", "Summer now"},
      // Positions count graphemes: an emoji before the match does not shift it.
      {{entry("go", "went")}, "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD go go", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD went went"},
      {{}, "plain  text ,", "Plain text,"},
  };
  for (const auto& c : cases) EXPECT_EQ(postProcess(c.in, c.vocabulary), c.out) << "input: " << c.in;
}

TEST(VocabularyFile, MissingFileIsCreatedWithTheDefaultsAndReadBackByTheNextProcessor) {
  testing::TempHome home;
  testing::ScopedUmask mask(022);
  PostProcessor first;
  EXPECT_EQ(first.vocabularyURL(), home.voxlet() / "vocabulary.json");
  ASSERT_TRUE(std::filesystem::exists(first.vocabularyURL()));
  EXPECT_EQ(testing::permissionBits(first.vocabularyURL()), 0600) << "the user's words are the user's alone";
  ASSERT_EQ(first.vocabulary().size(), 7u);
  EXPECT_EQ(first.vocabulary()[0].pattern, "gonna");

  auto bytes = readFile(first.vocabularyURL());
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->find('\n'), std::string::npos);  // compact
  PostProcessor second;
  EXPECT_EQ(second.vocabulary(), first.vocabulary());
}

TEST(VocabularyFile, FileContentsDecideTheVocabulary) {
  struct Case {
    std::string name, content;
    size_t expectedSize;
    bool logsError;
  };
  const std::string one =
      R"([{"id":"5A1D2F3C-0000-4000-8000-000000000001","pattern":"foo","replacement":"bar","caseSensitive":true}])";
  const std::vector<Case> cases = {
      {"empty array", "[]", 0, false},
      {"one entry", one, 1, false},
      {"missing caseSensitive",
       R"([{"id":"5A1D2F3C-0000-4000-8000-000000000001","pattern":"foo","replacement":"bar"}])", 7, true},
      {"wrong type", R"([{"id":"5A1D2F3C-0000-4000-8000-000000000001","pattern":"foo","replacement":"bar","caseSensitive":"yes"}])", 7, true},
      {"bad uuid", R"([{"id":"nope","pattern":"foo","replacement":"bar","caseSensitive":false}])", 7, true},
      {"not json", "gonna: going to", 7, true},
      {"object", R"({"pattern":"x"})", 7, true},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    testing::LogCapture logs;
    const auto path = home.voxlet() / "vocabulary.json";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << c.content;
    PostProcessor processor;
    EXPECT_EQ(processor.vocabulary().size(), c.expectedSize) << c.name;
    EXPECT_EQ(logs.contains("[Transcription] Failed to load vocabulary: "), c.logsError) << c.name;
    // The file is left as the user wrote it.
    EXPECT_EQ(*readFile(path), c.content) << c.name;
  }
}

TEST(VocabularyFile, EncodingRoundTrips) {
  const std::vector<VocabularyEntry> entries = {entry("a\"b", "c\\d", true), entry("\xC3\xA9", "e")};
  auto decoded = decodeVocabulary(encodeVocabulary(entries));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  EXPECT_EQ(*decoded, entries);
}

}  // namespace
}  // namespace voxlet
