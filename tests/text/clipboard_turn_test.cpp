#include "text/clipboard_turn.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/virtual_time_executor.h"
#include "text/voxlet_paste_metadata.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;

std::vector<PasteboardItem> offering(std::string_view type, std::string bytes) {
  PasteboardItem item;
  item.setData(type, std::move(bytes));
  return {item};
}

// One turn wrote our words at count 1 and put the user's words back at
// count 2 (as X11 names them too); what is read afterwards is told apart.
TEST(ClipboardTurnTest, TellsOurWritesFromTheUsersCopies) {
  struct Case {
    const char* name;
    Duration after;  // since the turn ended
    std::int64_t count;
    std::vector<PasteboardItem> read;
    bool ourText;
    bool userCopy;
  };
  const std::string plain(pasteboard_types::plainText);
  const Case cases[] = {
      {"our write, by its count, long after", 60s, 1, offering(plain, "anything"), true, false},
      {"the user's content we put back, by its count, long after", 60s, 2, offering(plain, "the user's words"),
       false, false},
      {"the desktop's copy of our words, right after", 1s, 7, offering(plain, "our words"), true, false},
      {"the desktop's copy of what we put back, right after", 1s, 7, offering("UTF8_STRING", "the user's words"),
       false, false},
      {"our words copied by the user later", 60s, 7, offering(plain, "our words"), false, true},
      {"the user's old content copied again later", 60s, 7, offering(plain, "the user's words"), false, true},
      {"anything carrying our paste record", 60s, 9,
       offering(VoxletPasteMetadata::pasteboardType(), R"({"s":"voxlet"})"), true, false},
      {"something else the user copied, right after", 0s, 7, offering(plain, "new words"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VirtualTimeExecutor main;
    ClipboardTurn turn(main);
    std::optional<bool> taken;
    spawn(main, turn.take(5s), [&](bool t) { taken = t; });
    main.runUntilIdle();
    ASSERT_EQ(taken, true);
    turn.wroteOurText(1, "our words");
    PasteboardItem users;
    users.setData(pasteboard_types::plainText, "the user's words");
    users.setData("UTF8_STRING", "the user's words");
    turn.gaveBack(2, {users});
    turn.end();
    main.advance(c.after);
    EXPECT_EQ(turn.isOurText(c.count, c.read), c.ourText);
    EXPECT_EQ(turn.isUserCopy(c.count, c.read), c.userCopy);
  }
}

// Writers get the turn in the order they asked; one that waited its time
// out goes without, and the next in line still gets it.
TEST(ClipboardTurnTest, TurnsComeInOrderAndAWaitEndsInItsTime) {
  testing::VirtualTimeExecutor main;
  ClipboardTurn turn(main);
  std::vector<std::string> got;
  const auto ask = [&](std::string who, Duration wait) {
    spawn(main, turn.take(wait), [&got, who](bool taken) { got.push_back(who + (taken ? " took it" : " gave up")); });
  };
  ask("first", 5s);
  main.runUntilIdle();
  ask("second", 2s);
  ask("third", 5s);
  main.advance(3s);
  EXPECT_EQ(got, (std::vector<std::string>{"first took it", "second gave up"}));
  turn.end();
  main.runUntilIdle();
  EXPECT_EQ(got, (std::vector<std::string>{"first took it", "second gave up", "third took it"}));
  EXPECT_TRUE(turn.isTaken());
  turn.end();
  EXPECT_FALSE(turn.isTaken());
}

}  // namespace
}  // namespace voxlet
