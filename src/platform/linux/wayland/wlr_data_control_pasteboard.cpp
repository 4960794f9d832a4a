#include "platform/linux/wayland/wlr_data_control_pasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "platform/desktop/pasteboard_merge.h"
#include "platform/linux/desktop/clipboard_offers.h"
#include "platform/linux/desktop/clipboard_pipes.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/log.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace voxlet {

using namespace std::chrono_literals;

namespace {

constexpr auto kWriteLimit = 10s;

// MIME types and their parameters are named in any case.
bool sameMimeType(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::vector<std::string> offeredMimeTypes(const std::string& type) {
  if (type == pasteboard_types::plainText)
    return {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "STRING", "TEXT"};
  return {type};
}

std::vector<std::pair<std::string, std::string>> offersToRead(const std::vector<std::string>& types,
                                                             const std::vector<std::string>& offered) {
  std::vector<std::pair<std::string, std::string>> picked;
  for (const auto& type : types) {
    if (std::any_of(picked.begin(), picked.end(), [&](const auto& p) { return p.first == type; })) continue;
    // Plain text only under the names that say UTF-8 (see typeOfOffer).
    const std::vector<std::string> names = type == pasteboard_types::plainText
                                               ? std::vector<std::string>{"text/plain;charset=utf-8", "text/plain",
                                                                          "UTF8_STRING"}
                                               : std::vector<std::string>{type};
    for (const auto& name : names) {
      const auto found = std::find_if(offered.begin(), offered.end(),
                                      [&](const std::string& offer) { return sameMimeType(offer, name); });
      if (found == offered.end()) continue;
      picked.emplace_back(type, *found);
      break;
    }
  }
  return picked;
}

std::string typeOfOffer(const std::string& mimeType) {
  if (sameMimeType(mimeType, "text/plain;charset=utf-8") || mimeType == "text/plain" || mimeType == "UTF8_STRING")
    return std::string(pasteboard_types::plainText);
  // X11 target names (TARGETS, STRING, TEXT, …) have no slash and no meaning
  // beyond what the MIME types say; "text/plain;charset=…" other than UTF-8 is
  // left out rather than misread.
  if (mimeType.find('/') == std::string::npos || mimeType.rfind("text/plain;", 0) == 0) return {};
  return mimeType;
}

std::vector<std::pair<std::string, std::string>> everyOffer(const std::vector<std::string>& offered) {
  std::vector<std::pair<std::string, std::string>> picked;
  std::unordered_set<std::string> seen;
  for (const auto& name : offered) {
    std::string type = typeOfOffer(name);
    if (type.empty() || !seen.insert(type).second) continue;
    picked.emplace_back(std::move(type), name);
  }
  return picked;
}

struct Offer {
  zwlr_data_control_offer_v1* offer = nullptr;
  OfferedTypes types;
};

struct WlrDataControlPasteboard::Impl {
  WlrDataControlPasteboard* owner = nullptr;
  WaylandConnection& connection;
  zwlr_data_control_device_v1* device = nullptr;

  // Offers announced but not yet made the selection, and the selection's.
  std::vector<std::unique_ptr<Offer>> pending;
  std::unique_ptr<Offer> selection;

  zwlr_data_control_source_v1* source = nullptr;
  std::vector<std::pair<std::string, PasteboardBytes>> sourceData;
  std::int64_t changeCount = 0;
  bool confirmed = false;
  ClipboardPipes pipes;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  SubscriptionBag subscriptions;

  explicit Impl(WaylandConnection& c) : connection(c) {}

  ~Impl() {
    subscriptions.clear();
    letGo();
    connection.flush();
  }

  // Destroys every proxy of ours (the connection broke, or we go).
  void letGo() {
    dropSource();
    for (const auto& offer : pending) zwlr_data_control_offer_v1_destroy(offer->offer);
    pending.clear();
    if (selection) zwlr_data_control_offer_v1_destroy(selection->offer);
    selection.reset();
    if (device) zwlr_data_control_device_v1_destroy(device);
    device = nullptr;
  }

  // The device, made anew on each connection; the current selection arrives
  // right after it.
  bool makeDevice() {
    static const zwlr_data_control_device_v1_listener listener = {
        .data_offer = &Impl::onDataOffer,
        .selection = &Impl::onSelection,
        .finished = &Impl::onFinished,
        .primary_selection = &Impl::onPrimarySelection,
    };
    if (!connection.dataControl() || !connection.seat()) return false;
    device = zwlr_data_control_manager_v1_get_data_device(connection.dataControl(), connection.seat());
    zwlr_data_control_device_v1_add_listener(device, &listener, this);
    return connection.roundtrip();
  }

  void connectionLost() {
    const bool had = selection != nullptr;
    letGo();
    // What the clipboard holds is unknown until the connection is back.
    if (had) {
      ++changeCount;
      owner->changed.notify();
    }
  }

  void connectionRestored() {
    if (!makeDevice()) log(LogLevel::ERROR, LogCategory::App, "Clipboard unavailable after the Wayland connection came back");
  }

  void dropSource() {
    if (source) zwlr_data_control_source_v1_destroy(source);
    source = nullptr;
    sourceData.clear();
  }

  // Asks the selection's owner for `mimeType`: the read end of its pipe.
  std::optional<int> ask(const std::string& mimeType) {
    if (!selection) return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    zwlr_data_control_offer_v1_receive(selection->offer, mimeType.c_str(), fds[1]);
    ::close(fds[1]);
    connection.flush();
    return fds[0];
  }

  std::optional<std::string> receive(const std::string& mimeType, ClipboardReadBudget& budget, LeftOutTypes& leftOut) {
    if (budget.spent()) {
      leftOut.add(mimeType, kReadLimitSpent);
      return std::nullopt;
    }
    const auto fd = ask(mimeType);
    if (!fd) return std::nullopt;
    // Only our end is made non-blocking: the writer (perhaps this very
    // process, serving our own source meanwhile) may block.
    auto bytes = readToEndAndClose(*fd, budget, [this](int fd, std::chrono::milliseconds left) {
                                     connection.dispatchUntil([] { return false; }, left, fd);
                                     return !connection.broken();
                                   });
    if (!bytes) leftOut.add(mimeType, kNotWithinReadLimit);
    return bytes;
  }

  static void onOfferMime(void* data, zwlr_data_control_offer_v1*, const char* mimeType) {
    static_cast<Offer*>(data)->types.add(mimeType);
  }

  static void onDataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) {
    static const zwlr_data_control_offer_v1_listener listener = {.offer = &Impl::onOfferMime};
    auto* self = static_cast<Impl*>(data);
    auto offer = std::make_unique<Offer>();
    offer->offer = id;
    zwlr_data_control_offer_v1_add_listener(id, &listener, offer.get());
    self->pending.push_back(std::move(offer));
  }

  static void onSelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) {
    auto* self = static_cast<Impl*>(data);
    if (self->selection) zwlr_data_control_offer_v1_destroy(self->selection->offer);
    self->selection.reset();
    for (auto it = self->pending.begin(); it != self->pending.end(); ++it) {
      if ((*it)->offer != id) continue;
      self->selection = std::move(*it);
      self->pending.erase(it);
      break;
    }
    if (self->selection) {
      if (auto line = self->selection->types.leftOutLine()) log(LogLevel::WARN, LogCategory::App, *line);
    }
    ++self->changeCount;
    self->owner->changed.notify();
  }

