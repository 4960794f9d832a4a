// A dictation's delivery over the wlroots roads of a real sway session while
// our Wayland connection is down: run inside `scripts/desktop-session.sh
// --wayland`; skipped elsewhere. The clipboard takes no write then, and the
// delivery must neither send paste keys nor say the text is on the
// clipboard: another client still reads the user's old content there.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <QProcess>
#include <wayland-client.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/transcription_delivery.h"
#include "core/app_settings.h"
#include "platform/linux/wayland/virtual_keyboard_key_synthesizer.h"
#include "platform/linux/wayland/wayland_connection.h"
#include "platform/linux/wayland/wlr_data_control_pasteboard.h"
#include "platform/process.h"
#include "platform/secret_store.h"
#include "support/desktop_target_app.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "text/paste_service.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;

// What another Wayland client reads from the clipboard.
std::optional<std::string> wlPaste() {
  auto paste = Process::run({"wl-paste", "--no-newline", "--type", "text/plain"});
  if (!paste.ok() || paste->exitCode != 0) return std::nullopt;
  return paste->standardOutput;
}

// The real virtual keyboard, counting the chords asked of it.
class CountedKeys final : public KeySynthesizer {
 public:
  explicit CountedKeys(KeySynthesizer& keys) : keys_(keys) {}
  void press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) override {
    keys_.press(key, count, pauseAfterEach);
  }
  void pressPasteChord(PasteChord chord, ChordCallbacks callbacks = {}) override {
    ++chords;
    keys_.pressPasteChord(chord, std::move(callbacks));
  }
  int chords = 0;

 private:
  KeySynthesizer& keys_;
};

TEST(WaylandPasteDeliveryDesktopTest, WithTheConnectionDownTheDictationIsNotSaidToBeOnTheClipboard) {
  if (!std::getenv("WAYLAND_DISPLAY") || !std::getenv("SWAYSOCK"))
    GTEST_SKIP() << "needs desktop-session.sh --wayland";
  testing::desktopTestApplication();
  testing::DesktopTargetApp target;
  ASSERT_TRUE(target.start("lineedit"));

  for (const bool autoCopy : {true, false}) {
    SCOPED_TRACE(autoCopy ? "auto-copy on" : "auto-copy off");
    // The user's copy, in another client that serves it.
    QProcess copier;
    copier.start(QStringLiteral("wl-copy"), {QStringLiteral("--foreground"), QStringLiteral("the user's clipboard")});
    ASSERT_TRUE(testing::pumpUntil([] { return wlPaste() == "the user's clipboard"; }, std::chrono::seconds(20)));

    // The connection's clock: never advanced, so the connection stays down
    // for the whole delivery.
    testing::VirtualTimeExecutor reconnectClock;
    auto connection = WaylandConnection::connect(&reconnectClock);
    ASSERT_TRUE(connection.ok()) << connection.error().message;
    WaylandConnection& wayland = **connection;
    auto pasteboard = WlrDataControlPasteboard::create(wayland);
    ASSERT_TRUE(pasteboard.ok()) << pasteboard.error().message;
    auto keyboard = VirtualKeyboardKeySynthesizer::create(wayland);
    ASSERT_TRUE(keyboard.ok()) << keyboard.error().message;
    CountedKeys keys(**keyboard);

    testing::TempHome home;
    testing::VirtualTimeExecutor main;
    UserDefaults defaults;
    MemorySecretStore secrets;
    AppSettings settings{defaults, secrets};
    settings.autoCopyToClipboard = autoCopy;
    settings.autoPasteToActiveApp = true;
    testing::FakeWorkspace workspace;
    workspace.activate("org.voxlet.TestTarget");
    PasteService paste{main, keys, workspace};
    AppStateDependencies deps;
    deps.main = &main;
    deps.settings = &settings;
    deps.workspace = &workspace;
    deps.pasteboard = pasteboard->get();
    deps.pasteService = &paste;
    const std::unique_ptr<StreamingTranscriptionService> noStreaming;
    const std::unique_ptr<ContextStreamService> noContext;
    TranscriptionDelivery delivery(deps, noStreaming, noContext, [] {});
    testing::LogCapture logs;

    // As sway does to a client that falls behind: the socket is closed.
    ::shutdown(wl_display_get_fd(wayland.display()), SHUT_RDWR);
    ASSERT_TRUE(testing::pumpUntil([&] { return wayland.broken(); }, std::chrono::seconds(20)));
    reconnectClock.runUntilIdle();  // let go of what was built on it
    ASSERT_TRUE(wayland.broken());

    delivery.deliverTranscription("the dictated words", 2.0);
    main.advance(5s);
    EXPECT_EQ(keys.chords, 0);
    EXPECT_EQ(delivery.outcome.get(), DeliveryOutcome::notOnClipboard);
    EXPECT_TRUE(logs.contains("Could not put the text on the clipboard — it is in History"));
    EXPECT_EQ(wlPaste(), "the user's clipboard");
    copier.kill();
    copier.waitForFinished(3000);
  }
}

}  // namespace
}  // namespace voxlet
