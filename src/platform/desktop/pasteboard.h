#pragma once
// Pasteboard: the desktop clipboard as the rest of the system sees it. A
// pasteboard holds a list of items; each item offers its content in one or
// more types (plain text, HTML, PNG, file URLs, any custom type), as raw bytes.
// Writers replace the whole content at once; readers look at the first item
// (on X11 there is only ever one, see below).
//
// Types are named by MIME type ("text/plain", "text/html", "image/png",
// "text/uri-list"); a custom type is any other name and is offered to other
// applications under exactly that name (an X11 selection target).
//
// changeCount() grows by at least one whenever the content changes, whoever
// wrote it (this process or another application); `changed` is notified after
// each such change. A reader that remembers the count can tell whether the
// content moved on since it last looked.
//
// A write says whether it took: a road that could not make it (no connection
// to the compositor, a device the compositor finished, a refusal) answers
// `failed` and leaves the count where it was, so an unchanged count after a
// write never means "ours is on it".
//
// Threading: call everything on the main thread. Reading another
// application's content means waiting on it: readItems() does that without
// holding the main thread. The X11 implementation writes through QClipboard,
// which only works on the GUI thread of a QGuiApplication (the
// QtMainExecutor's thread in the app; tests create a QApplication
// themselves), and reads through an X connection of its own on a thread of
// its own. `changed` is notified on the main thread.
//
// Linux limits: the X11 clipboard has one item. Writing several items merges
// them into one: the first item's types, the first PNG of any later item, and
// every later file URL appended to "text/uri-list"; further PNG items are
// dropped. The content lives only as long as the writing process (no
// clipboard manager takes it over on every desktop).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/task.h"
#include "platform/observable.h"

namespace voxlet {

namespace pasteboard_types {
inline constexpr std::string_view plainText = "text/plain";
inline constexpr std::string_view html = "text/html";
inline constexpr std::string_view png = "image/png";
// One file URL per line ("file:///tmp/a.png"), CRLF-separated as RFC 2483 asks.
inline constexpr std::string_view fileUrls = "text/uri-list";
}  // namespace pasteboard_types

// Whether a write put its content on the clipboard. Never dropped unread:
// every writer must say what became of its write.
enum class [[nodiscard]] PasteboardWrite { took, failed };

// One pasteboard item: its content in each type it offers, in the order set.
class PasteboardItem {
 public:
  // Sets (or replaces) the bytes offered under `type`.
  void setData(std::string_view type, std::string bytes);
  void setString(std::string_view type, std::string text) { setData(type, std::move(text)); }
  // Sets "text/uri-list" from absolute paths (turned into file:// URLs).
  void setFilePaths(const std::vector<std::string>& paths);

  bool hasType(std::string_view type) const;
  std::optional<std::string> data(std::string_view type) const;
  // Absolute paths of the file:// URLs under "text/uri-list" (others skipped).
  std::vector<std::string> filePaths() const;
  std::vector<std::string> types() const;
  bool empty() const { return entries_.empty(); }

  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// One read of everything the clipboard offered, to be put back later.
struct PasteboardSnapshot {
  // Every type offered that fit the read's budget (each one left out is
  // logged by name where it is read).
  std::vector<PasteboardItem> items;
  // Whether the clipboard held anything: true with no items means its owner
  // did not answer, nothing it offered could be read within the budget, or
  // the road could not tell whether it had an owner at all. False only when
  // the clipboard was known to be empty.
  bool held = false;
};

// The items with only the entries in `types` (items left with none dropped).
std::vector<PasteboardItem> onlyTypes(std::vector<PasteboardItem> items, const std::vector<std::string>& types);

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Grows with every change of the content (ours or another application's).
  virtual std::int64_t changeCount() const = 0;

  // The items now on the pasteboard (empty when it holds nothing).
  virtual std::vector<PasteboardItem> items() const = 0;

  // The items' content in `types` only (in that order of preference: what
  // comes first is read first), read off the main thread; the awaiting
  // coroutine resumes on the executor it awaited from. Another application's
  // content is read within one budget of bytes and time for all the types
  // together: a type that does not fit is left out. By default, items()
  // without the other types.
  virtual Task<std::vector<PasteboardItem>> readItems(std::vector<std::string> types);

  // Every type the clipboard offers (ours included, while we own it), read
  // off the main thread within the same one budget, for writeItems() to
  // offer again as it was: a type may come under a name of the road's own
  // (an X11 target such as "STRING") rather than one of ours, and its bytes
  // are as the owner sent them. By default, items().
  virtual Task<PasteboardSnapshot> readAll();

  // Removes everything (as the owner; other applications then see nothing).
  virtual void clearContents() = 0;

  // Replaces the content with these items in one step; says whether the
  // desktop took it (a road that confirms a write, as the Wayland ones do,
  // answers once it confirmed it or gave up).
  virtual PasteboardWrite writeItems(std::vector<PasteboardItem> items) = 0;

  // Convenience reads of the first item.
  std::vector<std::string> types() const;
  std::optional<std::string> data(std::string_view type) const;
  std::optional<std::string> string() const { return data(pasteboard_types::plainText); }

  // Convenience write: one item with plain text only.
  PasteboardWrite setString(std::string text);

  // Notified on the main thread after the content changed.
  Signal<> changed;
};

}  // namespace voxlet
