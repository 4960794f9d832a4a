#include "llm/llm_queue_manager.h"

#include <algorithm>
#include <cassert>

#include "platform/log.h"

namespace voxlet {

namespace {
LLMQueueManager* gShared = nullptr;
}  // namespace

std::optional<LLMPriority> llmPriorityFromRaw(int raw) {
  if (raw == 1) return LLMPriority::primary;
  if (raw == 0) return LLMPriority::background;
  return std::nullopt;
}

LLMQueueManager::LLMQueueManager(MainExecutor& main, LLMTextProcessor& processor)
    : main_(main), processor_(processor) {}

LLMQueueManager::~LLMQueueManager() {
  if (gShared == this) gShared = nullptr;
}

LLMQueueManager& LLMQueueManager::shared() {
  assert(gShared && "the composition root registers the shared LLMQueueManager");
  return *gShared;
}

void LLMQueueManager::setShared(LLMQueueManager* manager) { gShared = manager; }

Task<LLMQueueResult> LLMQueueManager::enqueue(std::string text, std::string prompt, LLMPriority priority,
                                              CancellationToken cancel) {
  if (!main_.runsTasksOnCurrentThread()) co_await resumeOn(main_);
  Completion<LLMQueueResult> answer;
  QueuedRequest request{Uuid::random(), std::move(text), std::move(prompt), priority, answer, main_.clock().now(),
                        std::move(cancel)};

  // A stale request makes room before a live one is dropped.
  answerCancelled();
  const bool primary = priority == LLMPriority::primary;
  auto& queue = primary ? primaryQueue_ : backgroundQueue_;
  const int limit = primary ? maxPrimaryQueueSize : maxBackgroundQueueSize;
  if (static_cast<int>(queue.size()) >= limit) {
    QueuedRequest oldest = std::move(queue.front());
    queue.pop_front();
    log(LogLevel::WARN, LogCategory::LLM,
        primary ? "Primary queue full, dropping oldest request" : "Background queue full, dropping oldest request");
    oldest.continuation.resolve(LLMQueueResult{std::move(oldest.text), std::string(), true});
  }
  queue.push_back(std::move(request));
  const int length = static_cast<int>(queue.size());
  (primary ? primaryQueueCount : backgroundQueueCount) = length;
  log(LogLevel::DEBUG, LogCategory::LLM,
      std::string(primary ? "Enqueued primary" : "Enqueued background") + " request (queue: " +
          std::to_string(length) + ")");
  processNext();
  LLMQueueResult result = co_await answer;
  co_return result;
}

void LLMQueueManager::answerCancelled() {
  for (auto* queue : {&primaryQueue_, &backgroundQueue_}) {
    const auto cancelled = [](const QueuedRequest& request) { return request.cancel.isCancelled(); };
    if (std::none_of(queue->begin(), queue->end(), cancelled)) continue;
    std::deque<QueuedRequest> kept;
    for (auto& request : *queue) {
      if (!cancelled(request)) {
        kept.push_back(std::move(request));
        continue;
      }
      log(LogLevel::DEBUG, LogCategory::LLM, "Skipping a cancelled request");
      LLMQueueResult skipped{std::move(request.text), std::string(), false};
      skipped.wasStopped = true;
      request.continuation.resolve(std::move(skipped));
    }
    *queue = std::move(kept);
    (queue == &primaryQueue_ ? primaryQueueCount : backgroundQueueCount) = static_cast<int>(queue->size());
  }
}

void LLMQueueManager::processNext() {
  if (isProcessing.get()) return;
  answerCancelled();
  std::optional<QueuedRequest> next;
  if (!primaryQueue_.empty()) {
    next.emplace(std::move(primaryQueue_.front()));
    primaryQueue_.pop_front();
    primaryQueueCount = static_cast<int>(primaryQueue_.size());
  } else if (!backgroundQueue_.empty()) {
    next.emplace(std::move(backgroundQueue_.front()));
    backgroundQueue_.pop_front();
    backgroundQueueCount = static_cast<int>(backgroundQueue_.size());
  } else {
    currentPriority = std::nullopt;
    return;
  }
  isProcessing = true;
  currentPriority = next->priority;
  const double waited = toSeconds(main_.clock().now() - next->enqueuedAt);
  log(LogLevel::DEBUG, LogCategory::LLM,
      std::string("Processing ") + (next->priority == LLMPriority::primary ? "Primary" : "Background") +
          " request (waited " + formatSeconds(waited) + "s)");
  spawn(main_, run(std::move(*next)));
}

Task<void> LLMQueueManager::run(QueuedRequest request) {
  LLMProcessResult result = co_await processor_.process(request.text, request.prompt, request.cancel);
  if (!main_.runsTasksOnCurrentThread()) co_await resumeOn(main_);
  request.continuation.resolve(LLMQueueResult{std::move(result.cleanedText), std::move(result.rawOutput), false,
                                              std::move(result.failure), std::move(result.unusable), result.stopped});
  isProcessing = false;
  currentPriority = std::nullopt;
  processNext();
}

}  // namespace voxlet
