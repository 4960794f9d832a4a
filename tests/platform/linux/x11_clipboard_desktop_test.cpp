// Reading another application's X11 clipboard against a real X server:
// owners on connections of their own that hand their content over in INCR
// pieces without end, offer millions of targets, or grab the server (run
// inside scripts/desktop-session.sh).

#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <QTimer>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/linux/desktop/clipboard_pipes.h"
#include "platform/linux/desktop/qt_pasteboard.h"
#include "platform/linux/desktop/x11_selection_reader.h"
#include "platform/linux/qt_main_executor.h"
#include "support/desktop_target_app.h"
#include "support/log_capture.h"

namespace voxlet {
namespace {

using testing::pumpUntil;

// What every test owner of CLIPBOARD shares: a connection and an input-only
// window of its own, the selection taken, and a thread that hands each event
// to handle() and runs tick() between rounds. A subclass calls serve() at the
// end of its constructor and stopServing() first in its destructor, so the
// thread never runs against a half-made or half-gone owner.
class ClipboardOwner {
 public:
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  bool owns() const { return owns_; }

 protected:
  ClipboardOwner() : connection_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    window_ = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    targets_ = atom("TARGETS");
  }
  virtual ~ClipboardOwner() {
    stopServing();
    xcb_disconnect(connection_);
  }

  // Takes CLIPBOARD and starts the thread.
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

  virtual void handle(const xcb_generic_event_t& event) = 0;
  virtual void tick() {}

  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  }

  // Tells the requestor its answer is in `property` (none: refused). Not
  // flushed: a caller may queue more requests behind it.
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

  xcb_connection_t* const connection_;
  xcb_atom_t targets_ = 0;

 private:
  void loop() {
    while (!stop_) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        handle(*event);
        std::free(event);
      }
      tick();
      pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&fd, 1, 5);
    }
  }

  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0;
  bool owns_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Owns CLIPBOARD and answers every content target with an INCR transfer
// whose pieces never end (it stops only far past any sane cap, so a reader
// without one still finishes). It starts the first transfer only once `go`
// is set: the test sets it from the GUI thread's event loop.
class EndlessIncrOwner final : public ClipboardOwner {
 public:
  static constexpr size_t kPiece = size_t{256} << 10;
  static constexpr size_t kGiveUpAfter = 4 * kClipboardReadCap;

  explicit EndlessIncrOwner(std::vector<std::string> targets) : targetNames_(std::move(targets)) {
    incr_ = atom("INCR");
    for (const auto& name : targetNames_) offered_.push_back(atom(name.c_str()));
    serve();
  }
  ~EndlessIncrOwner() override { stopServing(); }

  bool asked() const { return asked_.load(); }
  void go() { go_ = true; }
  size_t sent() const { return sent_.load(); }
  std::set<std::string> targetsAsked() const {
    std::lock_guard lock(mutex_);
    return asked_names_;
  }

 private:
  struct Transfer {
    xcb_window_t requestor;
    xcb_atom_t property;
    xcb_atom_t type;
  };

  std::string nameOf(xcb_atom_t target) {
    for (size_t i = 0; i < offered_.size(); ++i)
      if (offered_[i] == target) return targetNames_[i];
    return target == targets_ ? "TARGETS" : "?";
  }

  void startTransfer(const xcb_selection_request_event_t& request) {
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, request.requestor, XCB_CW_EVENT_MASK, &events);
    const uint32_t size = 1u << 30;
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr_, 32, 1, &size);
    transfers_.push_back({request.requestor, request.property, request.target});
    notify(request, request.property);
    xcb_flush(connection_);
  }

  void request(const xcb_selection_request_event_t& request) {
    {
      std::lock_guard lock(mutex_);
      asked_names_.insert(nameOf(request.target));
    }
    if (request.target == targets_) {
      std::vector<xcb_atom_t> list{targets_};
      list.insert(list.end(), offered_.begin(), offered_.end());
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(list.size()), list.data());
      notify(request, request.property);
      xcb_flush(connection_);
      return;
    }
    if (sent_ >= kGiveUpAfter) {
      notify(request, XCB_ATOM_NONE);
      xcb_flush(connection_);
      return;
    }
    asked_ = true;
    waiting_.push_back(request);
  }

  // The requestor deleted the last piece: the next one.
  void deleted(const xcb_property_notify_event_t& notice) {
    for (const auto& transfer : transfers_) {
      if (transfer.requestor != notice.window || transfer.property != notice.atom) continue;
      const bool more = sent_ < kGiveUpAfter;
      const std::string piece(more ? kPiece : 0, 'x');
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, transfer.requestor, transfer.property, transfer.type, 8,
                          static_cast<uint32_t>(piece.size()), piece.data());
      xcb_flush(connection_);
      sent_ += piece.size();
      return;
    }
  }

  void handle(const xcb_generic_event_t& event) override {
    const uint8_t type = event.response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST)
      request(reinterpret_cast<const xcb_selection_request_event_t&>(event));
    else if (type == XCB_PROPERTY_NOTIFY) {
      const auto& notice = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (notice.state == XCB_PROPERTY_DELETE) deleted(notice);
    }
  }

  void tick() override {
    if (!go_) return;
    for (const auto& waiting : waiting_) startTransfer(waiting);
    waiting_.clear();
  }

  std::vector<std::string> targetNames_;
  xcb_atom_t incr_ = 0;
  std::vector<xcb_atom_t> offered_;
  std::vector<xcb_selection_request_event_t> waiting_;  // owner thread
  std::vector<Transfer> transfers_;                     // owner thread
  mutable std::mutex mutex_;
  std::set<std::string> asked_names_;  // guarded by mutex_
  std::atomic<bool> asked_{false}, go_{false};
  std::atomic<size_t> sent_{0};
};

