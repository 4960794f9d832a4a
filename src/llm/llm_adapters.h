#pragma once
// The local language model as its neighbours see it: the processing
// provider's rewrite queue and model state, and the model bootstrap's
// language model, each a thin forwarder to LLMQueueManager or LLMService.
// The composition root builds them beside the services they wrap.
//
// Threading: as the wrapped services (main executor). Ownership: the wrapped
// service is borrowed and must outlive the adapter.

#include "models/bootstrap_services.h"
#include "llm/llm_queue_manager.h"
#include "llm/llm_service.h"
#include "transcription/provider_services.h"

namespace voxlet {

class LLMRewriteQueueAdapter final : public LocalRewriteQueue {
 public:
  explicit LLMRewriteQueueAdapter(LLMQueueManager& queue) : queue_(queue) {}
  Task<RewriteResult> enqueue(std::string text, std::string prompt, RewritePriority priority,
                              CancellationToken cancel) override;

 private:
  LLMQueueManager& queue_;
};

class LLMLanguageModelAdapter final : public LocalLanguageModel {
 public:
  explicit LLMLanguageModelAdapter(LLMService& service) : service_(service) {}
  bool isLoaded() const override { return service_.isLoaded.get(); }
  bool isWarmedUp() const override { return service_.isWarmedUp.get(); }
  std::optional<std::string> presetInstruction(std::string_view preset) const override;

 private:
  LLMService& service_;
};

class LLMBootstrapAdapter final : public BootstrapLanguageModel {
 public:
  explicit LLMBootstrapAdapter(LLMService& service) : service_(service) {}
  bool isModelDownloaded() const override { return service_.isModelDownloaded(); }
  bool isLoaded() const override { return service_.isLoaded.get(); }
  Task<Status> downloadModel() override { return service_.downloadModel(); }
  Task<void> loadModel() override { return service_.loadModel(); }
  const Published<double>& downloadProgress() const override { return service_.downloadProgress; }
  const Published<double>& currentFileProgress() const override { return service_.currentFileProgress; }
  const Published<std::string>& loadingProgress() const override { return service_.loadingProgress; }

 private:
  LLMService& service_;
};

}  // namespace voxlet
