// A new user's first start against a loopback model hub, the real
// application driven over the accessibility bus as a screen reader would:
// a first download the user pauses or cancels fetches nothing in its place
// and leaves the saved choice alone; a stand-in Parakeet that fails leaves no
// error on its Settings row; a damaged file set aside goes once a sound copy
// loads; and the damaged state reads the same in the window, Settings and the
// refused record tap.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QThread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/transcriber_availability.h"
#include "models/model_download_service.h"
#include "models/model_layout.h"
#include "support/atspi_tree.h"
#include "support/closed_loopback_port.h"
#include "support/desktop_target_app.h"
#include "support/loopback_http_server.h"
#include "support/temp_home.h"
#include "support/voxlet_app_process.h"
#include "support/whisper_model_generator.h"
#include "ui/main_window/main_window_rules.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using namespace testing::atspi;
using Server = testing::LoopbackHttpServer;

const std::string kTurboPath = "/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo.bin";
const std::string kParakeetPath =
    "/nvidia/parakeet-tdt-0.6b-v3/resolve/main/" + std::string(model_layout::kParakeetCheckpointFileName);
constexpr int64_t kFirstBytes = 4 << 20;

// A fresh home whose settings name the hub; its models folder.
struct FreshHome {
  testing::TempDir home;
  explicit FreshHome(const std::string& hub) {
    fs::create_directories(home.path() / ".config" / "voxlet");
    std::ofstream(home.path() / ".config" / "voxlet" / "defaults.json") << "{\"modelHubBaseURL\": \"" << hub << "\"}";
    fs::create_directories(models());
  }
  fs::path models() const { return home.path() / ".voxlet" / "models"; }
  fs::path turbo() const { return models() / "ggml-large-v3-turbo.bin"; }
  fs::path turboAside() const { return models() / ".ggml-large-v3-turbo.bin.refused"; }
  std::string savedModel() const {
    std::ifstream in(home.path() / ".config" / "voxlet" / "defaults.json");
    const auto stored = nlohmann::json::parse(in, nullptr, false);
    return stored.is_object() ? stored.value("selectedTranscriptionModel", std::string("<default>")) : "<unreadable>";
  }
  bool hasTurboChunks() const {
    std::error_code ec;
    for (int i = 0; i < ModelDownloadService::numberOfChunks; ++i)
      if (fs::exists(model_layout::chunkFile(turbo(), i), ec)) return true;
    return false;
  }
};

// A hub that trickles: both downloads run for as long as the test wants.
void serveSlowly(Server& hub) {
  hub.addRoute(kTurboPath, Server::Route::pattern(ModelDownloadService::expectedSizes().at(WhisperModel::largev3turbo)));
  hub.setFault(kTurboPath, Server::Fault::pacedBody());
  hub.addRoute(kParakeetPath, Server::Route::pattern(int64_t{2} << 30));
  hub.setFault(kParakeetPath, Server::Fault::pacedBody());
  hub.allowBytes(kTurboPath, kFirstBytes);
}

// Starts the application, lets its first download get under way and presses
// `button` ("Pause …" or "Cancel download of …", named after the model) on
// the start-up's download card.
Node startAndStopTheFirstDownload(testing::VoxletAppProcess& voxlet, const FreshHome& home, Server& hub,
                                  const char* button) {
  if (!voxlet.start(home.home.path())) return nullptr;
  if (!voxlet.waitFor("Downloading Whisper model...")) return nullptr;
  if (!hub.waitForBytesSent(kTurboPath, kFirstBytes)) return nullptr;
  Node app = application();
  if (!app) return nullptr;
  Node control = named(app.get(), button);
  if (!control || !press(control.get())) return nullptr;
  return app;
}

void screenshot(const char* name) {
  QGuiApplication::primaryScreen()->grabWindow(0).save(QString(VOXLET_BINARY_DIR "/") + name + ".png");
}

void setUpAccessibility() {
  ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
  ASSERT_GE(atspi_init(), 0);  // 1: already set up by an earlier test of this process
  testing::desktopTestApplication();
}

