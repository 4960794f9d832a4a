// The texts of a converted model's download: each stage by name, bytes and
// percentage while downloading, the conversion as its own stage, the error.

#include "ui/settings/model_pipeline_view.h"

#include <gtest/gtest.h>

namespace voxlet {
namespace {

using Stage = ModelPipelineStage;

TEST(ModelPipelineTexts, EachStageHasItsText) {
  struct Case {
    std::string name;
    ModelPipelineProgress progress;
    std::optional<bool> installed;
    ModelPipelineTexts expected;
  };
  const std::vector<Case> cases = {
      {"idle, hidden", {}, std::nullopt, {}},
      {"finished, hidden", {Stage::finished, "", 9, 9, 1, ""}, std::nullopt, {}},
      {"sizes not known yet",
       {Stage::downloading, "", 0, 0, -1, ""},
       std::nullopt,
       {"Downloading Parakeet", "Asking the server for the file sizes", "", true, false}},
      {"downloading",
       {Stage::downloading, "model.nemo", 1'234'567'890, 2'509'000'000, -1, ""},
       std::nullopt,
       {"Downloading Parakeet", "1.23 GB of 2.51 GB", "49%", true, false}},
      {"converting, fraction unknown",
       {Stage::converting, "", 10, 10, -1, ""},
       std::nullopt,
       {"Converting Parakeet", "Preparing the downloaded model for this computer", "", true, false}},
      {"converting, fraction told",
       {Stage::converting, "", 10, 10, 0.999, ""},
       std::nullopt,
       {"Converting Parakeet", "Preparing the downloaded model for this computer", "99%", true, false}},
      {"failed",
       {Stage::failed, "", 10, 20, -1, "Cannot download model.nemo: HTTP 404"},
       false,
       {"Parakeet could not be installed", "Cannot download model.nemo: HTTP 404", "", true, true}},
      {"idle, installed", {}, true, {"Parakeet", "Downloaded and ready", "", true, false}},
      {"idle, missing",
       {},
       false,
       {"Parakeet", "Not downloaded yet: it is downloaded and converted when it is first needed", "", true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto texts = modelPipelineTexts("Parakeet", c.progress, c.installed);
    EXPECT_EQ(texts.headline, c.expected.headline);
    EXPECT_EQ(texts.detail, c.expected.detail);
    EXPECT_EQ(texts.percent, c.expected.percent);
    EXPECT_EQ(texts.visible, c.expected.visible);
    EXPECT_EQ(texts.failed, c.expected.failed);
  }
}

}  // namespace
}  // namespace voxlet
