// The GLiNER2 heads on ggml against a NumPy reference of the same tiny
// package files, their input checks, and the folder loader's errors.

#include "neural/gliner2_heads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "context/gliner2_service.h"
#include "neural/gliner2_folder_loader.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/gliner2_model_generator.h"
#include "support/safetensors_writer.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

constexpr int D = 16;

std::vector<float> referenceOutput(const fs::path& package, const NeuralInputs& inputs, const fs::path& scratch) {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [name, value] : inputs) {
    json[name]["shape"] = value.shape;
    if (value.ints.empty())
      json[name]["values"] = value.floats;
    else
      json[name]["values"] = value.ints;
  }
  const auto in = scratch / "inputs.json", out = scratch / "reference.json";
  EXPECT_TRUE(writeFileAtomically(in, json.dump()).ok());
  // Debian's interpreter: python3-numpy is installed for it, not for others on PATH.
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  auto result = Process::run({python, (testing::sourceDir() / "tests/neural/gliner2_heads_reference.py").string(),
                              package.string(), in.string(), out.string()});
  EXPECT_TRUE(result.ok());
  if (!result.ok()) return {};
  EXPECT_EQ(result->exitCode, 0) << result->standardError;
  auto text = readFile(out);
  if (!text.ok()) return {};
  return nlohmann::json::parse(*text)["output"].get<std::vector<float>>();
}

void expectClose(const std::vector<float>& ours, const std::vector<float>& theirs, float tolerance) {
  ASSERT_EQ(ours.size(), theirs.size());
  float worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    const float error = std::abs(ours[i] - theirs[i]) / (1.0f + std::abs(theirs[i]));
    if (!(error <= worst)) worst = error, at = i;
  }
  EXPECT_LE(worst, tolerance) << "at " << at << ": " << ours[at] << " vs " << theirs[at];
}

// The pipeline's inputs: fixed rows, the used ones filled, the rest zero.
NeuralInputs spanInputs(int words) {
  auto tokens = testing::randomValues(64 * D, 11);
  std::fill(tokens.begin() + words * D, tokens.end(), 0.0f);
  auto spans = GLiNER2Service::spanIndices(static_cast<size_t>(words));
  spans.resize(512 * 2, 0);
  return {{"token_embeddings", NeuralInput::floatTensor({1, 64, D}, tokens)},
          {"span_indices", NeuralInput::intTensor({1, 512, 2}, spans)}};
}

NeuralInput fieldRows(int used, uint32_t seed) {
  auto rows = testing::randomValues(10 * D, seed);
  std::fill(rows.begin() + used * D, rows.end(), 0.0f);
  return NeuralInput::floatTensor({10, D}, rows);
}

class GLiNER2HeadsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    testing::GLiNER2HeadShape shape;
    shape.hidden = D;
    shape.dtype = GetParam();
    ASSERT_TRUE(testing::writeGLiNER2Heads(dir_.path(), shape).ok());
  }
  fs::path package(const std::string& name) const { return dir_.path() / (name + ".mlpackage"); }
  // Half-precision matrices also round the activations they multiply.
  float tolerance() const { return GetParam() == "F32" ? 1e-4f : 2e-2f; }

  testing::TempDir dir_;
  testing::TempDir scratch_;
};