  static void onFinished(void* data, zwlr_data_control_device_v1*) {
    auto* self = static_cast<Impl*>(data);
    log(LogLevel::WARN, LogCategory::App, "The compositor ended our clipboard access");
    zwlr_data_control_device_v1_destroy(self->device);
    self->device = nullptr;
  }

  static void onPrimarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* id) {
    // Not our clipboard: the offer is only let go.
    auto* self = static_cast<Impl*>(data);
    for (auto it = self->pending.begin(); it != self->pending.end(); ++it) {
      if ((*it)->offer != id) continue;
      zwlr_data_control_offer_v1_destroy(id);
      self->pending.erase(it);
      break;
    }
  }

  static void onSend(void* data, zwlr_data_control_source_v1*, const char* mimeType, int32_t fd) {
    auto* self = static_cast<Impl*>(data);
    const std::string asked(mimeType);
    for (const auto& [type, value] : self->sourceData) {
      for (const auto& offered : offeredMimeTypes(type)) {
        if (offered != asked) continue;
        self->pipes.write(fd, value, kWriteLimit);
        return;
      }
    }
    ::close(fd);
  }

  static void onCancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<Impl*>(data);
    if (self->source == source) {
      self->source = nullptr;
      self->sourceData.clear();
    }
    zwlr_data_control_source_v1_destroy(source);
  }
};

