#include "text/paste_service.h"

#include <gtest/gtest.h>

#include "support/fake_desktop.h"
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
