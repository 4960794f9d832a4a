// The model's 8-bit products (and the feed-forward GELU that comes with them)
// against ggml's own on a generated model: what the encoder hands the decoder
// (the cross-attention keys) and the decoder's logits stay within the two
// roundings, and the products do run. Products packed from the file while
// whisper.cpp loads it are the very ones packed from the loaded tensors.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "neural/half_matrix_products.h"
#include "neural/int8_matrix_products.h"
#include "ports/whisper_port_access.h"
#include "support/relative_error.h"
#include "support/temp_home.h"
#include "support/whisper_model_generator.h"
#include "transcription/engines/ggml_model_check.h"
#include "whisper.h"

namespace voxlet {
namespace {

TEST(WhisperInt8ProductsTest, EncoderOutputStaysWithinTheRoundingOfGgmlsProducts) {
  testing::TempDir scratch;
  const auto model = scratch.path() / "model.bin";
  ASSERT_TRUE(testing::writeWhisperModel(model, testing::WhisperModelShape::twoLayerShape()));
  for (const bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash attention" : "plain attention");
    auto params = whisper_context_default_params();
    params.flash_attn = flash;
    whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), params);
    ASSERT_NE(ctx, nullptr);
    std::vector<const wsp_ggml_tensor*> matrices(static_cast<size_t>(voxlet_whisper_weight_matrices(ctx, nullptr, 0)));
    voxlet_whisper_weight_matrices(ctx, matrices.data(), static_cast<int>(matrices.size()));
    EXPECT_EQ(matrices.size(), 2u + 6u * 2 + 10u * 2 + 1)
        << "the two convolutions, six per encoder layer, ten per decoder layer, the head";
    const auto products = Int8MatrixProducts::pack(matrices, 2);
    ASSERT_NE(products, nullptr);
    EXPECT_EQ(products->matrixCount(), matrices.size());

    const auto audio = testing::makeTestTone(4.0);
    // The cross-attention keys, then the logits after a few tokens.
    auto run = [&](bool eightBit) {
      if (eightBit) voxlet_whisper_use_matrix_product(&Int8MatrixProducts::product, products.get());
      EXPECT_EQ(whisper_pcm_to_mel(ctx, audio.data(), static_cast<int>(audio.size()), 2), 0);
      EXPECT_EQ(whisper_encode(ctx, 0, 2), 0);
      const whisper_token tokens[] = {whisper_token_sot(ctx), 7, 42, 300};
      EXPECT_EQ(whisper_decode(ctx, tokens, 4, 0, 2), 0);
      voxlet_whisper_use_matrix_product(nullptr, nullptr);
      std::vector<float> keys(static_cast<size_t>(voxlet_whisper_cross_keys(ctx, nullptr, 0)));
      keys.resize(static_cast<size_t>(voxlet_whisper_cross_keys(ctx, keys.data(), static_cast<int64_t>(keys.size()))));
      // Only the last token's row is computed.
      const float* logits = whisper_get_logits(ctx) + 3 * whisper_n_vocab(ctx);
      return std::pair{keys, std::vector<float>(logits, logits + whisper_n_vocab(ctx))};
    };
    const auto ggml = run(false);
    const auto ours = run(true);
    const auto ggmlAgain = run(false);
    whisper_free(ctx);

    EXPECT_EQ(ggmlAgain, ggml) << "a run without the products is ggml's again";
    for (const auto& [name, expected, actual] :
         {std::tuple{"cross-attention keys", ggml.first, ours.first}, std::tuple{"logits", ggml.second, ours.second}}) {
      SCOPED_TRACE(name);
      ASSERT_FALSE(expected.empty());
      ASSERT_EQ(actual.size(), expected.size());
      double error = 0, norm = 0;
      for (size_t i = 0; i < expected.size(); ++i) {
        error += (double(actual[i]) - expected[i]) * (double(actual[i]) - expected[i]);
        norm += double(expected[i]) * expected[i];
      }
      EXPECT_GT(error, 0) << "the 8-bit products did not run";
      EXPECT_LT(std::sqrt(error / norm), 0.03) << "relative error";
    }
  }
}

