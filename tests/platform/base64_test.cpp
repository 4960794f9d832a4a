// Strict Base64: what decodes and what is refused.

#include "platform/base64.h"

#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace voxlet {
namespace {

TEST(Base64Test, DecodesCanonicalTextAndRefusesEverythingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"Zm9v\nYmFy", std::nullopt},  // line break
      {"Zm9v YmFy", std::nullopt},
      {"Zm9", std::nullopt},         // missing pad
      {"Zg=", std::nullopt},
      {"Zg==Zm9v", std::nullopt},    // pad inside
      {"Z===", std::nullopt},
      {"Zh==", std::nullopt},        // non-zero discarded bits
      {"Zm-v", std::nullopt},        // URL alphabet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64DecodeStrict(c.text), c.bytes);
  }
}

TEST(Utf8Test, WellFormedness) {
  EXPECT_TRUE(isValidUtf8("plain"));
  EXPECT_TRUE(isValidUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_FALSE(isValidUtf8("\xc3"));
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(isValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(isValidUtf8("\xff"));
}

}  // namespace
}  // namespace voxlet
