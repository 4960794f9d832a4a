// The converted Silero weights load in whisper.cpp and separate speech from
// silence and noise; the converter refuses what is not the v5 model.

#include <gtest/gtest.h>
#include <whisper.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "platform/process.h"
#include "support/temp_home.h"
#include "support/test_paths.h"

namespace voxlet {
namespace {

using testing::binaryDir;
using testing::sourceDir;
std::filesystem::path convertedModel() { return binaryDir() / "models" / "ggml-silero-v5.1.2.bin"; }

std::vector<float> readPcm16Wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples;
  if (bytes.size() < 44) return samples;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    int16_t v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8));
    samples.push_back(v / 32768.0f);
  }
  return samples;
}

struct VadContext {
  whisper_vad_context* ctx = nullptr;
  explicit VadContext(const std::filesystem::path& model) {
    auto params = whisper_vad_default_context_params();
    params.n_threads = 1;
    params.use_gpu = false;
    ctx = whisper_vad_init_from_file_with_params(model.c_str(), params);
    if (ctx) whisper_vad_reset_state(ctx);
  }
  ~VadContext() {
    if (ctx) whisper_vad_free(ctx);
  }
  // Streams in 4096-sample calls, as the detector does, and collects every frame.
  std::vector<float> probabilities(const std::vector<float>& samples) {
    std::vector<float> probs;
    for (size_t at = 0; at + 4096 <= samples.size(); at += 4096) {
      EXPECT_TRUE(whisper_vad_detect_speech_no_reset(ctx, samples.data() + at, 4096));
      const float* p = whisper_vad_probs(ctx);
      probs.insert(probs.end(), p, p + whisper_vad_n_probs(ctx));
    }
    return probs;
  }
};

TEST(SileroVadTest, ConvertedWeightsSeparateSpeechFromSilenceAndNoise) {
  ASSERT_TRUE(std::filesystem::exists(convertedModel())) << convertedModel();
  testing::TempDir dir;
  const auto raw = dir.path() / "speech22k.wav";
  const auto wav = dir.path() / "speech.wav";
  auto say = Process::run({"espeak-ng", "-w", raw.string(), "hello world this is a test of voice activity detection"});
  ASSERT_TRUE(say.ok() && say->exitCode == 0) << (say.ok() ? say->standardError : say.error().message);
  auto convert = Process::run({"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string(), "vol", "0.9", "pad", "2", "2"});
  ASSERT_TRUE(convert.ok() && convert->exitCode == 0);

  VadContext vad(convertedModel());
  ASSERT_NE(vad.ctx, nullptr);
  const auto speech = vad.probabilities(readPcm16Wav(wav));
  ASSERT_GT(speech.size(), 200u);
  // 32 ms frames: the first 2 s (62 frames) are silence; speech follows.
  for (size_t i = 0; i < 60; ++i) EXPECT_LT(speech[i], 0.2f) << "frame " << i;
  size_t voiced = 0;
  for (size_t i = 66; i < 145; ++i) voiced += speech[i] > 0.5f;
  EXPECT_GT(voiced, 65u);
  for (size_t i = speech.size() - 50; i < speech.size(); ++i) EXPECT_LT(speech[i], 0.2f) << "frame " << i;

  whisper_vad_reset_state(vad.ctx);
  std::vector<float> silence(16000 * 5, 0.0f);
  for (float p : vad.probabilities(silence)) EXPECT_LT(p, 0.2f);

  std::mt19937 rng(7);
  std::normal_distribution<float> gauss(0.0f, 0.1f);
  std::vector<float> noise(16000 * 5);
  for (auto& s : noise) s = gauss(rng);
  whisper_vad_reset_state(vad.ctx);
  for (float p : vad.probabilities(noise)) EXPECT_LT(p, 0.2f);
}

TEST(SileroVadTest, ConverterRefusesOtherModelsAndLeavesNoFile) {
  testing::TempDir dir;
  const auto script = sourceDir() / "scripts" / "convert-silero-vad.py";
  const auto legacy = sourceDir() / "deps" / "node_modules" / "@ricky0123" / "vad-web" / "dist" / "silero_vad_legacy.onnx";
  const auto out = dir.path() / "out.bin";
  auto run = Process::run({"/usr/bin/python3", script.string(), legacy.string(), out.string()});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exitCode, 1);
  EXPECT_NE(run->standardError.find("not a Silero VAD v5 model"), std::string::npos) << run->standardError;
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0) << "stray temporary file";
}

}  // namespace
}  // namespace voxlet
