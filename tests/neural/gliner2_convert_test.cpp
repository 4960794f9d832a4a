// scripts/convert-gliner2.py on a tiny checkpoint of the published layout:
// the packages it writes load and compute what the same heads written
// directly compute, and its manifest is what the download checks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "models/file_digest.h"
#include "models/gliner2_download_service.h"
#include "neural/ggml_network.h"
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

constexpr int D = 8;

Result<ProcessResult> convert(const fs::path& checkpoint, const fs::path& output, const std::string& dtype) {
  const std::string python = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  return Process::run({python, (testing::sourceDir() / "scripts/convert-gliner2.py").string(), checkpoint.string(),
                       output.string(), "--dtype", dtype});
}

// Each head's output on one fixed input.
std::vector<std::vector<float>> outputs(GLiNER2Models& models) {
  std::vector<int32_t> spans(1024, 0);
  for (int s = 0; s < 6; ++s)
    for (int w = 0; w < 8 && s + w < 6; ++w) spans[2 * (s * 8 + w)] = s, spans[2 * (s * 8 + w) + 1] = s + w;
  const auto rows = testing::randomValues(10 * D, 5);
  std::vector<std::vector<float>> result;
  for (auto* model : {models.spanRep.get(), models.countPred.get(), models.countEmbeds[2].get(),
                      models.classifier.get()}) {
    NeuralInputs inputs;
    if (model == models.spanRep.get())
      inputs = {{"token_embeddings", NeuralInput::floatTensor({1, 64, D}, testing::randomValues(64 * D, 4))},
                {"span_indices", NeuralInput::intTensor({1, 512, 2}, spans)}};
    else if (model == models.countPred.get())
      inputs = {{"embedding", NeuralInput::floatTensor({1, D}, std::vector<float>(rows.begin(), rows.begin() + D))}};
    else if (model == models.classifier.get())
      inputs = {{"embeddings", NeuralInput::floatTensor({10, D}, rows)}};
    else
      inputs = {{"schema_embedding", NeuralInput::floatTensor({10, D}, rows)}};
    auto out = model->predict(inputs);
    EXPECT_TRUE(out.ok()) << out.error().message;
    result.push_back(out.ok() ? *out : std::vector<float>{});
  }
  return result;
}

TEST(GLiNER2Conversion, WritesEveryPackageTheRuntimeLoadsWithItsManifest) {
  testing::TempDir dir;
  const fs::path checkpoint = dir.path() / "checkpoint", direct = dir.path() / "direct";
  ASSERT_TRUE(testing::writeGLiNER2Checkpoint(checkpoint, {.hidden = D}).ok());
  ASSERT_TRUE(testing::writeGLiNER2Heads(direct, {.hidden = D}).ok());
  GLiNER2Models expected;
  ASSERT_TRUE(GLiNER2FolderLoader::loadHeads(direct, 1, expected).ok());
  const auto want = outputs(expected);

  for (const std::string dtype : {"f32", "f16"}) {
    SCOPED_TRACE(dtype);
    const fs::path out = dir.path() / ("gliner2-" + dtype);
    auto run = convert(checkpoint, out, dtype);
    ASSERT_TRUE(run.ok());
    ASSERT_EQ(run->exitCode, 0) << run->standardError;

    GLiNER2Models converted;
    const Status loaded = GLiNER2FolderLoader::loadHeads(out, 1, converted);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    ASSERT_NE(converted.classifier, nullptr);
    const auto got = outputs(converted);
    for (size_t head = 0; head < want.size(); ++head) {
      ASSERT_EQ(got[head].size(), want[head].size());
      for (size_t i = 0; i < want[head].size(); ++i) {
        const float tolerance = dtype == "f32" ? 0.0f : 2e-2f * (1.0f + std::abs(want[head][i]));
        ASSERT_NEAR(got[head][i], want[head][i], tolerance) << "head " << head << " value " << i;
      }
    }

    auto encoder = GgmlWeights::load(out / "encoder.mlpackage" / "model.safetensors");
    ASSERT_TRUE(encoder.ok()) << encoder.error().message;
    const auto& metadata = (*encoder)->metadata();
    const std::map<std::string, std::string> shape = {
        {"hidden_size", "8"},       {"num_hidden_layers", "2"}, {"num_attention_heads", "2"},
        {"intermediate_size", "32"}, {"vocab_size", "64"},      {"position_buckets", "8"},
        {"max_relative_positions", "512"}};
    for (const auto& [key, value] : shape) EXPECT_EQ(metadata.count(key) ? metadata.at(key) : "", value) << key;
    EXPECT_FLOAT_EQ(std::stof(metadata.at("layer_norm_eps")), 1e-7f);
    EXPECT_TRUE((*encoder)->has("embeddings.word_embeddings.weight"));
    EXPECT_TRUE((*encoder)->has("encoder.rel_embeddings.weight"));

    auto tokenizer = GLiNER2FolderLoader(1).loadTokenizer(out);
    ASSERT_TRUE(tokenizer.ok()) << tokenizer.error().message;

    auto manifest = parseEntityModelManifest(readFile(out / "manifest.json").valueOr(""));
    ASSERT_TRUE(manifest.ok()) << manifest.error().message;
    EXPECT_EQ(manifest->size(), 10u);
    for (const auto& file : *manifest) {
      EXPECT_EQ(static_cast<int64_t>(fs::file_size(out / file.path)), file.size) << file.path;
      EXPECT_EQ(sha256OfFile(out / file.path).valueOr(""), file.sha256) << file.path;
    }
  }
}

