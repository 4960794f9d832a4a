#include "context/scratch_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/paths.h"
#include "support/scoped_environment.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

std::string contentsOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a link's own modification time, not its target's.
void ageLink(const fs::path& link, std::chrono::seconds age) {
  const auto then = std::chrono::system_clock::now() - age;
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(then);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds.time_since_epoch().count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The sweep judges what sits in the scratch folder by itself: a link named
// like a copy goes by its own age, whatever the age of the user's file it
// points to, and only the link goes; the user's files are never touched.
TEST(ScratchFileTest, TheSweepJudgesALinkByItselfAndNeverTouchesItsTarget) {
  testing::TempDir runtime;
  testing::ScopedEnvironmentVariable runtimeDir{"XDG_RUNTIME_DIR", runtime.path().string()};
  testing::TempDir user;
  const fs::path folder = paths::scratchDirectory();
  fs::create_directories(folder);
  const auto dayAgo = fs::file_time_type::clock::now() - kScratchKeepTime - std::chrono::hours(24);
  const auto sweepBefore = fs::file_time_type::clock::now() - kScratchKeepTime;

  // A fresh link to an old file of the user's.
  const fs::path oldFile = user.path() / "holiday.png";
  std::ofstream(oldFile) << "the user's old picture";
  fs::last_write_time(oldFile, dayAgo);
  const fs::path freshLink = folder / "voxlet-clip-0123ABCD.png";
  fs::create_symlink(oldFile, freshLink);
  // An old link to a fresh file of the user's.
  const fs::path newFile = user.path() / "today.png";
  std::ofstream(newFile) << "the user's new picture";
  const fs::path oldLink = folder / "voxlet-ss-4567CDEF.png";
  fs::create_symlink(newFile, oldLink);
  ageLink(oldLink, std::chrono::hours(72));

  EXPECT_EQ(sweepScratchCopies(sweepBefore), 1u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(freshLink))) << "a fresh link went by its target's age";
  EXPECT_FALSE(fs::exists(fs::symlink_status(oldLink))) << "an old link stayed by its target's age";
  EXPECT_EQ(contentsOf(oldFile), "the user's old picture");
  EXPECT_EQ(contentsOf(newFile), "the user's new picture");
  EXPECT_EQ(fs::last_write_time(oldFile), dayAgo);
}

// A bounded read takes a file whole up to the bound, and refuses one past
// it or anything but a regular file.
TEST(ScratchFileTest, ABoundedReadTakesUpToItsBoundAndNoMore) {
  testing::TempDir dir;
  const struct {
    size_t size;
    bool read;
  } cases[] = {{0, true}, {1, true}, {9, true}, {10, true}, {11, false}, {100'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path file = dir.path() / ("f" + std::to_string(c.size));
    std::string bytes(c.size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    std::ofstream(file, std::ios::binary) << bytes;
    const auto got = readFileBounded(file, 10);
    ASSERT_EQ(got.ok(), c.read);
    if (c.read) EXPECT_EQ(*got, bytes);
    else EXPECT_EQ(got.error().message, "file too large");
  }
  // A large file read whole (a screen's picture), past the first guess of its size.
  const fs::path large = dir.path() / "large";
  std::string bytes(3'000'001, 'x');
  bytes.back() = 'y';
  std::ofstream(large, std::ios::binary) << bytes;
  EXPECT_EQ(readFileBounded(large, 64 << 20).valueOr(""), bytes);
  EXPECT_FALSE(readFileBounded(dir.path(), 10).ok());
  EXPECT_FALSE(readFileBounded(dir.path() / "missing", 10).ok());
}

}  // namespace
}  // namespace voxlet
