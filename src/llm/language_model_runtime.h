#pragma once
// The on-device language-model runtime, as the local language-model service
// sees it: load a model container from a local folder, open a chat session on
// it with instructions and generation parameters, ask the session for one
// whole response. Nothing else of the runtime is visible above this header.
//
// The model folder is the hub's mlx layout of an instruction-tuned model
// ("config.json", "model.safetensors" (+ index), "tokenizer.json", ...). The
// runtime applies the model family's chat template itself; the one template
// supported is ChatML (Qwen3): a system turn with the instructions, a user turn
// with the message, then an open assistant turn.
//
// Threading: every operation blocks until it is done (a load reads ~1 GB, a
// response runs a whole generation), so callers run them on a worker queue,
// e.g. `co_await runOn(queue, [&] { return runtime.respond(*session, text); })`,
// never on the main thread. A container may be shared by several sessions, but
// a runtime runs one operation at a time per container; callers serialise.
//
// Ownership: the runtime does not own what it returns. A container lives as
// long as the last shared_ptr to it (sessions keep theirs); a session is owned
// by its caller and holds no state beyond its own conversation.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/result.h"

namespace voxlet {

// What one response may do. The key-value cache is always unbounded and kept
// in full precision; there is nothing to set for it.
struct GenerationParameters {
  // New tokens at most (the end-of-turn token does not count).
  int maxTokens = 256;
  // 0 picks the most likely token every time (greedy, deterministic).
  float temperature = 0.6f;
  // Nucleus sampling mass; 1 keeps every token. Ignored when temperature is 0.
  float topP = 1.0f;
  // Divides positive logits (multiplies negative ones) of tokens seen in the
  // last `repetitionContextSize` tokens; absent means no penalty.
  std::optional<float> repetitionPenalty;
  int repetitionContextSize = 20;
  // The prompt is evaluated in steps of at most this many tokens.
  int prefillStepSize = 512;
  // Seeds the sampler when temperature > 0, so a test can repeat a draw.
  unsigned long long seed = 0;
  // Asked on the generating thread before each step (a step of the prompt,
  // each new token): true ends the response there, failing with
  // kGenerationStopped. A response thus outlives its stop by one step at most.
  std::function<bool()> stopRequested{};
};

// The error code of a response ended by GenerationParameters::stopRequested.
inline constexpr int kGenerationStopped = 0x5709;

// A loaded model: weights, tokenizer and configuration. Opaque to callers.
class ModelContainer {
 public:
  virtual ~ModelContainer() = default;
};

// One conversation on a container: its instructions, its parameters and the
// turns so far. Opaque to callers.
class ChatSession {
 public:
  virtual ~ChatSession() = default;
};

// Fraction done, 0 to 1. Called on the loading thread.
using LoadProgressCallback = std::function<void(double fraction)>;

class LanguageModelRuntime {
 public:
  virtual ~LanguageModelRuntime() = default;

  // Loads the model folder at `directory`. Fails with a description of what is
  // wrong (a missing file, another architecture, a truncated or mis-shaped
  // weight file); never crashes on bad files.
  virtual Result<std::shared_ptr<ModelContainer>> loadContainer(const std::string& directory,
                                                                const LoadProgressCallback& progress) = 0;

  // Opens a fresh conversation; nothing of earlier sessions carries over.
  virtual Result<std::unique_ptr<ChatSession>> openChatSession(std::shared_ptr<ModelContainer> container,
                                                               std::string instructions,
                                                               GenerationParameters parameters) = 0;

  // Generates the assistant's whole answer to `message` (text only), without
  // the end-of-turn marker. Reasoning blocks ("<think>…</think>") are returned
  // as the model wrote them. Later calls on the same session continue its
  // conversation.
  virtual Result<std::string> respond(ChatSession& session, const std::string& message) = 0;
};

}  // namespace voxlet
