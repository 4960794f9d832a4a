#include "tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include "llm/chat_template.h"
#include "support/qwen3_model_generator.h"

namespace voxlet {
namespace {

std::unique_ptr<Tokenizer> generatedTokenizer() {
  auto tokenizer = Tokenizer::fromJson(testing::generatedTokenizerJson());
  EXPECT_TRUE(tokenizer.ok());
  return tokenizer.ok() ? std::move(*tokenizer) : nullptr;
}

// Token strings as written in the vocabulary (byte-level: Ġ is a space, Ċ a line feed).
std::vector<std::string> pieces(const Tokenizer& tokenizer, const std::string& text) {
  std::vector<std::string> out;
  for (int id : tokenizer.encode(text)) out.push_back(tokenizer.decode(std::vector<int>{id}));
  return out;
}

TEST(ByteLevelBpeTokenizer, MergesAndAddedTokensSplitTextAsExpected) {
  auto tokenizer = generatedTokenizer();
  ASSERT_NE(tokenizer, nullptr);
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"hello world", {"hello", " world"}},
      {"hellos", {"hello", "s"}},
      // Merges apply by rank, not in the order a word was built: "he" (from
      // "hello") wins over " t" + "h", so " the" never forms here.
      {"the the", {"t", "he", " t", "he"}},
      {"<|im_start|>user\nHi<|im_end|>\n", {"<|im_start|>", "user", "\n", "Hi", "<|im_end|>", "\n"}},
      {"<think>\n\n</think>", {"<think>", "\n\n", "</think>"}},
      {"/no_think\nFix", {"/", "no", "_th", "ink", "\n", "Fix"}},
      // The split pattern keeps a leading space with a word and isolates digits.
      {"  world 42", {" ", " world", " ", "4", "2"}},
      {"  hello", {" ", " ", "hello"}},  // no " hello" token: the space stays alone
      {"café", {"café"}},
      // A decomposed accent is normalised (NFC) before splitting.
      {"cafe\xCC\x81", {"café"}},
      {"你好", {"你好"}},
      {"<|im_end", {"<", "|", "i", "m", "_", "e", "n", "d"}},  // not the added token
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pieces(*tokenizer, c.text), c.tokens);
  }
  EXPECT_EQ(tokenizer->tokenId("hello"), tokenizer->encode("hello").front());
  EXPECT_FALSE(tokenizer->tokenId("nonexistent").has_value());
}

TEST(ByteLevelBpeTokenizer, RoundTripsAnyText) {
  auto tokenizer = generatedTokenizer();
  ASSERT_NE(tokenizer, nullptr);
  const std::string texts[] = {
      "Plain ASCII, with punctuation!? And numbers: 3.14159 and 2026.",
      "Accents: café, naïve, Ærøskøbing, señor, Übermaß",
      "Emoji: 👋🏽 🇫🇷 👨‍👩‍👧 ok",
      "CJK: 你好，世界。日本語のテキスト。한국어",
      "Whitespace:\ttabs\n\nnew lines   and  spaces \r\n",
      "<|im_start|>system\nYou fix text.<|im_end|>\n<|im_start|>assistant\n<think>",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tokenizer->decode(tokenizer->encode(text)), text);
  }
}

TEST(ByteLevelBpeTokenizer, RejectsMalformedFiles) {
  const char* files[] = {
      "not json",
      R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a"]}})",
      R"({"model": {"type": "WordPiece", "vocab": {}}})",
      R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": []},
          "pre_tokenizer": {"type": "Split", "pattern": {"Regex": "(unclosed"}, "behavior": "Isolated"}})",
      R"({"model": {"type": "BPE", "vocab": {"a": "zero"}, "merges": []}})",
      R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}, "added_tokens": [{"id": "x"}]})",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    auto tokenizer = Tokenizer::fromJson(file);
    ASSERT_FALSE(tokenizer.ok());
    EXPECT_FALSE(tokenizer.error().message.empty());
  }
}

