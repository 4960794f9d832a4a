// The Whisper bridge and transcriber on generated model files: real
// whisper.cpp runs, greedy and beam, and every kind of bad file.

#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "support/whisper_model_generator.h"
#include "transcription/engines/ggml_model_check.h"
#include "transcription/engines/whisper_bridge.h"
#include "transcription/engines/whisper_transcriber.h"
#include "whisper.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

class WhisperModelFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    model_ = dir_->path() / "ggml-tiny-test.bin";
    ASSERT_TRUE(testing::writeWhisperModel(model_));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static WhisperConfiguration fastConfiguration() {
    WhisperConfiguration c;
    c.threads = 2;
    c.temperatureIncrement = 0.0f;
    return c;
  }
  // A copy of the model with its bytes cut or altered by `edit`.
  fs::path damagedCopy(const std::string& name, const std::function<void(std::string&)>& edit) {
    std::ifstream in(model_, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string bytes = std::move(buffer).str();
    edit(bytes);
    auto path = dir_->path() / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  static testing::TempDir* dir_;
  static fs::path model_;
};
testing::TempDir* WhisperModelFixture::dir_ = nullptr;
fs::path WhisperModelFixture::model_;

TEST_F(WhisperModelFixture, GeneratedModelRunsGreedyAndBeamSearchWithSegments) {
  ASSERT_TRUE(checkWhisperModelFile(model_).ok()) << checkWhisperModelFile(model_).error().message;
  whisper_context_params cparams = whisper_context_default_params();
  whisper_context* ctx = whisper_init_from_file_with_params(model_.c_str(), cparams);
  ASSERT_NE(ctx, nullptr);
  const auto audio = testing::makeTestTone(5.0);
  for (auto strategy : {WHISPER_SAMPLING_GREEDY, WHISPER_SAMPLING_BEAM_SEARCH}) {
    whisper_full_params params = whisper_full_default_params(strategy);
    params.n_threads = 2;
    params.temperature_inc = 0.0f;
    params.print_progress = false;
    EXPECT_EQ(whisper_full(ctx, params, audio.data(), static_cast<int>(audio.size())), 0);
    EXPECT_GT(whisper_full_n_segments(ctx), 0) << "strategy " << strategy;
  }
  whisper_free(ctx);
}

TEST_F(WhisperModelFixture, BridgeTranscribesAndRefusesBadArguments) {
  shim_whisper_handle* handle = shim_whisper_open(model_.c_str());
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(shim_is_valid(handle));
  EXPECT_FALSE(shim_is_valid(nullptr));
  const auto audio = testing::makeTestTone(2.0);
  shim_whisper_options options{2, 2, 2, true, "en", nullptr, 0.0f, nullptr, nullptr, 0, 0};
  char* text = shim_whisper_transcribe(handle, audio.data(), static_cast<int32_t>(audio.size()), &options);
  ASSERT_NE(text, nullptr);
  shim_free_text(text);
  // With an initial prompt too.
  options.initial_prompt = "Hello there.";
  text = shim_whisper_transcribe(handle, audio.data(), static_cast<int32_t>(audio.size()), &options);
  ASSERT_NE(text, nullptr);
  shim_free_text(text);

  EXPECT_EQ(shim_whisper_transcribe(handle, audio.data(), 0, &options), nullptr);
  EXPECT_EQ(shim_whisper_transcribe(handle, nullptr, 10, &options), nullptr);
  EXPECT_EQ(shim_whisper_transcribe(nullptr, audio.data(), 10, &options), nullptr);
  shim_whisper_close(handle);
  shim_whisper_close(nullptr);
}

TEST_F(WhisperModelFixture, TranscriberRunsOnItsQueueAndTrims) {
  testing::VirtualTimeExecutor main;
  auto transcriber = WhisperTranscriber::create(model_.string(), &main);
  ASSERT_TRUE(transcriber.ok());
  auto text = testing::runTask(main, (*transcriber)->transcribe(testing::makeTestTone(2.0), fastConfiguration()));
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(*text, trimWhitespace(*text));

  auto empty = testing::runTask(main, (*transcriber)->transcribe({}, fastConfiguration()));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "Transcription failed");
}

