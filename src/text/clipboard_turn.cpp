#include "text/clipboard_turn.h"

#include <algorithm>

#include "text/voxlet_paste_metadata.h"

namespace voxlet {
namespace {
// Enough for every write of a few turns; an older one is told by nothing.
constexpr size_t kWritesKept = 16;
}  // namespace

Task<bool> ClipboardTurn::take(Duration wait) {
  if (!taken_) {
    taken_ = true;
    co_return true;
  }
  Completion<bool> turn;
  waiting_.push_back(turn);
  main_.postAfter(wait, [turn] { turn.resolve(false); });
  const bool taken = co_await turn;
  co_return taken;
}

void ClipboardTurn::end() {
  const SteadyTime now = main_.clock().monotonicNow();
  for (auto& write : writes_)
    if (!write.turnEnded) write.turnEnded = now;
  while (!waiting_.empty()) {
    const Completion<bool> next = waiting_.front();
    waiting_.pop_front();
    if (next.resolve(true)) return;  // handed over: the turn stays taken
  }
  taken_ = false;
}

void ClipboardTurn::note(Write write) {
  if (!taken_) write.turnEnded = main_.clock().monotonicNow();
  writes_.push_back(std::move(write));
  while (writes_.size() > kWritesKept) writes_.pop_front();
}

void ClipboardTurn::wroteOurText(std::int64_t changeCount, std::string text) {
  Write write{changeCount, true, {}, std::nullopt, std::nullopt};
  if (!text.empty()) write.texts.push_back(std::move(text));
  note(std::move(write));
}

void ClipboardTurn::gaveBack(std::int64_t changeCount, const std::vector<PasteboardItem>& items,
                             std::optional<std::int64_t> copiedAt) {
  Write write{changeCount, false, {}, std::nullopt, copiedAt};
  for (const auto& item : items)
    for (const auto& [type, bytes] : item.entries())
      if (!bytes.empty() && std::none_of(write.texts.begin(), write.texts.end(),
                                         [&](const std::string& text) { return bytes.equals(text); }))
        write.texts.push_back(bytes.str());
  note(std::move(write));
}

bool ClipboardTurn::matches(const Write& write, std::int64_t changeCount,
                            const std::vector<PasteboardItem>& items) const {
  if (write.changeCount == changeCount) return true;
  if (write.turnEnded && main_.clock().monotonicNow() - *write.turnEnded > kDesktopCopyTime) return false;
  for (const auto& item : items)
    for (const auto& [type, bytes] : item.entries())
      if (std::any_of(write.texts.begin(), write.texts.end(), [&](const std::string& text) { return bytes.equals(text); }))
        return true;
  return false;
}

bool ClipboardTurn::isOurText(std::int64_t changeCount, const std::vector<PasteboardItem>& items) const {
  for (const auto& item : items)
    if (item.hasType(VoxletPasteMetadata::pasteboardType())) return true;
  return std::any_of(writes_.begin(), writes_.end(),
                     [&](const Write& w) { return w.ourText && matches(w, changeCount, items); });
}

bool ClipboardTurn::isUserCopy(std::int64_t changeCount, const std::vector<PasteboardItem>& items) const {
  if (isOurText(changeCount, items)) return false;
  return std::none_of(writes_.begin(), writes_.end(),
                      [&](const Write& w) { return !w.ourText && matches(w, changeCount, items); });
}

std::optional<std::int64_t> ClipboardTurn::putBackCopiedAt(std::int64_t changeCount) const {
  for (auto write = writes_.rbegin(); write != writes_.rend(); ++write)
    if (!write->ourText && write->changeCount == changeCount) return write->copiedAt;
  return std::nullopt;
}

}  // namespace voxlet
