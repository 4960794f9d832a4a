// The speaker embedding: the log-mel features against a naive DFT and a NumPy
// reference, the frame count and padding table, and the service's load,
// unload and embedding on a generated encoder (and on scripted networks where
// a test needs an output no real network gives).

#include "streaming/speaker_embedding_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <future>
#include <numbers>
#include <thread>

#include "neural/speaker_encoder.h"
#include "support/log_capture.h"
#include "support/safetensors_writer.h"
#include "support/speaker_encoder_generator.h"
#include "support/temp_home.h"
#include "streaming/speaker_features.h"

namespace voxlet {
namespace {

constexpr const char* kPackage = "SpeakerEmbedding.mlpackage";

// Two voices' worth of structure: harmonics, a glide and some noise.
std::vector<float> speechLike(size_t count, uint32_t seed) {
  auto noise = testing::randomValues(count, seed, 0.05f);
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double f0 = 140.0 + 30.0 * std::sin(2.0 * std::numbers::pi * 0.7 * t);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * std::numbers::pi * f0 * h * t) / h;
    samples[i] = static_cast<float>(0.2 * v) + noise[i];
  }
  return samples;
}

std::vector<float> row(const std::vector<float>& features, size_t index) {
  return {features.begin() + static_cast<std::ptrdiff_t>(index * 80),
          features.begin() + static_cast<std::ptrdiff_t>(index * 80 + 80)};
}

TEST(SpeakerFeaturesTest, PowerIsFourTimesTheSquaredDftMagnitude) {
  SpeakerFeatures features;
  const auto frame = testing::randomValues(512, 3, 1.0f);
  std::vector<float> power(257);
  features.powerSpectrum(std::span<const float, 512>(frame.data(), 512), std::span<float, 257>(power.data(), 257));
  double largest = 0;
  std::vector<double> expected(257);
  for (int k = 0; k <= 256; ++k) {
    std::complex<double> x = 0;
    for (int n = 0; n < 512; ++n) x += double(frame[n]) * std::polar(1.0, -2.0 * std::numbers::pi * k * n / 512.0);
    expected[k] = 4.0 * std::norm(x);
    largest = std::max(largest, expected[k]);
  }
  for (int k = 0; k <= 256; ++k) EXPECT_NEAR(power[k], expected[k], 1e-5 * largest) << "bin " << k;
}

TEST(SpeakerFeaturesTest, WindowAndFilterbankFollowTheirFormulas) {
  SpeakerFeatures features;
  const auto& window = features.window();
  ASSERT_EQ(window.size(), 400u);
  EXPECT_FLOAT_EQ(window[0], 0.0f);
  EXPECT_FLOAT_EQ(window[200], 1.633f);  // periodic: the peak sits at n = 400/2
  EXPECT_FLOAT_EQ(window[100], 0.8165f);
  EXPECT_FLOAT_EQ(window[399], window[1]);

  const auto& bank = features.melFilterbank();
  ASSERT_EQ(bank.size(), 80u);
  // Unrounded bin positions: b0 = 0.64, b1 ≈ 1.36, so bin 1 is half-way up filter 0.
  EXPECT_NEAR(bank[0][1], (1.0 - 0.64) / (1.36 - 0.64), 0.01);
  EXPECT_FLOAT_EQ(bank[0][0], 0.0f);
  // The last filter falls to zero at bin 256 = 8000 Hz.
  EXPECT_NEAR(bank[79][256], 0.0f, 1e-4f);
  for (size_t i = 0; i < 80; ++i) {
    ASSERT_EQ(bank[i].size(), 257u);
    const float peak = *std::max_element(bank[i].begin(), bank[i].end());
    EXPECT_GT(peak, 0.0f) << "filter " << i << " covers no whole bin";
    EXPECT_LE(peak, 1.0f);
  }
}

