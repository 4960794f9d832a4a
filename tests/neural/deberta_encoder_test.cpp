// The GLiNER2 encoder against a NumPy reference of the same tiny packages.

#include "neural/deberta_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/process.h"
#include "support/deberta_encoder_generator.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace voxlet {
namespace {

std::filesystem::path referenceScript() { return testing::sourceDir() / "tests/neural/deberta_reference.py"; }

std::string joined(const std::vector<int32_t>& values) {
  std::string text;
  for (int32_t v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

std::vector<std::vector<double>> runReference(const std::filesystem::path& package, const std::vector<int32_t>& ids,
                                              const std::vector<int32_t>& mask, const std::filesystem::path& scratch) {
  const auto out = scratch / "reference.json";
  // Debian's interpreter: python3-numpy is installed for it, not for others on PATH.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  auto result = Process::run({python, referenceScript().string(), package.string(), joined(ids), joined(mask), out.string()});
  EXPECT_TRUE(result.ok());
  if (!result.ok()) return {};
  EXPECT_EQ(result->exitCode, 0) << result->standardError;
  auto text = readFile(out);
  if (!text.ok()) return {};
  return nlohmann::json::parse(*text)["hidden"].get<std::vector<std::vector<double>>>();
}

NeuralInputs encoderInputs(const std::vector<int32_t>& ids, const std::vector<int32_t>& mask) {
  const int64_t n = static_cast<int64_t>(ids.size());
  return {{"input_ids", NeuralInput::intTensor({1, n}, ids)}, {"attention_mask", NeuralInput::intTensor({1, n}, mask)}};
}

std::vector<int32_t> tokenIds(int count, int vocab, uint32_t seed) {
  std::vector<int32_t> ids;
  for (float v : testing::randomValues(static_cast<size_t>(count), seed, 1.0f))
    ids.push_back(static_cast<int32_t>((v + 1.0f) / 2.0f * static_cast<float>(vocab - 1)));
  return ids;
}

struct PackageCase {
  std::string name;
  std::string matrixType;
  int positionBuckets;
  int maxRelativePositions;
  double tolerance;
};

// 256 buckets keep every relative position of 128 tokens apart (the
// published model); 16 buckets merge the far ones into log buckets and clamp
// them; 0 buckets clamp plain distances at the span.
const PackageCase kPackages[] = {
    {"f32_buckets256", "F32", 256, 512, 1e-5},
    {"f16_buckets256", "F16", 256, 512, 5e-3},
    {"f32_buckets16", "F32", 16, 40, 1e-5},
    {"f16_buckets16", "F16", 16, 40, 5e-3},
    {"f32_unbucketed", "F32", 0, 48, 1e-5},
};

TEST(DebertaEncoderTest, MatchesTheNumpyReferenceWithFullPaddedAndHoledMasks) {
  ASSERT_TRUE(std::filesystem::exists(referenceScript()));
  testing::TempDir dir;
  const int n = kDebertaMaxTokens;
  std::vector<int32_t> full(n, 1);
  std::vector<int32_t> padded(n, 0);
  std::fill_n(padded.begin(), 37, 1);
  std::vector<int32_t> holed = padded;
  holed[5] = holed[20] = 0;
  holed[90] = holed[91] = 1;
  const std::vector<std::pair<std::string, std::vector<int32_t>>> masks = {
      {"full", full}, {"padded", padded}, {"holed", holed}};

  for (const auto& c : kPackages) {
    SCOPED_TRACE(c.name);
    testing::DebertaEncoderShape shape;
    shape.matrixType = c.matrixType;
    shape.positionBuckets = c.positionBuckets;
    shape.maxRelativePositions = c.maxRelativePositions;
    const auto package = dir.path() / c.name / "encoder.mlpackage";
    ASSERT_TRUE(testing::writeDebertaEncoderPackage(package, shape).ok());
    const auto ids = tokenIds(n, shape.vocabSize, 11);
    std::map<std::string, std::vector<std::vector<double>>> references;
    for (const auto& [maskName, mask] : masks) references[maskName] = runReference(package, ids, mask, dir.path());
    // 8-bit dense layers (the default) stay within a stated bound of the
    // reference: measured 2.3e-2 at most on these normalised outputs.
    for (const auto precision : {DebertaPrecision::weights, DebertaPrecision::int8}) {
      const bool int8 = precision == DebertaPrecision::int8;
      SCOPED_TRACE(int8 ? "int8" : "weights");
      auto encoder = loadDebertaEncoder(package, 2, precision);
      ASSERT_TRUE(encoder.ok()) << encoder.error().message;
      for (const auto& [maskName, mask] : masks) {
        SCOPED_TRACE(maskName);
        auto out = (*encoder)->predict(encoderInputs(ids, mask));
        ASSERT_TRUE(out.ok()) << out.error().message;
        ASSERT_EQ(out->size(), static_cast<size_t>(n * shape.hiddenSize));
        const auto& reference = references[maskName];
        ASSERT_EQ(reference.size(), static_cast<size_t>(n));
        double worst = 0;
        for (int row = 0; row < n; ++row) {
          for (int col = 0; col < shape.hiddenSize; ++col) {
            const float value = (*out)[static_cast<size_t>(row * shape.hiddenSize + col)];
            if (mask[static_cast<size_t>(row)] == 0) {
              ASSERT_EQ(value, 0.0f) << "masked row " << row;
            } else {
              worst = std::max(worst, std::abs(value - reference[static_cast<size_t>(row)][static_cast<size_t>(col)]));
            }
          }
        }
        EXPECT_LT(worst, int8 ? 5e-2 : c.tolerance);
      }
    }
  }
}

// A shorter input is the same network: its rows equal the first rows of a
// longer one whose tail is masked.
TEST(DebertaEncoderTest, AShortInputEqualsTheUnmaskedRowsOfAPaddedOne) {
  testing::TempDir dir;
  testing::DebertaEncoderShape shape;
  shape.positionBuckets = 16;
  shape.maxRelativePositions = 40;
  const auto package = dir.path() / "encoder.mlpackage";
  ASSERT_TRUE(testing::writeDebertaEncoderPackage(package, shape).ok());
  auto encoder = loadDebertaEncoder(package, 0);
  ASSERT_TRUE(encoder.ok()) << encoder.error().message;
  auto ids = tokenIds(kDebertaMaxTokens, shape.vocabSize, 5);
  std::vector<int32_t> mask(kDebertaMaxTokens, 0);
  std::fill_n(mask.begin(), 20, 1);
  auto padded = (*encoder)->predict(encoderInputs(ids, mask));
  ids.resize(20);
  auto shortOut = (*encoder)->predict(encoderInputs(ids, std::vector<int32_t>(20, 1)));
  ASSERT_TRUE(padded.ok() && shortOut.ok());
  ASSERT_EQ(shortOut->size(), 20u * static_cast<size_t>(shape.hiddenSize));
  for (size_t i = 0; i < shortOut->size(); ++i) ASSERT_NEAR((*shortOut)[i], (*padded)[i], 1e-5f) << i;

  auto none = (*encoder)->predict(encoderInputs(ids, std::vector<int32_t>(20, 0)));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::vector<float>(20u * static_cast<size_t>(shape.hiddenSize), 0.0f));
}

TEST(DebertaEncoderTest, BadPackagesFailWithADescription) {
  testing::TempDir dir;
  const testing::DebertaEncoderShape shape;
  struct Case {
    std::string name;
    std::function<void(std::vector<testing::LazyTensorToWrite>&, std::map<std::string, std::string>&)> spoil;
    std::string error;
  };
  auto find = [](std::vector<testing::LazyTensorToWrite>& tensors, const std::string& name) {
    return std::find_if(tensors.begin(), tensors.end(), [&](const auto& t) { return t.name == name; });
  };
  const std::vector<Case> cases = {
      {"missing tensor",
       [&](auto& tensors, auto&) { tensors.erase(find(tensors, "encoder.layer.1.output.dense.bias")); },
       "The weights have no tensor \"encoder.layer.1.output.dense.bias\""},
      {"wrong shape",
       [&](auto& tensors, auto&) {
         auto t = find(tensors, "encoder.layer.0.attention.self.key_proj.weight");
         t->shape = {32, 31};
         t->values = [] { return std::vector<float>(32 * 31, 0.1f); };
       },
       "Tensor \"encoder.layer.0.attention.self.key_proj.weight\" has shape [32, 31], expected [32, 32]"},
      {"vocabulary unlike the embeddings", [&](auto&, auto& metadata) { metadata["vocab_size"] = "301"; },
       "Tensor \"embeddings.word_embeddings.weight\" has shape [300, 32], expected [301, 32]"},
      {"rel_embeddings unlike the buckets", [&](auto&, auto& metadata) { metadata["position_buckets"] = "128"; },
       "Tensor \"encoder.rel_embeddings.weight\" has shape [512, 32], expected [256, 32]"},
      {"missing metadata", [&](auto&, auto& metadata) { metadata.erase("position_buckets"); },
       "The encoder's metadata has no \"position_buckets\""},
      {"metadata not a number", [&](auto&, auto& metadata) { metadata["hidden_size"] = "32a"; },
       "The encoder's metadata \"hidden_size\" is not a whole number: \"32a\""},
      {"heads not dividing the width", [&](auto&, auto& metadata) { metadata["num_attention_heads"] = "5"; },
       "The encoder's hidden_size 32 is not a multiple of num_attention_heads 5"},
      {"fewer layers declared", [&](auto&, auto& metadata) { metadata["num_hidden_layers"] = "1"; },
       "The encoder has more layers than its num_hidden_layers 1"},
      {"half-precision bias",
       [&](auto& tensors, auto&) { find(tensors, "encoder.layer.0.intermediate.dense.bias")->dtype = "F16"; },
       "Tensor \"encoder.layer.0.intermediate.dense.bias\" must be F32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tensors = testing::debertaEncoderTensors(shape);
    auto metadata = testing::debertaEncoderMetadata(shape);
    c.spoil(tensors, metadata);
    const auto package = dir.path() / "bad.mlpackage";
    std::filesystem::create_directories(package);
    ASSERT_TRUE(testing::writeSafetensors(package / "model.safetensors", tensors, metadata).ok());
    auto encoder = loadDebertaEncoder(package, 1);
    ASSERT_FALSE(encoder.ok());
    EXPECT_EQ(encoder.error().message, c.error);
  }
  const auto empty = dir.path() / "empty.mlpackage";
  std::filesystem::create_directories(empty);
  EXPECT_FALSE(loadDebertaEncoder(empty, 1).ok());
  ASSERT_TRUE(writeFileAtomically(empty / "model.safetensors", "not a weight file").ok());
  EXPECT_FALSE(loadDebertaEncoder(empty, 1).ok());
}

TEST(DebertaEncoderTest, BadInputsAreErrors) {
  testing::TempDir dir;
  const testing::DebertaEncoderShape shape;
  ASSERT_TRUE(testing::writeDebertaEncoderPackage(dir.path() / "encoder.mlpackage", shape).ok());
  auto encoder = loadDebertaEncoder(dir.path() / "encoder.mlpackage", 1);
  ASSERT_TRUE(encoder.ok()) << encoder.error().message;
  const std::vector<int32_t> ones(4, 1);
  struct Case {
    std::string name;
    NeuralInputs inputs;
    std::string error;
  };
  const std::string shapeError = "The encoder's inputs must be int32 [1, n] with n from 1 to 128";
  const Case cases[] = {
      {"id past the vocabulary", encoderInputs({1, 2, 300, 3}, ones),
       "Token id 300 is outside the encoder's vocabulary of 300"},
      {"negative id", encoderInputs({1, -2, 3, 4}, ones), "Token id -2 is outside the encoder's vocabulary of 300"},
      {"too long", encoderInputs(std::vector<int32_t>(129, 1), std::vector<int32_t>(129, 1)), shapeError},
      {"mask of another length", encoderInputs({1, 2, 3, 4}, {1, 1}), shapeError},
      {"float ids", {{"input_ids", NeuralInput::floatTensor({1, 4}, {1, 2, 3, 4})}, {"attention_mask", NeuralInput::intTensor({1, 4}, ones)}}, shapeError},
      {"no mask", {{"input_ids", NeuralInput::intTensor({1, 4}, {1, 2, 3, 4})}},
       "The encoder needs \"input_ids\" and \"attention_mask\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = (*encoder)->predict(c.inputs);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, c.error);
  }
}

}  // namespace
}  // namespace voxlet