TEST(GLiNER2Conversion, RefusesWhatItCannotConvertAndLeavesOtherFoldersAlone) {
  testing::TempDir dir;
  const fs::path checkpoint = dir.path() / "checkpoint";
  ASSERT_TRUE(testing::writeGLiNER2Checkpoint(checkpoint, {.hidden = D}).ok());

  const fs::path unrelated = dir.path() / "documents";
  ASSERT_TRUE(ensureDirectory(unrelated).ok());
  ASSERT_TRUE(writeFileAtomically(unrelated / "letter.txt", "keep me").ok());
  auto run = convert(checkpoint, unrelated, "f16");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exitCode, 1);
  EXPECT_NE(run->standardError.find("is not a converted GLiNER2 folder"), std::string::npos) << run->standardError;
  EXPECT_EQ(readFile(unrelated / "letter.txt").valueOr(""), "keep me");

  // A checkpoint whose count layer is another variant.
  const fs::path other = dir.path() / "other";
  ASSERT_TRUE(ensureDirectory(other).ok());
  ASSERT_TRUE(testing::writeSafetensors(other / "model.safetensors",
                                        {{"encoder.embeddings.word_embeddings.weight", {4, D}, std::vector<float>(4 * D)},
                                         {"encoder.encoder.rel_embeddings.weight", {16, D}, std::vector<float>(16 * D)},
                                         {"encoder.encoder.layer.0.intermediate.dense.weight", {32, D},
                                          std::vector<float>(32 * D)},
                                         {"span_rep.span_rep_layer.project_start.0.weight", {1}, {0}},
                                         {"span_rep.span_rep_layer.project_end.0.weight", {1}, {0}},
                                         {"span_rep.span_rep_layer.out_project.0.weight", {1}, {0}},
                                         {"count_pred.0.weight", {1}, {0}},
                                         {"count_pred.0.bias", {1}, {0}},
                                         {"count_embed.experts.0.weight", {1}, {0}}})
                  .ok());
  run = convert(other, dir.path() / "out", "f16");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exitCode, 1);
  EXPECT_NE(run->standardError.find("not GLiNER2's GRU count layer"), std::string::npos) << run->standardError;
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().rfind(".gliner2-", 0), std::string::npos) << "no scratch folder left";
}

}  // namespace
}  // namespace voxlet
