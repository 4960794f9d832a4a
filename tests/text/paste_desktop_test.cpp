// Pasting and in-place replacement into a Qt line edit of another process,
// through XTest and AT-SPI (run inside scripts/desktop-session.sh).

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusVariant>
#include <QProcess>
#include <cstdlib>

#include "cloud/api_service.h"
#include "cloud/http_client.h"
#include "platform/linux/desktop/atspi_accessibility.h"
#include "platform/linux/desktop/qt_pasteboard.h"
#include "platform/linux/desktop/x11_workspace.h"
#include "platform/linux/desktop/xtest_key_synthesizer.h"
#include "platform/linux/net/curl_url_session.h"
#include "platform/linux/qt_main_executor.h"
#include "platform/secret_store.h"
#include "platform/user_defaults.h"
#include "support/desktop_target_app.h"
#include "support/fake_desktop.h"
#include "support/loopback_http_server.h"
#include "text/paste_service.h"
#include "text/transformation_tracker.h"
#include "text/voxlet_paste_metadata.h"

namespace voxlet {
namespace {

using testing::DesktopTargetApp;
using testing::pumpUntil;

class NoHistory final : public RecentDictations {
 public:
  void add(const std::string&) override {}
  std::optional<std::string> formattedContext() const override { return std::nullopt; }
};

class FixedRewriter final : public PasteRewriter {
 public:
  explicit FixedRewriter(std::string answer) : answer_(std::move(answer)) {}
  Task<Result<std::string>> correct(std::string, std::string) override { co_return answer_; }
  Task<Result<std::string>> transform(std::string, std::optional<std::string>, std::optional<std::string>,
                                      CancellationToken) override {
    co_return answer_;
  }
  bool isLocalModelLoaded() const override { return false; }

 private:
  std::string answer_;
};

class NoContext final : public FrontmostContext {
 public:
  std::pair<std::optional<std::string>, std::optional<std::string>> frontmostBundleIdAndSite() override { return {}; }
};

// The clipboard's text as another application reads it, while our event
// loop goes on (we may own the clipboard and have to serve the read).
std::optional<std::string> clipboardAsXclipReadsIt() {
  QProcess xclip;
  xclip.start(QStringLiteral("xclip"), {"-selection", "clipboard", "-o", "-t", "text/plain"});
  if (!pumpUntil([&] { return xclip.state() == QProcess::NotRunning; })) {
    xclip.kill();
    xclip.waitForFinished();
    return std::nullopt;
  }
  if (xclip.exitStatus() != QProcess::NormalExit || xclip.exitCode() != 0) return std::nullopt;
  return xclip.readAllStandardOutput().toStdString();
}

void setAccessibilityEnabled(bool on) {
  QDBusInterface bus(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                     QStringLiteral("org.freedesktop.DBus.Properties"), QDBusConnection::sessionBus());
  bus.call(QStringLiteral("Set"), QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"),
           QVariant::fromValue(QDBusVariant(on)));
}

class PasteDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the desktop session (DISPLAY unset)";
    testing::desktopTestApplication();
    executor_ = std::make_unique<QtMainExecutor>();
    setMainExecutor(executor_.get());
    auto keys = XTestKeySynthesizer::create();
    ASSERT_TRUE(keys.ok()) << keys.error().message;
    keys_ = std::move(keys).value();
    auto workspace = X11Workspace::create(*executor_);
    ASSERT_TRUE(workspace.ok()) << workspace.error().message;
    workspace_ = std::move(workspace).value();
    auto accessibility = AtspiAccessibility::create(workspace_.get());
    ASSERT_TRUE(accessibility.ok()) << accessibility.error().message;
    accessibility_ = std::move(accessibility).value();
    pasteboard_ = std::make_unique<QtPasteboard>();
    pasteService_ = std::make_unique<PasteService>(*executor_, *keys_, *workspace_);
  }
  void TearDown() override {
    setAccessibilityEnabled(true);
    if (executor_) setMainExecutor(nullptr);
  }

