#pragma once
// RecentDictations: the in-memory history of recent dictations that gives a
// correction its context: a paste's final text is added when the next paste
// arrives, and the formatted context ("[3 mins ago]: …" lines) is read when
// correcting. The recent dictation history implements it.
//
// Threading: main thread.

#include <optional>
#include <string>

#include "core/transcription_history.h"

namespace voxlet {

class RecentDictations {
 public:
  virtual ~RecentDictations() = default;
  virtual void add(const std::string& text) = 0;
  virtual std::optional<std::string> formattedContext() const = 0;
};

// The recent dictation history of the app, as the tracker sees it.
class TranscriptionHistoryDictations final : public RecentDictations {
 public:
  explicit TranscriptionHistoryDictations(TranscriptionHistory& history) : history_(history) {}
  void add(const std::string& text) override { history_.add(text); }
  std::optional<std::string> formattedContext() const override { return history_.formattedContext(); }

 private:
  TranscriptionHistory& history_;
};

}  // namespace voxlet
