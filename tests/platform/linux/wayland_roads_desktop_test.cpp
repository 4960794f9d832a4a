// The Wayland roads against a real wlroots compositor: run inside
// `scripts/desktop-session.sh --wayland` (headless sway); skipped elsewhere.
// wl-paste and wl-copy (wl-clipboard) stand for the other applications.

#include <gtest/gtest.h>

#include <QProcess>
#include <QWidget>
#include <atomic>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <wayland-client.h>
#include <thread>
#include <unistd.h>

#include "platform/desktop/key_event_monitor.h"
#include "platform/desktop/key_synthesizer.h"
#include "platform/process.h"
#include "platform/linux/desktop/atspi_workspace.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/linux/wayland/layer_surface.h"
#include "platform/linux/wayland/sway_workspace.h"
#include "platform/linux/wayland/virtual_keyboard_key_synthesizer.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/desktop/clipboard_pipes.h"
#include "platform/linux/wayland/wlr_data_control_pasteboard.h"
#include "support/desktop_target_app.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"
#include "support/virtual_time_executor.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace voxlet {
namespace {

using testing::pumpUntil;

constexpr const char* kMetadataType = "application/x-voxlet-paste-metadata";

class WaylandRoadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh --wayland";
    testing::desktopTestApplication();
    auto connection = WaylandConnection::connect();
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    connection_ = std::move(*connection);
    const auto offered = connection_->protocols();
    ASSERT_TRUE(offered.seat && offered.dataControl && offered.virtualKeyboard);
    auto pasteboard = WlrDataControlPasteboard::create(*connection_);
    ASSERT_TRUE(pasteboard.ok()) << pasteboard.error().message;
    pasteboard_ = std::move(*pasteboard);
  }

  // Another client's view of the clipboard; our process serves it meanwhile.
  std::string wlPaste(const char* type) {
    QProcess paste;
    paste.start(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline"), QStringLiteral("--type"),
                                             QString::fromLatin1(type)});
    EXPECT_TRUE(pumpUntil([&] { return paste.state() == QProcess::NotRunning; }, std::chrono::seconds(20)));
    return paste.readAllStandardOutput().toStdString();
  }

  std::unique_ptr<WaylandConnection> connection_;
  std::unique_ptr<WlrDataControlPasteboard> pasteboard_;
};

TEST_F(WaylandRoadsTest, WritesAreConfirmedAndOtherClientsReadEveryType) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  const Case cases[] = {
      {"plain text, Unicode", {{"text/plain", "Grüße ✓ — 日本"}}},
      {"text, HTML and our metadata",
       {{"text/plain", "hello"}, {"text/html", "<b>hello</b>"}, {kMetadataType, "{\"duration\":2.5}"}}},
      {"large text", {{"text/plain", std::string(300000, 'x') + "end"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasteboardItem item;
    for (const auto& [type, value] : c.entries) item.setData(type, value);
    const auto before = pasteboard_->changeCount();
    EXPECT_EQ(pasteboard_->writeItems({item}), PasteboardWrite::took);
    EXPECT_TRUE(pasteboard_->lastWriteConfirmed());
    EXPECT_GT(pasteboard_->changeCount(), before);
    for (const auto& [type, value] : c.entries) EXPECT_EQ(wlPaste(type.c_str()), value) << type;
    // And through our own reading, every type keeps its meaning.
    const auto items = pasteboard_->items();
    ASSERT_EQ(items.size(), 1u);
    for (const auto& [type, value] : c.entries) EXPECT_EQ(items[0].data(type), value) << type;
  }
}

TEST_F(WaylandRoadsTest, SeesAnotherClientsCopy) {
  EXPECT_EQ(pasteboard_->setString("ours"), PasteboardWrite::took);
  ASSERT_TRUE(pasteboard_->lastWriteConfirmed());
  const auto before = pasteboard_->changeCount();
  int notified = 0;
  auto subscription = pasteboard_->changed.connect([&] { ++notified; });
  QProcess copy;
  copy.start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QStringLiteral("from élsewhere")});
  ASSERT_TRUE(pumpUntil([&] { return pasteboard_->changeCount() > before; }, std::chrono::seconds(20)));
  EXPECT_GE(notified, 1);
  EXPECT_EQ(pasteboard_->string(), "from élsewhere");
  // The same off the main thread, whose events go on meanwhile.
  QtMainExecutor main;
  std::optional<std::vector<PasteboardItem>> read;
  spawn(main, pasteboard_->readItems({"text/plain"}), [&](std::vector<PasteboardItem> items) { read = std::move(items); });
  ASSERT_TRUE(pumpUntil([&] { return read.has_value(); }, std::chrono::seconds(20)));
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].data("text/plain"), "from élsewhere");
  copy.kill();
  copy.waitForFinished(3000);
}