TEST(X11ClipboardTest, AnEndlessOwnerNeitherHoldsTheGuiThreadNorFillsMemory) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop session (DISPLAY unset)";
  testing::desktopTestApplication();
  QtMainExecutor main;
  setMainExecutor(&main);
  {
    QtPasteboard pasteboard;
    const auto before = pasteboard.changeCount();
    EndlessIncrOwner owner({"UTF8_STRING", "text/html", "application/x-big-1", "application/x-big-2"});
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
    ASSERT_TRUE(pumpUntil([&] { return read.has_value(); }, std::chrono::seconds(60)));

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

// Owns CLIPBOARD with "hello" as UTF8_STRING. Its TARGETS list may carry
// `filler` copies of one more target after the real ones, and it may grab
// the server right after it handed the list over (until ungrab(), or 10 s).
class TargetsOwner final : public ClipboardOwner {
 public:
  TargetsOwner(size_t filler, bool grabOnTargets) : grabOnTargets_(grabOnTargets) {
    utf8_ = atom("UTF8_STRING");
    list_ = {targets_, utf8_};
    list_.resize(2 + filler, atom("application/x-filler"));
    serve();
  }
  ~TargetsOwner() override { stopServing(); }

  bool grabbing() const { return grabbing_.load(); }
  int grabs() const { return grabs_.load(); }
  void ungrab() { ungrab_ = true; }

 private:
  void answer(const xcb_selection_request_event_t& request) {
    xcb_atom_t property = request.property;
    if (request.target == targets_) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(list_.size()), list_.data());
    } else if (request.target == utf8_) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, request.property, utf8_, 8, 5,
                          "hello");
    } else {
      property = XCB_ATOM_NONE;
    }
    notify(request, property);
    if (request.target == targets_ && grabOnTargets_) {
      // In order behind the notice: the reader's next requests wait for us.
      xcb_grab_server(connection_);
      grabbedAt_ = std::chrono::steady_clock::now();
      grabbing_ = true;
      ++grabs_;
    }
    xcb_flush(connection_);
  }

  void handle(const xcb_generic_event_t& event) override {
    if ((event.response_type & 0x7f) == XCB_SELECTION_REQUEST)
      answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
  }

  void tick() override {
    if (grabbing_ && (ungrab_ || std::chrono::steady_clock::now() - grabbedAt_ > std::chrono::seconds(10))) {
      xcb_ungrab_server(connection_);
      xcb_flush(connection_);
      grabbing_ = false;
      ungrab_ = false;
    }
  }

  const bool grabOnTargets_;
  xcb_atom_t utf8_ = 0;
  std::vector<xcb_atom_t> list_;  // the TARGETS answer
  std::chrono::steady_clock::time_point grabbedAt_;  // owner thread
  std::atomic<bool> grabbing_{false}, ungrab_{false};
  std::atomic<int> grabs_{0};
};

std::string plainTextOf(const std::vector<PasteboardItem>& items) {
  if (items.empty()) return {};
  return items.front().data(pasteboard_types::plainText).value_or("");
}

// An owner offering millions of targets (12 MB of atoms): the list is cut,
// the names of what is kept take one batch, and the text offered first
// still comes within the read's 2 s (naming them all takes twice that
// on an idle machine).
TEST(X11ClipboardTest, MillionsOfTargetsAreCutAndTheTextStillComesWithinTheBudget) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop session (DISPLAY unset)";
  testing::LogCapture logs;
  TargetsOwner owner(3'000'000, false);
  ASSERT_TRUE(owner.owns());
  auto reader = X11SelectionReader::create();
  ASSERT_TRUE(reader.ok()) << reader.error().message;
  std::promise<std::vector<PasteboardItem>> read;
  (*reader)->read({std::string(pasteboard_types::plainText)},
                  [&](std::vector<PasteboardItem> items) { read.set_value(std::move(items)); });
  auto items = read.get_future();
  ASSERT_EQ(items.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(plainTextOf(items.get()), "hello");
  EXPECT_TRUE(logs.contains("offers more than 1024 types"));
}

// An owner that grabs the server once it handed over its targets: the names
// cannot come, yet the read ends at its deadline and quitting ends it at
// once, both while the server is still grabbed.
TEST(X11ClipboardTest, AServerGrabHoldsNeitherTheReadPastItsDeadlineNorQuitting) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop session (DISPLAY unset)";
  TargetsOwner owner(0, true);
  ASSERT_TRUE(owner.owns());
  auto shortRead = X11SelectionReader::create({}, std::chrono::milliseconds(300));
  auto longRead = X11SelectionReader::create({}, std::chrono::seconds(60));
  ASSERT_TRUE(shortRead.ok() && longRead.ok());

  std::atomic<bool> answeredWhileGrabbed{false};
  std::promise<void> answered;
  (*shortRead)->read({std::string(pasteboard_types::plainText)}, [&](std::vector<PasteboardItem> items) {
    answeredWhileGrabbed = owner.grabbing() && items.empty();
    answered.set_value();
  });
  ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(answeredWhileGrabbed) << "the read waited for the grab to end";
  owner.ungrab();

  std::promise<std::vector<PasteboardItem>> ended;
  (*longRead)->read({std::string(pasteboard_types::plainText)},
                    [&](std::vector<PasteboardItem> items) { ended.set_value(std::move(items)); });
  const auto grabbed = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (owner.grabs() < 2 && std::chrono::steady_clock::now() < grabbed)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(owner.grabs(), 2);
  longRead->reset();
  EXPECT_TRUE(owner.grabbing()) << "quitting waited for the grab to end";
  owner.ungrab();
  auto items = ended.get_future();
  ASSERT_EQ(items.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(items.get().empty());
}

}  // namespace
}  // namespace voxlet
