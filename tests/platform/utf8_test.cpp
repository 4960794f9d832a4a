#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace voxlet {
namespace {

// Each ill-formed sequence becomes one U+FFFD (a character cut short is one
// sequence, up to the byte that cannot continue it), NULs are left out, and
// well-formed text comes through as it was.
TEST(Utf8Test, DesktopTextRepairsWhatIsNoText) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"well-formed", "Dear Ann, caf\u00e9 \u20ac \U0001F600", "Dear Ann, caf\u00e9 \u20ac \U0001F600"},
      {"cut short at the end", "caf\xC3", "caf\uFFFD"},
      {"three bytes cut short", "a\xE2\x82", "a\uFFFD"},
      {"cut short before a letter", "\xE2\x82" "b", "\uFFFDb"},
      {"a stray continuation", "a\x80" "b", "a\uFFFD" "b"},
      {"an overlong slash", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"a surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"a NUL", std::string("a") + '\0' + "b", "ab"},
      {"only NULs", std::string(3, '\0'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(desktopText(c.in), c.out);
    EXPECT_TRUE(isValidUtf8(desktopText(c.in)));
    EXPECT_EQ(isValidUtf8(c.in), c.in == c.out || c.in.find('\0') != std::string::npos);
  }
}

}  // namespace
}  // namespace voxlet