// The warm-up run on the loading thread leaves the transcriber as a
// dictation expects it: its own window and decoder, the text it asked for.
TEST_F(WhisperModelFixture, AWarmedUpTranscriberTranscribesAsAColdOne) {
  testing::VirtualTimeExecutor main;
  auto cold = WhisperTranscriber::create(model_.string(), &main);
  auto warm = WhisperTranscriber::create(model_.string(), &main);
  ASSERT_TRUE(cold.ok() && warm.ok());
  (*warm)->warmUp();
  auto configuration = fastConfiguration();
  configuration.audioContextSizedToClip = true;
  configuration.forcedTextTokens = 6;
  const auto tone = testing::makeTestTone(12.0);
  testing::LogCapture logs;
  auto expected = testing::runTask(main, (*cold)->transcribe(tone, configuration));
  auto text = testing::runTask(main, (*warm)->transcribe(tone, configuration));
  ASSERT_TRUE(expected.ok() && text.ok());
  EXPECT_EQ(*expected, "w0 w1 w2 w3 w4 w5");
  EXPECT_EQ(*text, *expected);
  EXPECT_TRUE(logs.contains("Encoder window: 728 frames (14.6 s) for a 12.0 s clip"));
}

// The benchmarks rely on the forced short text; the clip-sized context must
// run through whisper.cpp on either engine path and give the same words.
TEST_F(WhisperModelFixture, ForcedShortTextAtFullAndClipSizedContext) {
  testing::VirtualTimeExecutor main;
  auto transcriber = WhisperTranscriber::create(model_.string(), &main);
  ASSERT_TRUE(transcriber.ok());
  for (bool clipSized : {false, true}) {
    testing::LogCapture logs;
    auto configuration = fastConfiguration();
    configuration.forcedTextTokens = 4;
    configuration.audioContextSizedToClip = clipSized;
    auto text = testing::runTask(main, (*transcriber)->transcribe(testing::makeTestTone(3.0), configuration));
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(*text, "w0 w1 w2 w3") << clipSized;
    EXPECT_FALSE(logs.contains("transcribing again at full context"));
    EXPECT_TRUE(logs.containsAt(LogLevel::INFO, clipSized ? "Encoder window: 500 frames (10.0 s) for a 3.0 s clip"
                                        : "Encoder window: 1500 frames (30.0 s) for a 3.0 s clip"));
  }
}

TEST_F(WhisperModelFixture, TranscriberOnItsOwnThreadSurvivesBeingDroppedMidTranscription) {
  testing::VirtualTimeExecutor main;
  auto transcriber = WhisperTranscriber::create(model_.string());
  ASSERT_TRUE(transcriber.ok());
  std::optional<Result<std::string>> result;
  spawn(main, (*transcriber)->transcribe(testing::makeTestTone(1.0), fastConfiguration()),
        [&](Result<std::string> r) { result.emplace(std::move(r)); });
  main.runUntilIdle();
  transcriber->reset();
  ASSERT_TRUE(main.runUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(result->ok());
}

TEST_F(WhisperModelFixture, AbortEndsTranscriptionsUnderWayAndLaterOnesRun) {
  // What quitting relies on: nothing of whisper.cpp runs on after abortRunning().
  testing::VirtualTimeExecutor main;
  auto transcriber = WhisperTranscriber::create(model_.string());
  ASSERT_TRUE(transcriber.ok());
  std::optional<Result<std::string>> first, second;
  WhisperConfiguration slow;  // beam search with the temperature fallback
  spawn(main, (*transcriber)->transcribe(testing::makeTestTone(30.0), slow),
        [&](Result<std::string> r) { first.emplace(std::move(r)); });
  spawn(main, (*transcriber)->transcribe(testing::makeTestTone(30.0), slow),
        [&](Result<std::string> r) { second.emplace(std::move(r)); });
  main.runUntilIdle();
  (*transcriber)->abortRunning();
  ASSERT_TRUE(main.runUntil([&] { return first && second; }));
  for (const auto* r : {&*first, &*second}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().code, static_cast<int>(WhisperError::cancelled));
    EXPECT_EQ(r->error().message, "Transcription cancelled");
  }
  auto later = testing::runTask(main, (*transcriber)->transcribe(testing::makeTestTone(1.0), fastConfiguration()));
  EXPECT_TRUE(later.ok());
}

