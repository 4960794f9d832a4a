#include "ui/key_hints.h"

namespace voxlet {

std::string pressToRecordHint(RecordKey key) { return "Press " + recordKeyName(key) + " to record"; }

std::string toggleHint(RecordKey key) { return recordKeyName(key) + " to toggle"; }

std::string pressToRecordHint(RecordKey key, RecordKeyReach reach) {
  switch (reach) {
    case RecordKeyReach::everywhere: break;
    case RecordKeyReach::x11WindowsOnly: return pressToRecordHint(key) + " (X11 windows only)";
    case RecordKeyReach::nowhere:
      return recordKeyName(key) + " cannot be read here: bind " + kToggleCommand + " to a shortcut";
  }
  return pressToRecordHint(key);
}

std::string toggleHint(RecordKey key, RecordKeyReach reach) {
  switch (reach) {
    case RecordKeyReach::everywhere: break;
    case RecordKeyReach::x11WindowsOnly: return recordKeyName(key) + ": X11 only";
    case RecordKeyReach::nowhere: return std::string("Bind ") + kToggleCommand;
  }
  return toggleHint(key);
}

}  // namespace voxlet
