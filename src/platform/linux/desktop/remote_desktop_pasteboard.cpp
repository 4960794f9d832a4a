#include "platform/linux/desktop/remote_desktop_pasteboard.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "platform/desktop/pasteboard_merge.h"
#include "platform/linux/desktop/clipboard_offers.h"
#include "platform/linux/desktop/clipboard_pipes.h"
#include "platform/linux/desktop/mutter_remote_desktop_session.h"
#include "platform/linux/desktop/nested_events.h"
#include "platform/linux/wayland/wlr_data_control_pasteboard.h"
#include "platform/log.h"

namespace voxlet {

using namespace std::chrono_literals;


RemoteDesktopPasteboard::RemoteDesktopPasteboard(MutterRemoteDesktopSession& session) : session_(session) {
  session_.onOwnerChanged([this](const SelectionOwner& owner) { ownerChanged(owner); });
  session_.onTransfer([this](const std::string& mimeType, uint32_t serial) { transfer(mimeType, serial); });
}

RemoteDesktopPasteboard::~RemoteDesktopPasteboard() {
  session_.onOwnerChanged(nullptr);
  session_.onTransfer(nullptr);
}

void RemoteDesktopPasteboard::ownerChanged(const SelectionOwner&) {
  // What we offered stays: an announcement from before our write may arrive
  // after it, and the compositor forwards reads of our current source only.
  ++changeCount_;
  changed.notify();
}

void RemoteDesktopPasteboard::transfer(const std::string& mimeType, uint32_t serial) {
  for (const auto& [type, value] : offered_) {
    const auto names = offeredMimeTypes(type);
    if (std::find(names.begin(), names.end(), mimeType) == names.end()) continue;
    served_ = true;
    session_.serveTransfer(serial, value);
    return;
  }
  session_.serveTransfer(serial, std::nullopt);
}

Result<std::string> RemoteDesktopPasteboard::readNow(const std::string& mimeType, ClipboardReadBudget& budget) const {
  if (budget.spent()) return Error(std::string(kReadLimitSpent));
  // Shared with the callback, which may come after this gave up.
  struct Pending {
    std::optional<Result<int>> fd;
    bool abandoned = false;
  };
  auto pending = std::make_shared<Pending>();
  session_.selectionRead(mimeType, budget.deadline, [pending](Result<int> fd) {
    if (pending->abandoned && fd.ok()) ::close(*fd);
    else pending->fd = std::move(fd);
  });
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(budget.deadline - std::chrono::steady_clock::now());
  if (!runEventsUntil([&] { return pending->fd.has_value(); }, left)) {
    pending->abandoned = true;
    return Error(std::string(kNotWithinReadLimit));
  }
  const int fd = VOXLET_TRY(std::move(*pending->fd));
  // The writer may be this process (another session of ours): its transfer
  // request needs the event loop.
  auto bytes = readToEndAndClose(fd, budget, [](int, std::chrono::milliseconds) {
    runEventsFor(5ms);
    return true;
  });
  if (!bytes) return Error(std::string(kNotWithinReadLimit));
  return std::move(*bytes);
}

std::vector<PasteboardItem> RemoteDesktopPasteboard::items() const {
  PasteboardItem item;
  if (session_.owner().ours) {
    for (const auto& [type, value] : offered_) item.setData(type, value);
  } else {
    // Copied: reading runs events, which may change the owner.
    const auto picked = everyOffer(session_.owner().mimeTypes);
    LeftOutTypes leftOut;
    auto budget = ClipboardReadBudget::startingNow();
    for (const auto& [type, mimeType] : picked) {
      auto bytes = readNow(mimeType, budget);
      if (bytes.ok()) item.setData(type, std::move(*bytes));
      else leftOut.add(mimeType, bytes.error().message);
    }
    leftOut.log();
  }
  if (item.empty()) return {};
  return {std::move(item)};
}

Task<std::vector<PasteboardItem>> RemoteDesktopPasteboard::readItems(std::vector<std::string> types) {
  return readItemsWithin(std::move(types), ClipboardReadBudget::startingNow());
}

Task<std::vector<PasteboardItem>> RemoteDesktopPasteboard::readItemsWithin(std::vector<std::string> types,
                                                                           ClipboardReadBudget budget) {
  if (session_.owner().ours) co_return types.empty() ? items() : onlyTypes(items(), types);
  const std::weak_ptr<bool> alive = alive_;
  const auto picked =
      types.empty() ? everyOffer(session_.owner().mimeTypes) : offersToRead(types, session_.owner().mimeTypes);
  PasteboardItem item;
  LeftOutTypes leftOut;
  for (const auto& [type, mimeType] : picked) {
    if (budget.spent()) {
      leftOut.add(mimeType, kReadLimitSpent);
      continue;
    }
    Completion<Result<int>> asked;
    session_.selectionRead(mimeType, budget.deadline, [asked](Result<int> fd) { asked.resolve(std::move(fd)); });
    Result<int> fd = co_await asked;
    if (alive.expired()) {
      if (fd.ok()) ::close(*fd);
      co_return std::vector<PasteboardItem>{};
    }
    if (!fd.ok()) {
      leftOut.add(mimeType, fd.error().message);
      continue;
    }
    std::optional<std::string> bytes = co_await session_.pipes().read(*fd, budget);
    if (alive.expired()) co_return std::vector<PasteboardItem>{};
    if (bytes) item.setData(type, std::move(*bytes));
    else leftOut.add(mimeType, kNotWithinReadLimit);
  }
  leftOut.log();
  if (item.empty()) co_return std::vector<PasteboardItem>{};
  co_return std::vector<PasteboardItem>{std::move(item)};
}

Task<PasteboardSnapshot> RemoteDesktopPasteboard::readAll() {
  PasteboardSnapshot snapshot;
  auto budget = ClipboardReadBudget::startingNow();
  if (!session_.isOpen()) {
    // The owner is known only while a session is open: one is opened first
    // (again, after GNOME ended ours), within the read's budget, so the
    // user's content can be read before our text replaces it. When none
    // opens in time the clipboard is unknown: held with nothing read, never
    // "empty", which a put-back clears.
    const std::weak_ptr<bool> alive = alive_;
    Completion<bool> known;
    session_.whenOwnerKnown(budget.deadline, [known](bool opened) { known.resolve(opened); });
    const bool opened = co_await known;
    if (alive.expired() || !opened) {
      snapshot.held = true;
      co_return snapshot;
    }
  }
  snapshot.held = session_.owner().ours ? !offered_.empty() : !session_.owner().mimeTypes.empty();
  if (!snapshot.held) co_return snapshot;
  snapshot.items = co_await readItemsWithin({}, budget);
  co_return snapshot;
}

void RemoteDesktopPasteboard::clearContents() {
  if (!session_.owner().ours) return;  // another application's content is not ours to drop
  offered_.clear();
  offeredMimeTypes_.clear();
  session_.setSelection({}, [](const Status& status) {
    if (!status.ok()) log(LogLevel::WARN, LogCategory::App, status.error().message);
  });
}

PasteboardWrite RemoteDesktopPasteboard::writeItems(std::vector<PasteboardItem> items) {
  confirmed_ = false;
  served_ = false;
  auto merged = mergePasteboardItems(items);
  if (merged.empty()) {
    clearContents();
    confirmed_ = true;
    return PasteboardWrite::took;
  }
  std::vector<std::string> mimeTypes;
  for (const auto& entry : merged)
    for (const auto& mimeType : offeredMimeTypes(entry.first)) mimeTypes.push_back(mimeType);
  // Set before the call: the compositor may forward a read at once.
  offered_.clear();
  // Served piece after piece: an export's pieces are never joined here.
  for (auto& [type, bytes] : merged) offered_.emplace_back(type, bytes);
  offeredMimeTypes_ = mimeTypes;
  const auto before = changeCount_;
  auto answer = std::make_shared<std::optional<Status>>();
  session_.setSelection(mimeTypes, [answer](const Status& status) { *answer = status; });
  // The owner change arrives as a signal right behind the call's answer.
  runEventsUntil([&] { return (*answer && !(*answer)->ok()) || (changeCount_ != before && session_.owner().ours); },
                 kClipboardReadLimit);
  if (*answer && !(*answer)->ok()) {
    log(LogLevel::ERROR, LogCategory::App, "Clipboard write failed: " + (*answer)->error().message);
    offered_.clear();
    offeredMimeTypes_.clear();
    return PasteboardWrite::failed;
  }
  confirmed_ = session_.owner().ours && session_.owner().mimeTypes == offeredMimeTypes_;
  if (!confirmed_) {
    // Withdrawn, so that it cannot land after the caller was told it did not:
    // reads of it are refused from now on, and the selection is given up (the
    // compositor takes the calls in order, so this comes after the offer; it
    // drops only a selection that is still ours).
    log(LogLevel::ERROR, LogCategory::App,
        "Clipboard write not confirmed: GNOME did not take our content; the offer is withdrawn");
    offered_.clear();
    offeredMimeTypes_.clear();
    session_.setSelection({});
    return PasteboardWrite::failed;
  }
  return PasteboardWrite::took;
}

}  // namespace voxlet