// Quitting waits for the run under way to see its abort. An abort already
// raised as the run starts must end it within a step of the encoder: a whole
// run asks after every graph node (many times more than the few graphs it
// runs), and the aborted one ends at its first asking. Counted, not timed:
// with fast products the mel spectrogram is a quarter of a whole run in a
// release build on a busy machine.
TEST_F(WhisperModelFixture, AnAbortEndsTheRunWithinAStepOfTheEncoder) {
  testing::TempDir dir;
  const auto model = dir.path() / "ggml-wide-encoder.bin";
  // Two encoder layers: each graph has dozens of nodes.
  ASSERT_TRUE(testing::writeWhisperModel(model, {51864, 256, 4, 2, 1, 1, 7}));
  shim_whisper_handle* handle = shim_whisper_open(model.c_str());
  ASSERT_NE(handle, nullptr);
  struct Poll {
    bool raised = false;
    int asked = 0;
  };
  shim_whisper_options options{2, 1, 1, true, "en", nullptr, 0.0f, nullptr, nullptr, 0, 1};
  options.abort_callback = [](void* data) {
    auto* poll = static_cast<Poll*>(data);
    ++poll->asked;
    return poll->raised;
  };
  auto run = [&](const std::vector<float>& audio, Poll& poll) {
    options.abort_data = &poll;
    char* text = shim_whisper_transcribe(handle, audio.data(), static_cast<int32_t>(audio.size()), &options);
    if (text) shim_free_text(text);
    return text != nullptr;
  };
  const auto audio = testing::makeTestTone(30.0);  // the full window
  Poll whole, aborted{true, 0};
  const bool wholeEnded = run(audio, whole);
  const bool abortedEnded = run(audio, aborted);
  EXPECT_TRUE(wholeEnded);
  // Conversion, encoder, cross-attention and a few decoding steps: under ten graphs.
  EXPECT_GT(whole.asked, 40);
  EXPECT_FALSE(abortedEnded);
  EXPECT_EQ(aborted.asked, 1);
  // A run after the abort is whole again (a short window keeps it quick).
  Poll after;
  options.audio_ctx = kWhisperLeastAudioContext;
  EXPECT_TRUE(run(testing::makeTestTone(2.0), after));
  shim_whisper_close(handle);
}

// A run given up by its caller ends as cancelled, on its own: the run queued
// after it, with a token nobody raises, runs to its text.
TEST_F(WhisperModelFixture, ARaisedCancelTokenEndsOnlyItsOwnRun) {
  testing::VirtualTimeExecutor main;
  auto transcriber = WhisperTranscriber::create(model_.string());
  ASSERT_TRUE(transcriber.ok());
  CancellationSource givenUp, kept;
  std::optional<Result<std::string>> first, second;
  WhisperConfiguration slow;  // beam search with the temperature fallback
  spawn(main, (*transcriber)->transcribe(testing::makeTestTone(30.0), slow, givenUp.token()),
        [&](Result<std::string> r) { first.emplace(std::move(r)); });
  spawn(main, (*transcriber)->transcribe(testing::makeTestTone(2.0), fastConfiguration(), kept.token()),
        [&](Result<std::string> r) { second.emplace(std::move(r)); });
  main.runUntilIdle();
  givenUp.cancel();
  ASSERT_TRUE(main.runUntil([&] { return first && second; }));
  ASSERT_FALSE(first->ok());
  EXPECT_EQ(first->error().code, static_cast<int>(WhisperError::cancelled));
  EXPECT_EQ(first->error().message, "Transcription cancelled");
  ASSERT_TRUE(second->ok()) << second->error().message;
  EXPECT_FALSE(second->value().empty());
}

