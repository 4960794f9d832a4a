#include "platform/linux/desktop/remote_desktop_pasteboard.h"

#include <algorithm>
#include <chrono>

#include "platform/desktop/pasteboard_merge.h"
#include "platform/linux/desktop/mutter_remote_desktop_session.h"
#include "platform/linux/desktop/nested_events.h"
#include "platform/linux/wayland/wlr_data_control_pasteboard.h"
#include "platform/log.h"

namespace voxlet {

using namespace std::chrono_literals;

namespace {
constexpr auto kLimit = 2s;
}  // namespace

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

std::vector<PasteboardItem> RemoteDesktopPasteboard::items() const {
  PasteboardItem item;
  if (session_.owner().ours) {
    for (const auto& [type, value] : offered_) item.setData(type, value);
  } else {
    // Copied: reading runs events, which may change the owner.
    const std::vector<std::string> mimeTypes = session_.owner().mimeTypes;
    for (const auto& mimeType : mimeTypes) {
      const std::string type = typeOfOffer(mimeType);
      if (type.empty() || item.hasType(type)) continue;
      auto bytes = session_.read(mimeType, kLimit);
      if (bytes.ok()) item.setData(type, std::move(*bytes));
      else log(LogLevel::WARN, LogCategory::App, bytes.error().message);
    }
  }
  if (item.empty()) return {};
  return {std::move(item)};
}

void RemoteDesktopPasteboard::clearContents() {
  if (!session_.owner().ours) return;  // another application's content is not ours to drop
  offered_.clear();
  offeredMimeTypes_.clear();
  if (auto status = session_.setSelection({}); !status.ok())
    log(LogLevel::WARN, LogCategory::App, status.error().message);
}

void RemoteDesktopPasteboard::writeItems(std::vector<PasteboardItem> items) {
  confirmed_ = false;
  served_ = false;
  auto merged = mergePasteboardItems(items);
  if (merged.empty()) {
    clearContents();
    confirmed_ = true;
    return;
  }
  std::vector<std::string> mimeTypes;
  for (const auto& entry : merged)
    for (const auto& mimeType : offeredMimeTypes(entry.first)) mimeTypes.push_back(mimeType);
  // Set before the call: the compositor may forward a read at once.
  offered_ = std::move(merged);
  offeredMimeTypes_ = mimeTypes;
  const auto before = changeCount_;
  if (auto status = session_.setSelection(mimeTypes); !status.ok()) {
    log(LogLevel::ERROR, LogCategory::App, "Clipboard write failed: " + status.error().message);
    offered_.clear();
    offeredMimeTypes_.clear();
    return;
  }
  // The owner change arrives as a signal right behind the call's answer.
  runEventsUntil([&] { return changeCount_ != before && session_.owner().ours; }, kLimit);
  confirmed_ = session_.owner().ours && session_.owner().mimeTypes == offeredMimeTypes_;
  if (!confirmed_)
    log(LogLevel::ERROR, LogCategory::App, "Clipboard write not confirmed: GNOME did not take our content");
}

}  // namespace voxlet
