#pragma once
// The keys and values a model keeps from one request to the next, with the
// token ids they belong to. A request's prompt usually repeats the start of
// the previous one (the same instructions, the earlier turns), so only the
// tokens after the longest common prefix are evaluated; the logits are the
// same as those of a fresh cache.
//
// Thread-safety: none of its own; the owner serialises every call (the
// runtime holds its container's lock). Ownership: owns its Qwen3KvCache and
// must not outlive the model it was made for.

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "llm/qwen3_model.h"
#include "platform/result.h"

namespace voxlet {

class Qwen3PromptCache {
 public:
  explicit Qwen3PromptCache(Qwen3Model& model);

  struct Prefill {
    std::vector<float> logits;  // of the prompt's last token
    int reused = 0;             // prompt tokens whose keys and values were kept
    int prefilled = 0;          // prompt tokens evaluated now
  };

  // Leaves the cache holding exactly `prompt` (not empty): keeps what it
  // shares with the tokens held, drops the rest and evaluates the remainder in
  // steps of at most `stepSize` tokens. At least the last token is evaluated,
  // for its logits, even when the whole prompt is held already. `stop`, when
  // given, is asked before each step after the first and between the nodes
  // of each step: true ends the prefill there (failing with
  // kGenerationStopped), the steps done kept.
  Result<Prefill> prefill(std::span<const int> prompt, int stepSize, const std::function<bool()>& stop = {});

  // Evaluates `token` after the tokens held (a generated one) and returns its
  // logits.
  Result<std::vector<float>> append(int token);

  // Forgets every token. A failed or interrupted evaluation does this itself,
  // since the cache's contents then no longer follow its token list.
  void invalidate();

  // The tokens whose keys and values the cache holds, in order.
  const std::vector<int>& tokens() const { return tokens_; }
  const Qwen3KvCache& keyValueCache() const { return *cache_; }

 private:
  Qwen3Model& model_;
  std::unique_ptr<Qwen3KvCache> cache_;
  std::vector<int> tokens_;
};

}  // namespace voxlet