// The F16 kernel takes ggml's place on processors without the integer
// products: the encoder's output (the cross-attention keys) and the logits
// stay within ggml's own rounding of the inputs to F16.
TEST(WhisperHalfProductsTest, EncoderOutputAndLogitsStayWithinGgmlsHalfRounding) {
  if (!halfMatrixProductsAvailable()) GTEST_SKIP() << "needs AVX2, FMA and F16C";
  testing::TempDir scratch;
  const auto model = scratch.path() / "model.bin";
  ASSERT_TRUE(testing::writeWhisperModel(model, testing::WhisperModelShape::twoLayerShape()));
  auto params = whisper_context_default_params();
  params.flash_attn = true;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), params);
  ASSERT_NE(ctx, nullptr);
  const auto audio = testing::makeTestTone(4.0);
  auto run = [&](bool half) {
    if (half) voxlet_whisper_use_matrix_product(&halfMatrixProduct, nullptr);
    EXPECT_EQ(whisper_pcm_to_mel(ctx, audio.data(), static_cast<int>(audio.size()), 2), 0);
    EXPECT_EQ(whisper_encode(ctx, 0, 3), 0);
    // Twenty tokens: the prompt's pass has rows enough for the kernel.
    std::vector<whisper_token> tokens{whisper_token_sot(ctx)};
    for (whisper_token t = 1; t < 20; ++t) tokens.push_back(t * 17);
    EXPECT_EQ(whisper_decode(ctx, tokens.data(), static_cast<int>(tokens.size()), 0, 3), 0);
    voxlet_whisper_use_matrix_product(nullptr, nullptr);
    std::vector<float> keys(static_cast<size_t>(voxlet_whisper_cross_keys(ctx, nullptr, 0)));
    keys.resize(static_cast<size_t>(voxlet_whisper_cross_keys(ctx, keys.data(), static_cast<int64_t>(keys.size()))));
    const float* logits = whisper_get_logits(ctx) + (tokens.size() - 1) * whisper_n_vocab(ctx);
    return std::pair{keys, std::vector<float>(logits, logits + whisper_n_vocab(ctx))};
  };
  const auto ggml = run(false);
  const auto ours = run(true);
  whisper_free(ctx);
  for (const auto& [name, expected, actual] :
       {std::tuple{"cross-attention keys", ggml.first, ours.first}, std::tuple{"logits", ggml.second, ours.second}}) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(actual.size(), expected.size());
    EXPECT_NE(actual, expected) << "the kernel did not run";
    EXPECT_LT(testing::relativeError(actual, expected), 2e-3);
  }
}

std::vector<const wsp_ggml_tensor*> weightMatricesOf(whisper_context* ctx) {
  std::vector<const wsp_ggml_tensor*> matrices(static_cast<size_t>(voxlet_whisper_weight_matrices(ctx, nullptr, 0)));
  voxlet_whisper_weight_matrices(ctx, matrices.data(), static_cast<int>(matrices.size()));
  return matrices;
}

std::vector<Int8MatrixProducts::StoredMatrix> storedMatricesOf(const std::filesystem::path& file) {
  std::vector<GgmlTensorRecord> records;
  EXPECT_TRUE(checkWhisperModelFile(file, &records).ok());
  std::vector<Int8MatrixProducts::StoredMatrix> matrices;
  for (const auto& record : records) matrices.push_back({record.name, record.type, record.ne, record.dataOffset});
  return matrices;
}

std::string nameOf(whisper_context* ctx, const wsp_ggml_tensor* weight) {
  const char* name = voxlet_whisper_weight_name(ctx, weight);
  return name ? name : "";
}

// The cross-attention keys and the last logits of a short run through `products`.
std::vector<float> runThrough(whisper_context* ctx, Int8MatrixProducts* products) {
  const auto audio = testing::makeTestTone(4.0);
  voxlet_whisper_use_matrix_product(&Int8MatrixProducts::product, products);
  EXPECT_EQ(whisper_pcm_to_mel(ctx, audio.data(), static_cast<int>(audio.size()), 2), 0);
  EXPECT_EQ(whisper_encode(ctx, 0, 2), 0);
  const whisper_token tokens[] = {whisper_token_sot(ctx), 7, 42, 300};
  EXPECT_EQ(whisper_decode(ctx, tokens, 4, 0, 2), 0);
  voxlet_whisper_use_matrix_product(nullptr, nullptr);
  std::vector<float> out(static_cast<size_t>(voxlet_whisper_cross_keys(ctx, nullptr, 0)));
  out.resize(static_cast<size_t>(voxlet_whisper_cross_keys(ctx, out.data(), static_cast<int64_t>(out.size()))));
  const float* logits = whisper_get_logits(ctx) + 3 * whisper_n_vocab(ctx);
  out.insert(out.end(), logits, logits + whisper_n_vocab(ctx));
  return out;
}

class WhisperProductsFromFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = scratch_.path() / "model.bin";
    ASSERT_TRUE(testing::writeWhisperModel(model_, testing::WhisperModelShape::twoLayerShape()));
  }
  whisper_context* load() {
    auto params = whisper_context_default_params();
    params.flash_attn = true;
    return whisper_init_from_file_with_params(model_.c_str(), params);
  }

  testing::TempDir scratch_;
  std::filesystem::path model_;
};

TEST_F(WhisperProductsFromFileTest, EveryWeightIsPackedFromTheFileOnceAndRunsBitForBitAsPackedFromItsTensor) {
  Int8MatrixProducts::FromFile early(model_, storedMatricesOf(model_), 2);
  whisper_context* ctx = load();
  ASSERT_NE(ctx, nullptr);
  const auto matrices = weightMatricesOf(ctx);
  const auto fromTensors = Int8MatrixProducts::pack(matrices, 2);
  ASSERT_NE(fromTensors, nullptr);

  Int8MatrixProducts::FromFile probe(model_, storedMatricesOf(model_), 2);
  // A name stored with another shape than the tensor's is not handed over.
  EXPECT_FALSE(probe.take(nameOf(ctx, matrices.back()), matrices.front()).has_value());
  for (const wsp_ggml_tensor* weight : matrices) {
    const std::string name = nameOf(ctx, weight);
    SCOPED_TRACE(name);
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(probe.take(name, weight).has_value());
    EXPECT_FALSE(probe.take(name, weight).has_value()) << "handed over once";
  }

  const auto fromFile = Int8MatrixProducts::pack(matrices, 2, early, [&](auto* w) { return nameOf(ctx, w); });
  ASSERT_NE(fromFile, nullptr);
  EXPECT_EQ(fromFile->matrixCount(), fromTensors->matrixCount());
  const auto expected = runThrough(ctx, fromTensors.get());
  EXPECT_EQ(runThrough(ctx, fromFile.get()), expected);
  whisper_free(ctx);
}

// Whatever the file could not give is packed from the tensors: the products
// are complete and the same.
TEST_F(WhisperProductsFromFileTest, AFileThatCannotBeTrustedLeavesThePackingToTheTensors) {
  whisper_context* ctx = load();
  ASSERT_NE(ctx, nullptr);
  const auto matrices = weightMatricesOf(ctx);
  const auto fromTensors = Int8MatrixProducts::pack(matrices, 2);
  ASSERT_NE(fromTensors, nullptr);
  const auto expected = runThrough(ctx, fromTensors.get());
  const auto stored = storedMatricesOf(model_);

  struct Case {
    const char* name;
    std::function<void()> afterOpening;
    std::filesystem::path file;
  };
  const auto copy = scratch_.path() / "copy.bin";
  std::filesystem::copy_file(model_, copy);
  const Case cases[] = {
      {"no such file", [] {}, scratch_.path() / "missing.bin"},
      {"written to after it was opened",
       [&] {
         std::ofstream out(copy, std::ios::binary | std::ios::in | std::ios::ate);
         out.write("\0", 1);
       },
       copy},
      {"replaced after it was opened",
       [&] {
         const auto other = scratch_.path() / "other.bin";
         ASSERT_TRUE(testing::writeWhisperModel(other, testing::WhisperModelShape::twoLayerShape()));
         std::filesystem::rename(other, copy);
       },
       copy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Int8MatrixProducts::FromFile early(c.file, stored, 2);
    c.afterOpening();
    for (const wsp_ggml_tensor* weight : matrices) EXPECT_FALSE(early.take(nameOf(ctx, weight), weight).has_value());
    Int8MatrixProducts::FromFile again(c.file, stored, 2);
    c.afterOpening();
    const auto products = Int8MatrixProducts::pack(matrices, 2, again, [&](auto* w) { return nameOf(ctx, w); });
    ASSERT_NE(products, nullptr);
    EXPECT_EQ(products->matrixCount(), fromTensors->matrixCount());
    EXPECT_EQ(runThrough(ctx, products.get()), expected);
  }
  whisper_free(ctx);
}

}  // namespace
}  // namespace voxlet