// A compositor too busy to confirm a write within its limit (stopped here,
// while the user's copy is on the clipboard) takes the offer once it goes on:
// the write is withdrawn when it fails, so our text never lands after the
// caller was told it could not be put there.
TEST_F(WaylandRoadsTest, AWriteNotConfirmedInTimeIsWithdrawn) {
  const pid_t compositor = connection_->compositorPid();
  ASSERT_GT(compositor, 0);
  const auto before = pasteboard_->changeCount();
  QProcess copy;
  copy.start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QStringLiteral("the user's line")});
  ASSERT_TRUE(pumpUntil([&] { return pasteboard_->changeCount() > before; }, std::chrono::seconds(20)));
  ASSERT_EQ(pasteboard_->string(), "the user's line");

  testing::LogCapture logs;
  ASSERT_EQ(::kill(compositor, SIGSTOP), 0);
  const PasteboardWrite write = pasteboard_->setString("too late");
  ASSERT_EQ(::kill(compositor, SIGCONT), 0);
  EXPECT_EQ(write, PasteboardWrite::failed);
  EXPECT_FALSE(pasteboard_->lastWriteConfirmed());
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "the offer is withdrawn"));

  // Every request of ours has been handled once this answers.
  ASSERT_TRUE(connection_->roundtrip());
  EXPECT_NE(wlPaste("text/plain"), "too late");
  EXPECT_NE(pasteboard_->string(), "too late");
  copy.kill();
  copy.waitForFinished(3000);
}

// Another client that owns the clipboard through a connection of its own and
// serves each type from a thread: `size` bytes, or without end.
class DataControlOwner {
 public:
  static constexpr size_t kEndless = 0;