TEST(SpeakerFeaturesTest, FrameCountsAndPaddingFollowTheTable) {
  SpeakerFeatures features;
  const auto audio = speechLike(60000, 1);
  struct Case {
    size_t samples;
    size_t frames;
  };
  for (const Case& c : {Case{16000, 98}, Case{48000, 298}, Case{48240, 300}, Case{60000, 300}}) {
    SCOPED_TRACE(c.samples);
    const std::span<const float> input(audio.data(), c.samples);
    EXPECT_EQ(features.logMel(input, 1000).size() / 80, c.samples == 60000 ? 373u : c.frames);
    const auto fixed = features.modelInput(input);
    ASSERT_EQ(fixed.size(), 24000u);
    for (size_t r = c.frames; r < 300; ++r) EXPECT_EQ(row(fixed, r), row(fixed, c.frames - 1)) << "row " << r;
    if (c.frames > 1) {
      EXPECT_NE(row(fixed, c.frames - 1), row(fixed, c.frames - 2));
    }
  }
  // Longer input uses only its start.
  EXPECT_EQ(features.modelInput(audio), features.modelInput(std::span<const float>(audio.data(), 48240)));
  // No frame at all stays zeros.
  EXPECT_EQ(SpeakerFeatures::padOrTruncate({}), std::vector<float>(24000, 0.0f));
}

TEST(SpeakerFeaturesTest, SilenceAndNonNumbersTakeTheLogFloor) {
  SpeakerFeatures features;
  std::vector<float> silence(16000, 0.0f);
  for (float v : features.modelInput(silence)) ASSERT_EQ(v, -23.02585f);
  std::vector<float> broken(400, std::nanf(""));
  for (float v : features.logMel(broken)) ASSERT_EQ(v, -23.02585f);
}

TEST(SpeakerFeaturesTest, FeaturesMatchTheNumpyReference) {
  testing::TempDir dir;
  const auto package = dir.path() / kPackage;
  ASSERT_TRUE(testing::writeSpeakerEncoderPackage(package, {}).ok());
  const auto audio = speechLike(40000, 2);
  auto reference = testing::runSpeakerEncoderReference(package, "samples", audio, dir.path());
  ASSERT_TRUE(reference.ok()) << reference.error().message;
  const auto features = SpeakerFeatures().modelInput(audio);
  ASSERT_EQ(reference->features.size(), features.size());
  for (size_t i = 0; i < features.size(); ++i) ASSERT_NEAR(features[i], reference->features[i], 2e-3) << "value " << i;
}

// A network scripted by the test.
class ScriptedNetwork final : public NeuralModel {
 public:
  using Script = std::function<Result<std::vector<float>>(const NeuralInputs&)>;
  ScriptedNetwork(Script script, std::shared_ptr<std::atomic<bool>> destroyed)
      : script_(std::move(script)), destroyed_(std::move(destroyed)) {}
  ~ScriptedNetwork() override {
    if (destroyed_) *destroyed_ = true;
  }
  Result<std::vector<float>> predict(const NeuralInputs& inputs) override { return script_(inputs); }

 private:
  Script script_;
  std::shared_ptr<std::atomic<bool>> destroyed_;
};

class SpeakerEmbeddingServiceTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return dir_.path() / "speaker-embedding"; }
  std::filesystem::path package() const { return folder() / kPackage; }

  SpeakerEmbeddingService::ModelLoader scripted(ScriptedNetwork::Script script,
                                               std::shared_ptr<std::atomic<bool>> destroyed = nullptr) {
    return [script, destroyed](const std::filesystem::path&) -> Result<std::unique_ptr<NeuralModel>> {
      return std::unique_ptr<NeuralModel>(std::make_unique<ScriptedNetwork>(script, destroyed));
    };
  }
  void makePackage() { std::filesystem::create_directories(package()); }

  testing::TempDir dir_;
  testing::LogCapture logs_;
};

