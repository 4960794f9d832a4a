#include "audio/audio_saving_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

class AudioSavingServiceTest : public ::testing::Test {
 protected:
  fs::path mic() const { return home.voxlet() / "audio" / "mic"; }

  // Files that sort (by creation and by name) before anything saved now.
  void makeOldFiles(int count, const std::string& prefix = "2000-01-01_00-00-") {
    fs::create_directories(mic());
    for (int i = 0; i < count; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%s%03d.wav", prefix.c_str(), i);
      std::ofstream(mic() / name) << "x";
      fs::last_write_time(mic() / name, fs::file_time_type::clock::now() - std::chrono::hours(1000 - i));
    }
  }
  std::vector<std::string> wavNames() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(mic()))
      if (e.path().extension() == ".wav" && e.path().filename().string()[0] != '.') names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  void save(std::vector<float> samples, bool meeting = false, std::optional<WallTime> date = std::nullopt) {
    service.save(std::move(samples), date, meeting);
    executor.runUntilIdle();
  }

  testing::TempHome home;
  testing::VirtualTimeExecutor executor;
  SerialQueue queue{"com.voxlet.audio-saving", executor};
  AudioSavingService service{queue, executor};
  testing::LogCapture logs;
};

TEST_F(AudioSavingServiceTest, SavesA16kWavNamedByDateWithPrivatePermissions) {
  const WallTime date = std::chrono::system_clock::from_time_t(1741943130);
  save(std::vector<float>(16000 * 3 + 5, 0.1f), false, date);
  const auto names = wavNames();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], AudioSavingService::fileStem(date) + ".wav");
  EXPECT_EQ(fs::file_size(mic() / names[0]), 44u + 2 * (16000 * 3 + 5));
  struct stat st {};
  ASSERT_EQ(stat((mic() / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logs.contains("[Audio] Saved 3s audio to " + names[0]));
}

TEST_F(AudioSavingServiceTest, PrunesTheOldestWhenOverTheLimit) {
  const struct {
    int existing;
    bool meeting;
    size_t left;
    bool pruned;
  } cases[] = {{50, false, 31, true}, {49, false, 50, false}, {40, true, 31, true}, {29, true, 30, false}};
  for (const auto& c : cases) {
    fs::remove_all(mic());
    makeOldFiles(c.existing);
    testing::LogCapture caseLogs;
    save({0.1f, 0.2f}, c.meeting);
    const auto names = wavNames();
    EXPECT_EQ(names.size(), c.left) << c.existing;
    EXPECT_EQ(caseLogs.contains("Pruned"), c.pruned) << c.existing;
    if (c.pruned) {
      const int deleted = c.meeting ? 10 : 20;
      // The oldest are gone; the newest old one and the new save stay.
      EXPECT_EQ(names.front(), "2000-01-01_00-00-" + std::string(deleted < 10 ? "00" : "0") + std::to_string(deleted) + ".wav");
      EXPECT_TRUE(caseLogs.contains("Pruned " + std::to_string(deleted) + " oldest files from mic"));
    }
  }
}

TEST_F(AudioSavingServiceTest, OtherExtensionsAndHiddenFilesAreNeitherCountedNorDeleted) {
  makeOldFiles(49);
  std::ofstream(mic() / "loud.WAV") << "x";
  std::ofstream(mic() / ".hidden.wav") << "x";
  std::ofstream(mic() / "notes.txt") << "x";
  save({0.1f});
  EXPECT_EQ(wavNames().size(), 50u);
  save({0.1f});
  EXPECT_EQ(wavNames().size(), 31u);
  for (const char* kept : {"loud.WAV", ".hidden.wav", "notes.txt"}) EXPECT_TRUE(fs::exists(mic() / kept)) << kept;
}

TEST_F(AudioSavingServiceTest, SavesInTheSameSecondNeverOverwriteEachOther) {
  const WallTime date = std::chrono::system_clock::from_time_t(1741943130);
  save(std::vector<float>(10, 0.1f), false, date);
  save(std::vector<float>(20, 0.1f), false, date);
  save(std::vector<float>(30, 0.1f), false, date);
  const std::string stem = AudioSavingService::fileStem(date);
  EXPECT_EQ(wavNames(), (std::vector<std::string>{stem + "-1.wav", stem + "-2.wav", stem + ".wav"}));
  EXPECT_EQ(fs::file_size(mic() / (stem + ".wav")), 64u);
}

TEST_F(AudioSavingServiceTest, EmptyAndShortRecordings) {
  save({});
  EXPECT_FALSE(fs::exists(mic()));
  EXPECT_TRUE(logs.lines().empty());
  save(std::vector<float>(15999, 0.0f));
  EXPECT_TRUE(logs.contains("Saved 0s audio to "));
}

TEST_F(AudioSavingServiceTest, AnUnwritableFolderIsLoggedAndNothingIsPruned) {
  fs::create_directories(mic().parent_path());
  std::ofstream(mic()) << "a file where the folder should be";
  save({0.1f});
  EXPECT_TRUE(logs.contains("[Audio] Failed to save audio: "));
  EXPECT_FALSE(logs.contains("Pruned"));
}

// A recording cut short (the disk filled) is never left behind readable by
// other users: it is private from its creation, and nothing of it stays.
TEST_F(AudioSavingServiceTest, ARecordingCutShortLeavesNoReadableFile) {
  testing::ScopedUmask desktopUmask(022);
  {
    testing::ScopedFileSizeLimit fullDisk(4096);
    save(std::vector<float>(16000, 0.1f));
  }
  EXPECT_TRUE(logs.contains("[Audio] Failed to save audio: "));
  for (const auto& entry : fs::directory_iterator(mic()))
    EXPECT_EQ(testing::permissionBits(entry.path()) & 0077, 0) << entry.path() << " is open to others";
}

// A recording that could not be written is told to whoever listens, with
// its row and why (not only logged), whatever stopped it; a save that went
// through tells nothing.
TEST_F(AudioSavingServiceTest, AFailedSaveIsToldWithItsRow) {
  std::vector<std::pair<std::optional<Uuid>, std::string>> told;
  service.onSaveFailed = [&](const std::optional<Uuid>& id, const std::string& why) { told.emplace_back(id, why); };
  const Uuid row = Uuid::random();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<void()> undo;
    bool fails;
  };
  std::optional<testing::ScopedFileSizeLimit> fullDisk;
  const Case cases[] = {
      {"saved", [] {}, [] {}, false},
      {"disk full", [&] { fullDisk.emplace(4096); }, [&] { fullDisk.reset(); }, true},
      {"no folder",
       [&] {
         fs::remove_all(mic());
         std::ofstream(mic()) << "a file where the folder should be";
       },
       [&] { fs::remove(mic()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    c.prepare();
    service.save(std::vector<float>(16000, 0.1f), std::nullopt, false, row);
    executor.runUntilIdle();
    c.undo();
    if (!c.fails) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, row);
    EXPECT_FALSE(told[0].second.empty());
  }
}

TEST(AudioSavingServiceNameTest, StemPattern) {
  const std::string stem = AudioSavingService::fileStem(std::chrono::system_clock::now());
  ASSERT_EQ(stem.size(), 19u);
  EXPECT_EQ(stem[4], '-');
  EXPECT_EQ(stem[10], '_');
  EXPECT_EQ(stem[13], '-');
}

}  // namespace
}  // namespace voxlet