// Paused, the card offers Resume over the saved part; cancelled, Download
// from nothing. Either way no other model is fetched in its place and the
// saved choice stays.
TEST(FirstStartDownloadDesktopTest, APausedOrCancelledFirstDownloadFetchesNothingElse) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  setUpAccessibility();
  struct Case {
    const char* press;
    const char* offered;
    bool chunksKept;
  };
  for (const Case& c : {Case{"Pause Whisper Turbo", "Resume Whisper Turbo", true},
                        Case{"Cancel download of Whisper Turbo", "Download Whisper Turbo", false}}) {
    SCOPED_TRACE(c.press);
    Server hub;
    serveSlowly(hub);
    FreshHome home(hub.baseUrl());
    testing::VoxletAppProcess voxlet;
    Node app = startAndStopTheFirstDownload(voxlet, home, hub, c.press);
    ASSERT_TRUE(app) << voxlet.log();
    ASSERT_TRUE(voxlet.waitFor("Whisper download failed: Download was cancelled")) << voxlet.log();
    // The start-up's model load has decided what to do about the missing model.
    ASSERT_TRUE(voxlet.waitFor("Saved model Whisper Turbo not")) << voxlet.log();
    Node offered = named(app.get(), c.offered);
    EXPECT_TRUE(offered) << dump(app.get());
    if (!c.chunksKept) {
      EXPECT_FALSE(named(app.get(), "Resume Whisper Turbo", std::chrono::seconds(0)));
    }
    testing::pumpUntil([] { return false; }, std::chrono::milliseconds(600));  // laid out
    screenshot(c.chunksKept ? "first_start_paused" : "first_start_cancelled");
    EXPECT_EQ(voxlet.log().find("using Parakeet"), std::string::npos) << voxlet.log();
    EXPECT_TRUE(hub.requestsFor(kParakeetPath).empty()) << hub.requestsFor(kParakeetPath).size() << " requests";
    EXPECT_EQ(home.hasTurboChunks(), c.chunksKept);
    EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
    EXPECT_NE(home.savedModel(), "parakeet");
    EXPECT_TRUE(hub.requestsFor(kParakeetPath).empty());
  }
}

// The hub has no Whisper Turbo: the start falls back to Parakeet and fetches
// it. A record tap during that download is the same wait as during the
// Whisper download: refused, not recorded for the cloud; the status bar says
// so; and the notice folds after the time notices stand.
TEST(FirstStartDownloadDesktopTest, ATapWhileTheStandInDownloadsIsTheWait) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  setUpAccessibility();
  Server hub;  // no Whisper Turbo there: 404
  hub.addRoute(kParakeetPath, Server::Route::pattern(int64_t{2} << 30));
  hub.setFault(kParakeetPath, Server::Fault::pacedBody());
  hub.allowBytes(kParakeetPath, kFirstBytes);
  FreshHome home(hub.baseUrl());
  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.home.path()));
  ASSERT_TRUE(voxlet.waitFor("not found, using Parakeet")) << voxlet.log();
  ASSERT_TRUE(hub.waitForBytesSent(kParakeetPath, kFirstBytes)) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  Node app = application();
  ASSERT_TRUE(app);
  EXPECT_TRUE(label(app.get(), downloadUnderWayReason(-1))) << dump(app.get());  // the status bar

  testing::tapKey("Super_R");
  auto refused = voxlet.waitFor("Recording failed to start: ");
  ASSERT_TRUE(refused) << voxlet.log();
  EXPECT_NE(refused->find(downloadUnderWayReason(-1)), std::string::npos) << *refused;
  auto notice = [&] {
    return find(app.get(), [](AtspiAccessible* a) {
      return roleOf(a) == ATSPI_ROLE_LABEL && isDownloadUnderWayMessage(nameOf(a)) &&
             nameOf(a) != downloadUnderWayReason(-1);
    });
  };
  EXPECT_TRUE(waitFor(notice)) << dump(app.get());
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(800));  // the card and the panel say it
  screenshot("stand_in_download_refused_tap");
  EXPECT_TRUE(waitUntil([&] { return !notice(); }, std::chrono::seconds(30))) << dump(app.get());
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(600));
  screenshot("stand_in_download_notice_folded");
  EXPECT_EQ(voxlet.log().find("Session started"), std::string::npos) << voxlet.log();
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
}

