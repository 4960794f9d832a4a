#include "ui/key_hints.h"

namespace voxlet {

std::string pressToRecordHint(RecordKey key) { return "Press " + recordKeyName(key) + " to record"; }

std::string toggleHint(RecordKey key) { return recordKeyName(key) + " to toggle"; }

}  // namespace voxlet
