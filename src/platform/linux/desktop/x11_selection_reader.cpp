#include "platform/linux/desktop/x11_selection_reader.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply: replies awaited with a deadline

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/linux/desktop/clipboard_offers.h"
#include "platform/linux/wayland/wlr_data_control_pasteboard.h"
#include "platform/log.h"

namespace voxlet {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> owned(T* reply) {
  return Reply<T>(reply, &std::free);
}

// NOTE: the owners with the richest clipboards (office suites, browsers)
// offer well under a hundred targets; ten times that keeps every real list
// whole, while an owner's list of millions costs no more than a few
// kilobytes and one batch of name requests.
constexpr size_t kMaxTargets = 1024;

// Targets that name no content of their own (lists, times, lengths, server
// resources) or that ask the owner to act: a whole read never asks for them.
bool isContentTarget(std::string_view name) {
  static constexpr std::string_view kOthers[] = {
      "TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE", "INSERT_SELECTION", "INSERT_PROPERTY",
      "LENGTH",  "PIXMAP",   "BITMAP",    "DRAWABLE",     "COLORMAP"};
  return std::find(std::begin(kOthers), std::end(kOthers), name) == std::end(kOthers);
}

// What a read answers when it could not ask: the owner, if any, is unknown,
// so the clipboard counts as held (never as empty).
PasteboardSnapshot unanswered() {
  PasteboardSnapshot snapshot;
  snapshot.held = true;
  return snapshot;
}

}  // namespace

struct X11SelectionReader::Impl {
  struct Job {
    std::vector<std::string> types;
    // Whole: every target under its own name, bytes as they came (types
    // unused).
    Kind kind = Kind::types;
    std::function<void(PasteboardSnapshot)> done;
    std::function<void(Text)> textDone;  // kind text only

    // What a job not read is answered.
    void unread() {
      if (textDone) textDone({});
      else done(unanswered());
    }
  };

  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t clipboard = 0, targets = 0, incr = 0, property = 0, utf8String = 0;
  std::chrono::milliseconds limit{};
  size_t cap = 0;
  int stopFd = -1;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;  // guarded by mutex
  bool stopping = false;  // guarded by mutex
  std::thread thread;     // last: started once the rest exists

  // Reader thread only, during one transfer.
  xcb_window_t window = 0;
  // Why the last transfer gave nothing (one of clipboard_offers.h's reasons).
  std::string_view missing;

  ~Impl() {
    if (thread.joinable()) {
      {
        std::lock_guard lock(mutex);
        stopping = true;
      }
      const uint64_t one = 1;
      (void)!::write(stopFd, &one, sizeof one);
      wake.notify_all();
      thread.join();
    }
    for (auto& job : jobs) job.unread();
    if (connection) xcb_disconnect(connection);
    if (stopFd >= 0) ::close(stopFd);
  }

