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
#include <initializer_list>
#include <memory>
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

// Bytes offered under one type: one or more pieces, each a buffer that is
// never changed once made and is shared by whoever holds it. What a worker
// made (an image's PNG, an export's HTML) so reaches the clipboard, however
// often it is written, without a copy on the main thread; a flavour built
// around it (a record's wrapper) is a small piece on either side. The pieces
// are joined only where the bytes are served or read as one text. Copies
// share the pieces; thread-safe to read from any thread.
class PasteboardBytes {
 public:
  using Buffer = std::shared_ptr<const std::string>;

  PasteboardBytes() = default;
  PasteboardBytes(std::string bytes);  // NOLINT: taken whole, moved in
  PasteboardBytes(const char* bytes) : PasteboardBytes(std::string(bytes)) {}  // NOLINT
  PasteboardBytes(Buffer buffer);      // NOLINT: shared, not copied
  // The pieces of each part in order, shared.
  static PasteboardBytes joining(std::initializer_list<PasteboardBytes> parts);

  size_t size() const;
  bool empty() const { return size() == 0; }
  // One text of all the pieces: a copy, for readers.
  std::string str() const;
  // The bytes as one buffer: the piece itself when there is one, else joined.
  Buffer shared() const;
  const std::vector<Buffer>& pieces() const { return pieces_; }
  // Calls `write(data, size)` for each piece in order.
  template <typename Write>
  void forEachPiece(Write&& write) const {
    for (const auto& piece : pieces_) write(piece->data(), piece->size());
  }

  // Same bytes (however they are cut into pieces).
  bool operator==(const PasteboardBytes& other) const;
  bool equals(std::string_view bytes) const;

 private:
  std::vector<Buffer> pieces_;  // never null, never empty
};

// One pasteboard item: its content in each type it offers, in the order set.
class PasteboardItem {
 public:
  // Sets (or replaces) the bytes offered under `type`.
  void setData(std::string_view type, PasteboardBytes bytes);
  void setString(std::string_view type, std::string text) { setData(type, std::move(text)); }
  // Sets "text/uri-list" from absolute paths (turned into file:// URLs).
  void setFilePaths(const std::vector<std::string>& paths);

  bool hasType(std::string_view type) const;
  // A copy of the bytes under `type`, as one text.
  std::optional<std::string> data(std::string_view type) const;
  // The bytes under `type` as they are held (shared, not copied); null when absent.
  const PasteboardBytes* bytes(std::string_view type) const;
  // Absolute paths of the file:// URLs under "text/uri-list" (others skipped).
  std::vector<std::string> filePaths() const;
  std::vector<std::string> types() const;
  bool empty() const { return entries_.empty(); }

  const std::vector<std::pair<std::string, PasteboardBytes>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, PasteboardBytes>> entries_;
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
