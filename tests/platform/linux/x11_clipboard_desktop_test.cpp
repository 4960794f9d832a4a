// Reading another application's X11 clipboard against a real X server:
// owners on connections of their own that hand their content over whole or
// in INCR pieces (without end, or too large for the read), offer millions of
// targets, grab the server or break the reader's connection; and real owners
// (xclip) of one target each, whose content goes back byte for byte after
// ours (run inside scripts/desktop-session.sh).

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/desktop/clipboard_pipes.h"
#include "platform/linux/desktop/qt_pasteboard.h"
#include "platform/linux/desktop/x11_selection_reader.h"
#include "platform/linux/qt_main_executor.h"
#include "support/desktop_target_app.h"
#include "support/log_capture.h"

namespace voxlet {
namespace {

using testing::pumpUntil;
using namespace std::chrono_literals;

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop session (DISPLAY unset)";
  }
};

// What every test owner of CLIPBOARD shares: a connection and an input-only
// window of its own, the selection taken offering its targets (TARGETS
// answered here), whole and INCR transfers, and a thread that hands each
// request for another target to answer() and runs tick() between rounds.
// Owners are made as Serving<Owner>, which starts the thread once the whole
// owner exists and stops it before any of it goes.
class ClipboardOwner {
 public:
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  bool owns() const { return owns_; }
  // Every target asked for so far, TARGETS included.
  std::set<std::string> targetsAsked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 protected:
  explicit ClipboardOwner(const std::vector<std::string>& targets) : connection_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    incr_ = atom("INCR");
    offer("TARGETS");
    for (const auto& name : targets) offer(name);
  }
  virtual ~ClipboardOwner() {
    stopServing();
    xcb_disconnect(connection_);
  }

  // Adds `copies` of `name` to the TARGETS list (in the constructor only).
  void offer(const std::string& name, size_t copies = 1) {
    const xcb_atom_t target = atom(name.c_str());
    names_.emplace(target, name);
    list_.insert(list_.end(), copies, target);
  }

  void serve() {
    xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
    auto owner = xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr);
    owns_ = owner && owner->owner == window_;
    std::free(owner);
    thread_ = std::thread([this] { loop(); });
  }
  void stopServing() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // A request for an offered target other than TARGETS (owner thread).
  virtual void answer(const xcb_selection_request_event_t& request, const std::string& target) = 0;
  // Right after the TARGETS list went out, before it is flushed.
  virtual void targetsGiven(const xcb_selection_request_event_t&) {}
  virtual void tick() {}

  // Hands `bytes` over whole, typed as the target asked for.
  void give(const xcb_selection_request_event_t& request, std::string_view bytes) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, request.target, 8,
                        static_cast<uint32_t>(bytes.size()), bytes.data());
    notify(request, request.property);
    xcb_flush(connection_);
  }
  // Starts an INCR transfer announcing `size` bytes: each piece is what
  // `next` gives once the requestor deleted the last; an empty one ends it.
  void giveInPieces(const xcb_selection_request_event_t& request, uint32_t size, std::function<std::string()> next) {
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, request.requestor, XCB_CW_EVENT_MASK, &events);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr_, 32, 1, &size);
    transfers_.push_back({request.requestor, request.property, request.target, std::move(next)});
    notify(request, request.property);
    xcb_flush(connection_);
  }
  void refuse(const xcb_selection_request_event_t& request) {
    notify(request, XCB_ATOM_NONE);
    xcb_flush(connection_);
  }

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  xcb_connection_t* const connection_;

 private:
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
    std::function<std::string()> next;
  };

  // Tells the requestor its answer is in `property` (none: refused).
  void notify(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t event{};
    event.response_type = XCB_SELECTION_NOTIFY;
    event.time = request.time;
    event.requestor = request.requestor;
    event.selection = request.selection;
    event.target = request.target;
    event.property = property;
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  }

  void request(const xcb_selection_request_event_t& request) {
    const auto name = names_.find(request.target);
    {
      std::lock_guard lock(mutex_);
      asked_.insert(name == names_.end() ? "?" : name->second);
    }
    if (request.target == list_.front()) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(list_.size()), list_.data());
      notify(request, request.property);
      targetsGiven(request);
      xcb_flush(connection_);
    } else if (name == names_.end()) {
      refuse(request);
    } else {
      answer(request, name->second);
    }
  }

  // The requestor deleted the last piece: the next one.
  void deleted(const xcb_property_notify_event_t& notice) {
    for (auto transfer = transfers_.begin(); transfer != transfers_.end(); ++transfer) {
      if (transfer->requestor != notice.window || transfer->property != notice.atom) continue;
      const std::string piece = transfer->next();
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, transfer->requestor, transfer->property, transfer->type,
                          8, static_cast<uint32_t>(piece.size()), piece.data());
      xcb_flush(connection_);
      if (piece.empty()) transfers_.erase(transfer);
      return;
    }
  }

  void loop() {
    while (!stop_) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_REQUEST) {
          request(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
        } else if (type == XCB_PROPERTY_NOTIFY) {
          const auto* notice = reinterpret_cast<const xcb_property_notify_event_t*>(event);
          if (notice->state == XCB_PROPERTY_DELETE) deleted(*notice);
        }
        std::free(event);
      }
      tick();
      pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&fd, 1, 5);
    }
  }

  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, incr_ = 0;
  std::vector<xcb_atom_t> list_;                        // the TARGETS answer, TARGETS first
  std::unordered_map<xcb_atom_t, std::string> names_;  // of what list_ holds
  std::vector<Transfer> transfers_;                     // owner thread
  mutable std::mutex mutex_;
  std::set<std::string> asked_;  // guarded by mutex_
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An owner of kind `Owner`, serving from the end of its construction to the
// start of its destruction.
template <typename Owner>
class Serving final : public Owner {
 public:
  template <typename... Args>
  explicit Serving(Args&&... args) : Owner(std::forward<Args>(args)...) {
    this->serve();
  }
  ~Serving() override { this->stopServing(); }
};

