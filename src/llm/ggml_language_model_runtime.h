#pragma once
// The language-model runtime on Linux: Qwen3 models from their mlx folder
// (config.json, 4-bit safetensors weights, tokenizer.json) run on ggml's CPU
// backend, prompted through the ChatML template. A container keeps the keys
// and values of its last request, so the next one evaluates only the tokens
// after the prefix the two prompts share (see Qwen3PromptCache); the answers
// are those of a fresh evaluation.
//
// Thread-safety: operations block and may run on any worker thread; calls on
// one container are serialised by the container's own lock, so two sessions
// never interleave their evaluations. Ownership: see LanguageModelRuntime.

#include "llm/language_model_runtime.h"

namespace voxlet {

class GgmlLanguageModelRuntime final : public LanguageModelRuntime {
 public:
  // `threads` 0 picks defaultLanguageModelThreads() and
  // defaultLanguageModelDecodeThreads() for each request.
  explicit GgmlLanguageModelRuntime(int threads = 0) : threads_(threads) {}

  Result<std::shared_ptr<ModelContainer>> loadContainer(const std::string& directory,
                                                        const LoadProgressCallback& progress) override;
  Result<std::unique_ptr<ChatSession>> openChatSession(std::shared_ptr<ModelContainer> container,
                                                       std::string instructions,
                                                       GenerationParameters parameters) override;
  Result<std::string> respond(ChatSession& session, const std::string& message) override;

 private:
  int threads_;
};

}  // namespace voxlet
