#pragma once
// ContextStreamService: the context of one recording. It runs the clipboard
// and screenshot monitors, turns each captured copy or screenshot into a
// ContextItem appended to `items`, lets the application state interleave the
// recording's speech segments as audio items (placeholders filled later),
// tells when every item is final (`allDone`), and renders a finished list as
// plain text or HTML for the paste.
//
// HTML exports: text nodes escape & < >; attribute values are escaped as well
// (quotes included) and file URLs in attributes are percent-encoded, so a file
// name cannot inject markup into the HTML pasted into other applications.
//
// Bounded: a recording keeps at most kCapturedBytesLimit of captured content
// (copied text, image files, small files that go inline); an item past it
// is left out, logged with what and why, and said through `leftOutNotice`
// and onItemLeftOut. Scratch copies of images go when nothing refers to
// them (see context/scratch_file.h): an item left out, skipped as a
// duplicate, deleted, or captured after the service ended, or the service
// gone without its items being rendered; a rendering hands its copies to
// the delivery (RenderedContext::copies). At each capture those older than
// kScratchKeepTime are swept.
//
// Threading: main thread only (the screenshot monitor's reports hop there).
// The work that grows with what was copied (images read and encoded, text
// cleaned and escaped) runs on the worker when one is given. Borrows the
// executors, pasteboard and codec, which must outlive it. Capture tasks
// still running when the service is destroyed drop their items.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "context/clipboard_monitor.h"
#include "context/context_item.h"
#include "context/scratch_file.h"
#include "context/screenshot_monitor.h"
#include "core/text_rules.h"
#include "platform/async/task.h"
#include "platform/observable.h"
#include "platform/weak_self.h"

namespace voxlet {

// A recording's context rendered for the paste.
struct ContextExport {
  std::string text;
  std::string html;                                // fragment: no document or body element
  std::vector<std::filesystem::path> imageURLs;    // image files in item order

  bool operator==(const ContextExport&) const = default;
};

// A finished list rendered for the delivery (see ContextStreamService::render).
class ContextImages;

struct RenderedContext {
  ContextExport full;        // exportHTML: what stays on the clipboard (rendered for a copy)
  // Rendered for a paste, the full export comes after the paste's own, from
  // the worker; it resolves on the executor that awaits it.
  std::optional<Completion<ContextExport>> fullLater;
  ContextExport inlineHtml;  // exportInlineHTML, when rendered for a paste
  std::string plain;         // exportText's text, when rendered for a paste
  // The PNG bytes of each image file, by path, as the clipboard offers them
  // (absent: unreadable): made on the worker, shared from then on.
  std::shared_ptr<const std::map<std::string, PasteboardBytes::Buffer>> pngs;
  // The scratch copies of the rendered list, the delivery's from now on.
  std::shared_ptr<ScratchCopies> copies;
};

class ContextStreamService {
 public:
  using ScreenshotMonitorFactory = std::function<std::unique_ptr<ScreenshotMonitor>()>;

  // A second image within this time of an earlier one is taken for the same.
  static constexpr Duration kDuplicateImageWindow = std::chrono::seconds(3);
  // What a recording keeps of what was copied, all items together.
  static constexpr std::uint64_t kCapturedBytesLimit = 32ull * 1024 * 1024;

  // `makeScreenshotMonitor` builds the monitor of each capture (default: the
  // detected screenshot folder, with a queue thread of its own). `worker`:
  // where captures are turned into items and lists rendered; null: the
  // main thread.
  ContextStreamService(MainExecutor& executor, Pasteboard& pasteboard, const ImageCodec& codec,
                       ScreenshotMonitorFactory makeScreenshotMonitor = {}, Executor* worker = nullptr);
  ~ContextStreamService();
  ContextStreamService(const ContextStreamService&) = delete;
  ContextStreamService& operator=(const ContextStreamService&) = delete;

  Published<std::vector<ContextItem>> items;
  Published<bool> hasNonTextItems{false};
  Published<bool> allDone{false};
  bool recordingStopped() const { return recordingStopped_; }

