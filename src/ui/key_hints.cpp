#include "ui/key_hints.h"

namespace voxlet {

std::string recordKeyName(RecordKey key) {
  switch (key) {
    case RecordKey::rightSuper: return "Right Super";
    case RecordKey::rightCtrl: return "Right Ctrl";
    case RecordKey::menu: return "Menu";
  }
  return "Right Super";
}

std::string pressToRecordHint(RecordKey key) { return "Press " + recordKeyName(key) + " to record"; }

std::string toggleHint(RecordKey key) { return recordKeyName(key) + " to toggle"; }

}  // namespace voxlet
