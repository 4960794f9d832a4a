#include "platform/desktop/pasteboard_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace voxlet {
namespace {

std::optional<std::string> uriListOf(const std::vector<std::pair<std::string, PasteboardBytes>>& merged) {
  std::optional<std::string> found;
  for (const auto& [type, bytes] : merged) {
    if (type != pasteboard_types::fileUrls) continue;
    EXPECT_FALSE(found) << "offered twice";
    found = bytes.str();
  }
  return found;
}

// What was read comes back as it was: a file list from one item byte for
// byte, however it ends; lists of several items are joined with a line
// break only where one did not end its last line, never after the last.
TEST(PasteboardMergeTest, FileListsKeepTheirBytesAndAreJoinedOnlyBetweenLists) {
  struct Case {
    const char* name;
    std::vector<std::string> lists;  // one item each
    std::string expected;
  };
  const Case cases[] = {
      {"one list without a line end", {"file:///tmp/a.png"}, "file:///tmp/a.png"},
      {"one list ending in CRLF", {"file:///tmp/a.png\r\n"}, "file:///tmp/a.png\r\n"},
      {"one list ending in LF", {"file:///tmp/a\nfile:///tmp/b\n"}, "file:///tmp/a\nfile:///tmp/b\n"},
      {"one list with a comment", {"# from a file manager\r\nfile:///tmp/a"}, "# from a file manager\r\nfile:///tmp/a"},
      {"one empty list", {""}, ""},
      {"two lists without line ends", {"file:///tmp/a", "file:///tmp/b"}, "file:///tmp/a\r\nfile:///tmp/b"},
      {"two lists ending in CRLF", {"file:///tmp/a\r\n", "file:///tmp/b\r\n"}, "file:///tmp/a\r\nfile:///tmp/b\r\n"},
      {"an empty list between two", {"file:///tmp/a", "", "file:///tmp/b"}, "file:///tmp/a\r\nfile:///tmp/b"},
      {"an empty list first", {"", "file:///tmp/b"}, "file:///tmp/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PasteboardItem> items;
    for (const auto& list : c.lists) {
      PasteboardItem item;
      item.setData(pasteboard_types::fileUrls, list);
      items.push_back(std::move(item));
    }
    EXPECT_EQ(uriListOf(mergePasteboardItems(items)), c.expected);
  }
}

// Every other type of the first item is offered with the bytes it was read
// with, in its order, the file list last; later items add only their first
// PNG and their files.
TEST(PasteboardMergeTest, TheFirstItemsTypesComeBackAsTheyWereRead) {
  PasteboardItem first;
  first.setData("STRING", "caf\xe9 \r\n");
  first.setData(pasteboard_types::fileUrls, "file:///tmp/a");
  first.setData(pasteboard_types::html, "<b>x</b>\n");
  PasteboardItem second;
  second.setData(pasteboard_types::plainText, "dropped");
  second.setData(pasteboard_types::png, "PNG1");
  PasteboardItem third;
  third.setData(pasteboard_types::png, "PNG2");

  const std::vector<std::pair<std::string, PasteboardBytes>> expected{
      {"STRING", "caf\xe9 \r\n"},
      {std::string(pasteboard_types::html), "<b>x</b>\n"},
      {std::string(pasteboard_types::png), "PNG1"},
      {std::string(pasteboard_types::fileUrls), "file:///tmp/a"},
  };
  EXPECT_EQ(mergePasteboardItems({first, second, third}), expected);
}

// A picture or an export is offered as the very buffer it was made in: the
// merge holds the item's pieces, it never copies them.
TEST(PasteboardMergeTest, TheOfferedBytesAreTheItemsOwnBuffers) {
  const auto png = std::make_shared<const std::string>(std::string(1 << 20, 'p'));
  const auto html = std::make_shared<const std::string>("<img src=\"data:...\">");
  PasteboardItem text;
  text.setData(pasteboard_types::html, PasteboardBytes::joining({"<div>", html, "</div>"}));
  PasteboardItem image;
  image.setData(pasteboard_types::png, png);

  const auto merged = mergePasteboardItems({text, image});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].second, "<div><img src=\"data:...\"></div>");
  ASSERT_EQ(merged[0].second.pieces().size(), 3u);
  EXPECT_EQ(merged[0].second.pieces()[1], html);
  ASSERT_EQ(merged[1].second.pieces().size(), 1u);
  EXPECT_EQ(merged[1].second.pieces()[0], png);
}

}  // namespace
}  // namespace voxlet
