// Parakeet through the ggml port on generated models, with a scripted downloader
// in place of the network.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "parakeet.h"
#include "ports/parakeet_port_access.h"
#include "support/log_capture.h"
#include "support/parakeet_model_generator.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/whisper_model_generator.h"
#include "transcription/engines/ggml_model_check.h"
#include "transcription/engines/parakeet_decoder.h"
#include "transcription/engines/parakeet_transcriber.h"
#include "transcription/engines/whisper_transcriber.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

// Brings a generated model (or fails like an offline machine), counting downloads.
class ScriptedDownloader final : public ParakeetModelDownloader {
 public:
  Task<Status> download() override {
    ++downloads;
    if (offline) co_return Error("The Internet connection appears to be offline.");
    fs::create_directories(GgmlParakeetEngine::cacheDirectory());
    if (!testing::writeParakeetModel(GgmlParakeetEngine::cacheDirectory() / "model.bin")) co_return Error("cannot write");
    co_return Status::success();
  }
  bool offline = false;
  int downloads = 0;
};

// The port's decoding loop over the engine's features of `audio` (NeMo's
// frames; the port's own front end makes one more).
int portFull(parakeet_context* ctx, const std::vector<float>& audio) {
  const float* features = nullptr;
  int frames = 0, mels = 0;
  if (int rc = voxlet_parakeet_features(ctx, audio.data(), static_cast<int>(audio.size()), 2, &features, &frames, &mels))
    return rc;
  auto params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  params.n_threads = 2;
  return parakeet_full(ctx, params, nullptr, 0);
}

class ParakeetTest : public ::testing::Test {
 protected:
  GgmlParakeetEngine::Options options() {
    GgmlParakeetEngine::Options o;
    o.fileName = "model.bin";
    o.threads = 2;
    return o;
  }
  testing::TempHome home;
  testing::VirtualTimeExecutor main;
  ScriptedDownloader downloader;
};

TEST_F(ParakeetTest, GeneratedModelReturnsTokensThroughThePort) {
  const auto path = home.path() / "parakeet.bin";
  ASSERT_TRUE(testing::writeParakeetModel(path));
  ASSERT_TRUE(checkParakeetModelFile(path).ok()) << checkParakeetModelFile(path).error().message;
  parakeet_context* ctx = parakeet_init_from_file_with_params(path.c_str(), parakeet_context_default_params());
  ASSERT_NE(ctx, nullptr);
  const auto audio = testing::makeTestTone(5.0);
  auto params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  params.n_threads = 2;
  ASSERT_EQ(parakeet_full(ctx, params, audio.data(), static_cast<int>(audio.size())), 0);
  int tokens = 0;
  for (int i = 0; i < parakeet_full_n_segments(ctx); ++i) tokens += parakeet_full_n_tokens(ctx, i);
  EXPECT_GT(tokens, 0);
  parakeet_free(ctx);
}

