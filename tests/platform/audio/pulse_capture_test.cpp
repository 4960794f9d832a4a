// The PulseAudio stand-ins without a sound server: every call reports a
// clear error and leaves nothing running. (With a server they are exercised
// by the desktop tests.)

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/linux/audio/pulse_audio_input.h"
#include "platform/linux/audio/pulse_system_audio_capture.h"
#include "support/scoped_environment.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

TEST(PulseCaptureTest, ADeadServerGivesClearErrors) {
  testing::TempDir dir;
  testing::ScopedEnvironmentVariable server("PULSE_SERVER", "unix:" + (dir.path() / "no-such-socket").string());

  PulseAudioInput input;
  auto opened = input.open();
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().message.find("sound server"), std::string::npos) << opened.error().message;
  auto started = input.start(4096, [](const AudioInputBuffer&) {});
  EXPECT_FALSE(started.ok());
  input.stop();
  input.stop();

  PulseSystemAudioCapture capture;
  auto status = capture.start([](const std::vector<SystemAudioBuffer>&) {});
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(capture.streamFormat().has_value());
  capture.stop();
}

}  // namespace
}  // namespace voxlet