  // Starts the target and waits until it is the frontmost application.
  bool startTarget(DesktopTargetApp& target, const testing::TargetAppOptions& options) {
    if (!target.start("lineedit", options)) return false;
    return pumpUntil([&] {
      auto app = workspace_->frontmostApplication();
      return app && app->processIdentifier == target.pid();
    });
  }

  std::unique_ptr<TransformationTracker> makeTracker(PasteRewriter& rewriter) {
    settings_.useLocalLLM = false;
    settings_.preTransformWithAPI = false;
    return std::make_unique<TransformationTracker>(TransformationTracker::Collaborators{
        *executor_, settings_, *pasteboard_, *pasteService_, *keys_, *accessibility_, *workspace_, sounds_, history_,
        rewriter, context_, nullptr});
  }

  bool run(Task<bool> task) {
    auto done = std::make_shared<std::optional<bool>>();
    spawn(*executor_, std::move(task), [done](bool ok) { *done = ok; });
    EXPECT_TRUE(pumpUntil([&] { return done->has_value(); }));
    return done->value_or(false);
  }

  std::unique_ptr<QtMainExecutor> executor_;
  std::unique_ptr<XTestKeySynthesizer> keys_;
  std::unique_ptr<X11Workspace> workspace_;
  std::unique_ptr<AtspiAccessibility> accessibility_;
  std::unique_ptr<QtPasteboard> pasteboard_;
  std::unique_ptr<PasteService> pasteService_;
  UserDefaults defaults_;
  MemorySecretStore secrets_;
  AppSettings settings_{defaults_, secrets_};
  testing::RecordingSoundPlayer sounds_;
  NoHistory history_;
  NoContext context_;
};

TEST_F(PasteDesktopTest, PasteServicePastesIntoAnotherProcess) {
  DesktopTargetApp target;
  ASSERT_TRUE(startTarget(target, {}));
  const std::string text = "pasted by Voxlet \u2713 & <friends>";
  EXPECT_EQ(VoxletPasteMetadata::writeText(*pasteboard_, text, VoxletPasteMetadata::current(false, 1.5)), PasteboardWrite::took);
  pasteService_->paste();
  EXPECT_TRUE(target.waitForText(text)) << target.lastText().value_or("<nothing>");
}

TEST_F(PasteDesktopTest, AccessibilityReplacesTheSelectedWord) {
  DesktopTargetApp target;
  ASSERT_TRUE(startTarget(target, {"hello brave world", 6, 5}));
  ASSERT_TRUE(accessibility_->isProcessTrusted());

  FixedRewriter rewriter("BOLD");
  auto tracker = makeTracker(rewriter);
  TransformationTracker::InsertionPoint point;
  ASSERT_TRUE(pumpUntil([&] { return (point = tracker->captureInsertionPoint()).element != nullptr; }));
  EXPECT_EQ(point.location, 6);
  EXPECT_EQ(point.element->selectedText().valueOr(""), "brave");
  EXPECT_EQ(point.element->selectedTextRange().valueOr({}), (TextRange{6, 5}));

  const auto app = workspace_->frontmostApplication();
  tracker->recordPaste("brave", point.location, point.element, app->bundleIdentifier);
  ASSERT_FALSE(tracker->pending()->usesFallback);
  EXPECT_TRUE(run(tracker->transform()));
  EXPECT_TRUE(target.waitForText("hello BOLD world")) << target.lastText().value_or("<nothing>");
  EXPECT_EQ(sounds_.played.back(), "Submarine");
  EXPECT_EQ(pasteboard_->changeCount(), 0) << "the accessibility road leaves the clipboard alone";
}