// Answers every target it offers with an INCR transfer whose pieces never
// end (it stops only far past any sane cap, so a reader without one still
// finishes). It starts the first transfer only once `go` is set: the test
// sets it from the GUI thread's event loop.
class EndlessIncrOwner : public ClipboardOwner {
 public:
  static constexpr size_t kPiece = size_t{256} << 10;
  static constexpr size_t kGiveUpAfter = 4 * kClipboardReadCap;

  explicit EndlessIncrOwner(const std::vector<std::string>& targets) : ClipboardOwner(targets) {}

  bool asked() const { return asked_.load(); }
  void go() { go_ = true; }
  size_t sent() const { return sent_.load(); }

 private:
  void answer(const xcb_selection_request_event_t& request, const std::string&) override {
    if (sent_ >= kGiveUpAfter) return refuse(request);
    asked_ = true;
    waiting_.push_back(request);
  }

  void tick() override {
    if (!go_) return;
    for (const auto& waiting : waiting_) {
      giveInPieces(waiting, 1u << 30, [this] {
        const std::string piece(sent_ < kGiveUpAfter ? kPiece : 0, 'x');
        sent_ += piece.size();
        return piece;
      });
    }
    waiting_.clear();
  }

  std::vector<xcb_selection_request_event_t> waiting_;  // owner thread
  std::atomic<bool> asked_{false}, go_{false};
  std::atomic<size_t> sent_{0};
};

// Offers `content` (target name → bytes), each handed over whole or, longer
// than `piece` when that is set, in INCR pieces of that size.
class ContentOwner : public ClipboardOwner {
 public:
  explicit ContentOwner(std::vector<std::pair<std::string, std::string>> content, size_t piece = 0)
      : ClipboardOwner(namesOf(content)), content_(std::move(content)), piece_(piece) {}

 private:
  static std::vector<std::string> namesOf(const std::vector<std::pair<std::string, std::string>>& content) {
    std::vector<std::string> names;
    for (const auto& entry : content) names.push_back(entry.first);
    return names;
  }

  void answer(const xcb_selection_request_event_t& request, const std::string& target) override {
    const auto entry = std::find_if(content_.begin(), content_.end(), [&](const auto& e) { return e.first == target; });
    if (entry == content_.end()) return refuse(request);
    const std::string& bytes = entry->second;
    if (piece_ == 0 || bytes.size() <= piece_) return give(request, bytes);
    giveInPieces(request, static_cast<uint32_t>(bytes.size()), [bytes, piece = piece_, at = size_t{0}]() mutable {
      std::string next = bytes.substr(at, piece);
      at += next.size();
      return next;
    });
  }

  const std::vector<std::pair<std::string, std::string>> content_;
  const size_t piece_;
};

