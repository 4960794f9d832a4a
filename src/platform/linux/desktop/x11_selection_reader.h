#pragma once
// Reads an X11 selection (CLIPBOARD unless told otherwise; PRIMARY for what
// the user selected last) through an X connection and a thread of its own, so an owner that stalls or sends without end (an INCR transfer
// that never finishes) holds neither the GUI thread nor more memory than one
// clipboard read's budget (clipboard_pipes.h): the bytes of all types
// together, the transfer's INCR pieces included, and one deadline.
//
// Each read asks the server who owns CLIPBOARD and the owner for its TARGETS
// (the first 1024: no real owner offers more), names them all in one batch
// of requests within the read's deadline, then asks for the asked types in
// their order, each into a window made for that transfer alone (a transfer
// left behind cannot write into the next). Plain text comes from
// UTF8_STRING or "text/plain;charset=utf-8"/"text/plain". A type too large
// for what is left of the budget is left out and costs it nothing. What a
// read leaves out is logged once per read: how many, a few of the owner's
// names cut short and escaped, and why (refused, too large, late).
//
// Threading: create and destroy on any one thread; read() from any thread.
// Reads run one after another on the reader's thread; no wait of a read
// outlasts its deadline. Destruction ends the read under way at once, in
// whatever wait it is, and answers every read not yet answered with nothing
// (a whole read with "held, nothing read").

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/task.h"
#include "platform/desktop/pasteboard.h"
#include "platform/linux/desktop/clipboard_pipes.h"
#include "platform/result.h"

namespace voxlet {

class X11SelectionReader {
 public:
  // Connects to `display` (empty: $DISPLAY) to read `selection`.
  static Result<std::unique_ptr<X11SelectionReader>> create(const std::string& display = {},
                                                           std::chrono::milliseconds limit = kClipboardReadLimit,
                                                           size_t cap = kClipboardReadCap,
                                                           const std::string& selection = "CLIPBOARD");
  ~X11SelectionReader();
  X11SelectionReader(const X11SelectionReader&) = delete;
  X11SelectionReader& operator=(const X11SelectionReader&) = delete;

  // The clipboard's content in `types` (empty: every MIME type offered);
  // `done` runs on the reader's thread.
  void read(std::vector<std::string> types, std::function<void(std::vector<PasteboardItem>)> done);
  // The same for a coroutine, which resumes on the executor it awaited from.
  Task<std::vector<PasteboardItem>> read(std::vector<std::string> types);
  // Every target offered that holds content (STRING, COMPOUND_TEXT, MIME
  // types, ...), each under its own name with its bytes as the owner sent
  // them, and whether the clipboard had an owner. A server that does not say
  // in time who owns it (a grab, a broken connection) or a reader that stops
  // counts as an owner that did not answer: held, nothing read. `done` runs
  // on the reader's thread.
  void readAll(std::function<void(PasteboardSnapshot)> done);
  Task<PasteboardSnapshot> readAll();

  // The selection's text as UTF8_STRING, asked for at once (no TARGETS
  // round), whole within the read's deadline and cap or not at all. Logs
  // nothing: `late` says that the owner or the server did not answer in
  // time, so the caller can say so once however often it asks. `done` runs
  // on the reader's thread.
  struct Text {
    std::optional<std::string> text;
    bool late = false;
  };
  void readText(std::function<void(Text)> done);

  struct Impl;

 private:
  enum class Kind { types, whole, text };
  explicit X11SelectionReader(std::unique_ptr<Impl> impl);
  void queue(std::vector<std::string> types, Kind kind, std::function<void(PasteboardSnapshot)> done,
             std::function<void(Text)> textDone = nullptr);
  std::unique_ptr<Impl> impl_;
};

}  // namespace voxlet
