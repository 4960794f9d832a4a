// GLiNER2's input side against references that are not our code:
// tests/neural/deberta_tokenizer_reference.py trains a small SentencePiece
// Unigram model on a mixed-case text, writes it as DeBERTa-v3's tokenizer.json
// and records SentencePiece's own encodings, and lays out an entity prompt as
// GLiNER2's processor does (words lower-cased, labels as given, each word
// tokenized alone and represented by its first piece).

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "context/gliner2_service.h"
#include "tokenizer/tokenizer.h"
#include "neural/gliner2_folder_loader.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/fake_gliner2_backend.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Scripted heads; the tokenizer is the folder loader's, from the folder.
class ReferenceTokenizerLoader final : public GLiNER2ModelLoader {
 public:
  explicit ReferenceTokenizerLoader(testing::FakeGLiNER2& fake) : fake_(fake) {}
  std::string markerFile() const override { return "tokenizer/tokenizer.json"; }
  Result<GLiNER2Models> loadModels(const fs::path&) override { return fake_.build(); }
  Result<GLiNER2Encode> loadTokenizer(const fs::path& directory) override {
    return GLiNER2FolderLoader(1).loadTokenizer(directory);
  }

 private:
  testing::FakeGLiNER2& fake_;
};

class GLiNER2InputReferenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    auto result = Process::run({"/usr/bin/python3",
                                (testing::sourceDir() / "tests/neural/deberta_tokenizer_reference.py").string(),
                                (folder() / "tokenizer").string()});
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result->exitCode, 0) << result->standardError;
    reference_ = new Json(Json::parse(readFile(folder() / "tokenizer" / "reference.json").valueOr("{}")));
  }
  static void TearDownTestSuite() {
    delete reference_;
    delete dir_;
    reference_ = nullptr;
    dir_ = nullptr;
  }
  static fs::path folder() { return dir_->path() / "gliner2"; }
  static const Json& reference() { return *reference_; }

  static testing::TempDir* dir_;
  static Json* reference_;
};
testing::TempDir* GLiNER2InputReferenceTest::dir_ = nullptr;
Json* GLiNER2InputReferenceTest::reference_ = nullptr;

TEST_F(GLiNER2InputReferenceTest, TokenizerEncodesEveryTextAsSentencePieceDoes) {
  auto tokenizer = Tokenizer::fromFile(folder() / "tokenizer" / "tokenizer.json");
  ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;
  ASSERT_FALSE(reference()["texts"].empty());
  for (const auto& c : reference()["texts"]) {
    const std::string text = c["text"];
    SCOPED_TRACE(text);
    EXPECT_EQ((*tokenizer)->encode(text), c["ids"].get<std::vector<int>>());
  }
}

TEST_F(GLiNER2InputReferenceTest, CasedTextAndWordsOfSeveralPiecesAreLaidOutAsGLiNER2Does) {
  const Json& prompt = reference()["prompt"];
  // The fixture must hold what it is here to check.
  size_t severalPieces = 0;
  for (const auto& pieces : prompt["word_pieces"]) severalPieces += pieces.size() > 1;
  ASSERT_GE(severalPieces, 3u);
  const std::string text = prompt["text"];
  ASSERT_TRUE(std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
  ASSERT_EQ(GLiNER2Service::normalizeText(text), text);

  testing::FakeGLiNER2 fake;
  GLiNER2Service service(std::make_unique<ReferenceTokenizerLoader>(fake), folder());
  service.loadModels();
  ASSERT_TRUE(service.isLoaded());
  const auto labels = prompt["labels"].get<std::vector<std::string>>();
  const PreparedInput input =
      service.prepareInput(text, "entities", labels, GLiNER2Service::E_TOKEN_ID, TaskType::entities);

  std::vector<std::string> words;
  for (const auto& word : input.textTokenWords) words.push_back(word.word);
  EXPECT_EQ(words, prompt["words"].get<std::vector<std::string>>());
  EXPECT_EQ(input.inputIDs, prompt["input_ids"].get<std::vector<int32_t>>());
  EXPECT_EQ(input.schemaLen, prompt["schema_len"].get<size_t>());

  // Encoder rows that say where they come from: each word's vector is the row
  // of its first piece.
  const size_t rows = input.inputIDs.size();
  std::vector<float> encoded(rows * GLiNER2Service::HIDDEN);
  for (size_t row = 0; row < rows; ++row)
    std::fill_n(encoded.begin() + static_cast<ptrdiff_t>(row * GLiNER2Service::HIDDEN), GLiNER2Service::HIDDEN,
                static_cast<float>(row));
  const auto [wordVectors, schemaVectors] =
      service.splitEmbeddings(encoded, input.inputIDs, input.schemaLen, input.textTokenWords);
  std::vector<int> wordRows;
  for (const auto& vector : wordVectors) wordRows.push_back(static_cast<int>(vector.front()));
  EXPECT_EQ(wordRows, prompt["word_rows"].get<std::vector<int>>());
  EXPECT_EQ(schemaVectors.size(), labels.size() + 1);
}

}  // namespace
}  // namespace voxlet
