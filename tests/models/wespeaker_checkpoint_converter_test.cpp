// Converting a WeSpeaker checkpoint (avg_model.pt + config.yaml) into the
// speaker-encoder package: what the runtime cannot compute is refused with
// the key or tensor named, and nothing is left behind.

#include "models/wespeaker_checkpoint_converter.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "models/nemo/archive_reading.h"
#include "platform/files.h"
#include "platform/ml/safetensors.h"
#include "support/speaker_encoder_generator.h"
#include "support/temp_home.h"
#include "support/wespeaker_checkpoint_writer.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

class WeSpeakerConverterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TempDir source;
    ASSERT_TRUE(testing::writeSpeakerEncoderPackage(source.path(), testing::SpeakerEncoderShape{}).ok());
    auto files = testing::weSpeakerFilesFromPackage(source.path());
    ASSERT_TRUE(files.ok());
    files_ = *files;
  }
  // `checkpoint`: other bytes than the files' own.
  Status convert(const testing::WeSpeakerFiles& files, std::optional<std::string> checkpoint = std::nullopt) {
    fs::create_directories(downloaded_);
    EXPECT_TRUE(writeFileAtomically(downloaded_ / "avg_model.pt", checkpoint.value_or(files.checkpoint())).ok());
    EXPECT_TRUE(writeFileAtomically(downloaded_ / "config.yaml", files.config).ok());
    return convertWeSpeakerCheckpoint(downloaded_, package_);
  }
  static void replaceLine(testing::WeSpeakerFiles& files, const std::string& from, const std::string& to) {
    const auto at = files.config.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    files.config.replace(at, from.size(), to);
  }

  testing::TempDir dir_;
  fs::path downloaded_ = dir_.path() / "download";
  fs::path package_ = dir_.path() / "models" / "SpeakerEmbedding.mlpackage";
  testing::WeSpeakerFiles files_;
};

TEST_F(WeSpeakerConverterTest, WritesTheEncoderTensorsWithTheirNetworkAndFrontEnd) {
  fs::create_directories(package_);
  ASSERT_TRUE(writeFileAtomically(package_ / "stale.bin", "old").ok());
  ASSERT_TRUE(convert(files_).ok());
  auto file = SafetensorsFile::open(package_ / "model.safetensors");
  ASSERT_TRUE(file.ok()) << file.error().message;
  const auto& metadata = (*file)->metadata();
  const std::map<std::string, std::string> expected = {
      {"format", "voxlet.speaker-encoder"}, {"architecture", "ResNet"}, {"num_blocks", "3,4,6,3"},
      {"m_channels", "4"},  {"feat_dim", "80"}, {"embed_dim", "256"}, {"pooling_func", "TSTP"},
      {"two_emb_layer", "false"}, {"bn_eps", "1e-05"}, {"frontend", "kaldi-fbank-cmn"}};
  EXPECT_EQ(metadata, expected);
  EXPECT_EQ((*file)->find("projection.weight"), nullptr);
  EXPECT_EQ((*file)->find("bn1.num_batches_tracked"), nullptr);
  EXPECT_NE((*file)->find("layer4.2.bn2.running_var"), nullptr);
  EXPECT_FALSE(fs::exists(package_ / "stale.bin")) << "an older package is replaced whole";
  for (const auto& e : fs::directory_iterator(package_.parent_path()))
    EXPECT_EQ(e.path().filename(), "SpeakerEmbedding.mlpackage") << "no temporary folder left";
}

