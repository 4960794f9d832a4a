// The speaker encoder on ggml against a NumPy reference of the same small
// ResNet (real block counts, few channels), from F32 and F16 weight files.

#include "neural/speaker_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "platform/process.h"
#include "support/safetensors_writer.h"
#include "support/speaker_encoder_generator.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace voxlet {
namespace {

// Log-mel-like values: a floor region and a speech-like range.
std::vector<float> someFeatures(int frames, uint32_t seed) {
  auto values = testing::randomValues(static_cast<size_t>(frames) * 80, seed, 6.0f);
  for (float& v : values) v -= 2.0f;
  return values;
}

double cosine(const std::vector<float>& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += double(a[i]) * a[i];
    nb += b[i] * b[i];
  }
  return dot / std::sqrt(na * nb);
}

TEST(SpeakerEncoderTest, OutputMatchesTheNumpyReferenceForEachWeightType) {
  testing::TempDir dir;
  struct Case {
    std::string dtype;
    int frames;
    SpeakerEncoderPrecision precision;
    double relativeTolerance;
    double cosineTolerance;
  };
  constexpr auto weights = SpeakerEncoderPrecision::weights;
  constexpr auto int8 = SpeakerEncoderPrecision::int8;
  // F16 weights run their convolutions in half precision too; int8 rounds
  // every convolution's weights and inputs to 8 bits.
  for (const Case& c : {Case{"F32", 300, weights, 1e-4, 1e-4}, Case{"F16", 300, weights, 5e-3, 5e-3},
                        Case{"F32", 123, weights, 1e-4, 1e-4}, Case{"F32", 300, int8, 2e-2, 1e-3},
                        Case{"F16", 123, int8, 2e-2, 1e-3}}) {
    const bool isInt8 = c.precision == int8;
    SCOPED_TRACE(c.dtype + " " + std::to_string(c.frames) + (isInt8 ? " int8" : ""));
    testing::SpeakerEncoderShape shape;
    shape.dtype = c.dtype;
    const auto package = dir.path() / (c.dtype + "-" + std::to_string(c.frames) + (isInt8 ? "-int8" : "")) /
                         "SpeakerEmbedding.mlpackage";
    ASSERT_TRUE(testing::writeSpeakerEncoderPackage(package, shape).ok());
    auto encoder = loadSpeakerEncoder(package, 2, c.precision);
    ASSERT_TRUE(encoder.ok()) << encoder.error().message;

    const auto feats = someFeatures(c.frames, 5);
    auto out = (*encoder)->predict({{"feats", NeuralInput::floatTensor({1, c.frames, 80}, feats)}});
    ASSERT_TRUE(out.ok()) << out.error().message;
    auto reference = testing::runSpeakerEncoderReference(package, "feats", feats, dir.path());
    ASSERT_TRUE(reference.ok()) << reference.error().message;
    ASSERT_EQ(out->size(), 256u);
    ASSERT_EQ(reference->output.size(), 256u);

    double largest = 0, worst = 0;
    for (size_t i = 0; i < 256; ++i) {
      largest = std::max(largest, std::abs(reference->output[i]));
      worst = std::max(worst, std::abs((*out)[i] - reference->output[i]));
    }
    EXPECT_LT(worst / largest, c.relativeTolerance);
    EXPECT_GT(cosine(*out, reference->output), 1.0 - c.cosineTolerance);

    // Other features move the output well beyond the tolerance (int8: five
    // times beyond its own error).
    auto other = (*encoder)->predict({{"feats", NeuralInput::floatTensor({1, c.frames, 80}, someFeatures(c.frames, 6))}});
    ASSERT_TRUE(other.ok());
    double moved = 0;
    for (size_t i = 0; i < 256; ++i) moved = std::max(moved, std::abs((*other)[i] - reference->output[i]));
    EXPECT_GT(moved / largest, isInt8 ? 5 * worst / largest : 10 * c.relativeTolerance);

    // A second run on the same encoder gives the same values.
    auto again = (*encoder)->predict({{"feats", NeuralInput::floatTensor({1, c.frames, 80}, feats)}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *out);
  }
}

TEST(SpeakerEncoderTest, BadPackagesAndInputsAreErrors) {
  testing::TempDir dir;
  EXPECT_NE(loadSpeakerEncoder(dir.path() / "absent", 1).error().message.find("No model.safetensors"),
            std::string::npos);

  // Weights of another width than the metadata says.
  const auto package = dir.path() / "p";
  ASSERT_TRUE(testing::writeSpeakerEncoderPackage(package, {}).ok());
  {
    const auto other = dir.path() / "wider";
    std::filesystem::create_directories(other);
    ASSERT_TRUE(testing::writeSafetensors(other / "model.safetensors", {{"conv1.weight", {8, 1, 3, 3}, std::vector<float>(72)}},
                                          SpeakerEncoderConfig{}.toMetadata())
                    .ok());
    auto loaded = loadSpeakerEncoder(other, 1);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, "Tensor \"conv1.weight\" has shape [8, 1, 3, 3], expected [32, 1, 3, 3]");
  }
  {
    const auto foreign = dir.path() / "foreign";
    std::filesystem::create_directories(foreign);
    ASSERT_TRUE(testing::writeSafetensors(foreign / "model.safetensors", {{"a", {1}, {1.0f}}}, {{"format", "other"}}).ok());
    EXPECT_NE(loadSpeakerEncoder(foreign, 1).error().message.find("Not a speaker encoder weight file"), std::string::npos);
    std::ofstream(foreign / "model.safetensors") << "junk";
    EXPECT_FALSE(loadSpeakerEncoder(foreign, 1).ok());
  }

  auto encoder = loadSpeakerEncoder(package, 1);
  ASSERT_TRUE(encoder.ok()) << encoder.error().message;
  EXPECT_FALSE((*encoder)->predict({}).ok());
  EXPECT_FALSE((*encoder)->predict({{"feats", NeuralInput::floatTensor({1, 300, 40}, std::vector<float>(12000))}}).ok());
  EXPECT_FALSE((*encoder)->predict({{"feats", NeuralInput::floatTensor({1, 300, 80}, std::vector<float>(10))}}).ok());
  // Too short to leave two frames for the standard deviation.
  EXPECT_FALSE((*encoder)->predict({{"feats", NeuralInput::floatTensor({1, 4, 80}, std::vector<float>(320))}}).ok());
}