TEST_P(GLiNER2HeadsTest, EveryHeadMatchesTheNumpyReference) {
  struct Case {
    std::string package;
    NeuralInputs inputs;
    size_t outputs;
  };
  std::vector<Case> cases = {
      {"span_rep", spanInputs(20), 512 * D},
      {"span_rep", spanInputs(64), 512 * D},
      {"count_pred", {{"embedding", NeuralInput::floatTensor({1, D}, testing::randomValues(D, 3))}}, 20},
      {"classifier", {{"embeddings", fieldRows(3, 5)}}, 10},
  };
  for (int k = 1; k <= 5; ++k)
    cases.push_back({"count_embed_" + std::to_string(k), {{"schema_embedding", fieldRows(4, 9)}},
                     static_cast<size_t>(k) * 10 * D});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.package);
    auto model = c.package == "span_rep"     ? loadSpanRepHead(package(c.package), 2)
                 : c.package == "count_pred" ? loadCountPredHead(package(c.package), 2)
                 : c.package == "classifier" ? loadClassifierHead(package(c.package), 2)
                                             : loadCountEmbedHead(package(c.package), c.package.back() - '0', 2);
    ASSERT_TRUE(model.ok()) << model.error().message;
    auto ours = (*model)->predict(c.inputs);
    ASSERT_TRUE(ours.ok()) << ours.error().message;
    EXPECT_EQ(ours->size(), c.outputs);
    expectClose(*ours, referenceOutput(package(c.package), c.inputs, scratch_.path()), tolerance());
  }
}

TEST_P(GLiNER2HeadsTest, CountEmbeddingsOfFewerInstancesAreTheFirstRowsOfMore) {
  // One GRU run: instance j's vectors do not depend on how many follow.
  const NeuralInputs inputs = {{"schema_embedding", fieldRows(10, 4)}};
  auto two = loadCountEmbedHead(package("count_embed_2"), 2, 1);
  auto five = loadCountEmbedHead(package("count_embed_5"), 5, 1);
  ASSERT_TRUE(two.ok() && five.ok());
  const auto a = (*two)->predict(inputs), b = (*five)->predict(inputs);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->size(), 2u * 10 * D);
  for (size_t i = 0; i < a->size(); ++i) ASSERT_FLOAT_EQ((*a)[i], (*b)[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(StoredTypes, GLiNER2HeadsTest, ::testing::Values("F32", "F16"));

TEST(GLiNER2HeadsInputs, WrongInputsAreErrorsNotReads) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::writeGLiNER2Heads(dir.path(), {.hidden = D}).ok());
  auto spans = loadSpanRepHead(dir.path() / "span_rep.mlpackage", 1);
  auto count = loadCountPredHead(dir.path() / "count_pred.mlpackage", 1);
  auto embed = loadCountEmbedHead(dir.path() / "count_embed_1.mlpackage", 1, 1);
  ASSERT_TRUE(spans.ok() && count.ok() && embed.ok());

  NeuralInputs outside = spanInputs(10);
  outside["span_indices"].ints[7] = 64;
  NeuralInputs negative = spanInputs(10);
  negative["span_indices"].ints[0] = -1;
  NeuralInputs short_ = spanInputs(10);
  short_["token_embeddings"].floats.pop_back();
  NeuralInputs wide = spanInputs(10);
  wide["token_embeddings"] = NeuralInput::floatTensor({1, 64, 768}, std::vector<float>(64 * 768));

  struct Case {
    std::string what;
    NeuralModel& model;
    NeuralInputs inputs;
    std::string error;
  };
  const Case cases[] = {
      {"span past the words", **spans, outside, "Span 3 (0, 64) lies outside the 64 words"},
      {"negative span", **spans, negative, "Span 0 (-1, 0) lies outside the 64 words"},
      {"values short of the shape", **spans, short_,
       "Input \"token_embeddings\" of shape [1, 64, 16] holds 1023 float values"},
      {"another hidden size", **spans, wide, "Input \"token_embeddings\" has shape [1, 64, 768], expected [1, L, 16]"},
      {"missing input", **count, {}, "Missing input \"embedding\""},
      {"wrong shape", **count, {{"embedding", NeuralInput::floatTensor({2, 8}, std::vector<float>(16))}},
       "Input \"embedding\" has shape [2, 8], expected [1, 16]"},
      {"ints for floats", **embed, {{"schema_embedding", NeuralInput::intTensor({10, D}, std::vector<int32_t>(10 * D))}},
       "Input \"schema_embedding\" of shape [10, 16] holds 0 float values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = c.model.predict(c.inputs);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, c.error);
  }
}

TEST(GLiNER2HeadsLoading, PackagesOfTheWrongKindOrShapeAreRefused) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::writeGLiNER2Heads(dir.path(), {.hidden = D}).ok());
  const auto p = [&](const std::string& name) { return dir.path() / (name + ".mlpackage"); };
  for (const std::string name : {"bad_hidden", "bad_layer", "empty"}) fs::create_directories(p(name));
  ASSERT_TRUE(testing::writeSafetensors(p("bad_hidden") / "model.safetensors", {{"0.weight", {2, 2}, {1, 2, 3, 4}}},
                                        {{"module", "classifier"}, {"hidden_size", "wide"}})
                  .ok());
  ASSERT_TRUE(testing::writeSafetensors(p("bad_layer") / "model.safetensors",
                                        {{"0.weight", {4, 3}, std::vector<float>(12)}, {"0.bias", {4}, {0, 0, 0, 0}}},
                                        {{"module", "count_pred"}, {"hidden_size", "16"}})
                  .ok());

  struct Case {
    std::string what;
    Result<std::unique_ptr<NeuralModel>> result;
    std::string error;
  };
  Case cases[] = {
      {"another head", loadClassifierHead(p("span_rep"), 1), "span_rep.mlpackage is not a GLiNER2 classifier head"},
      {"another count", loadCountEmbedHead(p("count_embed_3"), 2, 1),
       "count_embed_3.mlpackage embeds 3 instances, expected 2"},
      {"unreadable hidden size", loadClassifierHead(p("bad_hidden"), 1),
       "bad_hidden.mlpackage has an invalid \"hidden_size\": wide"},
      {"layer of another width", loadCountPredHead(p("bad_layer"), 1),
       "bad_layer.mlpackage: \"0.weight\" has shape [4, 3], expected [*, 16]"},
      {"no weight file", loadSpanRepHead(p("empty"), 1), "empty.mlpackage holds no model.safetensors"},
      {"no package", loadSpanRepHead(p("absent"), 1), "Model package absent.mlpackage not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result.ok());
    EXPECT_EQ(c.result.error().message, c.error);
  }
}