// Our decoding loop against the port's parakeet_full on the same model and
// audio: the same pieces, at the same frames, with the same durations.
TEST_F(ParakeetTest, OurDecodingLoopEmitsThePortsTokensAtThePortsFrames) {
  struct Case {
    int32_t ftype;
    uint32_t seed;
    double seconds;
  };
  const Case cases[] = {{0, 11, 1.0}, {0, 11, 4.0}, {1, 11, 4.0}, {1, 23, 2.5}, {0, 37, 6.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("ftype " + std::to_string(c.ftype) + ", seed " + std::to_string(c.seed) + ", " +
                 std::to_string(c.seconds) + " s");
    testing::ParakeetModelShape shape;
    shape.ftype = c.ftype;
    shape.seed = c.seed;
    const auto path = home.path() / "decoder.bin";
    ASSERT_TRUE(testing::writeParakeetModel(path, shape));
    parakeet_context* ctx = parakeet_init_from_file_with_params(path.c_str(), parakeet_context_default_params());
    ASSERT_NE(ctx, nullptr);
    const auto audio = testing::makeTestTone(c.seconds);
    ASSERT_EQ(portFull(ctx, audio), 0);
    std::vector<parakeet_token_data> expected;
    std::string expectedText;
    for (int s = 0; s < parakeet_full_n_segments(ctx); ++s) {
      expectedText += parakeet_full_get_segment_text(ctx, s);
      for (int i = 0; i < parakeet_full_n_tokens(ctx, s); ++i) expected.push_back(parakeet_full_get_token_data(ctx, s, i));
    }
    ASSERT_GT(expected.size(), 3u);

    voxlet_parakeet_decoder_weights weights{};
    ASSERT_TRUE(voxlet_parakeet_get_decoder_weights(ctx, &weights));
    auto decoder = ParakeetGreedyDecoder::create(weights);
    ASSERT_TRUE(decoder.has_value());
    const float* frames = nullptr;
    int count = 0, width = 0;
    int64_t stride = 0;
    ASSERT_EQ(voxlet_parakeet_encode(ctx, audio.data(), static_cast<int>(audio.size()), 2, nullptr, nullptr, nullptr, nullptr, &frames,
                                     &count, &width, &stride),
              0);
    ASSERT_EQ(width, decoder->encoderWidth());
    // One thread, then the products' rows shared among three: the same pieces.
    const auto tokens = decoder->decode(frames, count, stride);
    ASSERT_EQ(tokens.size(), expected.size());
    const auto shared = decoder->decode(frames, count, stride, 3);
    ASSERT_EQ(shared.size(), expected.size());
    std::vector<parakeet_token> ids;
    for (size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_EQ(tokens[i].id, expected[i].id) << i;
      EXPECT_EQ(tokens[i].frame, expected[i].frame_index) << i;
      EXPECT_EQ(tokens[i].duration, expected[i].duration_value) << i;
      EXPECT_EQ(tokens[i].t0, expected[i].t0) << i;
      EXPECT_EQ(tokens[i].t1, expected[i].t1) << i;
      EXPECT_EQ(shared[i].id, tokens[i].id) << i;
      EXPECT_EQ(shared[i].frame, tokens[i].frame) << i;
      EXPECT_EQ(shared[i].duration, tokens[i].duration) << i;
      ids.push_back(tokens[i].id);
    }
    std::string text(1024, '\0');
    const int size = voxlet_parakeet_tokens_text(ctx, ids.data(), static_cast<int>(ids.size()), text.data(), 1024);
    text.resize(static_cast<size_t>(std::min(size, 1023)));
    EXPECT_EQ(text, expectedText);
    // A second run starts from a fresh prediction network, as the port's does.
    EXPECT_EQ(decoder->decode(frames, count, stride).size(), tokens.size());
    parakeet_free(ctx);
  }
}

// An obsolete run stops within the encoder's graph: ggml polls the callback
// between nodes, the call ends with the aborted code right after the poll
// that said stop, and the context runs normally afterwards.
TEST_F(ParakeetTest, TheEncoderStopsInsideItsGraphWhenAskedAndRunsAgainAfterwards) {
  const auto path = home.path() / "abort.bin";
  ASSERT_TRUE(testing::writeParakeetModel(path));
  parakeet_context* ctx = parakeet_init_from_file_with_params(path.c_str(), parakeet_context_default_params());
  ASSERT_NE(ctx, nullptr);
  const auto audio = testing::makeTestTone(3.0);
  struct Poll {
    int calls = 0;
    int stopAt = 0;  // 0: never
    static bool ask(void* data) {
      auto* poll = static_cast<Poll*>(data);
      ++poll->calls;
      return poll->stopAt != 0 && poll->calls >= poll->stopAt;
    }
  };
  const float* frames = nullptr;
  int count = 0, width = 0;
  int64_t stride = 0;
  auto encode = [&](Poll* poll) {
    return voxlet_parakeet_encode(ctx, audio.data(), static_cast<int>(audio.size()), 2, poll ? &Poll::ask : nullptr,
                                  poll, nullptr, nullptr, &frames, &count, &width, &stride);
  };
  Poll whole;
  ASSERT_EQ(encode(&whole), 0);
  const std::vector<float> reference(frames, frames + static_cast<int64_t>(count - 1) * stride + width);
  // Before the features, before the encoder, then between the graph's nodes.
  ASSERT_GT(whole.calls, 20) << "the encoder's graph is not polled";

  for (const int stopAt : {1, 2, 3, 10, whole.calls / 2}) {
    SCOPED_TRACE("stop at poll " + std::to_string(stopAt));
    Poll poll{0, stopAt};
    EXPECT_EQ(encode(&poll), VOXLET_PARAKEET_ABORTED);
    EXPECT_LE(poll.calls, stopAt + 1);  // the one that said stop, and the check of why the run failed
    // The callback is gone from the backends: a later run neither polls it
    // nor differs from the first.
    const int before = poll.calls;
    ASSERT_EQ(encode(nullptr), 0);
    EXPECT_EQ(poll.calls, before);
    ASSERT_EQ(std::vector<float>(frames, frames + static_cast<int64_t>(count - 1) * stride + width), reference);
  }
  parakeet_free(ctx);
}

// Through the engine: a cancelled run is not transcribed, the recogniser
// serves the next one, and the transcriber reports the cancellation as its own.
TEST_F(ParakeetTest, ACancelledRunEndsAsCancelledAndTheNextOneIsServed) {
  GgmlParakeetEngine engine(&downloader, main, options());
  auto folder = testing::runTask(main, engine.downloadModels());
  ASSERT_TRUE(folder.ok());
  auto recognizer = testing::runTask(main, engine.loadModels(folder.value()));
  ASSERT_TRUE(recognizer.ok()) << recognizer.error().message;
  CancellationSource cancelled;
  cancelled.cancel();
  auto stopped = testing::runTask(main, recognizer.value()->transcribe(testing::makeTestTone(2.0), cancelled.token()));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, ParakeetRecognizer::kParakeetRunCancelled);
  auto served = testing::runTask(main, recognizer.value()->transcribe(testing::makeTestTone(2.0), CancellationToken()));
  ASSERT_TRUE(served.ok()) << served.error().message;
  EXPECT_GT(served->tokenCount, 0);
  recognizer.value()->cleanup();
  auto afterCleanup = testing::runTask(main, recognizer.value()->transcribe(testing::makeTestTone(1.0), CancellationToken()));
  ASSERT_FALSE(afterCleanup.ok());
  EXPECT_EQ(afterCleanup.error().message, "Model was unloaded");
}