TEST_F(WeSpeakerConverterTest, RefusesWhatTheRuntimeCannotComputeAndLeavesNoPackage) {
  struct Case {
    std::string name;
    std::function<void(testing::WeSpeakerFiles&)> damage;
    std::string message;
  };
  const auto tensor = [](std::string name, std::vector<int64_t> shape) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    return testing::NemoTensor{std::move(name), "FloatStorage", shape, std::string(static_cast<size_t>(count) * 4, '\0')};
  };
  const std::vector<Case> cases = {
      {"bottleneck network", [&](auto& f) { replaceLine(f, "model: ResNet34", "model: ResNet50"); },
       "config.yaml: \"model\" is ResNet50, which this runtime does not support"},
      {"attentive pooling", [&](auto& f) { replaceLine(f, "pooling_func: TSTP", "pooling_func: ASTP"); },
       "config.yaml: \"model_args.pooling_func\" is ASTP, which this runtime does not support"},
      {"two embedding layers", [&](auto& f) { replaceLine(f, "two_emb_layer: false", "two_emb_layer: true"); },
       "config.yaml: \"model_args.two_emb_layer\" is true, which this runtime does not support"},
      {"40 bands", [&](auto& f) { replaceLine(f, "num_mel_bins: 80", "num_mel_bins: 40"); },
       "config.yaml: \"dataset_args.fbank_args.num_mel_bins\" is 40, which this runtime does not support"},
      {"other frame shift", [&](auto& f) { replaceLine(f, "frame_shift: 10", "frame_shift: 12"); },
       "config.yaml: \"dataset_args.fbank_args.frame_shift\" is 12, which this runtime does not support"},
      {"8 kHz", [&](auto& f) { replaceLine(f, "resample_rate: 16000", "resample_rate: 8000"); },
       "config.yaml: \"dataset_args.resample_rate\" is 8000, which this runtime does not support"},
      {"learnt front end",
       [&](auto& f) { replaceLine(f, "  resample_rate: 16000\n", "  resample_rate: 16000\n  frontend: s3prl\n"); },
       "config.yaml: \"dataset_args.frontend\" is s3prl, which this runtime does not support"},
      {"channels differ", [&](auto& f) { replaceLine(f, "  feat_dim: 80\n", "  feat_dim: 80\n  m_channels: 32\n"); },
       "config.yaml: \"model_args.m_channels\" is 32 but the checkpoint's stem has 4 channels"},
      {"embedding size differs", [&](auto& f) { replaceLine(f, "embed_dim: 256", "embed_dim: 192"); },
       "The checkpoint's seg_1.weight is not [192, 640]"},
      {"not YAML", [&](auto& f) { f.config = "model: [unclosed\n"; }, "config.yaml cannot be read: "},
      {"second embedding layer", [&](auto& f) { f.tensors.push_back(tensor("seg_2.weight", {256, 256})); },
       "The checkpoint holds an unexpected tensor seg_2.weight"},
      {"a fifth layer", [&](auto& f) { f.tensors.push_back(tensor("layer5.0.conv1.weight", {4, 4, 3, 3})); },
       "The checkpoint has more residual layers than the configured model"},
      {"a block missing",
       [&](auto& f) {
         std::erase_if(f.tensors, [](const auto& t) { return t.name.starts_with("layer3.5."); });
       },
       "The checkpoint's layer3.* blocks do not match the configured model"},
      {"half precision",
       [&](auto& f) {
         for (auto& t : f.tensors)
           if (t.name == "seg_1.bias") {
             t.storageType = "HalfStorage";
             t.data.resize(t.data.size() / 2);
           }
       },
       "The checkpoint's tensor seg_1.bias holds float16, not float32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto files = files_;
    c.damage(files);
    Status status = convert(files);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().code, kWeSpeakerCheckpointRefused) << status.error().message;
    EXPECT_EQ(status.error().message.rfind(c.message, 0), 0u) << status.error().message;
    EXPECT_FALSE(fs::exists(package_));
    EXPECT_FALSE(fs::exists(package_.parent_path()) && !fs::is_empty(package_.parent_path()));
  }
  // An error page instead of the checkpoint: the container reader refuses it.
  Status page = convert(files_, "<html>Not found</html>");
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().code, kArchiveRefused) << page.error().message;
  EXPECT_FALSE(fs::exists(package_));
}

}  // namespace
}  // namespace voxlet