TEST(GLiNER2FolderLoaderTest, LoadsTheHeadsWithOrWithoutAClassifier) {
  for (const bool classifier : {true, false}) {
    SCOPED_TRACE(classifier);
    testing::TempDir dir;
    ASSERT_TRUE(testing::writeGLiNER2Heads(dir.path(), {.hidden = D, .classifier = classifier}).ok());
    GLiNER2Models models;
    const Status loaded = GLiNER2FolderLoader::loadHeads(dir.path(), 1, models);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_NE(models.spanRep, nullptr);
    EXPECT_NE(models.countPred, nullptr);
    EXPECT_EQ(models.countEmbeds.size(), 5u);
    EXPECT_EQ(models.classifier != nullptr, classifier);
  }
}

TEST(GLiNER2FolderLoaderTest, AMissingPackageOrTokenizerIsNamed) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::writeGLiNER2Heads(dir.path(), {.hidden = D}).ok());
  GLiNER2FolderLoader loader(1);
  EXPECT_EQ(loader.markerFile(), "encoder.mlpackage");

  auto models = loader.loadModels(dir.path());
  ASSERT_FALSE(models.ok());
  EXPECT_EQ(models.error().message, "Model package encoder.mlpackage not found in " + dir.path().string());

  fs::remove_all(dir.path() / "count_embed_3.mlpackage");
  GLiNER2Models heads;
  const Status partial = GLiNER2FolderLoader::loadHeads(dir.path(), 1, heads);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().message, "Model package count_embed_3.mlpackage not found in " + dir.path().string());

  auto absent = loader.loadTokenizer(dir.path());
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message,
            "Tokenizer file not found: " + (dir.path() / "tokenizer" / "tokenizer.json").string());

  ASSERT_TRUE(testing::writeGLiNER2Tokenizer(dir.path()).ok());
  auto encode = loader.loadTokenizer(dir.path());
  ASSERT_TRUE(encode.ok()) << encode.error().message;
  EXPECT_EQ((*encode)("ann met bo"), (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace voxlet
