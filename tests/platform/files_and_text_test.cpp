#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/files.h"
#include "platform/graphemes.h"
#include "platform/process.h"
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