  explicit DataControlOwner(std::vector<std::pair<std::string, size_t>> types) : types_(std::move(types)) {
    auto connection = WaylandConnection::connect();
    if (!connection.ok()) return;
    connection_ = std::move(*connection);
    static const zwlr_data_control_source_v1_listener listener = {.send = &DataControlOwner::onSend,
                                                                   .cancelled = &DataControlOwner::onCancelled};
    source_ = zwlr_data_control_manager_v1_create_data_source(connection_->dataControl());
    zwlr_data_control_source_v1_add_listener(source_, &listener, this);
    for (const auto& [type, size] : types_) zwlr_data_control_source_v1_offer(source_, type.c_str());
    device_ = zwlr_data_control_manager_v1_get_data_device(connection_->dataControl(), connection_->seat());
    zwlr_data_control_device_v1_set_selection(device_, source_);
    connection_->roundtrip();
  }
  ~DataControlOwner() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (connection_) connection_->flush();
  }

  size_t sent() const { return sent_.load(); }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  static void onSend(void* data, zwlr_data_control_source_v1*, const char* mimeType, int32_t fd) {
    auto* self = static_cast<DataControlOwner*>(data);
    size_t size = 0;
    for (const auto& [type, bytes] : self->types_)
      if (type == mimeType) size = bytes;
    {
      std::lock_guard lock(self->mutex_);
      self->asked_.emplace_back(mimeType);
    }
    self->threads_.emplace_back([self, fd, size] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      const std::string chunk(size_t{1} << 16, 'x');
      size_t left = size == kEndless ? SIZE_MAX : size;
      while (left > 0 && !self->stop_) {
        const ssize_t n = ::write(fd, chunk.data(), std::min(left, chunk.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left -= static_cast<size_t>(n);
        self->sent_ += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  static void onCancelled(void*, zwlr_data_control_source_v1*) {}

  std::vector<std::pair<std::string, size_t>> types_;
  std::unique_ptr<WaylandConnection> connection_;
  zwlr_data_control_source_v1* source_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;  // guarded by mutex_
  std::atomic<size_t> sent_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;  // main thread
};

// An owner with many large types, and one whose pipes never end: a read
// asks only for the types it was given and takes no more than one budget
// from all of them together.
TEST_F(WaylandRoadsTest, AReadTakesOnlyTheAskedTypesWithinOneBudget) {
  constexpr size_t kMiB = size_t{1} << 20;
  // The image alone would fit a read of its own, not what the text left:
  // small kept types, so a busy machine's deadline never decides the case.
  std::vector<std::pair<std::string, size_t>> many = {{"text/plain;charset=utf-8", 2 * kMiB},
                                                      {"text/html", 2 * kMiB},
                                                      {"image/png", 62 * kMiB}};
  for (int i = 0; i < 20; ++i) many.emplace_back("application/x-big-" + std::to_string(i), 3 * kMiB);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, size_t>> offered;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"many large types", many, {"text/plain", "text/html"}},
      {"pipes that never end",
       {{"text/plain;charset=utf-8", DataControlOwner::kEndless},
        {"text/html", DataControlOwner::kEndless},
        {"image/png", DataControlOwner::kEndless}},
       {}},
  };
  const std::vector<std::string> asked = {"text/plain", "text/html", "image/png"};
  QtMainExecutor main;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = pasteboard_->changeCount();
    DataControlOwner owner(c.offered);
    ASSERT_TRUE(pumpUntil([&] { return pasteboard_->changeCount() > before; }, std::chrono::seconds(20)));
    std::optional<std::vector<PasteboardItem>> read;
    spawn(main, pasteboard_->readItems(asked), [&](std::vector<PasteboardItem> items) { read = std::move(items); });
    ASSERT_TRUE(pumpUntil([&] { return read.has_value(); }, std::chrono::seconds(60)));

    for (const auto& type : owner.asked()) EXPECT_EQ(type.find("x-big"), std::string::npos) << type;
    // What came is what one budget holds, plus what the pipes hold.
    EXPECT_LE(owner.sent(), kClipboardReadCap + owner.asked().size() * kMiB);
    // The asked types that fit are kept whole: a read that keeps nothing fails.
    size_t kept = 0;
    std::vector<std::string> keptTypes;
    for (const auto& item : *read) {
      for (const auto& [type, bytes] : item.entries()) {
        kept += bytes.size();
        keptTypes.push_back(type);
      }
    }
    EXPECT_LE(kept, kClipboardReadCap);
    EXPECT_EQ(keptTypes, c.kept);
  }
}

// An owner of thousands of types: a read asks for no more than the first
// 1024 of them (as on X11) and tells what it left out in one line each for
// the owner and the read, however many types there are.
TEST_F(WaylandRoadsTest, AnOwnerOfManyTypesIsReadUpToTheCapAndTheRestLoggedOnce) {
  constexpr size_t kCap = 1024;
  constexpr size_t kOffered = 3000;  // about 100 KB of names: what sway sends every client
  std::vector<std::pair<std::string, size_t>> types = {{"text/plain;charset=utf-8", 5}};
  for (size_t i = 1; i < kOffered; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "application/x-many-%04zu", i);
    types.emplace_back(name, 8);
  }
  testing::LogCapture logs;
  const auto before = pasteboard_->changeCount();
  DataControlOwner owner(types);
  ASSERT_TRUE(pumpUntil([&] { return pasteboard_->changeCount() > before; }, std::chrono::seconds(20)));
  QtMainExecutor main;
  std::optional<PasteboardSnapshot> read;
  spawn(main, pasteboard_->readAll(), [&](PasteboardSnapshot snapshot) { read = std::move(snapshot); });
  ASSERT_TRUE(pumpUntil([&] { return read.has_value(); }, std::chrono::seconds(60)));

  EXPECT_TRUE(read->held);
  ASSERT_EQ(read->items.size(), 1u);
  EXPECT_EQ(read->items[0].data("text/plain"), std::string(5, 'x'));
  EXPECT_LE(read->items[0].types().size(), kCap);
  const auto asked = owner.asked();
  EXPECT_LE(asked.size(), kCap);
  for (const auto& type : asked) {
    if (type.starts_with("application/x-many-")) {
      EXPECT_LT(type, "application/x-many-1024") << "past the cap";
    }
  }
  size_t naming = 0;
  for (const auto& line : logs.lines()) naming += line.find("application/x-many-") != std::string::npos;
  EXPECT_LE(naming, 2u) << "one line for the cap, at most one for the read's limit";
  EXPECT_TRUE(logs.contains("The clipboard's owner offers 3000 types: only the first 1024 are read; left out: 1976 types "
                            "(\"application/x-many-1024\", \"application/x-many-1025\", \"application/x-many-1026\" "
                            "and 1973 more)"));
}

