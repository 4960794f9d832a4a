#pragma once
// Where the record key's taps can be read on this desktop, and what the user
// can do where they cannot: bind `voxlet --toggle` in the compositor (sway's
// config line, ready to paste, names the chosen key) or join the input group.
// The window, the status bar, Settings and the log say it in these words.
//
// Pure; thread-safe.

#include <string>

#include "core/app_settings.h"
#include "platform/desktop/desktop_backends.h"

namespace voxlet {

// The record key in the desktop's words: "Right Super", "Right Ctrl", "Menu".
std::string recordKeyName(RecordKey key);
// Its X keysym, as compositors' configs name it: "Super_R", "Control_R", "Menu".
std::string recordKeysym(RecordKey key);

enum class RecordKeyReach { everywhere, x11WindowsOnly, nowhere };
RecordKeyReach recordKeyReach(KeyTapsRoad road);

// The road the taps took at start, and whether the compositor is sway (whose
// config line can be given whole).
struct RecordKeyDesktop {
  KeyTapsRoad road = KeyTapsRoad::xinput2;
  bool sway = false;
  RecordKeyReach reach() const { return recordKeyReach(road); }
  bool operator==(const RecordKeyDesktop&) const = default;
};

// What binds the key to the toggle: "bindsym --release Super_R exec voxlet
// --toggle" on sway, else the command a desktop's custom shortcut runs.
std::string toggleBinding(RecordKey key, bool sway);
inline constexpr const char* kToggleCommand = "voxlet --toggle";
inline constexpr const char* kInputGroupRoute =
    "Or join the input group (sudo usermod -aG input $USER, then log in again) to have the key read directly.";

// The window's words where the key cannot be read everywhere ("Right Super
// cannot be read on this desktop. To record by key, add this line to sway's
// config:"), to stand above toggleBinding(); empty where it can.
std::string unreadableKeyHint(RecordKey key, const RecordKeyDesktop& desktop);
// The status bar's words: "Shortcut active" only where the taps are read
// everywhere; "Shortcut inactive" when not registered there; elsewhere what
// the key can do, "Right Super cannot be read here" when nothing reads it.
std::string shortcutStatusText(bool registered, RecordKey key, RecordKeyReach reach);
// The log's line for a key that cannot be read everywhere; empty where it can.
std::string unreadableKeyLogLine(RecordKey key, const RecordKeyDesktop& desktop);
// Settings → Permissions: what to do, for the record key's row.
std::string recordKeyEnableText(RecordKey key, bool sway);

}  // namespace voxlet
