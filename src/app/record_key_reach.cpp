#include "app/record_key_reach.h"

namespace voxlet {

std::string recordKeyName(RecordKey key) {
  switch (key) {
    case RecordKey::rightSuper: return "Right Super";
    case RecordKey::rightCtrl: return "Right Ctrl";
    case RecordKey::menu: return "Menu";
  }
  return "Right Super";
}

std::string recordKeysym(RecordKey key) {
  switch (key) {
    case RecordKey::rightSuper: return "Super_R";
    case RecordKey::rightCtrl: return "Control_R";
    case RecordKey::menu: return "Menu";
  }
  return "Super_R";
}

RecordKeyReach recordKeyReach(KeyTapsRoad road) {
  switch (road) {
    case KeyTapsRoad::xinput2:
    case KeyTapsRoad::evdev: return RecordKeyReach::everywhere;
    case KeyTapsRoad::xwaylandWindowsOnly: return RecordKeyReach::x11WindowsOnly;
    case KeyTapsRoad::none: return RecordKeyReach::nowhere;
  }
  return RecordKeyReach::nowhere;
}

std::string toggleBinding(RecordKey key, bool sway) {
  // --release: a lone tap toggles, not a press that goes with another key.
  if (sway) return "bindsym --release " + recordKeysym(key) + " exec " + kToggleCommand;
  return kToggleCommand;
}

std::string unreadableKeyHint(RecordKey key, const RecordKeyDesktop& desktop) {
  const RecordKeyReach reach = desktop.reach();
  if (reach == RecordKeyReach::everywhere) return "";
  const std::string name = recordKeyName(key);
  const std::string what = reach == RecordKeyReach::x11WindowsOnly
                               ? name + " is seen only while an X11 window has the focus."
                               : name + " cannot be read on this desktop.";
  const std::string how = desktop.sway ? " To record by key, add this line to sway's config:"
                                       : " To record by key, add a shortcut in the desktop's keyboard settings "
                                         "that runs:";
  return what + how;
}

std::string shortcutStatusText(bool registered, RecordKey key, RecordKeyReach reach) {
  // Where the desktop shows no keys the shortcut cannot register (no X11
  // display under sway, say): the reason is the news, not the failed set-up.
  switch (reach) {
    case RecordKeyReach::everywhere: return registered ? "Shortcut active" : "Shortcut inactive";
    case RecordKeyReach::x11WindowsOnly:
      if (registered) return recordKeyName(key) + " works only in X11 windows";
      break;
    case RecordKeyReach::nowhere: break;
  }
  return recordKeyName(key) + " cannot be read here";
}

std::string unreadableKeyLogLine(RecordKey key, const RecordKeyDesktop& desktop) {
  const RecordKeyReach reach = desktop.reach();
  if (reach == RecordKeyReach::everywhere) return "";
  const std::string why = reach == RecordKeyReach::x11WindowsOnly
                              ? " is seen only in X11 windows (no access to the input devices)"
                              : " cannot be read on this desktop (no access to the input devices)";
  return "Record key " + recordKeyName(key) + why + ": bind \"" + toggleBinding(key, desktop.sway) + "\"" +
         (desktop.sway ? " in sway's config" : " in the desktop's keyboard shortcuts") +
         ", or join the input group";
}

std::string recordKeyEnableText(RecordKey key, bool sway) {
  std::string text = sway ? "Add \"" + toggleBinding(key, true) + "\" to sway's config (~/.config/sway/config)"
                          : "Add a shortcut in the desktop's keyboard settings that runs \"" +
                                std::string(kToggleCommand) + "\"";
  return text + ", or join the \"input\" group (sudo usermod -aG input $USER, then log in again) to have taps "
                "read from the keyboard directly.";
}

}  // namespace voxlet