TEST_F(WaylandRoadsTest, PasteChordInsertsTheClipboardIntoANativeWaylandWindow) {
  // The keyboard exists before the window, as in the app (made once at start).
  auto keys = VirtualKeyboardKeySynthesizer::create(*connection_);
  ASSERT_TRUE(keys.ok()) << keys.error().message;
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  EXPECT_EQ(pasteboard_->setString("pasted ✓ text"), PasteboardWrite::took);
  ASSERT_TRUE(pasteboard_->lastWriteConfirmed());
  (*keys)->pressPasteChord(PasteChord::ControlV);
  EXPECT_TRUE(target.waitForText("pasted ✓ text", std::chrono::seconds(20))) << target.lastText().value_or("(none)");
  (*keys)->press(SyntheticKey::Backspace, 5, std::chrono::microseconds(0));
  EXPECT_TRUE(target.waitForText("pasted ✓", std::chrono::seconds(20))) << target.lastText().value_or("(none)");
}

TEST_F(WaylandRoadsTest, HeldModifiersNeitherChangeThePasteChordNorGetLost) {
  auto keys = VirtualKeyboardKeySynthesizer::create(*connection_);
  ASSERT_TRUE(keys.ok()) << keys.error().message;
  // The user still holds Shift (and Super) from the gesture that asked for the paste.
  (*keys)->setHeldModifiers([] { return modifier_flags::shift | modifier_flags::command; });
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  EXPECT_EQ(pasteboard_->setString("plain paste"), PasteboardWrite::took);
  ASSERT_TRUE(pasteboard_->lastWriteConfirmed());
  (*keys)->pressPasteChord(PasteChord::ControlV);
  EXPECT_TRUE(target.waitForText("plain paste", std::chrono::seconds(20))) << target.lastText().value_or("(none)");
  // Our keys carry only our own modifiers: these are plain Backspaces.
  (*keys)->press(SyntheticKey::Backspace, 6, std::chrono::microseconds(0));
  EXPECT_TRUE(target.waitForText("plain", std::chrono::seconds(20))) << target.lastText().value_or("(none)");
}

