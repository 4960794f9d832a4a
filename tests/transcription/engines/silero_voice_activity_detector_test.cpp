// The Silero detector on a generated model: the weights are random, so only
// the plumbing is checked (loading, framing, state, errors), never speech.

#include "transcription/engines/silero_voice_activity_detector.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "models/model_hosts.h"
#include "platform/paths.h"
#include "support/held_executor.h"
#include "support/silero_model_fixture.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::SileroModelDamage;

std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> out(n);
  uint32_t x = seed;
  for (auto& v : out) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int32_t>(x >> 8) % 20000) / 40000.0f;
  }
  return out;
}

class SileroDetectorTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::writeSileroModel(model); }
  std::unique_ptr<SileroVoiceActivityDetector> load() {
    auto d = SileroVoiceActivityDetector::load(model);
    EXPECT_TRUE(d.ok()) << (d.ok() ? "" : d.error().message);
    return d.ok() ? std::move(d).value() : nullptr;
  }
  std::vector<float> frames(SileroVoiceActivityDetector& d, const std::vector<float>& chunk, VadStreamState& state) {
    auto r = d.processStreamingChunk(chunk, state, config, 2);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    state = r->state;
    return d.lastFrameProbabilities();
  }

  testing::TempDir dir;
  fs::path model = dir.path() / "ggml-silero-v5.1.2.bin";
  VadSegmentationConfig config;
};

TEST_F(SileroDetectorTest, RunsWholeFramesAndReportsTheLoudestFrame) {
  auto detector = load();
  ASSERT_TRUE(detector);
  VadStreamState state = detector->makeStreamState();
  auto r = detector->processStreamingChunk(noise(4096, 1), state, config, 2);
  ASSERT_TRUE(r.ok());
  const auto& probs = detector->lastFrameProbabilities();
  ASSERT_EQ(probs.size(), 8u);
  for (float p : probs) {
    EXPECT_GE(p, 0.0f);
    EXPECT_LE(p, 1.0f);
  }
  EXPECT_EQ(r->probability, *std::max_element(probs.begin(), probs.end()));
  EXPECT_EQ(r->state.processedSamples, 4096);

  for (size_t bad : {0u, 100u, 4000u}) {
    auto refused = detector->processStreamingChunk(std::vector<float>(bad, 0.0f), state, config, 2);
    EXPECT_FALSE(refused.ok()) << bad;
  }
  VadSegmentationConfig negative;
  negative.minSilenceDuration = -1;
  EXPECT_FALSE(detector->processStreamingChunk(noise(4096, 1), state, negative, 2).ok());
}

