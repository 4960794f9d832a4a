#include "audio/recording_audio_files.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/audio_saving_service.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Recordings saved the way the saving service names them, around a fixed
// start time on a whole second.
class RecordingAudioFilesTest : public ::testing::Test {
 protected:
  RecordingAudioFilesTest() {
    fs::create_directories(mic());
    fs::create_directories(system());
  }
  fs::path mic() const { return dir.path() / "mic"; }
  fs::path system() const { return dir.path() / "system"; }
  std::vector<fs::path> folders() const { return {mic(), system()}; }

  static WallTime at(double seconds) {
    return t0 + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
  }
  // A file dated `seconds` after t0, with a suffix when given.
  std::string file(double seconds, const std::string& suffix = "", const fs::path& folder = {}) {
    const std::string name = AudioSavingService::fileStem(at(seconds)) + suffix + ".wav";
    std::ofstream(folder.empty() ? mic() / name : folder / name) << "RIFF";
    return name;
  }
  std::vector<std::string> owned(const RecordingSpan& span) const {
    std::vector<std::string> names;
    for (const auto& path : recordingAudioFiles(folders(), span)) names.push_back(path.filename().string());
    return names;
  }
  std::vector<std::string> left(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline const WallTime t0 = std::chrono::system_clock::from_time_t(1'800'000'000);
  testing::TempDir dir;
};

// A recording owns its segments (dated from its start), the whole-recording
// file saved after it ends and files of the same second with a suffix; the
// files of the recordings before and after it are not its own.
TEST_F(RecordingAudioFilesTest, ARecordingOwnsTheFilesOfItsOwnTimeOnly) {
  const std::string before = file(-5);        // the previous recording's
  const std::string lead = file(-0.5);        // its session started just before the row
  const std::string segment = file(3);
  const std::string same = file(3, "-1");
  const std::string whole = file(12.4);       // saved when processing ended
  const std::string meeting = file(4, "", system());
  const std::string next = file(40);          // the next recording's
  const std::string nextLead = file(39);
  std::ofstream(mic() / (AudioSavingService::fileStem(at(3)) + "-x.wav")) << "RIFF";  // not a saved name
  std::ofstream(mic() / (AudioSavingService::fileStem(at(3)) + ".txt")) << "note";

  EXPECT_THAT(owned({at(0.2), 10, at(40.3)}), ElementsAre(lead, same, segment, whole, meeting));
  // Without a next recording the time after the end is bounded.
  EXPECT_THAT(owned({at(0.2), 9, std::nullopt}), ElementsAre(lead, same, segment, whole, nextLead, meeting));
  EXPECT_THAT(owned({at(0.2), 5, std::nullopt}), ElementsAre(lead, same, segment, whole, meeting));
  EXPECT_THAT(owned({at(-5), 1, at(0.2)}), ElementsAre(before));
  EXPECT_THAT(owned({at(40.3), 1, std::nullopt}), ElementsAre(nextLead, next));

  EXPECT_EQ(deleteRecordingAudio(folders(), {at(0.2), 10, at(40.3)}), 5u);
  EXPECT_THAT(left(system()), IsEmpty());
  EXPECT_EQ(left(mic()).size(), 5u);  // before, next, the next one's lead, and the two other files
  EXPECT_THAT(owned({at(0.2), 10, at(40.3)}), IsEmpty());
}

TEST_F(RecordingAudioFilesTest, ClearingRemovesEveryRecordingAndNothingElse) {
  file(1);
  file(1, "-1");
  file(500, "", system());
  std::ofstream(mic() / "notes.txt") << "keep";
  EXPECT_EQ(deleteAllRecordingAudio(folders()), 3u);
  EXPECT_THAT(left(mic()), ElementsAre("notes.txt"));
  EXPECT_THAT(left(system()), IsEmpty());
  // Missing folders are nothing to remove.
  EXPECT_EQ(deleteAllRecordingAudio({dir.path() / "absent"}), 0u);
  EXPECT_THAT(recordingAudioFiles({dir.path() / "absent"}, {at(0), 1, std::nullopt}), IsEmpty());
}

}  // namespace
}  // namespace voxlet