// The compositor drops our connection (for a protocol error, or by closing
// the socket, as sway does to a client that falls behind a clipboard owner's
// flood of type names): it is made again after the first pause, and the
// clipboard, the keys and the panels made on it work again.
TEST_F(WaylandRoadsTest, ADroppedConnectionIsMadeAgainAndWhatWasBuiltOnItWorksAgain) {
  struct Case {
    const char* name;
    std::function<void(WaylandConnection&)> drop;
    const char* why;
  };
  const Case cases[] = {
      {"a protocol error",
       [](WaylandConnection& c) {
         // A global that does not exist.
         auto* registry = wl_display_get_registry(c.display());
         auto* bogus = wl_registry_bind(registry, 0x7fffffff, &wl_seat_interface, 1);
         c.flush();
         wl_proxy_destroy(static_cast<wl_proxy*>(bogus));
         wl_registry_destroy(registry);
       },
       "protocol error"},
      {"the socket closed", [](WaylandConnection& c) { ::shutdown(wl_display_get_fd(c.display()), SHUT_RDWR); },
       ""},
  };
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VirtualTimeExecutor clock;
    auto connection = WaylandConnection::connect(&clock);
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    WaylandConnection& wayland = **connection;
    auto pasteboard = WlrDataControlPasteboard::create(wayland);
    ASSERT_TRUE(pasteboard.ok()) << pasteboard.error().message;
    auto keys = VirtualKeyboardKeySynthesizer::create(wayland);
    ASSERT_TRUE(keys.ok()) << keys.error().message;
    auto surface = LayerSurface::create(wayland, "voxlet-test");
    ASSERT_TRUE(surface);
    const QRect screen(0, 0, 1280, 720), frame(20, 30, 240, 80);
    QImage image(frame.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::darkGray);
    ASSERT_TRUE(surface->show(frame, screen, image).ok());
    int lost = 0, restored = 0;
    auto lostSubscription = wayland.lost.connect([&] { ++lost; });
    auto restoredSubscription = wayland.restored.connect([&] { ++restored; });
    testing::LogCapture logs;

    c.drop(wayland);
    ASSERT_TRUE(pumpUntil([&] { return wayland.broken(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "The Wayland compositor closed our connection"));
    EXPECT_TRUE(logs.contains(c.why));
    EXPECT_TRUE(logs.contains("connecting again in 0.5 s"));
    // Let go of on the executor, never inside the call that found the break.
    EXPECT_EQ(lost, 0);
    clock.runUntilIdle();
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(wayland.display(), nullptr);
    EXPECT_FALSE(surface->isMapped());
    EXPECT_FALSE(surface->show(frame, screen, image).ok());
    EXPECT_EQ(pasteboard_->setString("written while ours was down"), PasteboardWrite::took);
    ASSERT_TRUE(pasteboard_->lastWriteConfirmed());
    EXPECT_EQ((*pasteboard)->items().size(), 0u);

    clock.advance(WaylandConnection::kFirstRetry - std::chrono::milliseconds(1));
    EXPECT_EQ(restored, 0);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(restored, 1);
    EXPECT_TRUE(logs.contains("Connected again to the Wayland compositor"));
    ASSERT_FALSE(wayland.broken());

    // The clipboard: the current content is seen (read off the main thread,
    // which serves the writer's connection meanwhile), a write is confirmed
    // and read by others.
    QtMainExecutor main;
    std::optional<std::vector<PasteboardItem>> read;
    spawn(main, (*pasteboard)->readItems({"text/plain"}), [&](std::vector<PasteboardItem> items) { read = std::move(items); });
    ASSERT_TRUE(pumpUntil([&] { return read.has_value(); }, std::chrono::seconds(20)));
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ((*read)[0].data("text/plain"), "written while ours was down");
    EXPECT_EQ((*pasteboard)->setString("after " + std::string(c.name)), PasteboardWrite::took);
    EXPECT_TRUE((*pasteboard)->lastWriteConfirmed());
    EXPECT_EQ(wlPaste("text/plain"), "after " + std::string(c.name));
    // The keys.
    (*keys)->pressPasteChord(PasteChord::ControlV);
    EXPECT_TRUE(target.waitForText("after " + std::string(c.name), std::chrono::seconds(20)))
        << target.lastText().value_or("(none)");
    (*keys)->press(SyntheticKey::Backspace, static_cast<int>(std::strlen(c.name)) + 6, std::chrono::microseconds(0));
    EXPECT_TRUE(target.waitForText("", std::chrono::seconds(20))) << target.lastText().value_or("(none)");
    // The panel.
    EXPECT_TRUE(surface->show(frame, screen, image).ok());
    EXPECT_TRUE(wayland.roundtrip());
    EXPECT_TRUE(surface->isMapped());
  }
}

// While the compositor cannot be reached, each try waits twice as long as
// the one before; a drop soon after the connection came back counts as one
// more try.
TEST_F(WaylandRoadsTest, TriesToConnectAgainAfterGrowingPauses) {
  testing::VirtualTimeExecutor clock;
  auto connection = WaylandConnection::connect(&clock);
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  WaylandConnection& wayland = **connection;
  auto pasteboard = WlrDataControlPasteboard::create(wayland);
  ASSERT_TRUE(pasteboard.ok()) << pasteboard.error().message;
  int restored = 0;
  auto subscription = wayland.restored.connect([&] { ++restored; });
  const auto drop = [&] {
    ::shutdown(wl_display_get_fd(wayland.display()), SHUT_RDWR);
    ASSERT_TRUE(pumpUntil([&] { return wayland.broken(); }, std::chrono::seconds(20)));
    clock.runUntilIdle();
  };
  testing::LogCapture logs;
  {
    testing::ScopedEnvironmentVariable nowhere("WAYLAND_DISPLAY", "/nonexistent/wayland-0");
    drop();
    EXPECT_TRUE(logs.contains("connecting again in 0.5 s"));
    clock.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(logs.contains("Next try in 1.0 s"));
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(logs.contains("Next try in 2.0 s"));
    clock.advance(std::chrono::seconds(2));
    EXPECT_TRUE(logs.contains("Next try in 4.0 s"));
    EXPECT_EQ(restored, 0);
  }
  clock.advance(std::chrono::seconds(4) - std::chrono::milliseconds(1));
  EXPECT_EQ(restored, 0);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(restored, 1);
  // Dropped again at once: the pauses go on growing.
  drop();
  EXPECT_TRUE(logs.contains("connecting again in 8.0 s"));
  clock.advance(std::chrono::seconds(8));
  ASSERT_EQ(restored, 2);
  // A connection that lasted starts again from the first pause.
  clock.advance(WaylandConnection::kSteadyAfter);
  drop();
  clock.advance(WaylandConnection::kFirstRetry);
  EXPECT_EQ(restored, 3);
  EXPECT_EQ((*pasteboard)->setString("back"), PasteboardWrite::took);
  EXPECT_TRUE((*pasteboard)->lastWriteConfirmed());
}

// An empty panel is refused instead of mapped: without width or height a
// surface anchored to one edge is a protocol error that would end the whole
// connection (the clipboard and the keyboard with it).
TEST(WaylandLayerSurfaceTest, AnEmptyPanelIsRefusedAndTheConnectionLives) {
  if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh --wayland";
  testing::desktopTestApplication();
  auto connection = WaylandConnection::connect();
  ASSERT_TRUE(connection.ok()) << connection.error().message;
  auto surface = LayerSurface::create(**connection, "voxlet-test");
  ASSERT_TRUE(surface);
  const QRect screen(0, 0, 1280, 720);
  QImage image(240, 80, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::darkGray);
  const QRect empties[] = {{20, 30, 0, 80}, {20, 30, 240, 0}, {1000, 600, 0, 0}};

  for (const auto& frame : empties) {
    SCOPED_TRACE(std::to_string(frame.width()) + "x" + std::to_string(frame.height()));
    EXPECT_FALSE(surface->show(frame, screen, QImage()).ok());
    EXPECT_FALSE(surface->isMapped());
    ASSERT_TRUE((*connection)->roundtrip()) << "the compositor ended the connection";
  }
  // A mapped panel that becomes empty is taken down.
  for (const auto& frame : empties) {
    SCOPED_TRACE(std::to_string(frame.width()) + "x" + std::to_string(frame.height()));
    ASSERT_TRUE(surface->show({20, 30, 240, 80}, screen, image).ok());
    ASSERT_TRUE((*connection)->roundtrip());
    EXPECT_TRUE(surface->isMapped());
    EXPECT_FALSE(surface->show(frame, screen, QImage()).ok());
    EXPECT_FALSE(surface->isMapped());
    ASSERT_TRUE((*connection)->roundtrip()) << "the compositor ended the connection";
  }
  EXPECT_FALSE((*connection)->broken());
}

TEST(WaylandModifierMaskTest, FlagsMapToTheKeymapsModifiers) {
  EXPECT_EQ(VirtualKeyboardKeySynthesizer::modifierMask(0), 0u);
  EXPECT_EQ(VirtualKeyboardKeySynthesizer::modifierMask(modifier_flags::shift), 1u << 0);
  EXPECT_EQ(VirtualKeyboardKeySynthesizer::modifierMask(modifier_flags::control), 1u << 2);
  EXPECT_EQ(VirtualKeyboardKeySynthesizer::modifierMask(modifier_flags::option), 1u << 3);
  EXPECT_EQ(VirtualKeyboardKeySynthesizer::modifierMask(modifier_flags::command), 1u << 6);
  EXPECT_EQ(VirtualKeyboardKeySynthesizer::modifierMask(modifier_flags::shift | modifier_flags::command |
                                                        modifier_flags::function),
            (1u << 0) | (1u << 6));
}

// The frontmost application as sway's IPC tells it, and the focus handed
// back from a window of ours that the compositor focused on its own.
TEST(WaylandSwayWorkspaceTest, FollowsTheFocusAndGivesItBackFromOurOwnWindows) {
  const char* socket = std::getenv("SWAYSOCK");
  if (!std::getenv("WAYLAND_DISPLAY") || !socket) GTEST_SKIP() << "needs desktop-session.sh --wayland";
  testing::desktopTestApplication();
  auto created = SwayWorkspace::create(socket);
  ASSERT_TRUE(created.ok()) << created.error().message;
  SwayWorkspace& workspace = **created;
  std::vector<std::optional<RunningApplication>> activations;
  auto subscription = workspace.didActivateApplication.connect(
      [&](const std::optional<RunningApplication>& app) { activations.push_back(app); });

  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  const auto targetIsFrontmost = [&] {
    const auto app = workspace.frontmostApplication();
    return app && app->processIdentifier == target.pid();
  };
  ASSERT_TRUE(testing::pumpUntil(targetIsFrontmost, std::chrono::seconds(20)));
  // Qt names its Wayland app_id after the executable (lower-cased by us).
  const auto app = workspace.frontmostApplication();
  EXPECT_EQ(app->bundleIdentifier, "platform_desktop_tests");
  EXPECT_EQ(workspace.frontmostWindowTitle(), std::optional<std::string>("Voxlet target"));
  ASSERT_TRUE(testing::pumpUntil([&] { return !activations.empty() && activations.back() == app; },
                                 std::chrono::seconds(20)));

  // The outcome comes back on this thread, later.
  const auto returnFocus = [&] {
    std::optional<bool> returned;
    workspace.returnFocusFromOwnWindows([&](bool r) { returned = r; });
    EXPECT_TRUE(testing::pumpUntil([&] { return returned.has_value(); }));
    return returned.value_or(false);
  };
  // Nothing to give back while another process has the focus.
  EXPECT_TRUE(returnFocus());
  EXPECT_TRUE(targetIsFrontmost());

  // sway focuses a new window of ours, as it does our panels.
  QWidget panel;
  panel.setWindowTitle("ours");
  panel.resize(200, 60);
  panel.show();
  const auto oursIsFrontmost = [&] {
    const auto now = workspace.frontmostApplication();
    return now && now->processIdentifier == ::getpid();
  };
  ASSERT_TRUE(testing::pumpUntil(oursIsFrontmost, std::chrono::seconds(20)));
  returnFocus();
  // The outcome may have come from the deadline on a busy machine; the
  // focus moves all the same.
  EXPECT_TRUE(testing::pumpUntil(targetIsFrontmost, std::chrono::seconds(10)));
  // The target has the keyboard again: typed keys reach it, not our window.
  auto keys = Process::run({"wtype", "-s", "300", "back"});
  ASSERT_TRUE(keys.ok() && keys->exitCode == 0);
  EXPECT_TRUE(target.waitForText("back", std::chrono::seconds(20))) << target.lastText().value_or("(none)");
}

// Without sway's IPC (GNOME, KDE Plasma) the accessibility bus names the
// application whose window is active, a native Wayland one included.
TEST(WaylandAtspiWorkspaceTest, NamesTheApplicationWithTheActiveWindow) {
  if (!std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs desktop-session.sh --wayland";
  testing::desktopTestApplication();
  auto created = AtspiWorkspace::create();
  ASSERT_TRUE(created.ok()) << created.error().message;
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));
  std::optional<RunningApplication> app;
  ASSERT_TRUE(testing::pumpUntil(
      [&] {
        app = (*created)->frontmostApplication();
        return app && app->processIdentifier == target.pid();
      },
      std::chrono::seconds(20)))
      << (app ? app->bundleIdentifier + " pid " + std::to_string(app->processIdentifier) : std::string("none"));
  EXPECT_FALSE(app->bundleIdentifier.empty());
}

}  // namespace
}  // namespace voxlet
