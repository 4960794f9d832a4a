// The encoder's 8-bit products against ggml's own on a generated model: what
// the encoder hands the decoder (the cross-attention keys) stays within the
// two roundings, and the products do run.

#include <cmath>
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
  testing::WhisperModelShape shape;
  shape.state = 128;
  shape.heads = 2;
  shape.encoderLayers = 2;
  shape.decoderLayers = 2;
  ASSERT_TRUE(testing::writeWhisperModel(model, shape));
  for (const bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "flash attention" : "plain attention");
    auto params = whisper_context_default_params();
    params.flash_attn = flash;
    whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), params);
    ASSERT_NE(ctx, nullptr);
    std::vector<const wsp_ggml_tensor*> matrices(static_cast<size_t>(voxlet_whisper_encoder_matrices(ctx, nullptr, 0)));
    voxlet_whisper_encoder_matrices(ctx, matrices.data(), static_cast<int>(matrices.size()));
    EXPECT_EQ(matrices.size(), 6u * 2 + 2u * 2) << "six per encoder layer, two per decoder layer";
    const auto products = Int8MatrixProducts::pack(matrices, 2);
    ASSERT_NE(products, nullptr);
    EXPECT_EQ(products->matrixCount(), matrices.size());

    const auto audio = testing::makeTestTone(4.0);
    auto keys = [&](bool eightBit) {
      if (eightBit) voxlet_whisper_use_matrix_product(&Int8MatrixProducts::product, products.get());
      EXPECT_EQ(whisper_pcm_to_mel(ctx, audio.data(), static_cast<int>(audio.size()), 2), 0);
      EXPECT_EQ(whisper_encode(ctx, 0, 2), 0);
      voxlet_whisper_use_matrix_product(nullptr, nullptr);
      std::vector<float> out(static_cast<size_t>(voxlet_whisper_cross_keys(ctx, nullptr, 0)));
      out.resize(static_cast<size_t>(voxlet_whisper_cross_keys(ctx, out.data(), static_cast<int64_t>(out.size()))));
      return out;
    };
    const auto ggml = keys(false);
    const auto ours = keys(true);
    const auto ggmlAgain = keys(false);
    whisper_free(ctx);

    ASSERT_FALSE(ggml.empty());
    ASSERT_EQ(ours.size(), ggml.size());
    EXPECT_EQ(ggmlAgain, ggml) << "a run without the products is ggml's again";
    double error = 0, norm = 0;
    for (size_t i = 0; i < ggml.size(); ++i) {
      error += (double(ours[i]) - ggml[i]) * (double(ours[i]) - ggml[i]);
      norm += double(ggml[i]) * ggml[i];
    }
    EXPECT_GT(error, 0) << "the 8-bit products did not run";
    EXPECT_LT(std::sqrt(error / norm), 0.03) << "relative error of the cross-attention keys";
  }
}

}  // namespace
}  // namespace voxlet
