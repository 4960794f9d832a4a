// Keys behind a focus return: the caller never waits for the compositor, and
// the keys go out after the focus is back, in the order they were asked for.

#include "platform/desktop/focus_returning_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxlet {
namespace {

struct RecordingKeys final : KeySynthesizer {
  std::vector<std::string>* sent;
  explicit RecordingKeys(std::vector<std::string>* log) : sent(log) {}
  void press(SyntheticKey key, int count, std::chrono::microseconds) override {
    sent->push_back((key == SyntheticKey::Backspace ? "backspace x" : "arrow x") + std::to_string(count));
  }
  void pressPasteChord(PasteChord chord, ChordCallbacks callbacks) override {
    if (!mayProceed(callbacks)) return;
    sent->push_back(chord == PasteChord::ControlV ? "ctrl+v" : "ctrl+shift+v");
    finish(callbacks, ChordResult::delivered);
  }
};

// A focus return the test finishes itself.
struct ScriptedReturns {
  std::vector<std::function<void(bool)>> pending;
  int started = 0;
  FocusReturningKeys::ReturnFocus function() {
    return [this](std::function<void(bool)> then) {
      ++started;
      pending.push_back(std::move(then));
    };
  }
  void finish(bool returned = true) {
    auto then = std::move(pending.front());
    pending.erase(pending.begin());
    then(returned);
  }
};

TEST(FocusReturningKeysTest, KeysWaitForTheFocusReturnAndKeepTheirOrder) {
  std::vector<std::string> sent;
  ScriptedReturns returns;
  FocusReturningKeys keys(std::make_unique<RecordingKeys>(&sent), returns.function());

  // The caller is back at once, with nothing sent yet.
  keys.press(SyntheticKey::LeftArrow, 2, std::chrono::microseconds(0));
  keys.press(SyntheticKey::Backspace, 3, std::chrono::microseconds(0));
  EXPECT_TRUE(sent.empty());
  // The chord's caller hears of it only once it went, and may still call
  // it off at the last moment.
  std::vector<ChordResult> results;
  bool proceedAsked = false;
  keys.pressPasteChord(PasteChord::ControlV, {[&] { return proceedAsked = true; },
                                              [&](ChordResult r) { results.push_back(r); }});
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(proceedAsked);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(returns.started, 1) << "keys asked for during a return wait for it";

  returns.finish();
  EXPECT_EQ(sent, (std::vector<std::string>{"arrow x2", "backspace x3", "ctrl+v"}));
  EXPECT_EQ(results, (std::vector<ChordResult>{ChordResult::delivered}));

  // Later keys take the focus back again; a return that gave up still lets
  // them go (the compositor may just be slow to say so).
  keys.pressPasteChord(PasteChord::ControlShiftV);
  EXPECT_EQ(returns.started, 2);
  EXPECT_EQ(sent.size(), 3u);
  returns.finish(false);
  EXPECT_EQ(sent.back(), "ctrl+shift+v");
}

TEST(FocusReturningKeysTest, KeysStillWaitingWhenTheKeysGoAreDropped) {
  std::vector<std::string> sent;
  ScriptedReturns returns;
  {
    FocusReturningKeys keys(std::make_unique<RecordingKeys>(&sent), returns.function());
    keys.pressPasteChord(PasteChord::ControlV);
  }
  returns.finish();
  EXPECT_TRUE(sent.empty());
}

}  // namespace
}  // namespace voxlet
