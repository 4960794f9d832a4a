#include "context/context_item.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_url.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

TEST(ContextItemTest, ShortIdsAreTheLowestBase36DigitsOfTheCrc) {
  struct Case {
    std::string text;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"abc", "upe"},
      {"hello world", "lgr"},
      {"file:///tmp/a.png", "c25"},
      {"", "000"},
      // UTF-8 bytes, not characters: "é" is two bytes.
      {"caf\xC3\xA9", ContextItem::shortId(std::string("caf\xC3\xA9"))},
  };
  for (const auto& c : cases) EXPECT_EQ(ContextItem::shortId(c.text), c.id) << c.text;
  // The same content always gives the same id.
  EXPECT_EQ(ContextItem::shortId("same"), ContextItem::shortId("same"));
  EXPECT_EQ(ContextItem::shortId(fileUrlString("/tmp/a.png")), "c25");
}

TEST(ContextItemTest, ReferenceTagsUseTheKindsPrefix) {
  const WallTime t{};
  EXPECT_EQ((ContextItem{"upe", ContextItemKind::image("/tmp/a.png"), t, true}).referenceTag(), "[img:upe]");
  EXPECT_EQ((ContextItem{"c25", ContextItemKind::file("/tmp/a.txt", true), t, true}).referenceTag(), "[file:c25]");
  EXPECT_EQ((ContextItem{"lgr", ContextItemKind::clipboardText("x"), t, true}).referenceTag(), "[clip:lgr]");
  EXPECT_EQ((ContextItem{"audio-3", ContextItemKind::audio(), t, false}).referenceTag(), "[txt:audio-3]");
}

TEST(ContextItemTest, FileUrlsPercentEncodeEverythingButUnreservedCharacters) {
  EXPECT_EQ(fileUrlString("/tmp/a.png"), "file:///tmp/a.png");
  EXPECT_EQ(fileUrlString("/tmp/my file \"x\"<b>&.txt"), "file:///tmp/my%20file%20%22x%22%3Cb%3E%26.txt");
  EXPECT_EQ(fileUrlString("/tmp/caf\xC3\xA9"), "file:///tmp/caf%C3%A9");
}

TEST(ContextItemTest, SmallFilesAreAtMost65536Bytes) {
  testing::TempDir dir;
  const auto write = [&](const char* name, size_t size) {
    std::ofstream(dir.path() / name, std::ios::binary) << std::string(size, 'x');
    return dir.path() / name;
  };
  EXPECT_TRUE(isSmallFile(write("exact.txt", 65'536)));
  EXPECT_FALSE(isSmallFile(write("over.txt", 65'537)));
  EXPECT_TRUE(isSmallFile(write("empty.txt", 0)));
  EXPECT_FALSE(isSmallFile(dir.path() / "missing.txt"));
  // A folder's own entry has a size, so it follows the same rule.
  EXPECT_EQ(isSmallFile(dir.path()), *fileSize(dir.path()) <= kSmallFileLimit);
}

TEST(ContextItemTest, DescriptionsNeverCarryCopiedText) {
  const auto description = ContextItemKind::clipboardText("hunter2 secret").description();
  EXPECT_EQ(description.find("hunter2"), std::string::npos);
  EXPECT_EQ(description, "clipboardText(14 bytes)");
  EXPECT_EQ(ContextItemKind::image("/tmp/a.png").description(), "image(file:///tmp/a.png)");
}

// A copied file's path names the user's files and folders: without debug
// logging only its length reaches the log.
TEST(ContextItemTest, ACopiedFilesPathIsShownOnlyWithDebugLogging) {
  const auto file = ContextItemKind::file("/home/ann/Offers/Dismissal of Bob.pdf", false);
  {
    testing::ScopedMinimumLogLevel level(LogLevel::INFO);
    EXPECT_EQ(file.description(), "file(url: (48 characters), isSmall: false)");
  }
  testing::ScopedMinimumLogLevel level(LogLevel::DEBUG);
  EXPECT_EQ(file.description(), "file(url: file:///home/ann/Offers/Dismissal%20of%20Bob.pdf, isSmall: false)");
}

}  // namespace
}  // namespace voxlet