// "hello" as UTF8_STRING. Its TARGETS list may carry `filler` copies of one
// more target after the real ones. Once it handed the list over it may grab
// the server (until ungrab(), or 10 s) or have the server close the
// requestor's connection; grab() grabs at once.
class TargetsOwner : public ContentOwner {
 public:
  enum class Then { serve, grab, breakTheReader };

  TargetsOwner(size_t filler, Then then)
      : ContentOwner(std::vector<std::pair<std::string, std::string>>{{"UTF8_STRING", "hello"}}), then_(then) {
    if (filler > 0) offer("application/x-filler", filler);
  }

  bool grabbing() const { return grabbing_.load(); }
  int grabs() const { return grabs_.load(); }
  void grab() { grab_ = true; }
  void ungrab() { ungrab_ = true; }

 private:
  void targetsGiven(const xcb_selection_request_event_t& request) override {
    // In order behind the notice: the reader's next requests wait for us.
    if (then_ == Then::grab) grabServer();
    if (then_ == Then::breakTheReader) xcb_kill_client(connection_, request.requestor);
  }

  void grabServer() {
    xcb_grab_server(connection_);
    grabbedAt_ = std::chrono::steady_clock::now();
    grabbing_ = true;
    ++grabs_;
  }

  void tick() override {
    if (grab_.exchange(false)) {
      grabServer();
      xcb_flush(connection_);
    }
    if (grabbing_ && (ungrab_ || std::chrono::steady_clock::now() - grabbedAt_ > 10s)) {
      xcb_ungrab_server(connection_);
      xcb_flush(connection_);
      grabbing_ = false;
      ungrab_ = false;
    }
  }

  const Then then_;
  std::chrono::steady_clock::time_point grabbedAt_;  // owner thread
  std::atomic<bool> grabbing_{false}, grab_{false}, ungrab_{false};
  std::atomic<int> grabs_{0};
};

std::unique_ptr<X11SelectionReader> makeReader(std::chrono::milliseconds limit = kClipboardReadLimit,
                                               size_t cap = kClipboardReadCap) {
  auto reader = X11SelectionReader::create({}, limit, cap);
  EXPECT_TRUE(reader.ok()) << reader.error().message;
  return reader.ok() ? std::move(*reader) : nullptr;
}

// A read's answer, which the reader gives on its own thread.
std::future<std::vector<PasteboardItem>> readTypes(X11SelectionReader& reader, std::vector<std::string> types) {
  auto answer = std::make_shared<std::promise<std::vector<PasteboardItem>>>();
  reader.read(std::move(types), [answer](std::vector<PasteboardItem> items) { answer->set_value(std::move(items)); });
  return answer->get_future();
}

std::future<PasteboardSnapshot> readWhole(X11SelectionReader& reader) {
  auto answer = std::make_shared<std::promise<PasteboardSnapshot>>();
  reader.readAll([answer](PasteboardSnapshot snapshot) { answer->set_value(std::move(snapshot)); });
  return answer->get_future();
}

template <typename T>
bool ready(const std::future<T>& answer, std::chrono::milliseconds wait = 60s) {
  return answer.wait_for(wait) == std::future_status::ready;
}

template <typename F>
bool waitUntil(F done, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return done();
}

std::string plainTextOf(const std::vector<PasteboardItem>& items) {
  if (items.empty()) return {};
  return items.front().data(pasteboard_types::plainText).value_or("");
}

TEST_F(X11ClipboardTest, AnEndlessOwnerNeitherHoldsTheGuiThreadNorFillsMemory) {
  testing::desktopTestApplication();
  QtMainExecutor main;
  setMainExecutor(&main);
  {
    QtPasteboard pasteboard;
    const auto before = pasteboard.changeCount();
    Serving<EndlessIncrOwner> owner(
        std::vector<std::string>{"UTF8_STRING", "text/html", "application/x-big-1", "application/x-big-2"});
    ASSERT_TRUE(owner.owns());
    ASSERT_TRUE(pumpUntil([&] { return pasteboard.changeCount() > before; }));

    // The GUI thread's loop ticks while the owner has been asked: only then
    // does the owner begin to send.
    std::optional<std::vector<PasteboardItem>> read;
    int ticksWhileAsked = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      if (!owner.asked() || read) return;
      ++ticksWhileAsked;
      owner.go();
    });
    ticker.start(1);
    spawn(main,
          pasteboard.readItems({std::string(pasteboard_types::plainText), std::string(pasteboard_types::html),
                                std::string(pasteboard_types::png)}),
          [&](std::vector<PasteboardItem> items) { read = std::move(items); });
    ASSERT_TRUE(pumpUntil([&] { return read.has_value(); }, 60s));

    EXPECT_GE(ticksWhileAsked, 1) << "the read held the GUI thread";
    // Neither type ended: both are left out, and the owner got no further
    // than the one budget of the read (and one piece past it).
    EXPECT_TRUE(read->empty());
    EXPECT_LE(owner.sent(), kClipboardReadCap + EndlessIncrOwner::kPiece);
    // Types the road does not use are never asked for.
    for (const auto& name : owner.targetsAsked()) EXPECT_EQ(name.find("x-big"), std::string::npos) << name;
  }
  setMainExecutor(nullptr);
}

