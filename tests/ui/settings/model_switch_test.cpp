// The settings page's model list over the real transcription service, the
// real Whisper and Parakeet download services and a generated Whisper Turbo
// file, with the model hub on a loopback port nothing listens on: a model
// that cannot be fetched is never switched to, the model in use keeps
// transcribing, and the row says why.

#include <gtest/gtest.h>

#include <QApplication>
#include <algorithm>
#include <filesystem>

#include "models/model_hosts.h"
#include "models/model_layout.h"
#include "platform/linux/net/curl_url_session.h"
#include "platform/secret_store.h"
#include "support/closed_loopback_port.h"
#include "support/log_capture.h"
#include "support/offscreen_application.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/text_contrast.h"
#include "support/virtual_time_executor.h"
#include "support/whisper_model_generator.h"
#include "transcription/engines/parakeet_engine.h"
#include "ui/settings/settings_transcription_models.h"
#include "ui/settings/transcription_model_section.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

class ModelSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::offscreenApplication();
    const uint16_t port = testing::closedLoopbackPort();
    ASSERT_NE(port, 0);
    defaults.set(kModelHubBaseURLKey, "http://127.0.0.1:" + std::to_string(port));
    settings.selectedTranscriptionModel = "ggml-large-v3-turbo.bin";
    fs::create_directories(model_layout::modelsDirectory());
    ASSERT_TRUE(testing::writeWhisperModel(model_layout::whisperModelFile(WhisperModel::largev3turbo)));
    service = std::make_unique<TranscriptionService>(
        TranscriptionService::Dependencies{main, settings, parakeetEngine, &main, &main});
    ASSERT_TRUE(testing::runTask(main, service->loadModel()).ok());
    models = std::make_unique<SettingsTranscriptionModels>(*service, whisperDownloads, &parakeetDownloads);
    section = std::make_unique<TranscriptionModelSection>(main, *models, whisperDownloads);
    section->resize(560, 900);
  }

  // What a user relies on after a switch that could not happen: the model
  // in use is loaded, current and chosen, and transcribes.
  void expectTurboStillServes() {
    EXPECT_TRUE(service->isLoaded.get());
    EXPECT_EQ(service->currentModel.get(), TranscriptionModel::whisperLargeV3Turbo);
    EXPECT_EQ(settings.selectedTranscriptionModel.get(), "ggml-large-v3-turbo.bin");
    EXPECT_EQ(section->rows()[1].indicator, settings_text::ModelIndicator::loaded);
    auto text = testing::runTask(main, service->transcribe(testing::makeTestTone(1.0)));
    EXPECT_TRUE(text.ok()) << text.error().message;
  }

  // Nothing but the generated model and what the Parakeet download keeps
  // between runs: no empty chunk file is left behind.
  static std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(model_layout::modelsDirectory(), ec))
      if (entry.is_regular_file() && entry.path() != model_layout::whisperModelFile(WhisperModel::largev3turbo))
        found.push_back(entry.path().filename().string() + " (" + std::to_string(entry.file_size()) + " bytes)");
    return found;
  }

  testing::TempHome home;
  testing::VirtualTimeExecutor main;
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings settings{defaults, secrets};
  ParakeetDownloadService parakeetDownloads{main, CurlUrlSession::factory(), defaults, &main};
  GgmlParakeetEngine parakeetEngine{&parakeetDownloads, main, GgmlParakeetEngine::Options{}};
  ModelDownloadService whisperDownloads{main, CurlUrlSession::factory(), defaults};
  std::unique_ptr<TranscriptionService> service;
  std::unique_ptr<SettingsTranscriptionModels> models;
  std::unique_ptr<TranscriptionModelSection> section;
};

// Parakeet chosen offline with Whisper Turbo loaded: its row is no way to
// start a download, its own Download button tries one, and the failure is
// said in the row while Turbo goes on transcribing.
TEST_F(ModelSwitchTest, AParakeetDownloadThatFailsLeavesTheLoadedWhisperModelWorking) {
  testing::LogCapture logs;
  const auto& parakeet = section->rows()[0];
  ASSERT_EQ(parakeet.name->text(), "Parakeet");
  EXPECT_EQ(parakeet.indicator, settings_text::ModelIndicator::download);

  // A click on the row starts nothing and unloads nothing.
  parakeet.button->click();
  main.runUntilIdle();
  EXPECT_FALSE(logs.contains("Cleaning up resources"));
  EXPECT_FALSE(parakeetDownloads.isDownloading.get());
  expectTurboStillServes();

  ASSERT_NE(parakeet.action, nullptr);
  ASSERT_FALSE(parakeet.action->isHidden()) << "Parakeet's row offers its download";
  EXPECT_EQ(parakeet.action->text(), "Download");
  parakeet.action->click();
  ASSERT_TRUE(main.runUntil([&] { return !service->switchingTo.get() && !parakeetDownloads.isDownloading.get(); }));
  main.runUntilIdle();
  EXPECT_TRUE(logs.contains("[Whisper] Failed to switch model: Cannot download parakeet-tdt-0.6b-v3.nemo: Could not "
                            "connect to the server"));
  ASSERT_FALSE(parakeet.failure->isHidden());
  EXPECT_EQ(parakeet.failure->text().toStdString(),
            "The download server cannot be reached. Check your internet connection, then try again. Whisper Turbo is "
            "still in use.");
  EXPECT_EQ(parakeet.action->text(), "Try Again") << "tried again from the same button, as the window says it";
  EXPECT_EQ(parakeet.action->accessibleName(), "Try Again Parakeet");
  EXPECT_TRUE(parakeet.action->isEnabled());
  EXPECT_FALSE(parakeet.button->isEnabled());
  expectTurboStillServes();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  const auto folder = testing::binaryDir() / "grabs" / "settings";
  fs::create_directories(folder);
  section->resize(560, section->sizeHint().height());
  section->grab().save(QString::fromStdString((folder / "model_row_parakeet_failed.png").string()));
  EXPECT_EQ(testing::faintTexts(section.get()), std::vector<std::string>{}) << "the failure reads";
}

// The same for a Whisper model: Large cannot be fetched, Turbo serves on,
// and the failed download leaves no empty chunk files.
TEST_F(ModelSwitchTest, AWhisperDownloadThatFailsLeavesTheLoadedModelAndNoEmptyChunks) {
  testing::LogCapture logs;
  const auto& large = section->rows()[2];
  ASSERT_EQ(large.name->text(), "Whisper Large");
  ASSERT_FALSE(large.action->isHidden());
  large.action->click();
  ASSERT_TRUE(main.runUntil([&] { return !service->switchingTo.get() && !whisperDownloads.isDownloading.get(); }));
  main.runUntilIdle();
  EXPECT_TRUE(logs.contains("[Whisper] Failed to switch model: "));
  ASSERT_FALSE(large.failure->isHidden());
  EXPECT_TRUE(large.failure->text().startsWith("The download server cannot be reached."))
      << large.failure->text().toStdString();
  EXPECT_TRUE(large.failure->text().endsWith("Whisper Turbo is still in use."));
  EXPECT_EQ(large.action->text(), "Try Again") << "nothing saved to resume from";
  EXPECT_EQ(large.action->accessibleName(), "Try Again Whisper Large");
  // The button tries again, and fails the same way.
  large.action->click();
  ASSERT_TRUE(main.runUntil([&] { return !service->switchingTo.get() && !whisperDownloads.isDownloading.get(); }));
  main.runUntilIdle();
  EXPECT_EQ(large.action->text(), "Try Again");
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Failed to switch model: ") != std::string::npos; }),
            2);
  expectTurboStillServes();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace voxlet
