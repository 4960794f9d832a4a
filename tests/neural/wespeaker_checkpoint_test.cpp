// A speaker model saved by PyTorch as WeSpeaker publishes its trained models
// (tests/neural/wespeaker_checkpoint_reference.py: WeSpeaker's ResNet with
// the ResNet34 block counts, few channels, avg_model.pt and config.yaml),
// served by a loopback hub: the real download service fetches and converts
// it, the speaker-embedding service loads it and embeds real speech from
// espeak-ng, and the embedding must be the one PyTorch computed from
// torchaudio's Kaldi filterbanks.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "models/model_hosts.h"
#include "models/model_layout.h"
#include "models/speaker_embedding_download_service.h"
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
  double length = 0;
  for (float v : reference) length += double(v) * v;
  length = std::sqrt(length);
  double dot = 0, worst = 0;
  for (size_t i = 0; i < 256; ++i) {
    const double expected = reference[i] / length;
    dot += (*embedding)[i] * expected;
    worst = std::max(worst, std::abs((*embedding)[i] - expected));
  }
  // Unit vectors, float32 features and network on both sides (measured: a
  // few 1e-7 apart; the log-mel front end gave a cosine of 0.976, the
  // filterbanks without mean normalisation 0.967).
  EXPECT_GT(dot, 1.0 - 1e-6);
  EXPECT_LT(worst, 1e-4);
}

}  // namespace
}  // namespace voxlet