  // Waits for the X connection to have something to read by `deadline`;
  // false when the time is up, the connection broke or the reader stops.
  bool waitReadable(std::chrono::steady_clock::time_point deadline) {
    if (xcb_connection_has_error(connection)) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {stopFd, POLLIN, 0}};
    const int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60000));
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) return false;
    return fds[1].revents == 0;
  }

  // The reply to request `sequence` by `deadline`: nothing when it did not
  // come by then or the reader stops (the reply is then dropped when it
  // comes), a null reply when the server answered with an error.
  template <typename T>
  std::optional<Reply<T>> replyBy(unsigned int sequence, std::chrono::steady_clock::time_point deadline) {
    xcb_flush(connection);
    while (true) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(connection, sequence, &reply, &error)) {
        std::free(error);
        return owned(static_cast<T*>(reply));
      }
      if (!waitReadable(deadline)) {
        xcb_discard_reply(connection, sequence);
        return std::nullopt;
      }
    }
  }

  xcb_atom_t atom(const char* name) {
    auto reply = owned(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  }

  void run() {
    // A connection the server has closed (an owner may have it killed) must
    // not end the process on our next request: the write gets EPIPE, xcb marks
    // the connection broken, and the signal dies with this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      if (job.kind == Kind::text) job.textDone(readText());
      else job.done(readClipboard(job));
    }
  }

  bool stopped() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // The next event that `wanted` takes, by `deadline`; others are dropped
  // (they belong to reads that ended).
  template <typename Wanted>
  Reply<xcb_generic_event_t> waitFor(std::chrono::steady_clock::time_point deadline, Wanted wanted) {
    while (true) {
      while (auto event = owned(xcb_poll_for_event(connection))) {
        if (wanted(event.get())) return event;
      }
      if (!waitReadable(deadline)) return owned<xcb_generic_event_t>(nullptr);
    }
  }

  // Our property's value, deleted once read (type XCB_ATOM_NONE: there is
  // none); nothing when it does not fit what is left of `budget` or does not
  // come by its deadline (then it stays, and an INCR owner waits). A value
  // too large is never fetched, so it costs the budget nothing: a smaller
  // type after it may still fit. At most `limit` bytes are read; `cut` says
  // that more were there.
  struct Value {
    xcb_atom_t type = XCB_ATOM_NONE;
    uint8_t format = 0;
    std::string bytes;
    bool cut = false;
  };
  std::optional<Value> takeProperty(ClipboardReadBudget& budget, size_t limit) {
    auto size = replyBy<xcb_get_property_reply_t>(
        xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0).sequence,
        budget.deadline);
    if (!size || !*size) {
      missing = kNotInTime;
      return std::nullopt;
    }
    if ((*size)->type == XCB_ATOM_NONE) return Value{};
    const size_t total = std::min<size_t>((*size)->bytes_after, limit);
    if (total > budget.bytesLeft) {
      missing = kTooLarge;
      return std::nullopt;
    }
    const auto words = static_cast<uint32_t>((total + 3) / 4);
    auto reply = replyBy<xcb_get_property_reply_t>(
        xcb_get_property(connection, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words).sequence,
        budget.deadline);
    if (!reply || !*reply) {
      missing = kNotInTime;
      return std::nullopt;
    }
    const int length = xcb_get_property_value_length(reply->get());
    if (length < 0 || static_cast<size_t>(length) > budget.bytesLeft) {
      // The value grew since it was measured: what came is spent.
      budget.bytesLeft = 0;
      missing = kTooLarge;
      return std::nullopt;
    }
    budget.bytesLeft -= static_cast<size_t>(length);
    Value value{(*reply)->type, (*reply)->format,
                std::string(static_cast<const char*>(xcb_get_property_value(reply->get())),
                            static_cast<size_t>(length)),
                (*reply)->bytes_after > 0};
    return value;
  }

  // The owner's content in `target`, whole or not at all, into a window made
  // for this transfer alone: one left unfinished cannot write into the next.
  std::optional<Value> convert(xcb_atom_t target, ClipboardReadBudget& budget, size_t limit = SIZE_MAX) {
    window = xcb_generate_id(connection);
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    auto value = transfer(target, budget, limit);
    xcb_destroy_window(connection, window);
    xcb_flush(connection);
    return value;
  }

  std::optional<Value> transfer(xcb_atom_t target, ClipboardReadBudget& budget, size_t limit) {
    xcb_convert_selection(connection, window, clipboard, target, property, XCB_CURRENT_TIME);
    xcb_flush(connection);
    auto notified = waitFor(budget.deadline, [&](xcb_generic_event_t* event) {
      if ((event->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
      const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
      return notify->requestor == window && notify->selection == clipboard && notify->target == target;
    });
    if (!notified) {
      missing = kNotInTime;
      return std::nullopt;
    }
    if (reinterpret_cast<xcb_selection_notify_event_t*>(notified.get())->property == XCB_ATOM_NONE) {
      missing = kRefusedByOwner;
      return std::nullopt;
    }
    auto first = takeProperty(budget, limit);
    if (!first) return std::nullopt;
    if (first->type == XCB_ATOM_NONE) {
      // Said to be there, yet nothing was.
      missing = kRefusedByOwner;
      return std::nullopt;
    }
    if (first->type != incr) return first;
    // INCR: each piece comes once we deleted the last (taking it does), the
    // end is an empty piece. Every piece counts against the budget, so an
    // owner that never ends is cut off by the cap or the deadline.
    Value whole;
    while (true) {
      auto changed = waitFor(budget.deadline, [&](xcb_generic_event_t* event) {
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* notify = reinterpret_cast<xcb_property_notify_event_t*>(event);
        return notify->window == window && notify->atom == property && notify->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!changed) {
        missing = kNotInTime;
        return std::nullopt;
      }
      auto piece = takeProperty(budget, limit - whole.bytes.size());
      if (!piece) return std::nullopt;
      if (piece->type == XCB_ATOM_NONE) continue;  // a notice from before the transfer began
      if (piece->bytes.empty()) return whole;
      whole.type = piece->type;
      whole.format = piece->format;
      whole.bytes += piece->bytes;
      // Enough: the rest is left with the owner (the window goes with it).
      if (whole.bytes.size() >= limit) {
        whole.cut = true;
        return whole;
      }
    }
  }

  struct Target {
    std::string name;
    xcb_atom_t atom = XCB_ATOM_NONE;
  };

  // The owner's first kMaxTargets targets, their names asked for all at
  // once and awaited within the read's deadline.
  std::vector<Target> offeredTargets(ClipboardReadBudget& budget) {
    auto value = convert(targets, budget, kMaxTargets * sizeof(xcb_atom_t));
    if (!value || value->format != 32) return {};
    if (value->cut)
      log(LogLevel::WARN, LogCategory::App,
          "The clipboard's owner offers more than " + std::to_string(kMaxTargets) + " types: the rest are left out");
    const size_t count = std::min(value->bytes.size() / sizeof(xcb_atom_t), kMaxTargets);
    std::vector<xcb_atom_t> atoms(count);
    std::memcpy(atoms.data(), value->bytes.data(), count * sizeof(xcb_atom_t));
    std::vector<unsigned int> requests;
    requests.reserve(count);
    for (const auto atom : atoms) requests.push_back(xcb_get_atom_name(connection, atom).sequence);
    std::vector<Target> offered;
    for (size_t i = 0; i < count; ++i) {
      auto reply = replyBy<xcb_get_atom_name_reply_t>(requests[i], budget.deadline);
      if (!reply) {
        for (size_t j = i + 1; j < count; ++j) xcb_discard_reply(connection, requests[j]);
        if (!stopped())
          log(LogLevel::WARN, LogCategory::App, "The clipboard's types were not named in time: the rest are left out");
        break;
      }
      // An owner's bogus atom is an error reply here, never the end of the process.
      if (!*reply) continue;
      offered.push_back({std::string(xcb_get_atom_name_name(reply->get()),
                                     static_cast<size_t>(xcb_get_atom_name_name_length(reply->get()))),
                         atoms[i]});
    }
    return offered;
  }

  // Whether CLIPBOARD has an owner; nothing when the server did not say by
  // `deadline` (a grab, a broken connection, the reader stopping).
  std::optional<bool> hasOwner(std::chrono::steady_clock::time_point deadline) {
    auto reply = replyBy<xcb_get_selection_owner_reply_t>(xcb_get_selection_owner(connection, clipboard).sequence,
                                                          deadline);
    if (!reply || !*reply) return std::nullopt;
    return (*reply)->owner != XCB_NONE;
  }

  // Which offered target to read under which name: for a whole read every
  // content target under its own name, otherwise our types.
  static std::vector<std::pair<std::string, std::string>> pick(const Job& job,
                                                              const std::vector<std::string>& offered) {
    if (job.kind == Kind::types) return job.types.empty() ? everyOffer(offered) : offersToRead(job.types, offered);
    std::vector<std::pair<std::string, std::string>> picked;
    std::unordered_set<std::string_view> seen;
    for (const auto& name : offered)
      if (isContentTarget(name) && seen.insert(name).second) picked.emplace_back(name, name);
    return picked;
  }

  Text readText() {
    auto budget = ClipboardReadBudget::startingNow(limit, cap);
    const auto owned = hasOwner(budget.deadline);
    if (!owned) return {std::nullopt, !stopped()};
    if (!*owned) return {};
    missing = {};
    auto value = convert(utf8String, budget);
    if (value && value->format == 8) return {std::move(value->bytes), false};
    return {std::nullopt, !value && missing == kNotInTime && !stopped()};
  }

  PasteboardSnapshot readClipboard(const Job& job) {
    auto budget = ClipboardReadBudget::startingNow(limit, cap);
    const auto owned = hasOwner(budget.deadline);
    if (!owned) {
      if (!stopped())
        log(LogLevel::WARN, LogCategory::App, "The X server did not say who owns the clipboard: nothing read");
      return unanswered();
    }
    PasteboardSnapshot snapshot;
    snapshot.held = *owned;
    if (!snapshot.held) return snapshot;
    PasteboardItem item;
    const auto targetsOffered = offeredTargets(budget);
    std::vector<std::string> offered;
    // The owner's own atom for each name: no request outside the deadline.
    std::unordered_map<std::string_view, xcb_atom_t> atoms;
    for (const auto& target : targetsOffered) {
      offered.push_back(target.name);
      atoms.emplace(target.name, target.atom);
    }
    // NOTE: an owner names its targets as it likes and may offer a thousand:
    // what a read leaves out is told once, with a count and a few escaped
    // names, as on the Wayland roads.
    LeftOutTypes leftOut;
    for (const auto& [type, name] : pick(job, offered)) {
      if (budget.spent()) {
        leftOut.add(name, kReadLimitSpent);
        continue;
      }
      const auto target = atoms.find(name);
      if (target == atoms.end()) continue;
      missing = {};
      auto value = convert(target->second, budget);
      if (value && value->format == 8) item.setData(type, std::move(value->bytes));
      else leftOut.add(name, value ? kNotBytes : missing.empty() ? kNotInTime : missing);
    }
    if (!stopped()) leftOut.log();
    if (!item.empty()) snapshot.items.push_back(std::move(item));
    return snapshot;
  }
};

Result<std::unique_ptr<X11SelectionReader>> X11SelectionReader::create(const std::string& display,
                                                                       std::chrono::milliseconds limit, size_t cap,
                                                                       const std::string& selection) {
  auto impl = std::make_unique<Impl>();
  impl->limit = limit;
  impl->cap = cap;
  int screenNumber = 0;
  impl->connection = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNumber);
  if (xcb_connection_has_error(impl->connection)) return Error("Cannot open the X display to read the clipboard.");
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(impl->connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return Error("Cannot open the X display to read the clipboard.");
  impl->root = screens.data->root;
  impl->clipboard = impl->atom(selection.c_str());
  impl->targets = impl->atom("TARGETS");
  impl->incr = impl->atom("INCR");
  impl->utf8String = impl->atom("UTF8_STRING");
  impl->property = impl->atom("VOXLET_CLIPBOARD");
  impl->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stopFd < 0) return Error("Cannot create the clipboard reader's wake-up.");
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
  } catch (const std::system_error&) {
    return Error("Cannot start the clipboard reader's thread.");
  }
  return std::unique_ptr<X11SelectionReader>(new X11SelectionReader(std::move(impl)));
}