TEST_F(ParakeetTest, EngineTextIsThePortsText) {
  const auto folder = GgmlParakeetEngine::cacheDirectory();
  fs::create_directories(folder);
  ASSERT_TRUE(testing::writeParakeetModel(folder / "model.bin"));
  parakeet_context* ctx = parakeet_init_from_file_with_params((folder / "model.bin").c_str(), parakeet_context_default_params());
  ASSERT_NE(ctx, nullptr);
  const auto audio = testing::makeTestTone(3.0);
  ASSERT_EQ(portFull(ctx, audio), 0);
  std::string expected;
  for (int s = 0; s < parakeet_full_n_segments(ctx); ++s) expected += parakeet_full_get_segment_text(ctx, s);
  parakeet_free(ctx);

  GgmlParakeetEngine engine(nullptr, main, options());
  ParakeetTranscriber transcriber(engine);
  ASSERT_TRUE(testing::runTask(main, transcriber.load()).ok());
  auto text = testing::runTask(main, transcriber.transcribe(audio));
  ASSERT_TRUE(text.ok()) << text.error().message;
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(*text, trimWhitespace(expected));
}

TEST_F(ParakeetTest, FirstLoadDownloadsIntoTheCacheLaterLoadsDoNot) {
  GgmlParakeetEngine engine(&downloader, main, options());
  ParakeetTranscriber first(engine);
  ASSERT_TRUE(testing::runTask(main, first.load()).ok());
  ASSERT_EQ(downloader.downloads, 1);
  EXPECT_TRUE(fs::exists(home.voxlet() / "models" / "parakeet" / "model.bin"));

  auto text = testing::runTask(main, first.transcribe(testing::makeTestTone(3.0)));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, trimWhitespace(*text));

  ParakeetTranscriber second(engine);
  downloader.offline = true;
  EXPECT_TRUE(testing::runTask(main, second.load()).ok());
  EXPECT_EQ(downloader.downloads, 1);
}

