#include "llm/qwen3_prompt_cache.h"

#include <algorithm>

#include "llm/language_model_runtime.h"

namespace voxlet {
namespace {

// Invalidates the cache when a step leaves early, by an error or an exception.
class InvalidateUnlessDone {
 public:
  explicit InvalidateUnlessDone(Qwen3PromptCache& cache) : cache_(cache) {}
  ~InvalidateUnlessDone() {
    if (!done_) cache_.invalidate();
  }
  InvalidateUnlessDone(const InvalidateUnlessDone&) = delete;
  InvalidateUnlessDone& operator=(const InvalidateUnlessDone&) = delete;
  void done() { done_ = true; }

 private:
  Qwen3PromptCache& cache_;
  bool done_ = false;
};

}  // namespace

Qwen3PromptCache::Qwen3PromptCache(Qwen3Model& model) : model_(model), cache_(model.newCache()) {}

Result<Qwen3PromptCache::Prefill> Qwen3PromptCache::prefill(std::span<const int> prompt, int stepSize,
                                                            const std::function<bool()>& stop) {
  if (prompt.empty()) return Error("Nothing to evaluate");
  if (stepSize < 1) return Error("The prefill step must be at least one token");
  InvalidateUnlessDone guard(*this);

  const auto mismatch = std::mismatch(prompt.begin(), prompt.end(), tokens_.begin(), tokens_.end());
  const size_t shared = std::min(static_cast<size_t>(mismatch.first - prompt.begin()), prompt.size() - 1);
  // Positions past the prefix are overwritten by the evaluation below.
  cache_->truncate(static_cast<int>(shared));
  tokens_.resize(shared);

  model_.setStopCheck(stop ? &stop : nullptr);
  struct ForgetStop {
    Qwen3Model& model;
    ~ForgetStop() { model.setStopCheck(nullptr); }
  } forgetStop{model_};

  Prefill result;
  result.reused = static_cast<int>(shared);
  result.prefilled = static_cast<int>(prompt.size() - shared);
  for (size_t at = shared; at < prompt.size(); at += static_cast<size_t>(stepSize)) {
    if (at != shared && stop && stop()) {
      // What was evaluated matches the tokens held: a later prompt reuses it.
      guard.done();
      return Error("The generation was stopped", kGenerationStopped);
    }
    const auto step = prompt.subspan(at, std::min(prompt.size() - at, static_cast<size_t>(stepSize)));
    auto logits = model_.evaluate(*cache_, step, LogitsFor::LastToken);
    if (!logits.ok()) {
      // A step stopped midway left the cache at its start, which the tokens
      // held still match.
      if (logits.error().code == kGenerationStopped) guard.done();
      return std::move(logits).error();
    }
    result.logits = std::move(logits).value();
    tokens_.insert(tokens_.end(), step.begin(), step.end());
  }
  guard.done();
  return result;
}

Result<std::vector<float>> Qwen3PromptCache::append(int token) {
  InvalidateUnlessDone guard(*this);
  const int next[] = {token};
  auto logits = VOXLET_TRY(model_.evaluate(*cache_, next, LogitsFor::LastToken));
  tokens_.push_back(token);
  guard.done();
  return logits;
}

void Qwen3PromptCache::invalidate() {
  cache_->truncate(0);
  tokens_.clear();
}

}  // namespace voxlet