// "Hello world" was pasted after "Dear Ann, "; then the user edits the field
// before the tap. Accessibility replaces the pasted words where they are now,
// and nothing once they are gone.
TEST_F(PasteDesktopTest, AccessibilityReplacementFollowsTheUsersEdits) {
  struct Case {
    const char* name;
    TextRange edit;
    const char* typed;
    const char* afterEdit;
    const char* expected;
    const char* sound;
  };
  const Case cases[] = {
      {"typed before the paste", {0, 0}, "Hi! ", "Hi! Dear Ann, Hello world", "Hi! Dear Ann, Rewritten.", "Submarine"},
      {"changed inside the paste", {16, 5}, "there", "Dear Ann, Hello there", "Dear Ann, Hello there", "Basso"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopTargetApp target;
    ASSERT_TRUE(startTarget(target, {"Dear Ann, Hello world", 21, 0}));
    FixedRewriter rewriter("Rewritten.");
    auto tracker = makeTracker(rewriter);
    TransformationTracker::InsertionPoint point;
    ASSERT_TRUE(pumpUntil([&] { return (point = tracker->captureInsertionPoint()).element != nullptr; }));
    ASSERT_EQ(point.location, 21);
    const auto app = workspace_->frontmostApplication();
    tracker->recordPaste("Hello world", 10, point.element, app->bundleIdentifier);

    ASSERT_TRUE(point.element->setSelectedTextRange(c.edit).ok());
    ASSERT_TRUE(point.element->setSelectedText(c.typed).ok());
    ASSERT_TRUE(target.waitForText(c.afterEdit)) << target.lastText().value_or("<nothing>");

    EXPECT_EQ(run(tracker->transform()), std::string(c.sound) == "Submarine");
    EXPECT_EQ(sounds_.played.back(), c.sound);
    if (std::string(c.sound) == "Submarine") {
      EXPECT_TRUE(target.waitForText(c.expected)) << target.lastText().value_or("<nothing>");
    } else {
      EXPECT_FALSE(target.waitForText("Dear Ann, Rewritten.", std::chrono::milliseconds(500)));
    }
    EXPECT_EQ(point.element->text().valueOr(""), c.expected);
  }
}

// A line edit that holds at most 50 characters, "Hello world" dictated
// between the user's words. The answer with the old text would not fit,
// the result does: every word of the user's stays. A result that does not
// fit either is undone: the field keeps its text, and the user is told.
TEST_F(PasteDesktopTest, ABoundedFieldKeepsTheUsersWordsAroundTheReplacement) {
  struct Case {
    const char* answer;
    const char* expected;
    const char* sound;
  };
  const std::string before = "Dear Ann, Hello world. See you soon!";
  for (const auto& c :
       {Case{"Rewritten by the cloud.", "Dear Ann, Rewritten by the cloud.. See you soon!", "Submarine"},
        Case{"Rewritten by the cloud, and much longer.", "Dear Ann, Hello world. See you soon!", "Basso"}}) {
    SCOPED_TRACE(c.answer);
    DesktopTargetApp target;
    ASSERT_TRUE(startTarget(target, {before, 21, 0, 50}));
    FixedRewriter rewriter(c.answer);
    auto tracker = makeTracker(rewriter);
    std::vector<std::string> told;
    tracker->onFailure = [&](const std::string& why) { told.push_back(why); };
    TransformationTracker::InsertionPoint point;
    ASSERT_TRUE(pumpUntil([&] { return (point = tracker->captureInsertionPoint()).element != nullptr; }));
    ASSERT_EQ(point.location, 21);
    const auto app = workspace_->frontmostApplication();
    tracker->recordPaste("Hello world", 10, point.element, app->bundleIdentifier);

    const bool replaced = std::string(c.sound) == "Submarine";
    EXPECT_EQ(run(tracker->transform()), replaced);
    EXPECT_TRUE(target.waitForText(c.expected)) << target.lastText().value_or("<nothing>");
    EXPECT_EQ(point.element->text().valueOr(""), c.expected);
    EXPECT_EQ(sounds_.played.back(), c.sound);
    EXPECT_EQ(told, replaced ? std::vector<std::string>{}
                             : std::vector<std::string>{TransformationTracker::kCouldNotReplace});
    EXPECT_EQ(pasteboard_->changeCount(), 0) << "no keys after an edit the field did not keep";
  }
}

// The rewrites of the production graph: both go to the cloud's transform
// request, with the correction's instruction or the application's prompt.
class CloudRewriter final : public PasteRewriter {
 public:
  explicit CloudRewriter(APIService& api) : api_(api) {}
  Task<Result<std::string>> correct(std::string systemPrompt, std::string userText) override {
    auto result = co_await api_.transform(std::move(userText), std::move(systemPrompt));
    co_return result;
  }
  Task<Result<std::string>> transform(std::string text, std::optional<std::string>, std::optional<std::string>,
                                      CancellationToken) override {
    auto result = co_await api_.transform(std::move(text), "Rewrite this.");
    co_return result;
  }
  bool isLocalModelLoaded() const override { return false; }

 private:
  APIService& api_;
};

// "Hello world" dictated after "Dear Ann, "; the cloud answers the tap with
// a blank text, as it does for a safety-blocked answer. The field keeps the
// dictation, the failure sound plays and the reason is told.
TEST_F(PasteDesktopTest, ABlankCloudAnswerLeavesTheDictationInTheField) {
  struct Case {
    const char* name;
    const char* answer;
    bool correction;
  };
  for (const auto& c : {Case{"Transform, empty", R"({"text":""})", false},
                        Case{"Transform, blanks", R"({"text":"  \n "})", false},
                        Case{"correction, empty", R"({"text":""})", true}}) {
    SCOPED_TRACE(c.name);
    testing::LoopbackHttpServer server;
    server.addRoute("/api/voxlet/transform", testing::LoopbackHttpServer::Route::bytes(c.answer, "application/json"));
    HTTPClient http(CurlUrlSession::factory(), *executor_);
    APIService api(http, settings_, executor_->clock());
    api.setBaseURL(server.baseUrl());
    CloudRewriter rewriter(api);
    DesktopTargetApp target;
    ASSERT_TRUE(startTarget(target, {"Dear Ann, Hello world", 21, 0}));
    auto tracker = makeTracker(rewriter);
    std::vector<std::string> told;
    tracker->onFailure = [&](const std::string& why) { told.push_back(why); };
    TransformationTracker::InsertionPoint point;
    ASSERT_TRUE(pumpUntil([&] { return (point = tracker->captureInsertionPoint()).element != nullptr; }));
    const auto app = workspace_->frontmostApplication();
    tracker->recordPaste("Hello world", 10, point.element, app->bundleIdentifier);

    EXPECT_FALSE(run(c.correction ? tracker->performContextCorrection() : tracker->transform()));
    EXPECT_EQ(server.requestsFor("/api/voxlet/transform").size(), 1u);
    EXPECT_EQ(sounds_.played.back(), "Basso");
    EXPECT_EQ(told, std::vector<std::string>{TransformationTracker::kRewriteCameBackEmpty});
    EXPECT_FALSE(target.waitForText("Dear Ann, ", std::chrono::milliseconds(500)));
    EXPECT_EQ(point.element->text().valueOr(""), "Dear Ann, Hello world");
    EXPECT_EQ(target.lastText().value_or("Dear Ann, Hello world"), "Dear Ann, Hello world");
  }
}

// Text that is no UTF-8 never reaches the accessibility bus (libdbus would
// abort the process), and the field keeps its words.
TEST_F(PasteDesktopTest, AnInsertOfTextThatIsNoUtf8IsRefusedAndTheFieldKeepsItsWords) {
  DesktopTargetApp target;
  ASSERT_TRUE(startTarget(target, {"Dear Ann, Hello world", 10, 11}));
  std::shared_ptr<AccessibleElement> element;
  ASSERT_TRUE(pumpUntil([&] {
    auto focused = accessibility_->focusedElement();
    if (focused.ok()) element = *focused;
    return element != nullptr;
  }));
  ASSERT_EQ(element->selectedText().valueOr(""), "Hello world");
  EXPECT_FALSE(element->setSelectedText("Rewritten\xC3").ok());
  EXPECT_FALSE(element->setSelectedText(std::string("Re") + '\0' + "written").ok());
  EXPECT_EQ(element->text().valueOr(""), "Dear Ann, Hello world");
  // The same field still takes a replacement, the old text out before the
  // new goes in.
  ASSERT_TRUE(element->setSelectedText("Rewritten.").ok());
  EXPECT_TRUE(target.waitForText("Dear Ann, Rewritten.")) << target.lastText().value_or("<nothing>");
  EXPECT_EQ(element->selectedTextRange().valueOr({}), (TextRange{20, 0}));
}

TEST_F(PasteDesktopTest, RangesCountCharactersBeyondTheBasicPlane) {
  DesktopTargetApp target;
  // QLineEdit counts UTF-16 units: the emoji takes two, so "brave" is 9..14.
  ASSERT_TRUE(startTarget(target, {"\U0001F600 hello brave world", 9, 5}));
  std::shared_ptr<AccessibleElement> element;
  ASSERT_TRUE(pumpUntil([&] {
    auto focused = accessibility_->focusedElement();
    if (focused.ok()) element = *focused;
    return element != nullptr;
  }));
  EXPECT_EQ(element->selectedText().valueOr(""), "brave");
  EXPECT_EQ(element->selectedTextRange().valueOr({}), (TextRange{8, 5}));
  ASSERT_TRUE(element->setSelectedText("BOLD").ok());
  EXPECT_TRUE(target.waitForText("\U0001F600 hello BOLD world")) << target.lastText().value_or("<nothing>");
}

TEST_F(PasteDesktopTest, SelectionChangesAreObserved) {
  DesktopTargetApp target;
  ASSERT_TRUE(startTarget(target, {"one two three", 0, 0}));
  int changes = 0;
  auto subscription = accessibility_->observeSelectionChanges([&] { ++changes; });
  std::shared_ptr<AccessibleElement> element;
  ASSERT_TRUE(pumpUntil([&] {
    auto focused = accessibility_->focusedElement();
    if (focused.ok()) element = *focused;
    return element != nullptr;
  }));
  ASSERT_TRUE(element->setSelectedTextRange({4, 3}).ok());
  EXPECT_EQ(element->selectedText().valueOr(""), "two");
  EXPECT_TRUE(pumpUntil([&] { return changes > 0; }, std::chrono::seconds(5)));
  subscription.reset();
}

TEST_F(PasteDesktopTest, FallbackReplacesWhenAccessibilityIsOff) {
  DesktopTargetApp target;
  // Caret right after "brave", as after pasting it.
  ASSERT_TRUE(startTarget(target, {"hello brave world", 11, 0}));
  setAccessibilityEnabled(false);
  FixedRewriter rewriter("BOLD");
  auto tracker = makeTracker(rewriter);
  const auto point = tracker->captureInsertionPoint();
  EXPECT_EQ(point.element, nullptr);

  const auto app = workspace_->frontmostApplication();
  tracker->recordPaste("brave", 6, point.element, app->bundleIdentifier);
  ASSERT_TRUE(tracker->pending()->usesFallback);
  EXPECT_TRUE(run(tracker->transform()));
  EXPECT_TRUE(target.waitForText("hello BOLD world")) << target.lastText().value_or("<nothing>");
  const auto record = VoxletPasteMetadata::fromJson(pasteboard_->data(VoxletPasteMetadata::pasteboardType()).value_or(""));
  ASSERT_TRUE(record.ok());
  EXPECT_EQ(record->t, "x");
}

// The key road into a real field whose application takes no accessibility
// edits (as a browser's): the user selected the dictation before the tap.
// The selection is cleared first, so the keys delete the dictation alone.
TEST_F(PasteDesktopTest, KeyRoadClearsTheSelectedDictationFirst) {
  DesktopTargetApp target;
  ASSERT_TRUE(startTarget(target, {"Dear Ann,  and more", 10, 0}));
  ASSERT_TRUE(accessibility_->isProcessTrusted());
  // The workspace names the field's application as a browser.
  testing::FakeWorkspace browser;
  browser.activate("firefox");
  FixedRewriter rewriter("Rewritten.");
  settings_.useLocalLLM = false;
  settings_.preTransformWithAPI = false;
  TransformationTracker tracker({*executor_, settings_, *pasteboard_, *pasteService_, *keys_, *accessibility_,
                                 browser, sounds_, history_, rewriter, context_, nullptr});
  TransformationTracker::InsertionPoint point;
  ASSERT_TRUE(pumpUntil([&] { return (point = tracker.captureInsertionPoint()).element != nullptr; }));
  ASSERT_EQ(point.location, 10);
  ASSERT_EQ(VoxletPasteMetadata::writeText(*pasteboard_, "Hello world", VoxletPasteMetadata::current(false, 1.5)),
            PasteboardWrite::took);
  pasteService_->paste();
  ASSERT_TRUE(target.waitForText("Dear Ann, Hello world and more")) << target.lastText().value_or("<nothing>");
  tracker.recordPaste("Hello world", point.location, point.element, "firefox");
  ASSERT_TRUE(tracker.pending()->usesFallback);

  ASSERT_TRUE(point.element->setSelectedTextRange({10, 11}).ok());
  ASSERT_TRUE(pumpUntil([&] { return point.element->selectedText().valueOr("") == "Hello world"; }));
  EXPECT_TRUE(run(tracker.performContextCorrection()));
  EXPECT_TRUE(target.waitForText("Dear Ann, Rewritten. and more")) << target.lastText().value_or("<nothing>");
  EXPECT_EQ(sounds_.played.back(), "Submarine");
}

// With auto-copy off, the clipboard is the user's: the key road pastes the
// replacement, then another application reads the user's copy again.
TEST_F(PasteDesktopTest, FallbackGivesTheUsersClipboardBack) {
  if (std::getenv("WAYLAND_DISPLAY")) GTEST_SKIP() << "the X11 clipboard";
  DesktopTargetApp target;
  ASSERT_TRUE(startTarget(target, {"hello brave world", 11, 0}));
  const std::string copied = "what the user copied \u2713";
  QProcess owner;
  owner.start(QStringLiteral("xclip"), {"-quiet", "-selection", "clipboard", "-t", "text/plain", "-i"});
  ASSERT_TRUE(owner.waitForStarted());
  owner.write(copied.data(), static_cast<qint64>(copied.size()));
  owner.closeWriteChannel();
  ASSERT_TRUE(pumpUntil([&] { return clipboardAsXclipReadsIt() == copied; }));

  setAccessibilityEnabled(false);
  FixedRewriter rewriter("BOLD");
  auto tracker = makeTracker(rewriter);
  settings_.autoCopyToClipboard = false;
  const auto app = workspace_->frontmostApplication();
  tracker->recordPaste("brave", 6, nullptr, app->bundleIdentifier);
  EXPECT_TRUE(run(tracker->transform()));
  EXPECT_TRUE(target.waitForText("hello BOLD world")) << target.lastText().value_or("<nothing>");
  EXPECT_TRUE(pumpUntil([&] { return clipboardAsXclipReadsIt() == copied; }))
      << "read back: " << clipboardAsXclipReadsIt().value_or("<nothing>");
  if (owner.state() != QProcess::NotRunning) {
    owner.kill();
    owner.waitForFinished();
  }
}

}  // namespace
}  // namespace voxlet
