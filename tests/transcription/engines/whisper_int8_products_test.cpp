// The model's 8-bit products (and the feed-forward GELU that comes with them)
// against ggml's own on a generated model: what the encoder hands the decoder
// (the cross-attention keys) and the decoder's logits stay within the two
// roundings, and the products do run.

#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "neural/int8_matrix_products.h"
#include "ports/whisper_port_access.h"
#include "support/temp_home.h"
#include "support/whisper_model_generator.h"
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

}  // namespace
}  // namespace voxlet
