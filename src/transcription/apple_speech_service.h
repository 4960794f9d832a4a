#pragma once
// The comparison recogniser that the streaming services consult beside the
// real transcription of every segment. It is switched off in this system:
// every call answers at once with no text and zero seconds, touching neither
// the samples nor any file or platform service. Thread-safe; no state.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/task.h"

namespace voxlet {

class AppleSpeechService {
 public:
  static AppleSpeechService& shared();

  bool isEnabled() const { return false; }

  // (text, seconds spent)
  Task<std::pair<std::optional<std::string>, double>> transcribe(const std::vector<float>& samples);
};

}  // namespace voxlet
