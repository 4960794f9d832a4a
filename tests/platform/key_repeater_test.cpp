// Held keys repeat as the X server repeats them for applications.

#include <gtest/gtest.h>

#include "platform/desktop/key_event_monitor.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;

constexpr KeyEvent down(uint16_t code, uint64_t flags = 0) { return {KeyEventType::keyDown, code, flags}; }
constexpr KeyEvent up(uint16_t code) { return {KeyEventType::keyUp, code, 0}; }

// Counts the repeats a reader polling every millisecond sees in [from, to).
int repeatsBetween(KeyRepeater& r, KeyRepeater::TimePoint from, KeyRepeater::TimePoint to) {
  int n = 0;
  for (auto t = from; t < to; t += 1ms)
    if (r.due(t)) ++n;
  return n;
}

TEST(KeyRepeaterTest, HeldKeyRepeatsAfterTheDelayAtTheRateUntilReleased) {
  const KeyRepeater::TimePoint t0{};
  KeyRepeater r(500ms, 100ms);
  r.observe(down(key_codes::escape), true, t0);
  EXPECT_EQ(repeatsBetween(r, t0, t0 + 500ms), 0);
  auto first = r.due(t0 + 500ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, down(key_codes::escape));
  EXPECT_EQ(repeatsBetween(r, t0 + 501ms, t0 + 1001ms), 5);  // 600, 700, 800, 900, 1000
  r.observe(up(key_codes::escape), false, t0 + 1001ms);
  EXPECT_FALSE(r.nextRepeat());
  EXPECT_EQ(repeatsBetween(r, t0 + 1001ms, t0 + 3s), 0);
}

TEST(KeyRepeaterTest, OnlyTheLastPressedRepeatingKeyRepeats) {
  const KeyRepeater::TimePoint t0{};
  struct Case {
    const char* name;
    KeyEvent second;
    bool secondRepeats;
    int repeatsOfFirst;
    int repeatsOfSecond;
  };
  const uint16_t a = 0x200 + 38, b = 0x200 + 56;
  const Case cases[] = {
      {"another key takes over", down(b), true, 0, 5},
      {"a key that does not repeat stops it", down(b), false, 0, 0},
      {"another key's release changes nothing", up(b), false, 6, 0},
      {"a modifier keeps it going", {KeyEventType::flagsChanged, key_codes::leftShift, modifier_flags::shift}, false, 6,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyRepeater r(200ms, 100ms);
    r.observe(down(a), true, t0);
    r.observe(c.second, c.secondRepeats, t0 + 100ms);
    int first = 0, second = 0;
    for (auto t = t0 + 100ms; t < t0 + 800ms; t += 1ms)
      if (auto e = r.due(t)) (e->keyCode == a ? first : second)++;
    EXPECT_EQ(first, c.repeatsOfFirst);
    EXPECT_EQ(second, c.repeatsOfSecond);
  }
}

TEST(KeyRepeaterTest, RepeatsCarryTheFlagsOfTheMomentAndALateReaderGetsOne) {
  const KeyRepeater::TimePoint t0{};
  KeyRepeater r(100ms, 50ms);
  r.observe(down(key_codes::escape), true, t0);
  r.observe({KeyEventType::flagsChanged, key_codes::leftShift, modifier_flags::shift}, false, t0 + 10ms);
  auto late = r.due(t0 + 1s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->modifierFlags, modifier_flags::shift);
  EXPECT_FALSE(r.due(t0 + 1s));
  EXPECT_EQ(*r.nextRepeat(), t0 + 1050ms);
}

}  // namespace
}  // namespace voxlet
