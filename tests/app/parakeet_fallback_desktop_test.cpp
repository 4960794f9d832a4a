// An offline first start without a Whisper file: the Whisper download fails
// at once (the hub is unreachable), the start falls back to Parakeet, whose
// model was converted from a NeMo checkpoint of a generated model, and a
// dictation goes from a key tap to text pasted into another process.

#include <gtest/gtest.h>

#include <QThread>
#include <fstream>
#include <iostream>

#include "models/nemo/parakeet_nemo_converter.h"
#include "support/closed_loopback_port.h"
#include "support/desktop_target_app.h"
#include "support/nemo_checkpoint_writer.h"
#include "support/parakeet_model_generator.h"
#include "support/dictation_history.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

TEST(ParakeetFallbackDesktopTest, OfflineFirstStartDictatesWithAConvertedParakeetModel) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();

  testing::TempDir home;
  const fs::path parakeet = home.path() / ".voxlet" / "models" / "parakeet";
  fs::create_directories(parakeet);
  testing::ParakeetModelShape shape;
  shape.ftype = 1;
  ASSERT_TRUE(testing::writeParakeetModel(home.path() / "generated.bin", shape));
  ASSERT_TRUE(testing::writeParakeetNemo(home.path() / "generated.bin", home.path() / "model.nemo"));
  Status converted = convertParakeetNemo(home.path() / "model.nemo", parakeet / "ggml-parakeet-tdt-0.6b-v3.bin");
  ASSERT_TRUE(converted.ok()) << converted.error().message;

  // Offline: the hub answers nothing.
  fs::create_directories(home.path() / ".config" / "voxlet");
  std::ofstream(home.path() / ".config" / "voxlet" / "defaults.json")
      << "{\"modelHubBaseURL\": \"http://127.0.0.1:" << testing::closedLoopbackPort() << "\"}";
  const auto speech = home.path() / "speech.wav";
  ASSERT_TRUE(testing::writeSpeechWav(speech, "hello world this is a test"));

  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.path()));
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Whisper download failed")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("not found, using Parakeet")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Model Parakeet loaded successfully")) << voxlet.log();

  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));

  testing::tapKey("Super_R");
  ASSERT_TRUE(voxlet.waitFor("Session started")) << voxlet.log();
  // A monitor carries only the audio played after the capture stream connected.
  ASSERT_TRUE(voxlet.waitForCaptureStream()) << voxlet.log();
  auto play = Process::run({"paplay", "-d", "mic_feed", speech.string()});
  ASSERT_TRUE(play.ok() && play->exitCode == 0);
  QThread::msleep(300);
  testing::tapKey("Super_R");

  ASSERT_TRUE(voxlet.waitFor(">>> PASTE RAW (transform via Right Alt): ", std::chrono::seconds(120)))
      << voxlet.log();
  const auto dictated = testing::completedDictation(voxlet, home.path());
  ASSERT_TRUE(dictated) << voxlet.log();
  const std::string text = *dictated;
  std::cerr << "transcribed by Parakeet: \"" << text << "\"\n";
  ASSERT_FALSE(text.empty()) << voxlet.log();
  // Parakeet is the only engine loaded. The timing line naming it is written
  // only when the text is transcribed after the stop, not when the run begun
  // at the end of speech supplies it.
  EXPECT_NE(voxlet.log().find("Model Parakeet loaded successfully"), std::string::npos) << voxlet.log();
  EXPECT_TRUE(voxlet.log().find("Parakeet:") != std::string::npos ||
              voxlet.log().find("Using the transcription started at the end of speech") != std::string::npos)
      << voxlet.log();
  EXPECT_TRUE(target.waitForText(text)) << "pasted: " << target.lastText().value_or("<nothing>");
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
  EXPECT_FALSE(fs::exists(home.path() / ".voxlet" / "models" / "ggml-large-v3-turbo.bin"));
}

}  // namespace
}  // namespace voxlet
