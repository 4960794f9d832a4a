#include "neural/ggml_network.h"

#include <gtest/gtest.h>

#include <fstream>

#include "ggml.h"
#include "support/safetensors_writer.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

// y = W·x + b for a 2×3 matrix stored in each float type, against plain arithmetic.
TEST(GgmlNetworkTest, RunsALinearLayerFromEachStoredType) {
  testing::TempDir dir;
  const std::vector<float> w = {0.5f, -1.0f, 2.0f, 0.25f, 0.75f, -0.5f};
  const std::vector<float> b = {1.0f, -2.0f};
  const std::vector<float> x = {2.0f, 1.0f, -1.0f};
  for (const std::string dtype : {"F32", "F16", "BF16"}) {
    SCOPED_TRACE(dtype);
    const auto file = dir.path() / (dtype + ".safetensors");
    ASSERT_TRUE(testing::writeSafetensors(file, {{"fc.weight", {2, 3}, w, dtype}, {"fc.bias", {2}, b, "F32"}},
                                          {{"kind", "test"}})
                    .ok());
    auto weights = GgmlWeights::load(file);
    ASSERT_TRUE(weights.ok()) << weights.error().message;
    EXPECT_EQ((*weights)->metadata().at("kind"), "test");
    GgmlCompute compute(2);
    auto out = compute.run([&](wsp_ggml_context* ctx, GraphInputs& inputs) -> Result<wsp_ggml_tensor*> {
      wsp_ggml_tensor* weight = VOXLET_TRY((*weights)->tensor("fc.weight", {2, 3}));
      wsp_ggml_tensor* bias = VOXLET_TRY((*weights)->tensor("fc.bias", {2}));
      return wsp_ggml_add(ctx, wsp_ggml_mul_mat(ctx, weight, inputs.floats(x, {3})), bias);
    });
    ASSERT_TRUE(out.ok()) << out.error().message;
    ASSERT_EQ(out->size(), 2u);
    EXPECT_FLOAT_EQ((*out)[0], 0.5f * 2 - 1.0f * 1 + 2.0f * -1 + 1.0f);
    EXPECT_FLOAT_EQ((*out)[1], 0.25f * 2 + 0.75f * 1 - 0.5f * -1 - 2.0f);
  }
}

TEST(GgmlNetworkTest, MissingOrMisshapenTensorsAndBadFilesAreErrors) {
  testing::TempDir dir;
  const auto file = dir.path() / "w.safetensors";
  ASSERT_TRUE(testing::writeSafetensors(file, {{"a", {2, 2}, {1, 2, 3, 4}}}).ok());
  auto weights = GgmlWeights::load(file);
  ASSERT_TRUE(weights.ok());
  EXPECT_EQ((*weights)->tensor("b", {2, 2}).error().message, "The weights have no tensor \"b\"");
  EXPECT_EQ((*weights)->tensor("a", {4}).error().message, "Tensor \"a\" has shape [2, 2], expected [4]");

  std::ofstream(dir.path() / "junk.safetensors") << "not a weight file";
  EXPECT_FALSE(GgmlWeights::load(dir.path() / "junk.safetensors").ok());
  EXPECT_FALSE(GgmlWeights::load(dir.path() / "absent.safetensors").ok());
}

}  // namespace
}  // namespace voxlet
