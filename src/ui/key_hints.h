#pragma once
// The key hints the interface shows ("Press Right Ctrl to record", "Right
// Ctrl to toggle"), in the desktop's key names rather than another
// platform's glyphs, following the record key setting. Pure rules; the views
// redraw them when the setting changes.

#include <string>

#include "app/record_key_reach.h"
#include "core/app_settings.h"

namespace voxlet {

// recordKeyName() ("Right Super", "Right Ctrl", "Menu") comes with the record key's reach.
// The correction key is fixed: a tap corrects the last paste, with Shift
// held it transforms it.
inline constexpr const char* kCorrectionKeyName = "Right Alt";
std::string pressToRecordHint(RecordKey key);  // "Press Right Ctrl to record"
std::string toggleHint(RecordKey key);         // "Right Ctrl to toggle"
// The same where the key's taps may not be read: a key that cannot work is
// never offered as the way to record.
std::string pressToRecordHint(RecordKey key, RecordKeyReach reach);
std::string toggleHint(RecordKey key, RecordKeyReach reach);

}  // namespace voxlet
