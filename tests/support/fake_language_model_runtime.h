#pragma once
// A scripted LanguageModelRuntime: records every call and answers from a
// script (a load error, response texts or errors, or a function of the
// message). Thread-safe, so it can sit behind a worker thread too.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "llm/language_model_runtime.h"

namespace voxlet::testing {

class FakeLanguageModelRuntime final : public LanguageModelRuntime {
 public:
  struct OpenedSession {
    std::string instructions;
    GenerationParameters parameters;
  };

  // Script. A queued response is used first; then `respondWith`; else "OK".
  void failLoads(std::string message) {
    std::lock_guard lock(mutex_);
    loadError_ = std::move(message);
  }
  void queueResponse(Result<std::string> response) {
    std::lock_guard lock(mutex_);
    responses_.push_back(std::move(response));
  }
  void respondWith(std::function<Result<std::string>(const std::string& message)> fn) {
    std::lock_guard lock(mutex_);
    respondWith_ = std::move(fn);
  }

  std::vector<std::string> loadedDirectories() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }
  std::vector<OpenedSession> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

  Result<std::shared_ptr<ModelContainer>> loadContainer(const std::string& directory,
                                                        const LoadProgressCallback& progress) override {
    std::lock_guard lock(mutex_);
    loads_.push_back(directory);
    if (progress) progress(1.0);
    if (!loadError_.empty()) return Error(loadError_);
    return std::shared_ptr<ModelContainer>(std::make_shared<Container>());
  }

  Result<std::unique_ptr<ChatSession>> openChatSession(std::shared_ptr<ModelContainer> container,
                                                       std::string instructions,
                                                       GenerationParameters parameters) override {
    std::lock_guard lock(mutex_);
    if (!container) return Error("no container");
    sessions_.push_back({std::move(instructions), parameters});
    return std::unique_ptr<ChatSession>(std::make_unique<Session>());
  }

  Result<std::string> respond(ChatSession&, const std::string& message) override {
    std::function<Result<std::string>(const std::string&)> fn;
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(message);
      if (!responses_.empty()) {
        auto next = std::move(responses_.front());
        responses_.pop_front();
        return next;
      }
      fn = respondWith_;
    }
    if (fn) return fn(message);
    return std::string("OK");
  }

 private:
  struct Container final : ModelContainer {};
  struct Session final : ChatSession {};

  mutable std::mutex mutex_;
  std::string loadError_;
  std::deque<Result<std::string>> responses_;
  std::function<Result<std::string>(const std::string&)> respondWith_;
  std::vector<std::string> loads_;
  std::vector<OpenedSession> sessions_;
  std::vector<std::string> messages_;
};

}  // namespace voxlet::testing
