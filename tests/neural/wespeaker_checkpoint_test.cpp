// A speaker model saved by PyTorch as WeSpeaker publishes its trained models
// (tests/neural/wespeaker_checkpoint_reference.py: WeSpeaker's ResNet with
// the ResNet34 block counts, few channels, avg_model.pt and config.yaml),
// served by a loopback hub: the real download service fetches and converts
// it, the speaker-embedding service loads it and embeds real speech from
// espeak-ng, and the embedding must be the one PyTorch computed from
// torchaudio's Kaldi filterbanks: in float32 to rounding, in the service's
// 8-bit network within a stated cosine.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "models/model_hosts.h"
#include "models/model_layout.h"
#include "models/speaker_embedding_download_service.h"
#include "models/wespeaker_checkpoint_converter.h"
#include "neural/speaker_encoder.h"
#include "platform/linux/net/curl_url_session.h"
#include "platform/process.h"
#include "platform/user_defaults.h"
#include "streaming/speaker_embedding_service.h"
#include "support/log_capture.h"
#include "support/loopback_http_server.h"
#include "support/spoken_wav.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

std::vector<float> readFloats(const fs::path& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  std::vector<float> values(static_cast<size_t>(file.tellg()) / sizeof(float));
  file.seekg(0);
  file.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

// How far a unit-length embedding is from the reference made unit length.
struct Agreement {
  double cosine = 0;
  double worst = 0;
};

Agreement agreement(const std::vector<float>& embedding, const std::vector<float>& reference) {
  double length = 0;
  for (float v : reference) length += double(v) * v;
  length = std::sqrt(length);
  Agreement result;
  for (size_t i = 0; i < reference.size(); ++i) {
    const double expected = reference[i] / length;
    result.cosine += embedding[i] * expected;
    result.worst = std::max(result.worst, std::abs(embedding[i] - expected));
  }
  return result;
}

SpeakerEmbeddingService::ModelLoader inWeightsPrecision() {
  return [](const fs::path& package) { return loadSpeakerEncoder(package, 2, SpeakerEncoderPrecision::weights); };
}

std::string readBytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(WeSpeakerCheckpointTest, DownloadedConvertedAndEmbeddedAsPyTorchDoes) {
  testing::TempHome home;
  testing::TempDir scratch;
  const auto wav = scratch.path() / "speech.wav";
  ASSERT_TRUE(testing::speakToWav("Let us look at the budget for the second quarter before we decide.", "en-us+m3",
                                  0.2, wav)
                  .ok());
  const auto published = scratch.path() / "published";
  auto generated = Process::run({testing::torchPython(),
                                 (testing::sourceDir() / "tests/neural/wespeaker_checkpoint_reference.py").string(),
                                 wav.string(), published.string()});
  ASSERT_TRUE(generated.ok() && generated->exitCode == 0) << (generated.ok() ? generated->standardError : "");

  testing::VirtualTimeExecutor main;
  testing::LoopbackHttpServer server;
  for (const char* file : {"avg_model.pt", "config.yaml"})
    server.addRoute(std::string("/Wespeaker/wespeaker-voxceleb-resnet34/resolve/main/") + file,
                    testing::LoopbackHttpServer::Route::bytes(readBytes(published / file)));
  UserDefaults defaults;
  defaults.set(kModelHubBaseURLKey, server.baseUrl());
  testing::LogCapture logs;
  {
    SpeakerEmbeddingDownloadService downloads(main, CurlUrlSession::factory(), defaults);
    Status status = testing::runTask(main, downloads.downloadIfNeeded());
    ASSERT_TRUE(status.ok()) << status.error().message;
    main.runUntilIdle();
  }
  ASSERT_TRUE(model_layout::isSpeakerEmbeddingModelPresent());

  SpeakerEmbeddingService service(model_layout::speakerEmbeddingDirectory());
  service.loadModel();
  ASSERT_TRUE(service.isLoaded());
  const auto samples = readFloats(published / "samples.f32");
  ASSERT_GT(samples.size(), 40000u);
  ASSERT_LT(samples.size(), 160000u) << "within the ten seconds the service embeds";
  const auto embedding = service.embedding(samples);
  ASSERT_TRUE(embedding.has_value());

  auto reference = readFloats(published / "embedding.f32");
  ASSERT_EQ(reference.size(), 256u);
  // The service computes in 8 bits (measured: a cosine of 0.99999, values
  // 9e-4 apart at most).
  const Agreement int8 = agreement(*embedding, reference);
  EXPECT_GT(int8.cosine, 1.0 - 1e-4);
  EXPECT_LT(int8.worst, 3e-3);

  // In float32 the features and network agree with PyTorch's (measured: a
  // few 1e-7 apart; the log-mel front end gave a cosine of 0.976, the
  // filterbanks without mean normalisation 0.967).
  SpeakerEmbeddingService exact(model_layout::speakerEmbeddingDirectory(), inWeightsPrecision());
  exact.loadModel();
  ASSERT_TRUE(exact.isLoaded());
  const auto exactEmbedding = exact.embedding(samples);
  ASSERT_TRUE(exactEmbedding.has_value());
  const Agreement float32 = agreement(*exactEmbedding, reference);
  EXPECT_GT(float32.cosine, 1.0 - 1e-6);
  EXPECT_LT(float32.worst, 1e-4);
}

// The published model's size (32 base channels), converted as the download
// does, on real speech: the service's 8-bit network against PyTorch's float
// one, within the stated bound: a cosine of at least 0.999.
TEST(WeSpeakerCheckpointTest, TheFullSizeNetworkIn8BitsKeepsTheEmbedding) {
  testing::TempDir scratch;
  const auto wav = scratch.path() / "speech.wav";
  ASSERT_TRUE(testing::speakToWav("Please send the final report to the committee by the end of March.", "en-us+f2",
                                  0.2, wav)
                  .ok());
  const auto published = scratch.path() / "published";
  auto generated = Process::run({testing::torchPython(),
                                 (testing::sourceDir() / "tests/neural/wespeaker_checkpoint_reference.py").string(),
                                 wav.string(), published.string(), "32"});
  ASSERT_TRUE(generated.ok() && generated->exitCode == 0) << (generated.ok() ? generated->standardError : "");
  const auto models = scratch.path() / "models";
  const Status converted = convertWeSpeakerCheckpoint(published, models / "SpeakerEmbedding.mlpackage");
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  const auto samples = readFloats(published / "samples.f32");
  const auto reference = readFloats(published / "embedding.f32");
  ASSERT_EQ(reference.size(), 256u);

  SpeakerEmbeddingService service(models);
  service.loadModel();
  ASSERT_TRUE(service.isLoaded());
  const auto embedding = service.embedding(samples);
  ASSERT_TRUE(embedding.has_value());
  const Agreement int8 = agreement(*embedding, reference);
  EXPECT_GT(int8.cosine, 0.999);

  // The float network is exact here, so what the bound allows is the rounding.
  SpeakerEmbeddingService exact(models, inWeightsPrecision());
  exact.loadModel();
  const auto exactEmbedding = exact.embedding(samples);
  ASSERT_TRUE(exactEmbedding.has_value());
  EXPECT_GT(agreement(*exactEmbedding, reference).cosine, 1.0 - 1e-6);
}

}  // namespace
}  // namespace voxlet
