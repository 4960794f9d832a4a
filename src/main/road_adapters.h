#pragma once
// The dictation road's seams on the real services: the frontmost
// application, the recent dictations, the rewrites of a paste and the
// shortcut actions on the last paste. Main thread; the production graph owns
// each of them.

#include <optional>
#include <string>
#include <utility>

#include "app/shortcut_manager.h"
#include "cloud/api_service.h"
#include "context/context_detection_service.h"
#include "core/transcription_history.h"
#include "llm/llm_service.h"
#include "text/frontmost_context.h"
#include "text/paste_rewriter.h"
#include "text/recent_dictations.h"
#include "text/transformation_tracker.h"
#include "transcription/transcription_provider.h"

namespace voxlet::wiring {

class RewriterAdapter final : public PasteRewriter {
 public:
  RewriterAdapter(APIService& api, LLMService& llm) : api_(api), llm_(llm) {}
  Task<Result<std::string>> correct(std::string systemPrompt, std::string userText) override {
    auto result = co_await api_.transform(std::move(userText), std::move(systemPrompt));
    co_return result;
  }
  Task<Result<std::string>> transform(std::string text, std::optional<std::string> bundleId,
                                      std::optional<std::string> site, CancellationToken cancel) override {
    auto result = co_await TranscriptionProvider::transform(std::move(text), std::move(bundleId), std::move(site),
                                                            std::move(cancel));
    co_return result;
  }
  bool isLocalModelLoaded() const override { return llm_.isLoaded.get(); }

 private:
  APIService& api_;
  LLMService& llm_;
};

class FrontmostAdapter final : public FrontmostContext {
 public:
  explicit FrontmostAdapter(ContextDetectionService& detection) : detection_(detection) {}
  std::pair<std::optional<std::string>, std::optional<std::string>> frontmostBundleIdAndSite() override {
    return detection_.frontmostBundleIdAndSite();
  }

 private:
  ContextDetectionService& detection_;
};

class RecentDictationsAdapter final : public RecentDictations {
 public:
  explicit RecentDictationsAdapter(TranscriptionHistory& history) : history_(history) {}
  void add(const std::string& text) override { history_.add(text); }
  std::optional<std::string> formattedContext() const override { return history_.formattedContext(); }

 private:
  TranscriptionHistory& history_;
};

class TrackerActions final : public LastPasteActions {
 public:
  explicit TrackerActions(TransformationTracker& tracker) : tracker_(tracker) {}
  Task<void> transform() override { (void)co_await tracker_.transform(); }
  Task<void> performContextCorrection() override { (void)co_await tracker_.performContextCorrection(); }

 private:
  TransformationTracker& tracker_;
};

}  // namespace voxlet::wiring