TEST(UnigramTokenizer, PicksTheBestScoringPiecesWithMetaspace) {
  const char* json = R"({
    "normalizer": null,
    "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
    "added_tokens": [{"id": 13, "content": "[SEP]", "special": true}],
    "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": false, "vocab": [
      ["<unk>", 0], ["▁hello", -1], ["▁world", -1.5], ["▁", -2], ["h", -3], ["e", -3], ["l", -3],
      ["o", -3], ["w", -3], ["r", -3], ["d", -3], ["▁he", -2.5], ["llo", -2.5], ["[SEP]", 0]]}})";
  auto tokenizer = Tokenizer::fromJson(json);
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
  struct Case {
    std::string text;
    std::vector<int> ids;
  };
  const Case cases[] = {
      {"hello world", {1, 2}},
      {"hello", {1}},                // one piece beats "▁he" + "llo"
      {"hellod", {1, 10}},           // -4 beats "▁he" "llo" "d" (-8.5)
      {"hex", {11, 0}},              // unknown character
      {"hexxx world", {11, 0, 2}},   // unknown run fused
      {"hello[SEP]world", {1, 13, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ((*tokenizer)->encode(c.text), c.ids);
  }
  EXPECT_EQ((*tokenizer)->decode(std::vector<int>{1, 2}), "hello world");
  EXPECT_EQ((*tokenizer)->decode(std::vector<int>{11, 12, 10}), "hellod");
}

TEST(UnigramTokenizer, FallsBackOnBytesWhenTheVocabularyHasThem) {
  std::string vocab = R"([["<unk>", 0], ["▁", -1], ["a", -2])";
  for (int b = 0; b < 256; ++b) {
    char piece[8];
    std::snprintf(piece, sizeof piece, "<0x%02X>", b);
    vocab += std::string(R"(, [")") + piece + R"(", -10])";
  }
  vocab += "]";
  const std::string json = R"({"pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always"},
    "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": true, "vocab": )" + vocab + "}}";
  auto tokenizer = Tokenizer::fromJson(json);
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
  const auto ids = (*tokenizer)->encode("aé");
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3 + 0xC3, 3 + 0xA9}));
  EXPECT_EQ((*tokenizer)->decode(ids), "aé");
}

// SentencePiece's compiled character map comes from a downloaded file: a
// malformed one is refused, and one whose trie points anywhere reads nothing
// outside itself.
TEST(UnigramTokenizer, RefusesMalformedNormalizersAndSurvivesAnyCharacterMap) {
  auto withNormalizer = [](const std::string& normalizer) {
    return R"({"normalizer": )" + normalizer + R"(, "pre_tokenizer": {"type": "Metaspace"},
      "model": {"type": "Unigram", "unk_id": 0, "vocab": [["<unk>", 0], ["▁", -1], ["a", -2]]}})";
  };
  const std::string refused[] = {
      R"({"type": "Precompiled", "precompiled_charsmap": "not base64!"})",
      R"({"type": "Precompiled", "precompiled_charsmap": "AAA="})",      // shorter than its size field
      R"({"type": "Precompiled", "precompiled_charsmap": "QAAAAAAAAAA="})",  // a trie of 64 bytes in 8
      R"({"type": "Replace", "pattern": {"Regex": "(unclosed"}, "content": " "})",
      R"({"type": "Replace", "pattern": {}, "content": " "})",
  };
  for (const auto& normalizer : refused) {
    SCOPED_TRACE(normalizer);
    auto tokenizer = Tokenizer::fromJson(withNormalizer(normalizer));
    ASSERT_FALSE(tokenizer.ok());
    EXPECT_FALSE(tokenizer.error().message.empty());
  }
  // A trie of units with every bit set, and one of offsets that lead past its end.
  for (const char* map : {"EAAAAP////////////////////8=", "CAAAAAD8//8A/P//"}) {
    SCOPED_TRACE(map);
    auto tokenizer = Tokenizer::fromJson(
        withNormalizer(std::string(R"({"type": "Precompiled", "precompiled_charsmap": ")") + map + "\"}"));
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
    EXPECT_EQ((*tokenizer)->encode("a a"), (std::vector<int>{1, 2, 1, 2}));
  }
}

TEST(ChatTemplate, RendersChatMLWithAnOpenAssistantTurn) {
  EXPECT_EQ(renderChatML({{ChatTurn::Role::System, "You fix text."}, {ChatTurn::Role::User, "/no_think\nHi"}}),
            "<|im_start|>system\nYou fix text.<|im_end|>\n"
            "<|im_start|>user\n/no_think\nHi<|im_end|>\n"
            "<|im_start|>assistant\n");
  EXPECT_EQ(renderChatML({{ChatTurn::Role::User, "a"}, {ChatTurn::Role::Assistant, "b"}, {ChatTurn::Role::User, "c"}}),
            "<|im_start|>user\na<|im_end|>\n<|im_start|>assistant\nb<|im_end|>\n"
            "<|im_start|>user\nc<|im_end|>\n<|im_start|>assistant\n");
}

}  // namespace
}  // namespace voxlet