// The chosen model's download fails, Parakeet is tried in its place and
// fails too: Settings shows no error for the model the user never chose.
TEST(FirstStartDownloadDesktopTest, AFailedStandInLeavesNoErrorOnItsSettingsRow) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  setUpAccessibility();
  Server hub;
  hub.addRoute(kTurboPath, Server::Route::pattern(1 << 20));
  hub.setFault(kTurboPath, Server::Fault::httpStatus(503));
  FreshHome home(hub.baseUrl());  // no Parakeet checkpoint there: 404
  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.home.path()));
  ASSERT_TRUE(voxlet.waitFor("not found, using Parakeet")) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Parakeet is not available")) << voxlet.log();
  EXPECT_FALSE(hub.requestsFor(kParakeetPath).empty());
  Node app = application();
  ASSERT_TRUE(app);
  Node settings = openSettings(app.get());
  ASSERT_TRUE(settings) << dump(app.get());
  ASSERT_TRUE(named(settings.get(), "Whisper Turbo")) << dump(settings.get());
  EXPECT_FALSE(label(settings.get(), "Parakeet could not be installed", std::chrono::seconds(2)))
      << dump(settings.get());
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
  EXPECT_NE(home.savedModel(), "parakeet");
}

// A damaged file was set aside; a sound copy put in place by hand loads, and
// the gigabytes set aside go with it.
TEST(FirstStartDownloadDesktopTest, ASoundCopyThatLoadsDeletesTheDamagedOneSetAside) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  testing::desktopTestApplication();
  FreshHome home("http://127.0.0.1:" + std::to_string(testing::closedLoopbackPort()));
  std::ofstream(home.turboAside()) << std::string(4096, 'x');
  ASSERT_TRUE(testing::writeWhisperModel(home.turbo()));
  testing::VoxletAppProcess voxlet;
  ASSERT_TRUE(voxlet.start(home.home.path()));
  ASSERT_TRUE(voxlet.waitFor("Model Whisper Turbo loaded successfully")) << voxlet.log();
  EXPECT_FALSE(fs::exists(home.turboAside()));
  EXPECT_TRUE(fs::exists(home.turbo()));
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
}

// The only model's file was damaged and set aside, and the new download is
// cancelled: Settings' model row and a record tap (the popover's and the
// tooltip's reason) say the same sentence; the window's model row says it
// without sending the user to the window they are in.
TEST(FirstStartDownloadDesktopTest, TheDamagedStateReadsTheSameEverywhere) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop test session";
  setUpAccessibility();
  Server hub;
  serveSlowly(hub);
  FreshHome home(hub.baseUrl());
  std::ofstream(home.turboAside()) << std::string(4096, 'x');
  testing::VoxletAppProcess voxlet;
  Node app = startAndStopTheFirstDownload(voxlet, home, hub, "Cancel download of Whisper Turbo");
  ASSERT_TRUE(app) << voxlet.log();
  ASSERT_TRUE(voxlet.waitFor("Saved model Whisper Turbo not")) << voxlet.log();
  EXPECT_TRUE(label(app.get(), kSetAsideModelText)) << dump(app.get());
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(600));  // laid out
  screenshot("damaged_model_window");

  Node settings = openSettings(app.get());
  ASSERT_TRUE(settings) << dump(app.get());
  EXPECT_TRUE(label(settings.get(), kSetAsideModel)) << dump(settings.get());
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(600));
  screenshot("damaged_model_settings");
  if (Node close = named(settings.get(), "Close", std::chrono::seconds(1))) press(close.get());

  ASSERT_TRUE(voxlet.waitFor("Shortcuts registered")) << voxlet.log();
  testing::tapKey("Super_R");
  auto refused = voxlet.waitFor("Recording failed to start: ");
  ASSERT_TRUE(refused) << voxlet.log();
  EXPECT_NE(refused->find(kSetAsideModel), std::string::npos) << *refused;
  testing::pumpUntil([] { return false; }, std::chrono::milliseconds(800));  // the card and the panel say it
  screenshot("damaged_model_refused_tap");
  EXPECT_TRUE(fs::exists(home.turboAside()));
  EXPECT_EQ(voxlet.terminate(), 0) << voxlet.log();
}

}  // namespace
}  // namespace voxlet