  // Awaited for every accepted capture before its item is appended (the
  // application state closes the speech buffered so far).
  std::function<Task<void>()> onContextEvent;
  // Called once when `allDone` becomes true.
  std::function<void()> onAllDone;
  // Said where the captured items are shown once something was left out.
  Published<std::optional<std::string>> leftOutNotice;
  // Called with the same words for each item left out.
  std::function<void(const std::string&)> onItemLeftOut;
  // Bytes of captured content the recording keeps now.
  std::uint64_t capturedBytes() const { return capturedBytes_; }

  // Empties the list and flags and starts both monitors (a new screenshot
  // monitor each time).
  void startCapture();
  // Stops the monitors; items, flags and callbacks stay.
  void stop();
  void markRecordingStopped();
  // Fills the first item with `id` as audio with `text`, done.
  void fillItem(const std::string& id, const std::string& text);
  void removeEmptyAudioItems();
  // Removes every item with `id` (ids are not unique).
  void removeItem(const std::string& id);
  // Appends an item (the application state's audio placeholders).
  void appendItem(ContextItem item);

  // Turns one monitor event into an item (see the header comment).
  Task<void> handleCapture(ContextItemKind kind);

  static bool containsNonAudioItems(const std::vector<ContextItem>& list);

  // Plain text with reference tags and a sources block; html is the same text.
  ContextExport exportText(const std::vector<ContextItem>& list) const;
  // The full rich version: tags on their own lines, embedded images, sources.
  ContextExport exportHTML(const std::vector<ContextItem>& list) const;
  // The version pasted into rich-text targets: numbered images, small text
  // files inline, no ids and no sources.
  ContextExport exportInlineHTML(const std::vector<ContextItem>& list) const;

  // The exports a delivery needs, rendered on the worker (images read and
  // encoded once there), resuming on the main thread: the full one always,
  // the inline and plain ones `forPaste`. The scratch copies `list` names
  // are handed over with the result (RenderedContext::copies): a paste may
  // name them. Safe to await past the service's end.
  Task<RenderedContext> render(std::vector<ContextItem> list, bool forPaste);

  ClipboardMonitor& clipboardMonitor() { return clipboardMonitor_; }
  ScreenshotMonitor* screenshotMonitor() { return screenshotMonitor_.get(); }

 private:
  static Task<void> captureTask(std::weak_ptr<ContextStreamService*> alive, ContextStreamService* self, ContextItemKind kind);
  void checkAllDone();
  // Leaves out an item past the bound: logged, said, its scratch copy gone.
  void leaveOut(const ContextItemKind& kind, std::uint64_t bytes);
  // Removes the scratch copies of `removed` that no item of the list names.
  void dropScratchCopies(const std::vector<ContextItem>& removed);
  // The scratch copies of the items, but those handed to a rendering.
  void dropAllScratchCopies();
  // Removes the scratch copy of an image that became no item (the service's
  // own items and renderings keep theirs).
  void dropUnlisted(const ContextItemKind& kind);

  MainExecutor& executor_;
  const ImageCodec& codec_;
  Executor* worker_ = nullptr;
  ScreenshotMonitorFactory makeScreenshotMonitor_;
  bool recordingStopped_ = false;
  std::uint64_t capturedBytes_ = 0;
  int leftOut_ = 0;
  std::set<std::filesystem::path> handedOver_;  // scratch copies a rendering holds
  std::shared_ptr<ContextImages> images_;       // the captured images' bytes, until the list is rendered
  ClipboardMonitor clipboardMonitor_;
  std::unique_ptr<ScreenshotMonitor> screenshotMonitor_;
  WeakSelf<ContextStreamService> lifetime_{this};
};

// The bytes an item keeps of what was captured: the text, the image file,
// a small file's contents (a large file goes by its path); 0 for audio.
std::uint64_t capturedBytesOf(const ContextItemKind& kind);

inline std::string escapeHtmlText(std::string_view text) { return escapeHtml(text, HtmlQuotes::keep); }
inline std::string escapeHtmlAttribute(std::string_view text) { return escapeHtml(text, HtmlQuotes::escape); }
// Standard Base64 (RFC 4648) with padding, no line breaks.
std::string base64Encode(std::string_view bytes);

}  // namespace voxlet