// The conversion script's steps after the torch load: published names (with
// the "module." prefix and training-only tensors a checkpoint carries) become
// a package that computes what the original does.
TEST(SpeakerEncoderTest, TheConversionScriptKeepsTheNetwork) {
  testing::TempDir dir;
  const auto original = dir.path() / "original";
  ASSERT_TRUE(testing::writeSpeakerEncoderPackage(original, {}).ok());
  // In the weights' precision, so the comparison sees the conversion alone.
  auto source = loadSpeakerEncoder(original, 1, SpeakerEncoderPrecision::weights);
  ASSERT_TRUE(source.ok());
  const auto feats = someFeatures(300, 9);
  auto expected = (*source)->predict({{"feats", NeuralInput::floatTensor({1, 300, 80}, feats)}});
  ASSERT_TRUE(expected.ok());
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  for (const std::string dtype : {"f32", "f16"}) {
    SCOPED_TRACE(dtype);
    const auto converted = dir.path() / dtype;
    auto run = Process::run({python, (testing::sourceDir() / "tests/neural/convert_speaker_embedding_check.py").string(),
                             original.string(), converted.string(), dtype});
    ASSERT_TRUE(run.ok());
    ASSERT_EQ(run->exitCode, 0) << run->standardError;
    auto encoder = loadSpeakerEncoder(converted, 1, SpeakerEncoderPrecision::weights);
    ASSERT_TRUE(encoder.ok()) << encoder.error().message;
    auto out = (*encoder)->predict({{"feats", NeuralInput::floatTensor({1, 300, 80}, feats)}});
    ASSERT_TRUE(out.ok());
    double largest = 0, worst = 0;
    for (size_t i = 0; i < 256; ++i) {
      largest = std::max(largest, double(std::abs((*expected)[i])));
      worst = std::max(worst, double(std::abs((*out)[i] - (*expected)[i])));
    }
    EXPECT_LT(worst / largest, dtype == "f32" ? 1e-6 : 5e-3);
  }
}

TEST(SpeakerEncoderTest, MetadataRoundTripsAndRefusesWhatIsNotBuilt) {
  SpeakerEncoderConfig config;
  config.channels = 16;
  config.numBlocks = {2, 2};
  auto parsed = SpeakerEncoderConfig::fromMetadata(config.toMetadata());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(parsed->channels, 16);
  EXPECT_EQ(parsed->numBlocks, (std::vector<int>{2, 2}));
  EXPECT_FLOAT_EQ(parsed->batchNormEps, 1e-5f);

  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"two_emb_layer", "true"}, {"pooling_func", "ASTP"}, {"m_channels", "0"}, {"num_blocks", "3,x"},
           {"architecture", "ECAPA"}, {"bn_eps", "-1"}}) {
    SCOPED_TRACE(key + "=" + value);
    auto metadata = config.toMetadata();
    metadata[key] = value;
    EXPECT_FALSE(SpeakerEncoderConfig::fromMetadata(metadata).ok());
  }
}

}  // namespace
}  // namespace voxlet
