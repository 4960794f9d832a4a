#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "platform/graphemes.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

TEST(FilesTest, AtomicWriteReplacesContentWithTheGivenMode) {
  testing::TempDir dir;
  const auto file = dir.path() / "a" / "b" / "secret.json";
  ASSERT_TRUE(ensureDirectory(file.parent_path()).ok());
  struct stat st{};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(writeFileAtomically(file, "one", 0600).ok());
  ASSERT_TRUE(writeFileAtomically(file, "two", 0600).ok());
  EXPECT_EQ(readFile(file).value(), "two");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);  // no temp left
  EXPECT_FALSE(readFile(dir.path() / "missing").ok());
}

// Dictations live in ~/.voxlet: the folder is the user's alone whoever makes
// it, and files an older version left readable by others are tightened, each
// with a log line.
TEST(PrivateFolderTest, TheVoxletFolderIsMadePrivateAndOlderFilesAreTightened) {
  testing::TempHome home;
  testing::ScopedUmask mask(022);
  testing::LogCapture log;
  EXPECT_TRUE(paths::ensureVoxletDirectory().ok());
  EXPECT_EQ(testing::permissionBits(home.voxlet()), 0700);

  const std::vector<std::pair<std::string, int>> files = {
      {"history.sqlite", 0644}, {"history.sqlite-wal", 0644}, {"entities.db-shm", 0664},
      {"prompts.json", 0640},   {"vocabulary.json", 0600},    {"notes.txt", 0604}};
  std::filesystem::permissions(home.voxlet(), std::filesystem::perms(0755));
  for (const auto& [name, mode] : files) {
    ASSERT_TRUE(writeFileAtomically(home.voxlet() / name, "x", static_cast<unsigned>(mode)).ok());
    ASSERT_EQ(testing::permissionBits(home.voxlet() / name), mode);
  }
  std::filesystem::create_directory(home.voxlet() / "models");
  std::filesystem::permissions(home.voxlet() / "models", std::filesystem::perms(0755));

  EXPECT_TRUE(paths::ensureVoxletDirectory().ok());
  EXPECT_EQ(testing::permissionBits(home.voxlet()), 0700);
  for (const auto& [name, mode] : files) {
    EXPECT_EQ(testing::permissionBits(home.voxlet() / name), 0600) << name;
    EXPECT_EQ(log.contains(name), mode != 0600) << name;
  }
  EXPECT_EQ(testing::permissionBits(home.voxlet() / "models"), 0700);

  const size_t lines = log.lines().size();
  EXPECT_TRUE(paths::ensureVoxletDirectory().ok());
  EXPECT_EQ(log.lines().size(), lines) << "nothing left to tighten";
}

TEST(GraphemesTest, CountsUserPerceivedCharacters) {
  struct Case {
    const char* text;
    size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"hello", 5},
      {"caf\xC3\xA9", 4},                                   // precomposed é
      {"cafe\xCC\x81", 4},                                  // e + combining acute
      {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},              // thumbs up + skin tone
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // family ZWJ sequence
      {"\xE6\x97\xA5\xE6\x9C\xAC", 2},                      // CJK
      {"a\r\nb", 3},                                        // CR LF is one
  };
  for (const auto& c : cases) EXPECT_EQ(graphemes::count(c.text), c.count) << c.text;
}

TEST(GraphemesTest, SlicesOnClusterBoundaries) {
  const std::string text = "a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD" "bc";
  EXPECT_EQ(graphemes::substr(text, 1, 1), "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
  EXPECT_EQ(graphemes::substr(text, 2), "bc");
  EXPECT_EQ(graphemes::substr(text, 9), "");
  EXPECT_EQ(graphemes::byteOffset(text, 2), 9u);
  EXPECT_EQ(graphemes::indexAtByte(text, 5), 1u);
  EXPECT_EQ(graphemes::utf16Length(text), 7u);
}

TEST(ProcessTest, RunsWithoutAShellAndReportsExitCodes) {
  auto echo = Process::run({"/bin/echo", "$HOME; rm -rf /"});
  ASSERT_TRUE(echo.ok());
  EXPECT_EQ(echo->exitCode, 0);
  EXPECT_EQ(echo->standardOutput, "$HOME; rm -rf /\n");

  auto failing = Process::run({"/bin/sh", "-c", "echo oops >&2; exit 3"});
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ(failing->exitCode, 3);
  EXPECT_EQ(failing->standardError, "oops\n");

  EXPECT_FALSE(Process::run({"/nonexistent/program"}).ok());
}

}  // namespace
}  // namespace voxlet
