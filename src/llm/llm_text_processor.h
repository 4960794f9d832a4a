#pragma once
// The one generation step the request queue hands a request to: rewrite a
// text with an instruction and answer with the cleaned text and the model's
// raw output. LLMService implements it; queue tests script it.

#include <optional>
#include <string>

#include "platform/async/task.h"

namespace voxlet {

struct LLMProcessResult {
  std::string cleanedText;
  std::string rawOutput;
  // Why no model answered (no model loaded, the generation failed); the
  // cleaned text is then the caller's own. Nothing when one did.
  std::optional<std::string> failure{};
  // Why the model's answer was not used (the output cleaner found it
  // "empty" or "too short"); the cleaned text is then the caller's own.
  std::optional<std::string> unusable{};
  // The generation was stopped before its answer (a cancelled request, the
  // process quitting); `failure` says so too.
  bool stopped = false;
  bool operator==(const LLMProcessResult&) const = default;
};

class LLMTextProcessor {
 public:
  virtual ~LLMTextProcessor() = default;
  // Called on the main executor; never fails (failures come back as the
  // caller's own text). May resume on the main executor only. `cancel`
  // stops the generation at its next step: the result is then the caller's
  // own text with `stopped` set.
  virtual Task<LLMProcessResult> process(std::string text, std::string prompt, CancellationToken cancel) = 0;
};

}  // namespace voxlet