// An owner offering millions of targets (12 MB of atoms): the list is cut,
// the names of what is kept take one batch, and the text offered first
// still comes within the read's 2 s (naming them all takes twice that
// on an idle machine).
TEST_F(X11ClipboardTest, MillionsOfTargetsAreCutAndTheTextStillComesWithinTheBudget) {
  testing::LogCapture logs;
  Serving<TargetsOwner> owner(3'000'000, TargetsOwner::Then::serve);
  ASSERT_TRUE(owner.owns());
  auto reader = makeReader();
  ASSERT_TRUE(reader);
  auto items = readTypes(*reader, {std::string(pasteboard_types::plainText)});
  ASSERT_TRUE(ready(items));
  EXPECT_EQ(plainTextOf(items.get()), "hello");
  EXPECT_TRUE(logs.contains("offers more than 1024 types"));
}

// An owner that grabs the server, before the read asks who owns the
// clipboard or once it handed over its targets: the answers cannot come,
// yet the read ends at its deadline as a clipboard whose owner did not
// answer (held, nothing read: never empty), and quitting ends it at once,
// both while the server is still grabbed.
TEST_F(X11ClipboardTest, AServerGrabHoldsNeitherTheReadPastItsDeadlineNorQuitting) {
  for (const auto then : {TargetsOwner::Then::grab, TargetsOwner::Then::serve}) {
    const bool beforeTheRead = then == TargetsOwner::Then::serve;
    SCOPED_TRACE(beforeTheRead ? "grabbed before the read" : "grabbed once the targets went out");
    Serving<TargetsOwner> owner(0, then);
    ASSERT_TRUE(owner.owns());
    auto shortRead = makeReader(300ms);
    auto longRead = makeReader(60s);
    ASSERT_TRUE(shortRead && longRead);
    const auto grabNow = [&] {
      owner.grab();
      return waitUntil([&] { return owner.grabbing(); });
    };
    if (beforeTheRead) {
      ASSERT_TRUE(grabNow());
    }

    std::atomic<bool> answeredWhileGrabbed{false};
    std::promise<PasteboardSnapshot> answered;
    shortRead->readAll([&](PasteboardSnapshot snapshot) {
      answeredWhileGrabbed = owner.grabbing();
      answered.set_value(std::move(snapshot));
    });
    auto snapshot = answered.get_future();
    ASSERT_TRUE(ready(snapshot));
    EXPECT_TRUE(answeredWhileGrabbed) << "the read waited for the grab to end";
    const auto unanswered = snapshot.get();
    EXPECT_TRUE(unanswered.held) << "read as an empty clipboard";
    EXPECT_TRUE(unanswered.items.empty());
    owner.ungrab();
    ASSERT_TRUE(waitUntil([&] { return !owner.grabbing(); }));

    if (beforeTheRead) {
      ASSERT_TRUE(grabNow());
    }
    auto ended = readWhole(*longRead);
    if (beforeTheRead) {
      std::this_thread::sleep_for(200ms);  // the read reaches its wait for the server
    } else {
      ASSERT_TRUE(waitUntil([&] { return owner.grabs() == 2; }));
    }
    longRead.reset();
    EXPECT_TRUE(owner.grabbing()) << "quitting waited for the grab to end";
    owner.ungrab();
    ASSERT_TRUE(ready(ended, 0s));
    const auto quit = ended.get();
    EXPECT_TRUE(quit.held);
    EXPECT_TRUE(quit.items.empty());
  }
}