TEST_F(WhisperModelFixture, BadModelFilesFailCleanly) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> edit;
  };
  const std::vector<Case> cases = {
      {"empty", [](std::string& b) { b.clear(); }},
      {"cut-in-header", [](std::string& b) { b.resize(20); }},
      {"cut-in-vocab", [](std::string& b) { b.resize(4 + 44 + 8 + 80 * 201 * 4 + 100); }},
      {"cut-in-tensors", [](std::string& b) { b.resize(b.size() / 2); }},
      {"bad-magic", [](std::string& b) { b[0] = 'x'; }},
      {"negative-heads", [](std::string& b) { int32_t v = -2; std::memcpy(&b[4 + 3 * 4], &v, 4); }},
      {"small-vocab", [](std::string& b) { int32_t v = 50363; std::memcpy(&b[4], &v, 4); }},
      {"text", [](std::string& b) { b = "this is not a model\n"; }},
      {"trailing-garbage", [](std::string& b) { b += "xyz"; }},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    auto path = damagedCopy(c.name + ".bin", c.edit);
    EXPECT_FALSE(checkWhisperModelFile(path).ok()) << c.name;
    auto transcriber = WhisperTranscriber::create(path.string());
    ASSERT_FALSE(transcriber.ok()) << c.name;
    EXPECT_EQ(transcriber.error().message, "Whisper context is invalid") << c.name;
    EXPECT_TRUE(logs.contains("[Whisper] Failed to initialize context")) << c.name;
  }
}

TEST_F(WhisperModelFixture, VocabularyWithoutBlankTokenIsRefused) {
  // Replace " " (id 220) by another one-byte word: whisper_full would abort.
  auto path = damagedCopy("no-blank.bin", [](std::string& b) {
    const auto at = b.find(std::string("\x01\0\0\0 ", 5));
    ASSERT_NE(at, std::string::npos);
    b[at + 4] = '_';
  });
  EXPECT_FALSE(checkWhisperModelFile(path).ok());
  EXPECT_EQ(shim_whisper_open(path.c_str()), nullptr);
}

TEST(WhisperTranscriber, MissingFileIsModelNotFound) {
  testing::LogCapture logs;
  auto transcriber = WhisperTranscriber::create("/nonexistent/voxlet/ggml-large-v3.bin");
  ASSERT_FALSE(transcriber.ok());
  EXPECT_EQ(transcriber.error().message, "Model file not found");
  EXPECT_TRUE(logs.contains("[Whisper] Model file not found: /nonexistent/voxlet/ggml-large-v3.bin"));
}

TEST(WhisperModel, RawValuesRoundTripAndNothingElseParses) {
  for (auto model : kAllWhisperModels) EXPECT_EQ(whisperModelFromRaw(rawValue(model)), model);
  EXPECT_EQ(rawValue(WhisperModel::largev3turbo), "ggml-large-v3-turbo.bin");
  for (const char* raw : {"", "parakeet", "ggml-large-v3", "GGML-MEDIUM.BIN", "ggml-small.bin"})
    EXPECT_FALSE(whisperModelFromRaw(raw).has_value()) << raw;
}

TEST(TrimWhitespace, TrimsBlanksAndLineBreaksAtBothEndsOnly) {
  EXPECT_EQ(trimWhitespace("  hello  world \n"), "hello  world");
  EXPECT_EQ(trimWhitespace("\t\r\n"), "");
  EXPECT_EQ(trimWhitespace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(trimWhitespace("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace voxlet