TEST_F(SileroDetectorTest, TheRecurrentStateCarriesAcrossChunksAndAFreshStreamClearsIt) {
  auto streamed = load();
  auto whole = load();
  ASSERT_TRUE(streamed && whole);
  const auto a = noise(4096, 7), b = noise(4096, 8);
  VadStreamState s1 = streamed->makeStreamState();
  const auto firstA = frames(*streamed, a, s1);
  const auto thenB = frames(*streamed, b, s1);

  std::vector<float> ab(a);
  ab.insert(ab.end(), b.begin(), b.end());
  VadStreamState s2 = whole->makeStreamState();
  const auto all = frames(*whole, ab, s2);
  ASSERT_EQ(all.size(), 16u);
  for (size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(thenB[i], all[8 + i]) << i;

  VadStreamState fresh = streamed->makeStreamState();
  EXPECT_EQ(fresh.processedSamples, 0);
  const auto againA = frames(*streamed, a, fresh);
  for (size_t i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(againA[i], firstA[i]) << i;

  // B on a fresh stream differs from B after A: the state is really kept.
  VadStreamState other = streamed->makeStreamState();
  const auto freshB = frames(*streamed, b, other);
  EXPECT_NE(freshB, thenB);
}

// Frames run ahead of their chunk give the probabilities the whole chunk
// would, and the chunk then runs only the rest: the stream is the same.
TEST_F(SileroDetectorTest, FramesRunAheadOfTheirChunkLeaveTheStreamAsItWas) {
  auto ahead = load();
  auto whole = load();
  ASSERT_TRUE(ahead && whole);
  const auto a = noise(4096, 11), b = noise(4096, 12);
  VadStreamState s1 = whole->makeStreamState();
  const auto wholeA = frames(*whole, a, s1);
  const auto wholeB = frames(*whole, b, s1);

  VadStreamState s2 = ahead->makeStreamState();
  auto first = ahead->processLeadingFrames(std::span<const float>(a).first(700));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->samples, 512u) << "only whole frames";
  auto second = ahead->processLeadingFrames(std::span<const float>(a).subspan(512, 1100));
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->samples, 1024u);
  ASSERT_EQ(first->probabilities.size() + second->probabilities.size(), 3u);
  EXPECT_FLOAT_EQ(first->probabilities[0], wholeA[0]);
  EXPECT_FLOAT_EQ(second->probabilities[1], wholeA[2]);
  EXPECT_EQ(frames(*ahead, a, s2), wholeA);
  EXPECT_EQ(frames(*ahead, b, s2), wholeB);

  // A fresh stream forgets frames run ahead of a chunk that never came.
  ASSERT_TRUE(ahead->processLeadingFrames(std::span<const float>(b).first(1024)).ok());
  VadStreamState fresh = ahead->makeStreamState();
  EXPECT_EQ(frames(*ahead, a, fresh), wholeA);
}