TEST_F(ParakeetTest, OfflineFirstLoadFailsWithThePackageMessage) {
  testing::LogCapture logs;
  downloader.offline = true;
  GgmlParakeetEngine engine(&downloader, main, options());
  ParakeetTranscriber transcriber(engine);
  auto loaded = testing::runTask(main, transcriber.load());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "Failed to load Parakeet: The Internet connection appears to be offline.");
  EXPECT_TRUE(logs.contains("[Whisper] Failed to load Parakeet: The Internet connection appears to be offline."));
  EXPECT_FALSE(transcriber.isLoaded());
  auto text = testing::runTask(main, transcriber.transcribe(testing::makeTestTone(1.0)));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "Parakeet not loaded");
}

TEST_F(ParakeetTest, DamagedCachedFileIsDownloadedAgain) {
  const auto cached = home.voxlet() / "models" / "parakeet" / "model.bin";
  fs::create_directories(cached.parent_path());
  std::ofstream(cached) << "garbage";
  GgmlParakeetEngine engine(&downloader, main, options());
  ParakeetTranscriber transcriber(engine);
  EXPECT_TRUE(testing::runTask(main, transcriber.load()).ok());
  EXPECT_EQ(downloader.downloads, 1);
}

TEST_F(ParakeetTest, UnloadReleasesTheModelAndLogs) {
  testing::LogCapture logs;
  GgmlParakeetEngine engine(&downloader, main, options());
  ParakeetTranscriber neverLoaded(engine);
  neverLoaded.unload();
  EXPECT_TRUE(logs.contains("[Whisper] Parakeet models unloaded"));

  ParakeetTranscriber transcriber(engine);
  ASSERT_TRUE(testing::runTask(main, transcriber.load()).ok());
  EXPECT_TRUE(transcriber.isLoaded());
  transcriber.unload();
  EXPECT_FALSE(transcriber.isLoaded());
  auto text = testing::runTask(main, transcriber.transcribe(testing::makeTestTone(1.0)));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().code, static_cast<int>(ParakeetError::notLoaded));
}

TEST_F(ParakeetTest, EmptyAudioIsATranscriptionFailure) {
  GgmlParakeetEngine engine(&downloader, main, options());
  ParakeetTranscriber transcriber(engine);
  ASSERT_TRUE(testing::runTask(main, transcriber.load()).ok());
  auto text = testing::runTask(main, transcriber.transcribe({}));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message, "Transcription failed: No audio samples");
}

TEST_F(ParakeetTest, BadModelFilesAreRefusedBeforeThePortReadsThem) {
  const auto good = home.path() / "good.bin";
  ASSERT_TRUE(testing::writeParakeetModel(good));
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"cut-in-header", bytes.substr(0, 30)},
      {"cut-in-tensors", bytes.substr(0, bytes.size() - 1000)},
      {"whisper-file", "w"},
  };
  for (const auto& [name, content] : cases) {
    const auto path = home.path() / (name + ".bin");
    if (name == "whisper-file") {
      ASSERT_TRUE(testing::writeWhisperModel(path));
    } else {
      std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    EXPECT_FALSE(checkParakeetModelFile(path).ok()) << name;
  }
}

}  // namespace
}  // namespace voxlet
