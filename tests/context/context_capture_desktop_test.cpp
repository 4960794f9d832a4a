// Context capture on the real desktop of scripts/desktop-session.sh: a copy
// made by another process (xclip) becomes a context item through the Qt
// pasteboard, and the frontmost window of another process, managed by
// openbox, is read and classified through the EWMH workspace.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/context_detection_service.h"
#include "context/context_stream_service.h"
#include "platform/linux/desktop/qt_pasteboard.h"
#include "platform/linux/desktop/x11_workspace.h"
#include "platform/linux/qt_image_codec.h"
#include "platform/process.h"
#include "support/desktop_target_app.h"
#include "support/scripted_desktop.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

extern char** environ;

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

#define SKIP_OUTSIDE_DESKTOP_SESSION() \
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "DISPLAY is not set: run inside scripts/desktop-session.sh"

// The executable's one application object, shared with its other desktop tests.
QApplication& application() { return testing::desktopTestApplication(); }

// Lets Qt (and the X server's answers) run until `done` or a wall-clock
// deadline; each round also moves the test's virtual time by `step`.
bool pumpUntil(testing::VirtualTimeExecutor& executor, Duration step, const std::function<bool()>& done) {
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
    executor.advance(step);
  }
  return true;
}

// A long-running helper process, ended by its own pid.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  ~Helper() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(ContextCaptureDesktopTest, AnotherProcessesCopyBecomesAnItem) {
  SKIP_OUTSIDE_DESKTOP_SESSION();
  application();
  testing::VirtualTimeExecutor executor;
  testing::TempHome home;
  testing::TempDir screenshots;
  QtPasteboard pasteboard;
  QtImageCodec codec;
  ContextStreamService service(executor, pasteboard, codec, [&] {
    return std::make_unique<ScreenshotMonitor>(executor, screenshots.path(), &executor);
  });
  service.startCapture();

  const std::string text = "copied by xclip \xE2\x9C\x93";
  const fs::path source = home.path() / "clip.txt";
  std::ofstream(source, std::ios::binary) << text;
  // -quiet keeps xclip in the foreground, serving the selection until ended.
  Helper xclip({"xclip", "-quiet", "-selection", "clipboard", "-i", source.string()});
  ASSERT_GT(xclip.pid(), 0);

  ASSERT_TRUE(pumpUntil(executor, ClipboardMonitor::kPollInterval, [&] { return !service.items.get().empty(); }));
  executor.runUntilIdle();
  ASSERT_EQ(service.items.get().size(), 1u);
  const ContextItem& item = service.items.get()[0];
  EXPECT_EQ(item.kind, ContextItemKind::clipboardText(text));
  EXPECT_EQ(item.id, ContextItem::shortId(text));
  EXPECT_TRUE(service.hasNonTextItems.get());
  service.stop();
}

TEST(ContextCaptureDesktopTest, TheFrontmostWindowOfAnotherProcessIsClassified) {
  SKIP_OUTSIDE_DESKTOP_SESSION();
  application();
  testing::VirtualTimeExecutor executor;
  auto workspace = X11Workspace::create(executor);
  ASSERT_TRUE(workspace.ok()) << workspace.error().message;
  ContextDetectionService detection(**workspace);

  const std::string marker = "voxlet-context-" + std::to_string(::getpid());
  Helper window({"xmessage", "-title", marker, "context window"});
  ASSERT_GT(window.pid(), 0);
  auto found = Process::run({"xdotool", "search", "--sync", "--name", marker});
  ASSERT_TRUE(found.ok());
  const std::string id = trimmed(found->standardOutput);
  ASSERT_FALSE(id.empty());
  // A browser showing a Gmail tab, as far as the window's properties say.
  ASSERT_EQ(Process::run({"xdotool", "set_window", "--class", "Firefox", "--name", "Inbox - Gmail", id})->exitCode, 0);
  ASSERT_EQ(Process::run({"xdotool", "windowactivate", "--sync", id})->exitCode, 0);

  ASSERT_TRUE(pumpUntil(executor, 0ms, [&] {
    return (*workspace)->frontmostWindowTitle() == std::optional<std::string>("Inbox - Gmail");
  }));
  const auto app = (*workspace)->frontmostApplication();
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->bundleIdentifier, "firefox");
  EXPECT_EQ(app->localizedName, "Firefox");

  EXPECT_EQ(detection.frontmostAppContext(), AppContext::email);
  EXPECT_EQ(detection.detectFrontmostApp(), std::make_pair(AppContext::email, std::string("Firefox: Inbox - Gmail")));
  EXPECT_EQ(detection.frontmostBundleIdAndSite(),
            std::make_pair(std::optional<std::string>("firefox"), std::optional<std::string>("gmail.com")));
  EXPECT_FALSE(detection.prefersPlainText(AppContext::general));
}

}  // namespace
}  // namespace voxlet
