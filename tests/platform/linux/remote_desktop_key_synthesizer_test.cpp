#include "platform/linux/desktop/remote_desktop_key_synthesizer.h"

#include <gtest/gtest.h>

#include "platform/desktop/key_event_monitor.h"

namespace voxlet {
namespace {

TEST(RemoteDesktopHeldModifiersTest, OnlyModifiersThatChangeTheKeysAreWaitedFor) {
  using namespace modifier_flags;
  struct Case {
    const char* name;
    uint64_t held;
    uint64_t forControlV, forControlShiftV, forPlainKeys;
  };
  const Case cases[] = {
      {"nothing held", 0, 0, 0, 0},
      {"Shift turns Ctrl+V into another shortcut, not the terminal chord", shift, shift, 0, shift},
      {"Control is part of either chord", control, 0, 0, control},
      {"Alt and Super change everything", option | command, option | command, option | command, option | command},
      {"Fn changes nothing", function, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemoteDesktopKeySynthesizer::interferingModifiers(c.held, PasteChord::ControlV), c.forControlV);
    EXPECT_EQ(RemoteDesktopKeySynthesizer::interferingModifiers(c.held, PasteChord::ControlShiftV),
              c.forControlShiftV);
    EXPECT_EQ(RemoteDesktopKeySynthesizer::interferingModifiers(c.held), c.forPlainKeys);
  }
}

}  // namespace
}  // namespace voxlet
