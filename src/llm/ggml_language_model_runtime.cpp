#include "llm/ggml_language_model_runtime.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "platform/log.h"
#include "platform/files.h"
#include "llm/llm_thread_count.h"
#include "llm/qwen3_model.h"
#include "llm/chat_template.h"
#include "llm/qwen3_config.h"
#include "llm/qwen3_prompt_cache.h"
#include "llm/token_sampler.h"
#include "tokenizer/tokenizer.h"

namespace voxlet {
namespace {

class Qwen3Container final : public ModelContainer {
 public:
  std::unique_ptr<Qwen3Model> model;
  std::unique_ptr<Tokenizer> tokenizer;
  std::set<int> stopTokens;
  std::mutex lock;  // one evaluation at a time: the model's compute scratch is shared
  // Shared by every session: a request re-evaluates only what differs from
  // the previous one, whichever session asked it. Guarded by `lock`.
  std::unique_ptr<Qwen3PromptCache> promptCache;
};

class Qwen3ChatSession final : public ChatSession {
 public:
  std::shared_ptr<Qwen3Container> container;
  GenerationParameters parameters;
  std::vector<ChatTurn> turns;
  std::mt19937_64 random;
};

}  // namespace

Result<std::shared_ptr<ModelContainer>> GgmlLanguageModelRuntime::loadContainer(const std::string& directory,
                                                                                const LoadProgressCallback& progress) {
  const std::filesystem::path folder(directory);
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return Error("Model folder not found: " + directory);
  for (const char* required : {"config.json", "tokenizer.json"})
    if (!std::filesystem::exists(folder / required, ec)) return Error(std::string("Missing model file ") + required);

  auto configText = readFile(folder / "config.json");
  if (!configText.ok()) return Error("Cannot read config.json: " + configText.error().message);
  Qwen3Config config = VOXLET_TRY(Qwen3Config::parse(*configText));

  auto container = std::make_shared<Qwen3Container>();
  container->tokenizer = VOXLET_TRY(Tokenizer::fromFile(folder / "tokenizer.json"));
  for (const char* stop : {"<|im_end|>", "<|endoftext|>"})
    if (auto id = container->tokenizer->tokenId(stop)) container->stopTokens.insert(*id);
  for (int id : config.eosTokenIds) container->stopTokens.insert(id);
  if (!container->tokenizer->tokenId("<|im_start|>") || !container->tokenizer->tokenId("<|im_end|>"))
    return Error("tokenizer.json lacks the chat tokens <|im_start|> and <|im_end|>");
  if (container->tokenizer->vocabularySize() > config.vocabularySize)
    return Error("tokenizer.json has more tokens than the model's vocabulary");

  container->model = VOXLET_TRY(Qwen3Model::load(folder, config, progress, threads_));
  container->promptCache = std::make_unique<Qwen3PromptCache>(*container->model);
  return std::shared_ptr<ModelContainer>(std::move(container));
}

Result<std::unique_ptr<ChatSession>> GgmlLanguageModelRuntime::openChatSession(std::shared_ptr<ModelContainer> container,
                                                                               std::string instructions,
                                                                               GenerationParameters parameters) {
  auto qwen = std::dynamic_pointer_cast<Qwen3Container>(container);
  if (qwen == nullptr) return Error("The model container does not belong to this runtime");
  if (parameters.maxTokens < 0) return Error("The token limit cannot be negative");
  if (parameters.prefillStepSize < 1) return Error("The prefill step must be at least one token");
  if (parameters.temperature < 0.0f) return Error("The temperature cannot be negative");
  if (!(parameters.topP > 0.0f && parameters.topP <= 1.0f)) return Error("Top-p must lie in (0, 1]");
  if (parameters.repetitionPenalty && *parameters.repetitionPenalty <= 0.0f)
    return Error("The repetition penalty must be positive");
  auto session = std::make_unique<Qwen3ChatSession>();
  session->container = std::move(qwen);
  session->parameters = parameters;
  session->random.seed(parameters.seed);
  if (!instructions.empty()) session->turns.push_back({ChatTurn::Role::System, std::move(instructions)});
  return std::unique_ptr<ChatSession>(std::move(session));
}

Result<std::string> GgmlLanguageModelRuntime::respond(ChatSession& chat, const std::string& message) {
  auto* session = dynamic_cast<Qwen3ChatSession*>(&chat);
  if (session == nullptr) return Error("The chat session does not belong to this runtime");
  Qwen3Container& container = *session->container;
  const GenerationParameters& parameters = session->parameters;
  std::lock_guard guard(container.lock);
  // Chosen for each request: the machine's load changes between them.
  if (threads_ > 0)
    container.model->setThreadCount(threads_);
  else
    container.model->setThreadCounts(defaultLanguageModelThreads(), defaultLanguageModelDecodeThreads());

  std::vector<ChatTurn> turns = session->turns;
  turns.push_back({ChatTurn::Role::User, message});
  std::vector<int> prompt = container.tokenizer->encode(renderChatML(turns));

  Qwen3PromptCache& cache = *container.promptCache;
  const auto& stop = parameters.stopRequested;
  if (stop && stop()) return Error("The generation was stopped", kGenerationStopped);
  auto prefill = VOXLET_TRY(cache.prefill(prompt, parameters.prefillStepSize, stop));
  log(LogLevel::INFO, LogCategory::LLM,
      "Reused " + std::to_string(prefill.reused) + " of " + std::to_string(prompt.size()) +
          " prompt tokens, prefilled " + std::to_string(prefill.prefilled));
  std::vector<float> logits = std::move(prefill.logits);

  std::vector<int> history = prompt;  // what the repetition penalty looks back on
  std::vector<int> answer;
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  while (static_cast<int>(answer.size()) < parameters.maxTokens) {
    // NOTE: asked once per token, so a quit or a newer paste waits one step
    // at most, however long the answer was going to be.
    if (stop && stop()) {
      log(LogLevel::INFO, LogCategory::LLM,
          "Generation stopped after " + std::to_string(answer.size()) + " tokens");
      return Error("The generation was stopped", kGenerationStopped);
    }
    if (parameters.repetitionPenalty && parameters.repetitionContextSize > 0) {
      const size_t window = std::min(history.size(), static_cast<size_t>(parameters.repetitionContextSize));
      applyRepetitionPenalty(logits, std::span<const int>(history.data() + history.size() - window, window),
                             *parameters.repetitionPenalty);
    }
    const int token = parameters.temperature <= 0.0f
                          ? greedyToken(logits)
                          : sampleTopP(logits, parameters.temperature, parameters.topP, uniform(session->random));
    if (container.stopTokens.count(token) != 0) break;
    answer.push_back(token);
    history.push_back(token);
    if (static_cast<int>(answer.size()) == parameters.maxTokens) break;
    logits = VOXLET_TRY(cache.append(token));
  }

  std::string text = container.tokenizer->decode(answer);
  session->turns = std::move(turns);
  session->turns.push_back({ChatTurn::Role::Assistant, text});
  return text;
}

}  // namespace voxlet
