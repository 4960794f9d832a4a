// Reading the selected text on the X11 desktop of scripts/desktop-session.sh:
// PRIMARY is asked off the GUI thread, so an owner that never answers (an
// xclip that owns it, stopped) holds neither the main loop nor the read
// longer than its short deadline, and is logged once however often asked.

#include <signal.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "context/screen_text_reader.h"
#include "platform/linux/desktop/atspi_accessibility.h"
#include "platform/linux/desktop/primary_selection_readers.h"
#include "platform/linux/desktop/x11_workspace.h"
#include "platform/linux/qt_main_executor.h"
#include "support/child_process.h"
#include "support/desktop_target_app.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"

namespace voxlet {
namespace {

using namespace std::chrono_literals;

// One read: its answer, whether the main loop ran while it was asked, and
// how long it took.
struct Read {
  std::optional<std::string> text;
  bool loopRanMeanwhile = false;
  std::chrono::milliseconds took{};
};

Read readSelection(const ScreenTextReader& reader) {
  struct Shared {
    std::mutex mutex;
    bool answered = false;
    bool loopRanMeanwhile = false;
    bool loopRan = false;
    std::optional<std::string> text;
  };
  auto shared = std::make_shared<Shared>();
  QElapsedTimer clock;
  clock.start();
  reader.selectedText([shared](std::optional<std::string> text) {
    std::lock_guard lock(shared->mutex);
    shared->text = std::move(text);
    shared->answered = true;
  });
  // Posted after the call returned: runs before the answer only when the
  // call left the main loop free.
  QTimer::singleShot(0, [shared] {
    std::lock_guard lock(shared->mutex);
    shared->loopRanMeanwhile = !shared->answered;
    shared->loopRan = true;
  });
  const bool answered = testing::pumpUntil(
      [&] {
        std::lock_guard lock(shared->mutex);
        return shared->answered && shared->loopRan;
      },
      30s);
  EXPECT_TRUE(answered);
  Read read;
  read.took = std::chrono::milliseconds(clock.elapsed());
  std::lock_guard lock(shared->mutex);
  read.text = shared->text;
  read.loopRanMeanwhile = shared->loopRanMeanwhile;
  return read;
}

// Reads until the selection says `expected`, a read every 200 ms: reading
// without a pause floods the X server and keeps the owner from taking it.
bool readsWithin(ScreenTextReader& reader, const std::string& expected, std::chrono::milliseconds limit) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < limit.count()) {
    if (readSelection(reader).text == expected) return true;
    const qint64 next = clock.elapsed() + 200;
    testing::pumpUntil([&] { return clock.elapsed() >= next; }, 1s);
  }
  return false;
}

// An xclip that owns PRIMARY with `text` until it is killed.
bool ownPrimary(QProcess& owner, const char* text) {
  testing::dieWithParent(owner);
  owner.start(QStringLiteral("xclip"), {"-quiet", "-selection", "primary", "-i"});
  if (!owner.waitForStarted()) return false;
  owner.write(text);
  owner.closeWriteChannel();
  return true;
}

TEST(SelectionReadingDesktopTest, AnOwnerThatNeverAnswersHoldsNeitherTheWindowNorTheRead) {
  if (!std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs the X11 desktop session";
  testing::desktopTestApplication();
  testing::LogCapture logs;
  testing::FakeAccessibility accessibility;
  accessibility.trusted = false;  // straight to PRIMARY
  auto primary = makePrimarySelection();
  ASSERT_NE(primary, nullptr);
  ScreenTextReader reader{accessibility, primary.get(), [] { return true; },
                          [](const std::string&, const std::vector<std::string>&) {
                            return std::optional<ScreenTextReader::LabelledNames>();
                          }};

  QProcess owner;
  ASSERT_TRUE(ownPrimary(owner, "Alice in Paris"));
  ASSERT_TRUE(readsWithin(reader, "Alice in Paris", 20s));

  ASSERT_EQ(::kill(static_cast<pid_t>(owner.processId()), SIGSTOP), 0);
  for (int i = 0; i < 3; ++i) {
    const Read read = readSelection(reader);
    EXPECT_TRUE(read.loopRanMeanwhile) << "read " << i << " held the main loop";
    EXPECT_EQ(read.text, std::nullopt);
    EXPECT_LT(read.took, X11PrimarySelection::kDeadline + 1500ms) << "read " << i;
  }
  size_t said = 0;
  for (const auto& line : logs.lines()) said += line.find("did not answer") != std::string::npos;
  EXPECT_EQ(said, 1u) << "one line for a silent owner, not one per selection";

  // The stopped owner goes (xclip, woken, ends on the requests whose windows
  // are gone); the next owner's selection is read again.
  owner.kill();
  owner.waitForFinished();
  QProcess next;
  ASSERT_TRUE(ownPrimary(next, "Bob in Rome"));
  EXPECT_TRUE(readsWithin(reader, "Bob in Rome", 20s));
  next.kill();
  next.waitForFinished();
}

// A password field's selection is read by neither road, although the
// selection sits in PRIMARY as well (as with a toolkit that puts it there);
// the same text in an ordinary field is read.
TEST(SelectionReadingDesktopTest, APasswordFieldIsReadByNeitherRoad) {
  if (!std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "needs the X11 desktop session";
  testing::desktopTestApplication();
  QtMainExecutor main;
  setMainExecutor(&main);
  auto workspace = X11Workspace::create(main);
  ASSERT_TRUE(workspace.ok()) << workspace.error().message;
  auto accessibility = AtspiAccessibility::create(workspace->get());
  ASSERT_TRUE(accessibility.ok()) << accessibility.error().message;
  ASSERT_TRUE((*accessibility)->isProcessTrusted());
  auto primary = makePrimarySelection();
  ASSERT_NE(primary, nullptr);
  ScreenTextReader reader{**accessibility, primary.get(), [] { return true; },
                          [](const std::string&, const std::vector<std::string>&) {
                            return std::optional<ScreenTextReader::LabelledNames>();
                          }};
  const std::string secret = "hunter2 sesame";
  QProcess owner;
  ASSERT_TRUE(ownPrimary(owner, secret.c_str()));

  for (const QByteArray& mode : {QByteArray("password"), QByteArray("lineedit")}) {
    SCOPED_TRACE(mode.toStdString());
    testing::DesktopTargetApp target;
    ASSERT_TRUE(target.start(mode, {secret, 0, static_cast<int>(secret.size())}));
    std::shared_ptr<AccessibleElement> element;
    ASSERT_TRUE(testing::pumpUntil([&] {
      auto focused = (*accessibility)->focusedElement();
      if (focused.ok()) element = *focused;
      return element != nullptr && element->isEditable();
    }, 30s));
    EXPECT_EQ(element->hidesItsText(), mode == "password") << element->role();
    EXPECT_EQ(readSelection(reader).text, mode == "password" ? std::nullopt : std::optional<std::string>(secret));
  }
  owner.kill();
  owner.waitForFinished();
  setMainExecutor(nullptr);
}

}  // namespace
}  // namespace voxlet