Result<std::unique_ptr<WlrDataControlPasteboard>> WlrDataControlPasteboard::create(WaylandConnection& connection) {
  if (!connection.dataControl() || !connection.seat())
    return Error("The Wayland compositor offers no clipboard access (wlr-data-control).");
  std::unique_ptr<WlrDataControlPasteboard> pasteboard(new WlrDataControlPasteboard(std::make_unique<Impl>(connection)));
  Impl* impl = pasteboard->impl_.get();
  if (!impl->makeDevice()) return Error("The Wayland compositor closed the connection.");
  impl->subscriptions += connection.lost.connect([impl] { impl->connectionLost(); });
  impl->subscriptions += connection.restored.connect([impl] { impl->connectionRestored(); });
  return pasteboard;
}

WlrDataControlPasteboard::WlrDataControlPasteboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  impl_->owner = this;
}

WlrDataControlPasteboard::~WlrDataControlPasteboard() = default;

std::int64_t WlrDataControlPasteboard::changeCount() const { return impl_->changeCount; }

bool WlrDataControlPasteboard::lastWriteConfirmed() const { return impl_->confirmed; }

std::vector<PasteboardItem> WlrDataControlPasteboard::items() const {
  if (!impl_->selection) return {};
  // Copied: reading dispatches events, which may replace the selection.
  const auto picked = everyOffer(impl_->selection->types.kept);
  PasteboardItem item;
  LeftOutTypes leftOut;
  auto budget = ClipboardReadBudget::startingNow();
  for (const auto& [type, mimeType] : picked)
    if (auto bytes = impl_->receive(mimeType, budget, leftOut)) item.setData(type, std::move(*bytes));
  leftOut.log();
  if (item.empty()) return {};
  return {std::move(item)};
}

Task<std::vector<PasteboardItem>> WlrDataControlPasteboard::readItems(std::vector<std::string> types) {
  if (!impl_->selection) co_return std::vector<PasteboardItem>{};
  const auto picked = types.empty() ? everyOffer(impl_->selection->types.kept)
                                    : offersToRead(types, impl_->selection->types.kept);
  Impl* impl = impl_.get();
  const std::weak_ptr<bool> alive = impl->alive;
  PasteboardItem item;
  LeftOutTypes leftOut;
  auto budget = ClipboardReadBudget::startingNow();
  for (const auto& [type, mimeType] : picked) {
    if (budget.spent()) {
      leftOut.add(mimeType, kReadLimitSpent);
      continue;
    }
    const auto fd = impl->ask(mimeType);
    if (!fd) continue;
    std::optional<std::string> bytes = co_await impl->pipes.read(*fd, budget);
    if (alive.expired()) co_return std::vector<PasteboardItem>{};
    if (bytes) item.setData(type, std::move(*bytes));
    else leftOut.add(mimeType, kNotWithinReadLimit);
  }
  leftOut.log();
  if (item.empty()) co_return std::vector<PasteboardItem>{};
  co_return std::vector<PasteboardItem>{std::move(item)};
}

Task<PasteboardSnapshot> WlrDataControlPasteboard::readAll() {
  PasteboardSnapshot snapshot;
  // Without the device or the connection, what the clipboard holds is
  // unknown: held, nothing read (never "empty", which a put-back clears).
  snapshot.held = true;
  if (!impl_->device || impl_->connection.broken()) co_return snapshot;
  if (!impl_->selection || impl_->selection->types.total == 0) {
    snapshot.held = false;
    co_return snapshot;
  }
  snapshot.items = co_await readItems({});
  co_return snapshot;
}

