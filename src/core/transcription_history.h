#pragma once
// TranscriptionHistory keeps, in memory only, the texts dictated most recently
// so the correction of the last paste can send them as context. It holds at
// most 2000 user-perceived characters of text, dropping the oldest first, and
// renders itself as lines labelled with a relative age ("[3 mins ago]: ...").
//
// Threading: main thread only; no lock. Time comes from the injected clock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/clock.h"

namespace voxlet {

class TranscriptionHistory {
 public:
  static constexpr size_t maxTotalChars = 2000;

  struct Entry {
    std::string text;  // as added, untrimmed
    WallTime date;
    bool operator==(const Entry&) const = default;
  };

  explicit TranscriptionHistory(const Clock& clock);

  // The instance registered with setShared, else one on the system clock
  // created on first use.
  static TranscriptionHistory& shared();
  static void setShared(TranscriptionHistory* history);  // null resets

  // Ignores texts that are blank after trimming; otherwise appends and drops
  // the oldest entries until the texts fit the budget.
  void add(std::string_view text);

  // Oldest first, one "[age]: text" line each, trimmed from the front to the
  // budget; nothing when no line is left.
  std::optional<std::string> formattedContext() const;

  const std::vector<Entry>& entries() const { return entries_; }

 private:
  const Clock& clock_;
  std::vector<Entry> entries_;  // oldest first
};

// "just now", "1 min ago", "5 mins ago", "1 hr ago", "2 days ago"... for the
// seconds elapsed.
std::string ageLabel(double elapsedSeconds);

}  // namespace voxlet
