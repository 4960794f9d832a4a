#include "platform/linux/desktop/clipboard_offers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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

// The names an owner chose reach the log escaped and cut short: a name can
// neither start a line of its own nor fill the log.
TEST(ClipboardOffersTest, WhatTheCapLeavesOutIsCountedAndNamedEscaped) {
  struct Case {
    const char* name;
    size_t offered;
    std::string firstPastTheCap;
    std::optional<std::string> line;
  };
  const std::string longName = "application/x-" + std::string(300, 'l');
  const Case cases[] = {
      {"no more than the cap", kMaxClipboardTypes, "unused", std::nullopt},
      {"one past it", kMaxClipboardTypes + 1, "forged\n[App] line",
       "The clipboard's owner offers 1025 types: only the first 1024 are read; left out: 1 type "
       "(\"forged\\n[App] line\")"},
      {"thousands past it", 5000, longName,
       "The clipboard's owner offers 5000 types: only the first 1024 are read; left out: 3976 types (\"application/x-" +
           std::string(66, 'l') + "... (314 bytes)\", \"x-1025\", \"x-1026\" and 3973 more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfferedTypes types;
    for (size_t i = 0; i < c.offered; ++i) types.add(i == kMaxClipboardTypes ? c.firstPastTheCap : "x-" + std::to_string(i));
    EXPECT_EQ(types.total, c.offered);
    EXPECT_EQ(types.kept.size(), std::min(c.offered, kMaxClipboardTypes));
    EXPECT_EQ(types.kept.back(), "x-" + std::to_string(types.kept.size() - 1));
    EXPECT_LE(types.leftOutNames.size(), kLeftOutNamesShown);
    EXPECT_EQ(types.leftOutLine(), c.line);
  }
}

// One line however many types were left out, each with the reason that
// left it out (not the first type's reason for them all).
TEST(ClipboardOffersTest, AReadTellsWhatItLeftOutInOneLine) {
  LeftOutTypes none;
  EXPECT_EQ(none.line(), std::nullopt);
  LeftOutTypes one;
  one.add("text/html", "it did not come in time");
  one.add("image/png", "it did not come in time");
  EXPECT_EQ(one.line(), "Clipboard read left out 2 types (\"text/html\", \"image/png\"): it did not come in time");

  LeftOutTypes some;
  some.add("text/html", "it did not come in time");
  some.add("image/png", "the read's limit is spent");
  EXPECT_EQ(some.line(), "Clipboard read left out 2 types: 1 type (\"text/html\"): it did not come in time; 1 type "
                         "(\"image/png\"): the read's limit is spent");
  for (int i = 0; i < 1000; ++i) some.add("x-" + std::to_string(i), "the read's limit is spent");
  EXPECT_EQ(some.count(), 1002u);
  EXPECT_EQ(some.line(), "Clipboard read left out 1002 types: 1 type (\"text/html\"): it did not come in time; 1001 "
                         "types (\"image/png\", \"x-0\", \"x-1\" and 998 more): the read's limit is spent");

  // Reasons past the few told apart are only counted.
  LeftOutTypes many;
  for (int i = 0; i < 6; ++i) many.add("t-" + std::to_string(i), "reason " + std::to_string(i));
  EXPECT_EQ(many.line(), "Clipboard read left out 6 types: 1 type (\"t-0\"): reason 0; 1 type (\"t-1\"): reason 1; 1 "
                         "type (\"t-2\"): reason 2; 1 type (\"t-3\"): reason 3; 2 types for other reasons");
}

// Each type under the first name that carries it, however many names: plain
// text's aliases fold into one.
TEST(ClipboardOffersTest, EveryOfferTakesEachTypeOnceInTheOrderOffered) {
  const std::vector<std::string> offered = {"TARGETS",   "UTF8_STRING", "text/html", "text/plain;charset=utf-8",
                                            "text/html", "image/png",   "text/plain"};
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"text/plain", "UTF8_STRING"}, {"text/html", "text/html"}, {"image/png", "image/png"}};
  EXPECT_EQ(everyOffer(offered), expected);
}

}  // namespace
}  // namespace voxlet