TEST_F(SpeakerEmbeddingServiceTest, EmbeddingsMatchTheNumpyReferenceFromF32AndF16Weights) {
  const auto audio = speechLike(48000, 4);
  std::vector<std::vector<float>> embeddings;
  for (const std::string dtype : {"F32", "F16"}) {
    SCOPED_TRACE(dtype);
    const auto folder = dir_.path() / dtype;
    testing::SpeakerEncoderShape shape;
    shape.dtype = dtype;
    ASSERT_TRUE(testing::writeSpeakerEncoderPackage(folder / kPackage, shape).ok());
    auto reference = testing::runSpeakerEncoderReference(folder / kPackage, "samples", audio, dir_.path());
    ASSERT_TRUE(reference.ok()) << reference.error().message;

    // In the weights' precision to rounding; the default, 8-bit network within
    // its stated bound (measured: 5e-4 apart at most).
    SpeakerEmbeddingService exact(folder, [](const std::filesystem::path& package) {
      return loadSpeakerEncoder(package, 2, SpeakerEncoderPrecision::weights);
    });
    exact.loadModel();
    ASSERT_TRUE(exact.isLoaded());
    auto embedding = exact.embedding(audio);
    ASSERT_TRUE(embedding.has_value());
    ASSERT_EQ(embedding->size(), 256u);
    double length = 0;
    for (size_t i = 0; i < 256; ++i) {
      EXPECT_NEAR((*embedding)[i], reference->embedding[i], dtype == "F32" ? 1e-4 : 2e-3) << "value " << i;
      length += double((*embedding)[i]) * (*embedding)[i];
    }
    EXPECT_NEAR(length, 1.0, 1e-5);
    embeddings.push_back(*embedding);

    SpeakerEmbeddingService service(folder);
    service.loadModel();
    ASSERT_TRUE(service.isLoaded());
    auto int8 = service.embedding(audio);
    ASSERT_TRUE(int8.has_value());
    ASSERT_EQ(int8->size(), 256u);
    double cosine = 0;
    for (size_t i = 0; i < 256; ++i) {
      EXPECT_NEAR((*int8)[i], reference->embedding[i], 3e-3) << "value " << i;
      cosine += (*int8)[i] * reference->embedding[i];
    }
    EXPECT_GT(cosine, 0.9999);
  }
  // The half-precision file gives (nearly) the same embedding as the full one.
  double dot = 0;
  for (size_t i = 0; i < 256; ++i) dot += double(embeddings[0][i]) * embeddings[1][i];
  EXPECT_GT(dot, 0.9999);
}

TEST_F(SpeakerEmbeddingServiceTest, NoEmbeddingWhileUnloadedOrBelowOneSecond) {
  ASSERT_TRUE(testing::writeSpeakerEncoderPackage(package(), {}).ok());
  SpeakerEmbeddingService service(folder());
  const auto audio = speechLike(16000, 5);
  EXPECT_FALSE(service.embedding(audio).has_value());
  service.loadModel();
  ASSERT_TRUE(service.isLoaded());
  const size_t linesBefore = logs_.lines().size();
  EXPECT_FALSE(service.embedding(std::span<const float>(audio.data(), 15999)).has_value());
  EXPECT_EQ(logs_.lines().size(), linesBefore);
  EXPECT_TRUE(service.embedding(audio).has_value());
  service.unloadModel();
  EXPECT_FALSE(service.isLoaded());
  EXPECT_FALSE(service.embedding(audio).has_value());
  EXPECT_EQ(logs_.lines().size(), linesBefore + 1);  // only "Model unloaded"
  // A fresh load after the unload works.
  service.loadModel();
  EXPECT_TRUE(service.embedding(audio).has_value());
}

TEST_F(SpeakerEmbeddingServiceTest, LoadUnloadAndMissingPackageLogTheirLines) {
  int loads = 0;
  SpeakerEmbeddingService service(folder(), [&loads](const std::filesystem::path&) -> Result<std::unique_ptr<NeuralModel>> {
    ++loads;
    return std::unique_ptr<NeuralModel>(
        std::make_unique<ScriptedNetwork>([](const NeuralInputs&) { return std::vector<float>(256, 1.0f); }, nullptr));
  });
  service.unloadModel();
  EXPECT_TRUE(logs_.containsAt(LogLevel::INFO, "[SpeakerEmbed] Model unloaded"));

  service.loadModel();
  EXPECT_FALSE(service.isLoaded());
  EXPECT_TRUE(logs_.containsAt(LogLevel::WARN, "[SpeakerEmbed] Model not found at " + folder().string()));
  EXPECT_FALSE(logs_.contains(kPackage));
  EXPECT_EQ(loads, 0);

  makePackage();
  service.loadModel();
  service.loadModel();
  EXPECT_TRUE(service.isLoaded());
  EXPECT_EQ(loads, 1);
  // "Model loaded in %.1fs", once.
  const std::string marker = "[SpeakerEmbed] Model loaded in ";
  int loadedLines = 0;
  for (const auto& line : logs_.lines()) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    ++loadedLines;
    const std::string seconds = line.substr(at + marker.size());
    ASSERT_GE(seconds.size(), 4u) << line;
    EXPECT_EQ(seconds.substr(seconds.size() - 3, 1), ".") << line;
    EXPECT_EQ(seconds.back(), 's') << line;
  }
  EXPECT_EQ(loadedLines, 1);
}