// The reader's connection broken (here by an owner that has the server
// close it): no read can ask who owns the clipboard any more, and each
// answers as an owner that did not answer, never as an empty clipboard,
// which the put-back after a paste would clear.
TEST_F(X11ClipboardTest, ABrokenConnectionReadsAsNoAnswerNeverAsEmpty) {
  testing::LogCapture logs;
  Serving<TargetsOwner> owner(0, TargetsOwner::Then::breakTheReader);
  ASSERT_TRUE(owner.owns());
  auto reader = makeReader();
  ASSERT_TRUE(reader);
  for (const char* read : {"the read it broke", "a read after it"}) {
    SCOPED_TRACE(read);
    auto snapshot = readWhole(*reader);
    ASSERT_TRUE(ready(snapshot));
    const auto answer = snapshot.get();
    EXPECT_TRUE(answer.held);
    EXPECT_TRUE(answer.items.empty());
  }
  EXPECT_TRUE(logs.contains("did not say who owns the clipboard"));
}

// A type too large for what is left of the read's budget is left out and
// costs it nothing: the small types after it still come, whether the large
// one would come whole or in INCR pieces (the pieces that came do count).
TEST_F(X11ClipboardTest, ATypeTooLargeForTheBudgetLeavesTheLaterTypesTheirShare) {
  const std::string large(4000, 'x');
  for (const size_t piece : {size_t{0}, size_t{1500}}) {
    SCOPED_TRACE(piece == 0 ? "whole" : "in INCR pieces");
    const std::vector<std::pair<std::string, std::string>> content{
        {"application/x-large", large}, {"UTF8_STRING", "hello"}, {"text/html", "<b>hi</b>"}};
    Serving<ContentOwner> owner(content, piece);
    ASSERT_TRUE(owner.owns());
    auto reader = makeReader(kClipboardReadLimit, 2000);
    ASSERT_TRUE(reader);

    auto whole = readWhole(*reader);
    ASSERT_TRUE(ready(whole));
    const auto snapshot = whole.get();
    EXPECT_TRUE(snapshot.held);
    ASSERT_EQ(snapshot.items.size(), 1u);
    EXPECT_FALSE(snapshot.items[0].hasType("application/x-large"));
    EXPECT_EQ(snapshot.items[0].data("UTF8_STRING"), "hello");
    EXPECT_EQ(snapshot.items[0].data("text/html"), "<b>hi</b>");

    auto typed = readTypes(*reader, {"application/x-large", std::string(pasteboard_types::plainText)});
    ASSERT_TRUE(ready(typed));
    EXPECT_EQ(plainTextOf(typed.get()), "hello");
  }
}

// "hello" as UTF8_STRING and a large type, then `count` types of long
// names that it refuses; the first name holds a line break.
class ManyNamesOwner : public ContentOwner {
 public:
  static std::string nameOf(size_t i) {
    std::string name = "application/x-long-" + std::to_string(i) + (i == 0 ? "\n[App] forged " : "-");
    return name + std::string(4000 - name.size(), 'l');
  }

  explicit ManyNamesOwner(size_t count)
      : ContentOwner(std::vector<std::pair<std::string, std::string>>{{"UTF8_STRING", "hello"},
                                                                     {"application/x-large", std::string(4000, 'x')}}) {
    for (size_t i = 0; i < count; ++i) offer(nameOf(i));
  }
};

