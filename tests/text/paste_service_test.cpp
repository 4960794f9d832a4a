#include "text/paste_service.h"

#include <gtest/gtest.h>

#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "support/virtual_time_executor.h"
#include "text/media_control_service.h"
#include "text/paste_chord.h"

namespace voxlet {
namespace {

TEST(PasteServiceTest, EachCallPressesTheChordOneTenthOfASecondLater) {
  testing::VirtualTimeExecutor exec;
  testing::FakeKeySynthesizer keys;
  testing::FakeWorkspace workspace;
  workspace.activate("org.example.editor");
  PasteService service(exec, keys, workspace);

  service.paste();
  exec.advance(50ms);
  service.paste();
  exec.advance(49ms);
  EXPECT_EQ(keys.pasteChords(), 0);
  exec.advance(1ms);
  EXPECT_EQ(keys.pasteChords(), 1);
  exec.advance(50ms);
  EXPECT_EQ(keys.pasteChords(), 2);

  // The chord follows the application that is frontmost when it goes out.
  service.paste();
  workspace.activate("gnome-terminal");
  exec.advance(100ms);
  EXPECT_EQ(keys.events.back().chord, PasteChord::ControlShiftV);
}

TEST(PasteServiceTest, DelayedPasteIsDroppedWhenTheServiceIsGone) {
  testing::VirtualTimeExecutor exec;
  testing::FakeKeySynthesizer keys;
  testing::FakeWorkspace workspace;
  {
    PasteService service(exec, keys, workspace);
    service.paste();
  }
  exec.advance(1s);
  EXPECT_TRUE(keys.events.empty());
}

// The caller hears what became of the keys when the key road knows it,
// and no keys go once the clipboard is no longer the caller's.
TEST(PasteServiceTest, TellsWhatBecameOfThePasteOnceTheKeyRoadKnows) {
  using Delivery = testing::FakeKeySynthesizer::Delivery;
  using Result = PasteService::Result;
  struct Case {
    const char* name;
    Delivery delivery;
    bool clipboardHolds;
    bool ownWindowFocused;
    std::optional<Result> expected;  // none: not yet known
    int chordsSent;
  };
  const Case cases[] = {
      {"delivered", Delivery::atOnce, true, false, Result::delivered, 1},
      {"dropped by the road", Delivery::refused, true, false, Result::notDelivered, 1},
      {"still on its way", Delivery::held, true, false, std::nullopt, 1},
      {"the clipboard moved on", Delivery::atOnce, false, false, Result::clipboardMoved, 0},
      {"our own window has the keyboard", Delivery::atOnce, true, true, Result::heldBack, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    testing::VirtualTimeExecutor exec;
    testing::FakeKeySynthesizer keys;
    keys.delivery = c.delivery;
    testing::FakeWorkspace workspace;
    workspace.activate("org.example.editor");
    PasteService service(exec, keys, workspace);
    if (c.ownWindowFocused)
      service.setFocusCheck([] { return std::optional<std::string>("the keyboard focus is on Voxlet's window"); });
    std::optional<Result> result;
    service.pasteInto(workspace.frontmost, PasteService::kPasteDelay, [&](Result r) { result = r; },
                      [&] { return c.clipboardHolds; });
    exec.advance(1s);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(keys.pasteChords(), c.chordsSent);
    if (c.delivery == Delivery::refused) {
      EXPECT_TRUE(logs.contains("[App] Paste keys not delivered"));
    }
    if (c.delivery == Delivery::held) {
      keys.deliverHeld();
      EXPECT_EQ(result, Result::delivered);
    }
  }
}

TEST(PasteChordTest, TerminalsTakeControlShiftV) {
  for (const char* id : {"gnome-terminal-server", "konsole", "XTerm", "alacritty", "kitty", "foot", "wezterm",
                         "tilix", "xfce4-terminal", "org.gnome.Terminal", "org.kde.konsole", "footclient",
                         "com.gexperts.Tilix"}) {
    EXPECT_EQ(pasteChordFor(id), PasteChord::ControlShiftV) << id;
  }
  for (const char* id : {"firefox", "gedit", "", "terminal-notes"}) {
    EXPECT_EQ(pasteChordFor(id), PasteChord::ControlV) << id;
  }
}

TEST(MediaControlServiceTest, StartsUnpausedAndForwardsPresses) {
  testing::FakeMediaKeys keys;
  MediaControlService service(keys);
  EXPECT_FALSE(service.didPauseMedia);
  service.togglePlayPause();
  service.togglePlayPause();
  EXPECT_EQ(keys.presses, 2);
}

}  // namespace
}  // namespace voxlet
