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
// Threading: main thread only (the screenshot monitor's reports hop there).
// Borrows the executor, pasteboard and codec, which must outlive it. Capture
// tasks still running when the service is destroyed drop their items.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "context/clipboard_monitor.h"
#include "context/context_item.h"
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

class ContextStreamService {
 public:
  using ScreenshotMonitorFactory = std::function<std::unique_ptr<ScreenshotMonitor>()>;

  // A second image within this time of an earlier one is taken for the same.
  static constexpr Duration kDuplicateImageWindow = std::chrono::seconds(3);

  // `makeScreenshotMonitor` builds the monitor of each capture (default: the
  // detected screenshot folder, with a queue thread of its own).
  ContextStreamService(MainExecutor& executor, Pasteboard& pasteboard, const ImageCodec& codec,
                       ScreenshotMonitorFactory makeScreenshotMonitor = {});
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

  ClipboardMonitor& clipboardMonitor() { return clipboardMonitor_; }
  ScreenshotMonitor* screenshotMonitor() { return screenshotMonitor_.get(); }

 private:
  static Task<void> captureTask(std::weak_ptr<ContextStreamService*> alive, ContextStreamService* self, ContextItemKind kind);
  void checkAllDone();
  // Base64 of the image's PNG encoding; nullopt (logged) when it cannot be read.
  std::optional<std::string> embeddedPng(const std::filesystem::path& path) const;

  MainExecutor& executor_;
  const ImageCodec& codec_;
  ScreenshotMonitorFactory makeScreenshotMonitor_;
  bool recordingStopped_ = false;
  ClipboardMonitor clipboardMonitor_;
  std::unique_ptr<ScreenshotMonitor> screenshotMonitor_;
  WeakSelf<ContextStreamService> lifetime_{this};
};

inline std::string escapeHtmlText(std::string_view text) { return escapeHtml(text, HtmlQuotes::keep); }
inline std::string escapeHtmlAttribute(std::string_view text) { return escapeHtml(text, HtmlQuotes::escape); }
// Standard Base64 (RFC 4648) with padding, no line breaks.
std::string base64Encode(std::string_view bytes);

}  // namespace voxlet