// An owner offering a thousand types with names of 4,000 bytes that it
// refuses: what the read left out is told in one line of bounded length,
// with a count, a few names cut short and escaped, and the true reason for
// each kind (refused, too large for what was left of the read).
TEST_F(X11ClipboardTest, WhatAReadLeavesOutIsToldInOneBoundedLineWithTheTrueReasons) {
  constexpr size_t kRefused = 1000;
  testing::LogCapture logs;
  Serving<ManyNamesOwner> owner(kRefused);
  ASSERT_TRUE(owner.owns());
  // The list of targets (4 KB) and the text fit; the large type then does not.
  auto reader = makeReader(kClipboardReadLimit, 8000);
  ASSERT_TRUE(reader);
  auto whole = readWhole(*reader);
  ASSERT_TRUE(ready(whole));
  const auto snapshot = whole.get();
  ASSERT_EQ(snapshot.items.size(), 1u);
  EXPECT_EQ(snapshot.items[0].data("UTF8_STRING"), "hello");

  std::vector<std::string> naming;
  for (const auto& line : logs.lines())
    if (line.find("application/x-") != std::string::npos) naming.push_back(line);
  ASSERT_EQ(naming.size(), 1u) << "one line per read, not one per type";
  const std::string& line = naming[0];
  EXPECT_LT(line.size(), 2000u);
  EXPECT_NE(line.find("Clipboard read left out " + std::to_string(kRefused + 1) + " types"), std::string::npos) << line;
  EXPECT_NE(line.find("1 type (\"application/x-large\"): it was larger than what was left of the read's limit"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find("(\"application/x-long-0\\n[App] forged lll"), std::string::npos) << line;
  EXPECT_NE(line.find("... (4000 bytes)"), std::string::npos) << line;
  EXPECT_NE(line.find("the owner refused it"), std::string::npos) << line;
  EXPECT_EQ(line.find("timed out"), std::string::npos) << line;
}

// Runs xclip on CLIPBOARD while the Qt event loop goes on (our own clipboard
// may have to serve it): its output, or nothing when it failed.
std::optional<std::string> xclipOut(const std::string& target) {
  QProcess process;
  process.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o", "-t", QString::fromStdString(target)});
  if (!pumpUntil([&] { return process.state() == QProcess::NotRunning; }, 20s)) {
    process.kill();
    process.waitForFinished();
    return std::nullopt;
  }
  if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) return std::nullopt;
  return process.readAllStandardOutput().toStdString();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// xclip owning CLIPBOARD with `bytes` as `target` alone, until the test ends
// or another owner takes the clipboard.
class XclipOwner {
 public:
  XclipOwner(const std::string& target, const std::string& bytes) {
    process_.start(QStringLiteral("xclip"),
                   {"-quiet", "-selection", "clipboard", "-t", QString::fromStdString(target), "-i"});
    process_.waitForStarted();
    process_.write(bytes.data(), static_cast<qint64>(bytes.size()));
    process_.closeWriteChannel();
  }
  ~XclipOwner() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished();
  }

 private:
  QProcess process_;
};

// What the user copied, read whole before our text goes on the clipboard
// and written back after it, is offered again under the same target with
// the same bytes: an application that asks for STRING (xterm) or any other
// target the owner offered pastes what the user had. Bytes that are not
// UTF-8 stay as they were too.
TEST_F(X11ClipboardTest, AnOwnersTargetComesBackByteForByteAfterOurText) {
  testing::desktopTestApplication();
  QtMainExecutor main;
  setMainExecutor(&main);
  {
    QtPasteboard pasteboard;
    const std::pair<std::string, std::string> cases[] = {
        {"STRING", "caf\xe9 cr\xe8me \xb1 1"},  // Latin-1, as ICCCM has it
        {"TEXT", "na\xc3\xafve \xe2\x9c\x93"},  // UTF-8 under TEXT, as xclip offers it
        {"COMPOUND_TEXT", "\x1b-Acaf\xe9"},
        {"text/plain;charset=UTF-8", "na\xc3\xafve \xe2\x9c\x93"},
        {"UTF8_STRING", "na\xc3\xafve \xe2\x9c\x93"},
        {"text/plain", "caf\xe9"},
        {"text/html", "<p>caf\xe9</p>"},
    };
    for (const auto& entry : cases) {
      const std::string& target = entry.first;
      const std::string& bytes = entry.second;
      SCOPED_TRACE(target);
      const auto before = pasteboard.changeCount();
      XclipOwner owner(target, bytes);
      ASSERT_TRUE(pumpUntil([&] { return xclipOut(target) == bytes; }, 20s)) << "xclip never offered it";
      ASSERT_TRUE(pumpUntil([&] { return pasteboard.changeCount() != before; }, 20s));

      std::optional<PasteboardSnapshot> user;
      spawn(main, pasteboard.readAll(), [&](PasteboardSnapshot snapshot) { user = std::move(snapshot); });
      ASSERT_TRUE(pumpUntil([&] { return user.has_value(); }, 20s));
      EXPECT_TRUE(user->held);
      EXPECT_EQ(pasteboard.setString("the dictated words"), PasteboardWrite::took);
      ASSERT_TRUE(pumpUntil([&] { return xclipOut("UTF8_STRING") == "the dictated words"; }, 20s));

      EXPECT_EQ(pasteboard.writeItems(user->items), PasteboardWrite::took);
      EXPECT_EQ(xclipOut(target), bytes);
      const auto offered = linesOf(xclipOut("TARGETS").value_or(""));
      EXPECT_NE(std::find(offered.begin(), offered.end(), target), offered.end()) << "not offered again";
    }
  }
  setMainExecutor(nullptr);
}

}  // namespace
}  // namespace voxlet