TEST_F(SpeakerEmbeddingServiceTest, AFileThatDoesNotLoadIsLoggedAndLeavesTheServiceUnloaded) {
  makePackage();
  ASSERT_TRUE(testing::writeSafetensors(package() / "model.safetensors", {{"a", {1}, {1.0f}}}).ok());
  SpeakerEmbeddingService service(folder());
  service.loadModel();
  EXPECT_FALSE(service.isLoaded());
  EXPECT_TRUE(logs_.containsAt(LogLevel::ERROR, "[SpeakerEmbed] Failed to load: Not a speaker encoder weight file"));
}

TEST_F(SpeakerEmbeddingServiceTest, OutputsAreNormalisedOnlyWhenTheyHaveALength) {
  makePackage();
  const float nan = std::nanf("");
  std::vector<float> nanOutput(256, 0.5f);
  nanOutput[3] = nan;
  std::vector<float> longOutput(300, 0.0f);
  longOutput[0] = 3.0f;
  longOutput[1] = 4.0f;
  longOutput[299] = 100.0f;  // beyond the 256 read
  struct Case {
    const char* name;
    Result<std::vector<float>> output;
    std::optional<std::vector<float>> expected;
    const char* errorLine;
  };
  std::vector<float> scaled(256, 0.0f);
  scaled[0] = 0.6f;
  scaled[1] = 0.8f;
  std::vector<Case> cases;
  cases.push_back({"all zero", std::vector<float>(256, 0.0f), std::vector<float>(256, 0.0f), nullptr});
  cases.push_back({"first 256 of more", longOutput, scaled, nullptr});
  cases.push_back({"a non-number", nanOutput, nanOutput, nullptr});
  cases.push_back({"too few", std::vector<float>(255, 1.0f), std::nullopt, "[SpeakerEmbed] Inference failed: "});
  cases.push_back({"failure", Error("graph broke"), std::nullopt, "[SpeakerEmbed] Inference failed: graph broke"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    std::vector<int64_t> shape;
    SpeakerEmbeddingService service(folder(), scripted([&](const NeuralInputs& inputs) {
      shape = inputs.at("feats").shape;
      return c.output;
    }));
    service.loadModel();
    auto embedding = service.embedding(speechLike(16000, 6));
    EXPECT_EQ(shape, (std::vector<int64_t>{1, 300, 80}));
    ASSERT_EQ(embedding.has_value(), c.expected.has_value());
    if (embedding) {
      ASSERT_EQ(embedding->size(), 256u);
      for (size_t i = 0; i < 256; ++i) {
        if (std::isnan((*c.expected)[i]))
          EXPECT_TRUE(std::isnan((*embedding)[i]));
        else
          EXPECT_FLOAT_EQ((*embedding)[i], (*c.expected)[i]) << i;
      }
    }
    if (c.errorLine) {
      EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, c.errorLine));
    }
  }
}

TEST_F(SpeakerEmbeddingServiceTest, AnUnloadDuringACallWaitsForTheCallToFinishWithTheModel) {
  makePackage();
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  SpeakerEmbeddingService service(folder(), scripted(
                                                [&entered, released](const NeuralInputs&) -> Result<std::vector<float>> {
                                                  entered.set_value();
                                                  released.wait();
                                                  return std::vector<float>(256, 2.0f);
                                                },
                                                destroyed));
  service.loadModel();
  auto call = std::async(std::launch::async, [&] { return service.embedding(speechLike(16000, 7)); });
  entered.get_future().wait();
  service.unloadModel();
  EXPECT_FALSE(service.isLoaded());
  EXPECT_FALSE(*destroyed);  // still computing with it
  release.set_value();
  auto embedding = call.get();
  ASSERT_TRUE(embedding.has_value());
  EXPECT_FLOAT_EQ((*embedding)[0], 1.0f / 16.0f);
  EXPECT_TRUE(*destroyed);
}

}  // namespace
}  // namespace voxlet
