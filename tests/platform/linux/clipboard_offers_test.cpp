#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/linux/wayland/wlr_data_control_pasteboard.h"

namespace voxlet {
namespace {

// UTF-8 plain text is read under any of its names, the charset in any case;
// other charsets are left out rather than misread as UTF-8.
TEST(ClipboardOffersTest, PlainTextIsReadUnderItsUtf8NamesInAnyCase) {
  const struct {
    std::vector<std::string> offered;
    std::string readAs;  // empty: no plain text
  } cases[] = {
      {{"text/plain;charset=utf-8"}, "text/plain;charset=utf-8"},
      {{"text/plain;charset=UTF-8"}, "text/plain;charset=UTF-8"},
      {{"STRING", "TEXT", "Text/Plain;Charset=Utf-8"}, "Text/Plain;Charset=Utf-8"},
      {{"UTF8_STRING"}, "UTF8_STRING"},
      {{"text/plain"}, "text/plain"},
      {{"text/plain;charset=iso-8859-1", "STRING", "COMPOUND_TEXT"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered.back());
    const auto picked = offersToRead({"text/plain"}, c.offered);
    const std::vector<std::pair<std::string, std::string>> expected =
        c.readAs.empty() ? std::vector<std::pair<std::string, std::string>>{}
                         : std::vector<std::pair<std::string, std::string>>{{"text/plain", c.readAs}};
    EXPECT_EQ(picked, expected);
    EXPECT_EQ(everyOffer(c.offered), expected);
  }
}

}  // namespace
}  // namespace voxlet