void WlrDataControlPasteboard::clearContents() {
  if (!impl_->device) return;
  impl_->dropSource();
  zwlr_data_control_device_v1_set_selection(impl_->device, nullptr);
  impl_->connection.roundtrip();
}

PasteboardWrite WlrDataControlPasteboard::writeItems(std::vector<PasteboardItem> items) {
  impl_->confirmed = false;
  if (impl_->connection.broken()) {
    log(LogLevel::ERROR, LogCategory::App, "Clipboard write failed: the Wayland connection is down");
    return PasteboardWrite::failed;
  }
  if (!impl_->device || !impl_->connection.dataControl()) {
    log(LogLevel::ERROR, LogCategory::App, "Clipboard write failed: no clipboard access on this Wayland session");
    return PasteboardWrite::failed;
  }
  auto merged = mergePasteboardItems(items);
  if (merged.empty()) {
    clearContents();
    impl_->confirmed = !impl_->connection.broken();
    return impl_->confirmed ? PasteboardWrite::took : PasteboardWrite::failed;
  }
  static const zwlr_data_control_source_v1_listener listener = {.send = &Impl::onSend,
                                                                 .cancelled = &Impl::onCancelled};
  impl_->dropSource();
  impl_->source = zwlr_data_control_manager_v1_create_data_source(impl_->connection.dataControl());
  zwlr_data_control_source_v1_add_listener(impl_->source, &listener, impl_.get());
  for (const auto& entry : merged)
    for (const auto& mimeType : offeredMimeTypes(entry.first))
      zwlr_data_control_source_v1_offer(impl_->source, mimeType.c_str());
  impl_->sourceData.clear();
  // Served as one buffer each: a flavour built in pieces is joined here.
  // Served piece after piece: an export's pieces are never joined here.
  for (auto& [type, bytes] : merged) impl_->sourceData.emplace_back(type, bytes);
  const auto before = impl_->changeCount;
  zwlr_data_control_device_v1_set_selection(impl_->device, impl_->source);
  impl_->connection.flush();
  // The compositor answers with the new selection; read it back through it.
  impl_->connection.dispatchUntil([&] { return impl_->changeCount != before; }, kClipboardReadLimit);
  if (impl_->sourceData.empty()) {
    // The source was cancelled, or the connection or the device went while
    // the compositor was asked.
    log(LogLevel::ERROR, LogCategory::App, "Clipboard write failed: the compositor did not take our content");
    return PasteboardWrite::failed;
  }
  auto check = std::find_if(impl_->sourceData.begin(), impl_->sourceData.end(),
                            [](const auto& entry) { return entry.first == pasteboard_types::plainText; });
  if (check == impl_->sourceData.end()) check = impl_->sourceData.begin();
  const std::string mimeType = offeredMimeTypes(check->first).front();
  const std::string expected = check->second.str();
  // Without an answer the selection is still the one before ours: nothing
  // of ours to read back.
  const bool answered = impl_->changeCount != before;
  const bool offered = answered && impl_->selection &&
                       std::find(impl_->selection->types.kept.begin(), impl_->selection->types.kept.end(),
                                 mimeType) != impl_->selection->types.kept.end();
  auto budget = ClipboardReadBudget::startingNow();
  LeftOutTypes leftOut;
  const auto back = offered ? impl_->receive(mimeType, budget, leftOut) : std::nullopt;
  impl_->confirmed = back && *back == expected;
  if (!impl_->confirmed) {
    // Withdrawn, so that it cannot land after the caller was told it did
    // not: a compositor that takes the offer late gives it up again when
    // the source goes (it drops only a selection that is still ours).
    log(LogLevel::ERROR, LogCategory::App,
        answered ? "Clipboard write not confirmed: reading it back gave other content; the offer is withdrawn"
                 : "Clipboard write not confirmed: the compositor did not take our content in time; the offer is "
                   "withdrawn");
    impl_->dropSource();
    impl_->connection.flush();
    return PasteboardWrite::failed;
  }
  return PasteboardWrite::took;
}

}  // namespace voxlet
