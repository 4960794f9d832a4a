#pragma once
// PasteRewriter: the two rewrites the transformation tracker asks for, as the
// tracker sees them. The cloud API client answers `correct`; the processing
// provider answers `transform` (picking the prompt for the application or web
// site and running it locally or in the cloud); the local language-model
// service answers isLocalModelLoaded. The composition root adapts those
// services to this interface.
//
// Threading: called on the main thread; the tasks resume their awaiter on the
// main thread. Failures carry a user-readable message.

#include <optional>
#include <string>

#include "platform/async/task.h"
#include "platform/result.h"

namespace voxlet {

class PasteRewriter {
 public:
  virtual ~PasteRewriter() = default;

  // Sends a correction request with this system prompt and user text to the
  // cloud API; yields the answer text.
  virtual Task<Result<std::string>> correct(std::string systemPrompt, std::string userText) = 0;

  // Rewrites `text` with the prompt for this application / web domain; yields
  // the rewrite, or fails (also when the local model gave no answer: a
  // request dropped from its full queue or a failed generation). `cancel`
  // stops a local generation at its next token (the rewrite then fails).
  virtual Task<Result<std::string>> transform(std::string text, std::optional<std::string> bundleId,
                                              std::optional<std::string> site, CancellationToken cancel) = 0;

  virtual bool isLocalModelLoaded() const = 0;
};

}  // namespace voxlet