TEST_F(SileroDetectorTest, DamagedModelsAreRefusedWithAClearError) {
  const struct {
    SileroModelDamage damage;
    const char* why;
  } cases[] = {{SileroModelDamage::truncated, "truncated"},
               {SileroModelDamage::wrongHparams, "layout"},
               {SileroModelDamage::missingTensor, "missing tensors"},
               {SileroModelDamage::wrongTensorType, "wrong type or shape"},
               {SileroModelDamage::hugeTypeString, "bad header"}};
  for (const auto& c : cases) {
    testing::writeSileroModel(model, 1, c.damage);
    auto loaded = SileroVoiceActivityDetector::load(model);
    ASSERT_FALSE(loaded.ok()) << c.why;
    EXPECT_NE(loaded.error().message.find("Voice activity model is invalid"), std::string::npos) << loaded.error().message;
    EXPECT_NE(loaded.error().message.find(c.why), std::string::npos) << loaded.error().message;
  }
  std::ofstream(model, std::ios::trunc) << "not a model";
  EXPECT_FALSE(SileroVoiceActivityDetector::load(model).ok());
  auto missing = SileroVoiceActivityDetector::load(dir.path() / "none.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("Voice activity model not found"), std::string::npos);
}

// Writes a generated model (or `bytes`) at the destination, or fails.
class FakeFetcher final : public ModelFileFetcher {
 public:
  std::optional<Error> failure;
  std::optional<std::string> bytes;
  std::vector<std::pair<std::string, fs::path>> calls;

  Task<Status> fetch(std::string url, fs::path destination) override {
    calls.emplace_back(url, destination);
    if (failure) co_return *failure;
    if (bytes) std::ofstream(destination, std::ios::binary) << *bytes;
    else testing::writeSileroModel(destination);
    co_return Status::success();
  }
};

TEST(SileroDetectorCreateTest, FetchesAMissingModelIntoTheModelsFolder) {
  testing::TempHome home;
  testing::VirtualTimeExecutor executor;
  const fs::path path = SileroVoiceActivityDetector::defaultModelPath();
  EXPECT_EQ(path, home.voxlet() / "models" / "ggml-silero-v5.1.2.bin");

  auto noFetcher = testing::runTask(executor, SileroVoiceActivityDetector::create({}, nullptr, path));
  ASSERT_FALSE(noFetcher.ok());
  EXPECT_EQ(noFetcher.error().message, "Voice activity model not found: " + path.string());

  FakeFetcher fetcher;
  auto noAddress = testing::runTask(executor, SileroVoiceActivityDetector::create({}, &fetcher, path));
  ASSERT_FALSE(noAddress.ok());
  EXPECT_EQ(noAddress.error().message, "Voice activity model not found: " + path.string());
  EXPECT_TRUE(fetcher.calls.empty());

  const std::string hub = "http://127.0.0.1:9/vad.bin";
  fetcher.failure = Error("HTTP 404");
  auto failed = testing::runTask(executor, SileroVoiceActivityDetector::create({}, &fetcher, path, hub));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Voice activity model could not be downloaded: HTTP 404");

  fetcher.failure.reset();
  fetcher.bytes = "<html>not found</html>";
  auto garbage = testing::runTask(executor, SileroVoiceActivityDetector::create({}, &fetcher, path, hub));
  ASSERT_FALSE(garbage.ok());
  EXPECT_FALSE(fs::exists(path)) << "a bad download must not stay behind";

  fetcher.bytes.reset();
  UserDefaults defaults;
  auto factory = makeSileroDetectorFactory(&fetcher, defaults);
  auto created = testing::runTask(executor, factory({}));
  ASSERT_TRUE(created.ok()) << created.error().message;
  ASSERT_EQ(fetcher.calls.size(), 3u);
  EXPECT_EQ(fetcher.calls.back().first,
            "https://huggingface.co/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin");
  EXPECT_EQ(fetcher.calls.back().second, path);

  // Present and whole: no download. Present and damaged: fetched again.
  ASSERT_TRUE(testing::runTask(executor, factory({})).ok());
  EXPECT_EQ(fetcher.calls.size(), 3u);
  testing::writeSileroModel(path, 1, SileroModelDamage::truncated);
  ASSERT_TRUE(testing::runTask(executor, factory({})).ok());
  EXPECT_EQ(fetcher.calls.size(), 4u);

  // The hub the user named (a mirror, a local hub) serves the weights as it
  // serves every other model.
  defaults.set(kModelHubBaseURLKey, "http://127.0.0.1:8080/mirror/");
  fs::remove(path);
  ASSERT_TRUE(testing::runTask(executor, factory({})).ok());
  ASSERT_EQ(fetcher.calls.size(), 5u);
  EXPECT_EQ(fetcher.calls.back().first,
            "http://127.0.0.1:8080/mirror/ggml-org/whisper-vad/resolve/main/ggml-silero-v5.1.2.bin");
}

// The model at hand is read and loaded on the loader's queue, never on the
// caller's; a missing or damaged one is still fetched again.
TEST(SileroDetectorCreateTest, LoadsAModelAtHandOnTheLoader) {
  testing::TempHome home;
  testing::VirtualTimeExecutor executor;
  testing::HeldExecutor loader;
  const fs::path path = SileroVoiceActivityDetector::defaultModelPath();
  fs::create_directories(path.parent_path());
  testing::writeSileroModel(path);
  FakeFetcher fetcher;

  auto load = [&] {
    auto result = std::make_shared<std::optional<Result<std::unique_ptr<VoiceActivityDetector>>>>();
    spawn(executor, SileroVoiceActivityDetector::createOn(loader, {}, &fetcher, path, "http://127.0.0.1:9/vad.bin"),
          [result](Result<std::unique_ptr<VoiceActivityDetector>> r) { *result = std::move(r); });
    executor.runUntilIdle();
    EXPECT_FALSE(result->has_value()) << "loaded on the caller's thread";
    EXPECT_EQ(loader.runAll(), 1u);
    executor.runUntilIdle();
    EXPECT_TRUE(result->has_value());
    return result->has_value() && (*result)->ok();
  };
  EXPECT_TRUE(load());
  EXPECT_TRUE(fetcher.calls.empty());

  testing::writeSileroModel(path, 1, SileroModelDamage::truncated);
  EXPECT_TRUE(load());
  EXPECT_EQ(fetcher.calls.size(), 1u);

  fs::remove(path);
  fetcher.failure = Error("HTTP 404");
  EXPECT_FALSE(load());
}

}  // namespace
}  // namespace voxlet
