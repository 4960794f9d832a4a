#include "llm/llm_adapters.h"

namespace voxlet {

Task<RewriteResult> LLMRewriteQueueAdapter::enqueue(std::string text, std::string prompt, RewritePriority priority,
                                                    CancellationToken cancel) {
  const LLMPriority mapped = priority == RewritePriority::primary ? LLMPriority::primary : LLMPriority::background;
  LLMQueueResult result = co_await queue_.enqueue(std::move(text), std::move(prompt), mapped, std::move(cancel));
  co_return RewriteResult{std::move(result.cleanedText), std::move(result.rawOutput), result.wasDropped,
                         std::move(result.failure), std::move(result.unusable), result.wasStopped};
}

std::optional<std::string> LLMLanguageModelAdapter::presetInstruction(std::string_view preset) const {
  const auto parsed = presetPromptFromRaw(preset);
  if (!parsed) return std::nullopt;
  const auto text = instruction(*parsed);
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace voxlet