X11SelectionReader::X11SelectionReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11SelectionReader::~X11SelectionReader() = default;

void X11SelectionReader::read(std::vector<std::string> types, std::function<void(std::vector<PasteboardItem>)> done) {
  queue(std::move(types), Kind::types,
        [done = std::move(done)](PasteboardSnapshot snapshot) { done(std::move(snapshot.items)); });
}

void X11SelectionReader::queue(std::vector<std::string> types, Kind kind,
                               std::function<void(PasteboardSnapshot)> done, std::function<void(Text)> textDone) {
  Impl::Job job{std::move(types), kind, std::move(done), std::move(textDone)};
  bool queued = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->stopping) {
      impl_->jobs.push_back(std::move(job));
      queued = true;
    }
  }
  if (!queued) job.unread();
  impl_->wake.notify_one();
}

void X11SelectionReader::readText(std::function<void(Text)> done) { queue({}, Kind::text, nullptr, std::move(done)); }

void X11SelectionReader::readAll(std::function<void(PasteboardSnapshot)> done) {
  queue({}, Kind::whole, std::move(done));
}

Task<PasteboardSnapshot> X11SelectionReader::readAll() {
  Completion<PasteboardSnapshot> result;
  readAll([result](PasteboardSnapshot snapshot) { result.resolve(std::move(snapshot)); });
  auto snapshot = co_await result;
  co_return snapshot;
}

Task<std::vector<PasteboardItem>> X11SelectionReader::read(std::vector<std::string> types) {
  Completion<std::vector<PasteboardItem>> result;
  read(std::move(types), [result](std::vector<PasteboardItem> items) { result.resolve(std::move(items)); });
  auto items = co_await result;
  co_return items;
}

}  // namespace voxlet
