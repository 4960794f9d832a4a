#include "core/transcription_history.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>

#include "core/text_rules.h"
#include "platform/graphemes.h"

namespace voxlet {
namespace {

std::atomic<TranscriptionHistory*> gShared{nullptr};

std::string plural(double elapsed, double unit, const char* name) {
  // NOTE: whole units truncated, but never below 2: the plural rows start at
  // one and a half units, where truncation alone would print "1 mins ago".
  auto n = std::max<long long>(2, static_cast<long long>(elapsed / unit));
  return std::to_string(n) + " " + name + " ago";
}

}  // namespace

std::string ageLabel(double x) {
  if (!(x >= 60)) return "just now";  // also a clock that moved backwards
  if (x < 90) return "1 min ago";
  if (x < 3600) return plural(x, 60, "mins");
  if (x < 5400) return "1 hr ago";
  if (x < 86400) return plural(x, 3600, "hrs");
  if (x < 129600) return "1 day ago";
  return plural(x, 86400, "days");
}

TranscriptionHistory::TranscriptionHistory(const Clock& clock) : clock_(clock) {}

TranscriptionHistory& TranscriptionHistory::shared() {
  if (auto* registered = gShared.load()) return *registered;
  static std::unique_ptr<TranscriptionHistory> instance;
  static std::once_flag once;
  std::call_once(once, [] { instance = std::make_unique<TranscriptionHistory>(SystemClock::instance()); });
  return *instance;
}

void TranscriptionHistory::setShared(TranscriptionHistory* history) { gShared.store(history); }

void TranscriptionHistory::add(std::string_view text) {
  if (trimmingWhitespaceAndNewlines(text).empty()) return;
  entries_.push_back({std::string(text), clock_.now()});
  size_t total = 0;
  for (const auto& entry : entries_) total += graphemes::count(entry.text);
  size_t drop = 0;
  while (total > maxTotalChars && drop < entries_.size()) total -= graphemes::count(entries_[drop++].text);
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
}

std::optional<std::string> TranscriptionHistory::formattedContext() const {
  if (entries_.empty()) return std::nullopt;
  WallTime now = clock_.now();
  std::deque<std::string> lines;
  size_t total = 0;
  for (const auto& entry : entries_) {
    lines.push_back("[" + ageLabel(toSeconds(now - entry.date)) + "]: " + entry.text);
    total += graphemes::count(lines.back()) + 1;
  }
  while (total > maxTotalChars && !lines.empty()) {
    total -= graphemes::count(lines.front()) + 1;
    lines.pop_front();
  }
  if (lines.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace voxlet
