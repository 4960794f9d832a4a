// The main window on the offscreen platform, bound to a scripted application
// state: which card each recording state shows, the header's buttons and
// sheets, the cards' buttons, the model download rows read from a temporary
// models folder, the status bar, and the rules behind their texts. Grabs of
// each card at the minimum size go to the build folder.

#include "ui/main_window/main_window.h"

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QScrollBar>

#include "support/test_paths.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <fstream>

#include "app/transcriber_availability.h"
#include "models/model_hosts.h"
#include "platform/user_defaults.h"
#include "support/fake_desktop.h"
#include "support/offscreen_application.h"
#include "support/scripted_window_state.h"
#include "support/temp_home.h"
#include "support/fake_audio_devices.h"
#include "support/label_fit.h"
#include "support/text_contrast.h"
#include "support/virtual_time_executor.h"
#include "ui/notice_label.h"
#include "ui/settings/system_audio_transcription_view.h"

namespace voxlet {
namespace {

using testing::ScriptedWindowState;

using BootKind = ModelBootstrapService::Kind;

class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest() { testing::offscreenApplication(); }

  MainWindowServices services() {
    MainWindowServices s{app,       downloader, BootstrapProgress{bootState, bootProgress, bootText},
                         shortcut,  pasteboard, main};
    s.connectedPluginNames = &plugins;
    s.isChromeExtensionConnected = &extension;
    s.claudeAgentCount = &agents;
    s.recordKey = &recordKey;
    return s;
  }

  std::unique_ptr<MainWindow> makeWindow() {
    auto window = std::make_unique<MainWindow>(services());
    window->resize(480, 520);
    window->show();
    return window;
  }

  template <typename T>
  static T* find(QWidget* root, const char* name) {
    for (T* child : root->findChildren<T*>(name))
      if (child->isVisibleTo(root)) return child;
    return nullptr;
  }
  static std::string textOf(QWidget* root, const char* name) {
    auto* label = find<QLabel>(root, name);
    if (!label) return "<none>";
    // A notice too long for the window shows its beginning; its whole text is what it says.
    if (auto* notice = dynamic_cast<NoticeLabel*>(label)) return notice->notice().toStdString();
    return label->text().toStdString();
  }
  static void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  static void grab(QWidget& window, const std::string& name) {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    window.grab().save(QString::fromStdString(std::string(VOXLET_BINARY_DIR "/main_window_") + name + ".png"));
  }

  void writeChunk(WhisperModel model, int index, size_t bytes) {
    std::filesystem::create_directories(home.voxlet() / "models");
    std::ofstream(model_layout::chunkFile(model_layout::whisperModelFile(model), index)) << std::string(bytes, 'x');
  }

  testing::TempHome home;
  testing::VirtualTimeExecutor main;
  UserDefaults defaults;
  ModelDownloadService downloader{main, [](UrlSessionConfiguration) { return std::unique_ptr<UrlSession>(); },
                                  defaults};
  Published<ModelBootstrapService::BootstrapState> bootState{ModelBootstrapService::BootstrapState::of(BootKind::ready)};
  Published<double> bootProgress{0};
  Published<std::string> bootText;
  Published<bool> shortcut{true};
  Published<std::vector<std::string>> plugins;
  Published<bool> extension{false};
  Published<size_t> agents{0};
  Published<RecordKey> recordKey{RecordKey::rightSuper};
  testing::FakePasteboard pasteboard;
  ScriptedWindowState app;
};

// The idle card names the record key of the settings, and a new choice at
// once, at the smallest and a large window size.
TEST_F(MainWindowTest, IdleHintNamesTheChosenRecordKey) {
  auto window = makeWindow();
  app.stateValue = RecordingState::idle();
  settle();
  EXPECT_EQ(textOf(window->stateContent(), "recordHint"), "Press Right Super to record");
  recordKey.set(RecordKey::rightCtrl);
  EXPECT_EQ(textOf(window->stateContent(), "recordHint"), "Press Right Ctrl to record");
  window->resize(window->minimumSize());
  grab(*window, "idle_right_ctrl_min");
  window->resize(1280, 900);
  grab(*window, "idle_right_ctrl_large");
  recordKey.set(RecordKey::menu);
  EXPECT_EQ(textOf(window->stateContent(), "recordHint"), "Press Menu to record");
}

// While the status icon is in no tray, the window says that closing it keeps
// Voxlet running and how to bring it back; once a tray takes the icon the
// line goes.
TEST_F(MainWindowTest, WithoutATrayIconTheWindowSaysWhatClosingItDoes) {
  Published<bool> trayIconShown{false};
  auto withTray = services();
  withTray.trayIconShown = &trayIconShown;
  MainWindow window(withTray);
  window.resize(480, 520);
  window.show();
  EXPECT_EQ(textOf(&window, "trayNotice"),
            "No tray icon on this desktop yet: closing this window keeps Voxlet running. Start Voxlet again (from the "
            "applications menu) to bring the window back.");
  trayIconShown.set(true);
  EXPECT_EQ(find<QLabel>(&window, "trayNotice"), nullptr);
  trayIconShown.set(false);
  EXPECT_NE(find<QLabel>(&window, "trayNotice"), nullptr);
}

// Where the compositor shows Voxlet no keys (Wayland without the input
// group), neither the idle card nor the status bar promises the key: they say
// it cannot be read and give the binding that makes one work, for the key
// chosen, ready to copy.
TEST_F(MainWindowTest, AKeyThatCannotBeReadIsNotAnnounced) {
  struct Case {
    RecordKeyDesktop desktop;
    std::string hint;
    std::string binding;
    std::string status;
    bool registered = true;
  };
  const Case cases[] = {
      {{KeyTapsRoad::none, true},
       "Right Super cannot be read on this desktop. To record by key, add this line to sway's config:",
       "bindsym --release Super_R exec voxlet --toggle", "Right Super cannot be read here"},
      // Sway without an X11 display: no key monitor could be set up at all.
      {{KeyTapsRoad::none, true},
       "Right Super cannot be read on this desktop. To record by key, add this line to sway's config:",
       "bindsym --release Super_R exec voxlet --toggle", "Right Super cannot be read here", false},
      {{KeyTapsRoad::xwaylandWindowsOnly, true},
       "Right Super is seen only while an X11 window has the focus. To record by key, add this line to sway's config:",
       "bindsym --release Super_R exec voxlet --toggle", "Right Super works only in X11 windows"},
      {{KeyTapsRoad::none, false},
       "Right Super cannot be read on this desktop. To record by key, add a shortcut in the desktop's keyboard "
       "settings that runs:",
       "voxlet --toggle", "Right Super cannot be read here"},
      {{KeyTapsRoad::evdev, true}, "Press Right Super to record", "<none>", "Shortcut active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint + (c.registered ? "" : ", not registered"));
    recordKey.set(RecordKey::rightSuper);
    shortcut = c.registered;
    auto s = services();
    s.recordKeyDesktop = c.desktop;
    MainWindow window(s);
    window.resize(480, 520);
    window.show();
    app.stateValue = RecordingState::idle();
    settle();
    QWidget* content = window.stateContent();
    EXPECT_EQ(textOf(content, "recordHint"), c.hint);
    EXPECT_EQ(textOf(content, "toggleBinding"), c.binding);
    EXPECT_EQ(textOf(&window, "shortcutText"), c.status);
    if (c.desktop.reach() == RecordKeyReach::everywhere) continue;
    EXPECT_EQ(textOf(content, "inputGroupRoute"), kInputGroupRoute);
    auto* copy = find<QAbstractButton>(content, "copyBinding");
    copy->click();
    EXPECT_EQ(pasteboard.string(), c.binding);
    EXPECT_EQ(copy->text(), "Copied");
    main.advance(kCopiedMarkDuration);
    EXPECT_EQ(copy->text(), "Copy");
    if (c.desktop.road == KeyTapsRoad::none && c.desktop.sway && !c.registered) {
      window.resize(window.minimumSize());
      grab(window, "idle_unreadable_key_min");
      window.resize(1280, 900);
      grab(window, "idle_unreadable_key_large");
      // Every text follows a new choice of key.
      recordKey.set(RecordKey::rightCtrl);
      EXPECT_EQ(textOf(content, "toggleBinding"), "bindsym --release Control_R exec voxlet --toggle");
      EXPECT_EQ(textOf(content, "recordHint").rfind("Right Ctrl cannot be read", 0), 0u);
      EXPECT_EQ(textOf(&window, "shortcutText"), "Right Ctrl cannot be read here");
    }
  }
}

TEST_F(MainWindowTest, EachRecordingStateShowsItsCard) {
  struct Case {
    RecordingState state;
    const char* card;
    const char* titleLabel;
    std::string title;
    const char* grabName;
  };
  const Case cases[] = {
      {RecordingState::idle(), "idleCard", nullptr, "", "idle"},
      {RecordingState::recording(), "recordingCard", "duration", "1:01.2", "recording"},
      {RecordingState::transcribing(), "processingCard", "processingTitle", "Transcribing...", "transcribing"},
      {RecordingState::enhancing(), "processingCard", "processingTitle", "Enhancing...", "enhancing"},
      {RecordingState::done("hello there"), "resultCard", nullptr, "", "done"},
      {RecordingState::error("Microphone permission denied"), "errorCard", "errorTitle", "Something went wrong",
       "error"},
  };
  auto window = makeWindow();
  app.duration = 61.25;
  app.text = "hello there";
  app.original = "hello there";
  app.time = 1.26;
  app.context = "code: Terminal";
  for (const auto& c : cases) {
    app.stateValue = c.state;
    settle();
    QWidget* content = window->stateContent();
    ASSERT_NE(find<QWidget>(content, c.card), nullptr) << c.card;
    if (c.titleLabel) {
      EXPECT_EQ(textOf(content, c.titleLabel), c.title) << c.card;
    }
    grab(*window, c.grabName);
  }
  // The recording card's duration follows the application state.
  app.stateValue = RecordingState::recording();
  app.duration = 3600;
  EXPECT_EQ(textOf(window->stateContent(), "duration"), "60:00.0");
}

// While the microphone is gone and asked for again, the recording card says
// so instead of "Recording...", and its time stands still where the loss
// began; once the microphone is back both go on.
TEST_F(MainWindowTest, TheRecordingCardSaysWhileTheMicrophoneIsAway) {
  auto window = makeWindow();
  app.duration = 4.5;
  app.stateValue = RecordingState::recording();
  settle();
  QWidget* content = window->stateContent();
  EXPECT_EQ(textOf(content, "recordingCaption"), "Recording...");
  app.micWaiting = true;
  EXPECT_EQ(textOf(content, "recordingCaption"), "Microphone lost \u2014 waiting for it to come back");
  const std::string stood = textOf(content, "duration");
  EXPECT_EQ(stood, "0:04.5");
  for (double seconds : {5.0, 8.0, 12.5}) {
    app.duration = seconds;
    EXPECT_EQ(textOf(content, "duration"), stood);
  }
  grab(*window, "recording_microphone_away");
  app.micWaiting = false;
  EXPECT_EQ(textOf(content, "recordingCaption"), "Recording...");
  EXPECT_EQ(textOf(content, "duration"), "0:12.5");
  app.duration = 13;
  EXPECT_EQ(textOf(content, "duration"), "0:13.0");

  // A card built while the microphone is away (the window opened then) says so at once.
  app.stateValue = RecordingState::idle();
  settle();
  app.micWaiting = true;
  app.stateValue = RecordingState::recording();
  settle();
  EXPECT_EQ(textOf(window->stateContent(), "recordingCaption"), "Microphone lost \u2014 waiting for it to come back");
}

// The level meter paints the fills it lies on itself, so that its frames
// repaint nothing behind it: they are the very pixels the cards draw there.
TEST_F(MainWindowTest, TheLevelMeterDrawsTheCardBehindItUnchanged) {
  auto window = makeWindow();
  for (const auto& state : {RecordingState::idle(), RecordingState::recording()}) {
    app.stateValue = state;
    settle();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // The meter has no meta-object of its own: findChildren would take any widget.
    WaveformView* meter = nullptr;
    for (QWidget* child : window->stateContent()->findChildren<QWidget*>())
      if (auto* m = dynamic_cast<WaveformView*>(child); m && m->isVisibleTo(window.get())) meter = m;
    ASSERT_NE(meter, nullptr);
    ASSERT_TRUE(meter->testAttribute(Qt::WA_OpaquePaintEvent));
    const QImage own = meter->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    meter->setBackdrop({});
    const QRect at(meter->mapTo(window.get(), QPoint(0, 0)), meter->size());
    const QImage behind =
        window->grab(at).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(own, behind) << static_cast<int>(state.kind);
  }
}

TEST_F(MainWindowTest, ButtonsAreReachedByTabNamedAndPressedFromTheKeyboard) {
  auto window = makeWindow();
  app.stateValue = RecordingState::idle();
  for (auto sheet : {MainWindowSheet::claudeCode, MainWindowSheet::chromeExtension, MainWindowSheet::entities,
                     MainWindowSheet::history}) {
    EXPECT_TRUE(window->headerButton(sheet)->focusPolicy() & Qt::TabFocus);
    EXPECT_FALSE(window->headerButton(sheet)->accessibleName().isEmpty());
  }
  EXPECT_EQ(window->settingsButton()->accessibleName(), "Settings");
  auto* start = find<QAbstractButton>(window->stateContent(), "startRecording");
  ASSERT_NE(start, nullptr);
  EXPECT_TRUE(start->focusPolicy() & Qt::TabFocus);
  EXPECT_FALSE(start->focusPolicy() & Qt::ClickFocus) << "a click leaves the focus where the user types";
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    const int before = app.starts;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QCoreApplication::sendEvent(start, &press);
    EXPECT_EQ(app.starts, before + 1) << key;
  }
  const int before = app.starts;
  QKeyEvent spaceDown(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
  QKeyEvent spaceUp(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, " ");
  QCoreApplication::sendEvent(start, &spaceDown);
  QCoreApplication::sendEvent(start, &spaceUp);
  EXPECT_EQ(app.starts, before + 1);
}

// The ring shows where the keyboard is: the focus a window hands out by
// itself (at start, or by the program) draws none, Tab's does.
TEST_F(MainWindowTest, TheFocusRingShowsOnlyOnceTheKeyboardMovedTheFocus) {
  auto window = makeWindow();
  window->activateWindow();
  QApplication::setActiveWindow(window.get());
  auto* entities = window->headerButton(MainWindowSheet::entities);
  auto* history = window->headerButton(MainWindowSheet::history);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  const QImage plain = history->grab().toImage();
  history->setFocus(Qt::ActiveWindowFocusReason);
  if (!history->hasFocus()) GTEST_SKIP() << "no window focus on this platform";
  EXPECT_FALSE(showsFocusRing(*history));
  EXPECT_EQ(history->grab().toImage(), plain) << "a ring before any key was pressed";

  entities->setFocus(Qt::OtherFocusReason);
  QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
  QApplication::sendEvent(entities, &tab);
  ASSERT_TRUE(history->hasFocus());
  EXPECT_TRUE(showsFocusRing(*history));
  EXPECT_NE(history->grab().toImage(), plain) << "no ring after Tab";

  // A click hides it until the keyboard moves the focus again.
  entities->setFocus(Qt::MouseFocusReason);
  ASSERT_TRUE(entities->hasFocus());
  EXPECT_FALSE(showsFocusRing(*entities)) << "a ring after a click";
  history->setFocus(Qt::OtherFocusReason);
  EXPECT_FALSE(showsFocusRing(*history)) << "a ring after a click and a programmatic move";
  EXPECT_EQ(history->grab().toImage(), plain);
  QKeyEvent backtab(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
  QApplication::sendEvent(history, &backtab);
  ASSERT_TRUE(entities->hasFocus());
  EXPECT_TRUE(showsFocusRing(*entities)) << "no ring after Shift+Tab";
}

// A card rebuilt under the keyboard hands the focus to the new card's first
// control; a focus elsewhere in the window stays where it is.
TEST_F(MainWindowTest, TheNewCardTakesTheFocusTheOldCardHad) {
  auto window = makeWindow();
  window->activateWindow();
  QApplication::setActiveWindow(window.get());
  app.stateValue = RecordingState::idle();
  auto* start = find<QAbstractButton>(window->stateContent(), "startRecording");
  ASSERT_NE(start, nullptr);
  start->setFocus(Qt::TabFocusReason);
  if (!start->hasFocus()) GTEST_SKIP() << "no window focus on this platform";
  app.stateValue = RecordingState::recording();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  auto* stop = find<QAbstractButton>(window->stateContent(), "stopRecording");
  ASSERT_NE(stop, nullptr);
  EXPECT_TRUE(stop->hasFocus()) << "focus on "
                                << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                                                : std::string("nothing"));

  // The processing card has no control: the place waits for the result card.
  app.stateValue = RecordingState::transcribing();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  for (auto sheet : {MainWindowSheet::entities, MainWindowSheet::history})
    EXPECT_FALSE(window->headerButton(sheet)->hasFocus()) << "the focus fell back to the header";
  app.stateValue = RecordingState::done("hello");
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  QWidget* focus = QApplication::focusWidget();
  ASSERT_NE(focus, nullptr);
  EXPECT_TRUE(window->stateContent()->isAncestorOf(focus)) << focus->objectName().toStdString();

  window->settingsButton()->setFocus(Qt::TabFocusReason);
  app.stateValue = RecordingState::idle();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(window->settingsButton()->hasFocus());
}

// Every word shows whole at the smallest window and at a large one, in
// each card, at the usual text size and at 1.5 times it: nothing cut at a
// label's edge, the status strip included.
class MainWindowFitTest : public MainWindowTest, public ::testing::WithParamInterface<double> {};

TEST_P(MainWindowFitTest, EveryLabelFitsAtTheSmallestAndALargeSize) {
  testing::ScopedTextScale text(GetParam());
  const std::string scale = GetParam() > 1 ? "_large_text" : "";
  auto window = makeWindow();
  app.duration = 12.3;
  const RecordingState states[] = {RecordingState::idle(), RecordingState::recording(),
                                   RecordingState::transcribing(),
                                   RecordingState::done("a result long enough to wrap over more than one line of "
                                                        "the card at the smallest size of the window"),
                                   RecordingState::error("The transcription service could not be reached.")};
  for (const auto& state : states) {
    app.stateValue = state;
    settle();
    for (QSize size : {window->minimumSize(), QSize(1280, 900)}) {
      window->resize(size);
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      const auto cut = testing::cutLabels(window.get());
      EXPECT_TRUE(cut.empty()) << static_cast<int>(state.kind) << " at " << size.width() << "x" << size.height()
                               << ": " << ::testing::PrintToString(cut);
      grab(*window, "fit_" + std::to_string(static_cast<int>(state.kind)) + "_" + std::to_string(size.width()) + scale);
    }
  }
  // The first start's download: its strip above the status bar.
  app.stateValue = RecordingState::idle();
  bootState = ModelBootstrapService::BootstrapState::of(BootKind::downloadingWhisper);
  bootProgress = 0.42;
  bootText = "812.3 MB / 1.62 GB";
  settle();
  window->resize(window->minimumSize());
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  const auto cut = testing::cutLabels(window.get());
  EXPECT_TRUE(cut.empty()) << "downloading: " << ::testing::PrintToString(cut);
  auto* status = find<QWidget>(window.get(), "statusArea");
  ASSERT_NE(status, nullptr);
  EXPECT_LE(status->mapTo(window.get(), QPoint(0, status->height())).y(), window->height())
      << "the status area runs past the window's bottom edge";
  EXPECT_GE(status->height(), status->sizeHint().height()) << "the status area is squeezed";
  grab(*window, "bootstrap_min" + scale);
}

INSTANTIATE_TEST_SUITE_P(TextScales, MainWindowFitTest, ::testing::Values(1.0, 1.5));

TEST_F(MainWindowTest, StartAndStopReachTheApplicationState) {
  auto window = makeWindow();
  app.stateValue = RecordingState::idle();
  auto* start = find<QAbstractButton>(window->stateContent(), "startRecording");
  ASSERT_NE(start, nullptr);
  start->click();
  EXPECT_EQ(app.starts, 1);
  app.stateValue = RecordingState::recording();
  settle();
  EXPECT_EQ(find<QAbstractButton>(window->stateContent(), "startRecording"), nullptr);
  auto* stop = find<QAbstractButton>(window->stateContent(), "stopRecording");
  ASSERT_NE(stop, nullptr);
  stop->click();
  EXPECT_EQ(app.stops, 1);
}

// The result card's badge says what became of the text, and follows it once
// the paste is known; with nothing delivered there is no badge. Grabs at the
// smallest and a large size go to the build folder.
TEST_F(MainWindowTest, TheResultBadgeSaysWhatBecameOfTheText) {
  struct Case {
    DeliveryOutcome outcome;
    const char* badge;  // nullptr: no badge
    const char* name;
  };
  const Case cases[] = {
      {DeliveryOutcome::pasted, "Pasted", "pasted"},
      {DeliveryOutcome::copied, "Copied", "copied"},
      {DeliveryOutcome::pastedAndCopied, "Pasted and copied", "pasted_and_copied"},
      {DeliveryOutcome::pressPaste, "Copied — press Ctrl+V", "press_paste"},
      {DeliveryOutcome::notOnClipboard, "Could not put the text on the clipboard — it is in History",
       "not_on_clipboard"},
      {DeliveryOutcome::none, nullptr, "none"},
  };
  auto window = makeWindow();
  app.text = "the dictated words";
  app.delivered = DeliveryOutcome::none;
  app.stateValue = RecordingState::done("the dictated words");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.delivered = c.outcome;
    auto* badge = find<QWidget>(window->stateContent(), "copiedBadge");
    if (!c.badge) {
      EXPECT_EQ(badge, nullptr);
      continue;
    }
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(textOf(window->stateContent(), "copiedBadgeText"), c.badge);
    for (const QSize size : {window->minimumSize(), QSize(1100, 800)}) {
      window->resize(size);
      grab(*window, std::string("result_") + c.name + "_" + std::to_string(size.width()));
      // The badge's words are shown whole at every size (a sentence wraps).
      auto* label = find<QLabel>(window->stateContent(), "copiedBadgeText");
      ASSERT_NE(label, nullptr);
      if (label->wordWrap())
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << size.width();
      else
        EXPECT_GE(label->width(), label->sizeHint().width()) << size.width();
    }
    window->resize(window->minimumSize());
  }
}

TEST_F(MainWindowTest, CopyWritesTheDoneTextAndNewRecordingReturnsToIdle) {
  auto window = makeWindow();
  app.text = "the done text";
  app.stateValue = RecordingState::done("the done text");
  auto* editor = find<QPlainTextEdit>(window->stateContent(), "resultEditor");
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->toPlainText().toStdString(), "the done text");
  editor->setPlainText("edited by the user");
  EXPECT_EQ(app.text.get(), "edited by the user");  // written back at once
  EXPECT_EQ(pasteboard.setString("something else"), PasteboardWrite::took);
  find<QAbstractButton>(window->stateContent(), "copyButton")->click();
  EXPECT_EQ(pasteboard.string(), "the done text");  // the done text, not the edit
  EXPECT_EQ(pasteboard.items().size(), 1u);
  EXPECT_EQ(pasteboard.types(), std::vector<std::string>{std::string(pasteboard_types::plainText)});

  // "New Recording" records: it leaves the result and starts a recording.
  const int startsBefore = app.starts;
  find<QAbstractButton>(window->stateContent(), "newRecordingButton")->click();
  settle();
  EXPECT_EQ(app.resets, 1);
  EXPECT_EQ(app.starts, startsBefore + 1);
  EXPECT_NE(find<QWidget>(window->stateContent(), "idleCard"), nullptr);

  // The error card's button retries nothing: it says it only closes the card.
  app.stateValue = RecordingState::error("boom");
  auto* dismiss = find<QAbstractButton>(window->stateContent(), "tryAgainButton");
  ASSERT_NE(dismiss, nullptr);
  EXPECT_EQ(dismiss->text(), "Dismiss");
  dismiss->click();
  settle();
  EXPECT_EQ(app.resets, 2);
  EXPECT_NE(find<QWidget>(window->stateContent(), "startRecording"), nullptr);
}

// A refused start says what is true: with no model yet, what to set up; with
// the model on its way, only to wait, with nothing to set up and nothing
// shown as a fault. The card where the user acts stays under the refusal,
// which points to it rather than to the window it is in.
TEST_F(MainWindowTest, ARefusedStartSaysWhatToDoOrWhatToWaitFor) {
  struct Case {
    std::string message;
    std::string title;
    std::string shown;
    std::string button;
    std::string symbol;
    QColor symbolColor;
    bool cardBelow;
  };
  const std::string triangle = "exclamationmark.triangle.fill";
  const Case cases[] = {
      {kNoTranscriberAuto, "Not ready to record",
       "No speech model yet. Download one below, or enter a cloud API URL in Settings.", "Dismiss", triangle,
       Theme::error(), true},
      {kNoTranscriberLocalOnly, "Not ready to record",
       "No speech model yet. Download one below (Processing Mode is Local Only).", "Dismiss", triangle,
       Theme::error(), true},
      {kSetAsideModel, "Not ready to record",
       "The speech model file was damaged and has been set aside. Download it again below.", "Dismiss", triangle,
       Theme::error(), true},
      {downloadUnderWayReason(0.0237), "Not ready to record", downloadUnderWayReason(0.0237), "Dismiss", "clock",
       Theme::accentText(), true},
      {downloadUnderWayReason(-1), "Not ready to record", downloadUnderWayReason(-1), "Dismiss", "clock",
       Theme::accentText(), true},
      {kNoTranscriberApiOnly, "Not ready to record", kNoTranscriberApiOnly, "Open Settings", triangle, Theme::error(),
       false},
      {"Microphone permission denied", "Something went wrong", "Microphone permission denied", "Dismiss", triangle,
       Theme::error(), false},
  };
  app.loaded = false;
  app.downloaded = false;
  auto window = makeWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    app.stateValue = RecordingState::error(c.message);
    settle();
    EXPECT_EQ(textOf(window->stateContent(), "errorTitle"), c.title);
    EXPECT_EQ(textOf(window->stateContent(), "errorMessage"), c.shown);
    auto* button = find<QAbstractButton>(window->stateContent(), "tryAgainButton");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text().toStdString(), c.button);
    auto* symbol = find<SymbolView>(window->stateContent(), "errorSymbol");
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->symbol(), c.symbol);
    EXPECT_EQ(symbol->color(), c.symbolColor);
    EXPECT_EQ(find<QWidget>(window->stateContent(), "modelDownloadView") != nullptr, c.cardBelow);
  }
  EXPECT_EQ(downloadUnderWayReason(0.0237), "You can record when the download finishes (2%)");
  app.stateValue = RecordingState::error(downloadUnderWayReason(0.0237));
  grab(*window, "refused_while_downloading");

  // Where no download card is at hand (the models are still loading), the
  // refusal says where it is and offers the way there.
  bootState = ModelBootstrapService::BootstrapState::of(BootKind::loadingModels);
  app.stateValue = RecordingState::error(kNoTranscriberAuto);
  settle();
  EXPECT_EQ(textOf(window->stateContent(), "errorMessage"), kNoTranscriberAuto);
  EXPECT_EQ(find<QAbstractButton>(window->stateContent(), "tryAgainButton")->text(), "Set Up");
  EXPECT_EQ(find<QWidget>(window->stateContent(), "modelDownloadView"), nullptr);
}

// The window says whether it is on the screen, for the floating panel that
// points the user into it: shown, hidden (closed or minimised), gone.
TEST_F(MainWindowTest, TheWindowPublishesWhetherItIsOnTheScreen) {
  Published<bool> onScreen{false};
  auto s = services();
  s.onScreen = &onScreen;
  auto window = std::make_unique<MainWindow>(s);
  EXPECT_FALSE(onScreen.get());
  window->show();
  EXPECT_TRUE(onScreen.get());
  window->close();
  EXPECT_FALSE(onScreen.get());
  window->show();
  EXPECT_TRUE(onScreen.get());
  window->showMinimized();
  EXPECT_FALSE(onScreen.get());
  window->showNormal();
  EXPECT_TRUE(onScreen.get());
  window.reset();
  EXPECT_FALSE(onScreen.get());
}

// With nothing to transcribe, the status bar says why instead of standing
// blank; the download strip leaves a download to the card that shows it.
TEST_F(MainWindowTest, TheStatusBarSaysWhyNothingRecords) {
  struct Case {
    bool apiOnly;
    BootKind bootstrap;
    bool downloading;
    std::string text;
    // The start-up's stand-in Parakeet loading, its model still downloading.
    bool fetchingParakeet = false;
  };
  const Case cases[] = {
      {false, BootKind::ready, false, "No speech model yet"},
      {false, BootKind::downloadingWhisper, false, "You can record when the download finishes"},
      {false, BootKind::ready, true, "You can record when the download finishes"},
      {true, BootKind::ready, false, "No cloud API URL set"},
      {false, BootKind::ready, false, "You can record when the download finishes", true},
  };
  app.loaded = false;
  app.downloaded = false;
  auto window = makeWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    app.apiOnly = c.apiOnly;
    bootState = ModelBootstrapService::BootstrapState::of(c.bootstrap);
    downloader.isDownloading = c.downloading;
    app.parakeetOnDisk = !c.fetchingParakeet;
    app.model = c.fetchingParakeet ? TranscriptionModel::parakeet : TranscriptionModel::whisperLargeV3Turbo;
    app.loading = c.fetchingParakeet;
    window->cloudRoadChanged();
    settle();
    EXPECT_EQ(textOf(window.get(), "notReadyText"), c.text);
    EXPECT_EQ(find<QWidget>(window.get(), "shortcutText"), nullptr);
  }
  // A cloud address serves while Parakeet downloads; a Parakeet on disk is
  // about to serve as it loads.
  for (const auto& [cloud, onDisk] : {std::pair{true, false}, std::pair{false, true}}) {
    app.cloud = cloud;
    app.parakeetOnDisk = onDisk;
    window->cloudRoadChanged();
    settle();
    EXPECT_EQ(find<QWidget>(window.get(), "notReadyText"), nullptr);
    EXPECT_EQ(textOf(window.get(), "shortcutText"), "Shortcut active");
  }
  app.cloud = false;
  app.parakeetOnDisk = true;
  app.loading = false;
  app.model = TranscriptionModel::whisperLargeV3Turbo;
  downloader.isDownloading = false;

  // The first download under way: a refusal keeps its card, which shows the
  // progress; any other error hides it, and the strip shows the download.
  app.apiOnly = false;
  bootState = ModelBootstrapService::BootstrapState::of(BootKind::downloadingWhisper);
  app.stateValue = RecordingState::error(downloadUnderWayReason(0.1));
  settle();
  EXPECT_NE(find<QWidget>(window->stateContent(), "bootstrapProgress"), nullptr);
  EXPECT_EQ(find<QWidget>(window.get(), "downloadStrip"), nullptr);
  app.stateValue = RecordingState::error("Microphone permission denied");
  settle();
  EXPECT_EQ(find<QWidget>(window->stateContent(), "bootstrapProgress"), nullptr);
  EXPECT_NE(find<QWidget>(window.get(), "downloadStrip"), nullptr);

  // A recording can start: the key's state is the news again.
  app.stateValue = RecordingState::idle();
  bootState = ModelBootstrapService::BootstrapState::of(BootKind::ready);
  app.loaded = true;
  window->cloudRoadChanged();
  settle();
  EXPECT_EQ(find<QWidget>(window.get(), "notReadyText"), nullptr);
  EXPECT_EQ(textOf(window.get(), "shortcutText"), "Shortcut active");
}

// A record tap refused while the last recording is transcribed is said in
// the status bar, in place of the key, until the notice folds.
TEST_F(MainWindowTest, ARefusedTapDuringATranscriptionIsSaidInTheStatusBar) {
  auto window = makeWindow();
  app.stateValue = RecordingState::transcribing();
  settle();
  EXPECT_EQ(textOf(window.get(), "shortcutText"), "Shortcut active");
  app.notice = std::string("Still transcribing the last recording");
  EXPECT_EQ(textOf(window.get(), "notReadyText"), "Still transcribing the last recording");
  EXPECT_EQ(find<QWidget>(window.get(), "shortcutText"), nullptr);
  app.notice = std::nullopt;
  EXPECT_EQ(find<QWidget>(window.get(), "notReadyText"), nullptr);
  EXPECT_EQ(textOf(window.get(), "shortcutText"), "Shortcut active");
}

// A notice longer than the status bar has room for (what was left out of a
// recording, at the smallest window) ends in an ellipsis after a whole word,
// never cut at the edge, and its whole text is the label's tooltip and
// accessible name. Where the window is wide it shows whole.
TEST_F(MainWindowTest, ANoticeTooLongForTheStatusBarEndsInAnEllipsisAndStaysWhole) {
  const std::string said = "2 copied items were left out: a recording keeps at most 32 MB of what you copy";
  const QString whole = QString::fromStdString(said);
  auto window = makeWindow();
  app.stateValue = RecordingState::done("hello there");
  app.notice = said;
  settle();
  window->resize(window->minimumSize());
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  auto* label = find<QLabel>(window.get(), "notReadyText");
  ASSERT_NE(label, nullptr);
  const auto cut = testing::cutLabels(window.get());
  EXPECT_TRUE(cut.empty()) << ::testing::PrintToString(cut);
  const QString shown = label->text();
  ASSERT_TRUE(shown.endsWith(QStringLiteral("\u2026"))) << shown.toStdString();
  const QString kept = shown.chopped(1);
  ASSERT_TRUE(whole.startsWith(kept) && kept.size() < whole.size()) << shown.toStdString();
  EXPECT_FALSE(whole.at(kept.size()).isLetterOrNumber()) << "cut mid-word: " << shown.toStdString();
  EXPECT_EQ(label->toolTip(), whole);
  EXPECT_EQ(label->accessibleName(), whole);
  grab(*window, "left_out_notice_min");

  window->resize(1280, 900);
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(label->text(), whole);
  EXPECT_TRUE(label->toolTip().isEmpty());
  EXPECT_EQ(label->accessibleName(), whole);
  EXPECT_TRUE(testing::cutLabels(window.get()).empty());
}

TEST_F(MainWindowTest, OnlyTheTwoExactNoSpeechMessagesGetTheNoSpeechCard) {
  struct Case {
    std::string message;
    std::string title;
    std::string explanation;
  };
  const Case cases[] = {
      {"No speech detected", "No speech detected", "No voice activity was detected during the recording"},
      {"No audio recorded", "No speech detected", "No voice activity was detected during the recording"},
      {"No speech detected.", "Something went wrong", "No speech detected."},
      {"Error: No speech detected", "Something went wrong", "Error: No speech detected"},
      {"no speech detected", "Something went wrong", "no speech detected"},
      {"Microphone permission denied", "Something went wrong", "Microphone permission denied"},
      {"<b>not bold</b>", "Something went wrong", "<b>not bold</b>"},
  };
  auto window = makeWindow();
  for (const auto& c : cases) {
    app.stateValue = RecordingState::error(c.message);
    settle();
    EXPECT_EQ(textOf(window->stateContent(), "errorTitle"), c.title) << c.message;
    EXPECT_EQ(textOf(window->stateContent(), "errorMessage"), c.explanation) << c.message;
    auto* message = find<QLabel>(window->stateContent(), "errorMessage");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
  }
}

// Speech that was heard but came back as no words (a blank answer of the
// cloud or of a model) is no speech; it is not said to have had no voice.
TEST_F(MainWindowTest, ABlankTranscriptionIsNotToldAsNoVoiceActivity) {
  struct Case {
    const char* message;
    bool blank;
    bool explained;  // "No voice activity was detected during the recording" is said
  };
  const Case cases[] = {
      {"No speech detected", true, false},
      {"No speech detected", false, true},
      {"No audio recorded", true, true},
  };
  auto window = makeWindow();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message) + (c.blank ? ", blank" : ""));
    app.stateValue = RecordingState::idle();
    settle();
    app.blank = c.blank;
    app.stateValue = RecordingState::error(c.message);
    settle();
    EXPECT_EQ(textOf(window->stateContent(), "errorTitle"), "No speech detected");
    // find() sees only what is shown: a hidden explanation is none.
    auto* explanation = find<QLabel>(window->stateContent(), "errorMessage");
    EXPECT_EQ(explanation != nullptr, c.explained);
    if (c.explained && explanation) {
      EXPECT_EQ(explanation->text().toStdString(), "No voice activity was detected during the recording");
    }
  }
}

TEST_F(MainWindowTest, SystemAudioViewShowsWhileTheServiceIsActiveOrHoldsText) {
  testing::FakeSystemAudioCapture capture;
  SystemAudioTranscriptionService service{main, std::make_unique<SystemAudioRecorder>(capture, main, main),
                                          [] { return std::pair{0.75, 15.0}; },
                                          [](double, double) { return std::unique_ptr<StreamingTranscriptionService>(); }};
  SystemAudioServiceAdapter adapter(service);
  auto window = makeWindow();
  const auto shown = [&] {
    settle();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    return dynamic_cast<SystemAudioTranscriptionView*>(find<QWidget>(window.get(), "systemAudioTranscription"));
  };
  const auto top = [&](QWidget* w) { return w->mapTo(window.get(), QPoint(0, 0)).y(); };
  EXPECT_EQ(shown(), nullptr);  // no service yet

  app.systemAudio = &adapter;
  EXPECT_EQ(shown(), nullptr);  // inactive and empty
  service.isActive = true;
  ASSERT_NE(shown(), nullptr);
  EXPECT_GT(top(shown()), top(find<QWidget>(window.get(), "idleCard")));
  EXPECT_LT(top(shown()), top(find<QWidget>(window.get(), "startRecording")));
  service.isCapturing = true;
  service.transcribedText = "Hello from the call";
  service.transcribedSegments = std::vector<SystemAudioTranscriptionService::Segment>{{0, 1500, "Hello from the call", 0}};
  service.segmentCount = 1;
  EXPECT_EQ(shown()->rowTexts(), (std::vector<std::string>{"1. Hello from the call"}));
  EXPECT_EQ(shown()->countBadge()->text(), "1");
  EXPECT_EQ(shown()->badgeText()->text(), "Listening");
  grab(*window, "idle_system_audio");

  struct Case {
    RecordingState state;
    bool active;
    bool text;
    bool expected;
    const char* above;  // the element the view follows
    const char* below;  // the element that follows the view
  };
  const Case cases[] = {
      {RecordingState::idle(), false, true, true, "idleCard", "startRecording"},
      {RecordingState::idle(), false, false, false, nullptr, nullptr},
      {RecordingState::recording(), true, false, true, "stopRecording", nullptr},
      {RecordingState::recording(), false, true, false, nullptr, nullptr},  // collected text alone: hidden
      {RecordingState::transcribing(), true, true, false, nullptr, nullptr},
      {RecordingState::done("hi"), true, false, true, "newRecordingButton", "processingDetails"},
      {RecordingState::done("hi"), false, true, true, "newRecordingButton", "processingDetails"},
      {RecordingState::done("hi"), false, false, false, nullptr, nullptr},
      {RecordingState::error("Microphone permission denied"), false, true, true, "errorCard", "tryAgainButton"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state.statusString()) + (c.active ? " active" : "") + (c.text ? " text" : ""));
    app.stateValue = c.state;
    service.isActive = c.active;
    service.transcribedText = c.text ? "Hello from the call" : "";
    ASSERT_EQ(shown() != nullptr, c.expected);
    if (c.above) {
      EXPECT_GT(top(shown()), top(find<QWidget>(window.get(), c.above)));
    }
    if (c.below) {
      EXPECT_LT(top(shown()), top(find<QWidget>(window.get(), c.below)));
    }
  }

  // "Clear" empties the real service's transcript; with capture stopped the view then goes.
  app.stateValue = RecordingState::idle();
  service.isActive = false;
  service.transcribedText = "Hello from the call";
  ASSERT_NE(shown(), nullptr);
  shown()->clearButton()->click();
  EXPECT_EQ(service.transcribedText.get(), "");
  EXPECT_TRUE(service.transcribedSegments.get().empty());
  EXPECT_EQ(shown(), nullptr);
}

TEST_F(MainWindowTest, HeaderButtonsFollowThePluginsAndOpenTheirSheets) {
  auto window = makeWindow();
  window->show();
  auto visible = [&](MainWindowSheet s) { return window->headerButton(s)->isVisible(); };
  EXPECT_FALSE(visible(MainWindowSheet::claudeCode));
  EXPECT_FALSE(visible(MainWindowSheet::chromeExtension));
  EXPECT_TRUE(visible(MainWindowSheet::entities));
  EXPECT_TRUE(visible(MainWindowSheet::history));
  EXPECT_TRUE(window->settingsButton()->isVisible());

  plugins = {"claude_code_helper"};  // only the exact name counts
  EXPECT_FALSE(visible(MainWindowSheet::claudeCode));
  plugins = {"browser", "claude_code"};
  auto* claude = window->headerButton(MainWindowSheet::claudeCode);
  EXPECT_TRUE(claude->isVisible());
  EXPECT_EQ(claude->toolTip().toStdString(), "Claude Code Agents (0)");
  EXPECT_FALSE(claude->badge().has_value());
  agents = 3;
  EXPECT_EQ(claude->toolTip().toStdString(), "Claude Code Agents (3)");
  EXPECT_EQ(claude->badge(), std::optional<size_t>(3));
  extension = true;
  EXPECT_TRUE(visible(MainWindowSheet::chromeExtension));
  window->layout()->activate();
  EXPECT_LT(claude->x(), window->headerButton(MainWindowSheet::chromeExtension)->x());
  EXPECT_LT(window->headerButton(MainWindowSheet::chromeExtension)->x(),
            window->headerButton(MainWindowSheet::entities)->x());
  grab(*window, "header_plugins");

  const MainWindowSheet sheets[] = {MainWindowSheet::claudeCode, MainWindowSheet::chromeExtension,
                                    MainWindowSheet::entities, MainWindowSheet::history};
  const QSize sizes[] = {QSize(400, 500), QSize(500, 600), QSize(600, 520), QSize(480, 420)};
  for (size_t i = 0; i < 4; ++i) {
    window->headerButton(sheets[i])->click();
    QDialog* sheet = window->presentedSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->size(), sizes[i]);
    find<QAbstractButton>(sheet, "sheetDone")->click();
    settle();
    EXPECT_EQ(window->presentedSheet(), nullptr);
  }

  // A plugged-in sheet replaces the stand-in.
  int built = 0;
  window->setSheetFactory(MainWindowSheet::history, [&](QWidget* parent) {
    ++built;
    return makePlaceholderSheet("Real history", QSize(480, 420), parent);
  });
  window->headerButton(MainWindowSheet::history)->click();
  EXPECT_EQ(built, 1);
  EXPECT_EQ(window->presentedSheet()->windowTitle().toStdString(), "Real history");
  int settings = 0;
  window->onSettings = [&] { ++settings; };
  window->settingsButton()->click();
  EXPECT_EQ(settings, 1);
}

TEST_F(MainWindowTest, TheIdleControlFollowsTheBootstrapAndTheModel) {
  struct Case {
    BootKind bootstrap;
    bool loading, loaded, downloaded;
    IdleControl expected;
    const char* widget;
  };
  const Case cases[] = {
      {BootKind::downloadingWhisper, false, false, false, IdleControl::bootstrapProgress, "bootstrapProgress"},
      {BootKind::downloadingLLM, false, true, true, IdleControl::bootstrapProgress, "bootstrapProgress"},
      {BootKind::downloadingGLiNER2, true, false, true, IdleControl::bootstrapProgress, "bootstrapProgress"},
      {BootKind::loadingModels, false, false, true, IdleControl::loadingNote, "loadingNote"},
      {BootKind::ready, true, false, false, IdleControl::loadingNote, "loadingNote"},
      {BootKind::ready, false, false, false, IdleControl::modelDownload, "modelDownloadView"},
      {BootKind::ready, false, true, false, IdleControl::startButton, "startRecording"},
      {BootKind::ready, false, false, true, IdleControl::startButton, "startRecording"},
      {BootKind::checking, false, false, false, IdleControl::startButton, "startRecording"},
      {BootKind::idle, false, false, false, IdleControl::startButton, "startRecording"},
      {BootKind::error, false, false, false, IdleControl::startButton, "startRecording"},
  };
  auto window = makeWindow();
  for (const auto& c : cases) {
    EXPECT_EQ(idleControl(c.bootstrap, c.loading, c.loaded, c.downloaded), c.expected);
    app.downloaded = c.downloaded;
    app.loading = c.loading;
    app.loaded = c.loaded;
    bootState = ModelBootstrapService::BootstrapState::of(c.bootstrap);
    settle();
    EXPECT_NE(find<QWidget>(window->stateContent(), c.widget), nullptr) << c.widget;
  }
  // Parakeet always counts as downloaded.
  app.downloaded = false;
  app.model = TranscriptionModel::parakeet;
  EXPECT_NE(find<QWidget>(window->stateContent(), "startRecording"), nullptr);
}

// Without a model, the download card's hint opens Settings at the API URL, as
// does the API-only "Not ready to record" card; once a cloud address can take
// a recording, the download card gives way to Start.
TEST_F(MainWindowTest, AUsableCloudAddressReplacesTheDownloadCard) {
  app.downloaded = false;
  app.loaded = false;
  auto window = makeWindow();
  int plain = 0, atAddress = 0;
  window->onSettings = [&] { ++plain; };
  window->onCloudSettings = [&] { ++atAddress; };
  settle();
  auto* cloud = find<QAbstractButton>(window->stateContent(), "useCloudButton");
  ASSERT_NE(cloud, nullptr);
  cloud->click();
  EXPECT_EQ(atAddress, 1);
  EXPECT_EQ(plain, 0);

  app.cloud = true;
  window->cloudRoadChanged();
  settle();
  EXPECT_EQ(find<QWidget>(window->stateContent(), "modelDownloadView"), nullptr);
  EXPECT_EQ(find<QWidget>(window->stateContent(), "useCloudButton"), nullptr);
  EXPECT_NE(find<QWidget>(window->stateContent(), "startRecording"), nullptr);
  app.cloud = false;
  window->cloudRoadChanged();
  settle();
  EXPECT_NE(find<QWidget>(window->stateContent(), "modelDownloadView"), nullptr);
  EXPECT_EQ(find<QAbstractButton>(window->stateContent(), "useCloudButton")->text().toStdString(), kUseCloudText);
  // An address is set, but Local Only keeps it unused: the card says what is left to do.
  app.cloudSet = true;
  window->cloudRoadChanged();
  settle();
  EXPECT_EQ(find<QAbstractButton>(window->stateContent(), "useCloudButton")->text().toStdString(), kUseCloudSetText);
  app.cloudSet = false;

  app.stateValue = RecordingState::error(kNoTranscriberApiOnly);
  settle();
  EXPECT_EQ(textOf(window->stateContent(), "errorTitle"), "Not ready to record");
  auto* open = find<QAbstractButton>(window->stateContent(), "tryAgainButton");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->text(), "Open Settings");
  open->click();
  EXPECT_EQ(atAddress, 2);
  EXPECT_EQ(plain, 0);
}

// Where the cloud takes the recordings, a model download started elsewhere
// (Settings) shows below Start with its progress, Pause and Cancel; paused it
// stays to be resumed, and it goes when it ends or is cancelled. The window
// itself starts nothing.
TEST_F(MainWindowTest, ADownloadStartedElsewhereShowsWhereTheCloudTakesTheRecordings) {
  struct Case {
    const char* name;
    bool apiOnly;
    bool loaded;  // a model on disk, loaded: API-only leaves it out of the road
  };
  for (const Case c : {Case{"api_only", true, false}, Case{"api_only_model_loaded", true, true},
                       Case{"auto_with_cloud", false, false}}) {
    SCOPED_TRACE(c.name);
    app.apiOnly = c.apiOnly;
    app.cloud = true;
    app.loaded = c.loaded;
    app.downloaded = c.loaded;
    downloader.isDownloading = false;
    downloader.error = std::nullopt;
    auto window = makeWindow();
    settle();
    EXPECT_EQ(find<QWidget>(window->stateContent(), "modelDownloadView"), nullptr);

    writeChunk(WhisperModel::largev3, 0, 1000);
    downloader.currentModel = WhisperModel::largev3;
    downloader.totalBytes = 3'095'033'483;
    downloader.downloadedBytes = 309'503'348;
    downloader.progress = 0.1;
    downloader.isDownloading = true;
    settle();
    EXPECT_NE(find<QWidget>(window->stateContent(), "startRecording"), nullptr);
    auto* view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(find<QWidget>(view, "useCloudButton"), nullptr);  // the cloud is set up already
    const auto& row = view->row(2);
    ASSERT_EQ(row.model, WhisperModel::largev3);
    EXPECT_EQ(row.shownButton, DownloadRowDisplay::Button::pause);
    EXPECT_TRUE(row.cancel->isVisibleTo(view));
    EXPECT_EQ(row.percent->text().toStdString(), "10%");
    if (std::string(c.name) == "api_only") {
      grab(*window, "api_only_download_min");
      window->resize(1280, 900);
      grab(*window, "api_only_download_large");
      window->resize(480, 520);
    }

    row.button->click();  // Pause: the card stays with Resume
    settle();
    view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->row(2).shownButton, DownloadRowDisplay::Button::resume);

    downloader.isDownloading = true;  // resumed
    downloader.error = std::nullopt;
    downloader.isDownloading = false;  // ended, or cancelled (which clears the error)
    settle();
    EXPECT_EQ(find<QWidget>(window->stateContent(), "modelDownloadView"), nullptr);
    EXPECT_NE(find<QWidget>(window->stateContent(), "startRecording"), nullptr);
    EXPECT_TRUE(app.downloads.empty());
  }
}

// Parakeet's download and conversion take minutes: the model download view
// shows them, each stage by name, instead of the loading note.
TEST_F(MainWindowTest, ParakeetsDownloadAndConversionShowInTheModelDownloadView) {
  Published<ModelPipelineProgress> parakeet;
  auto s = services();
  s.parakeetPipeline = &parakeet;
  auto window = std::make_unique<MainWindow>(s);
  window->show();
  app.model = TranscriptionModel::parakeet;
  app.loaded = false;
  app.loading = true;
  settle();
  EXPECT_NE(find<QWidget>(window->stateContent(), "loadingNote"), nullptr);

  parakeet = ModelPipelineProgress{ModelPipelineStage::downloading, "model.nemo", 250'000'000, 2'500'000'000, -1, ""};
  settle();
  auto* view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(textOf(view, "pipelineHeadline"), "Downloading Parakeet");
  EXPECT_EQ(textOf(view, "pipelinePercent"), "10%");
  EXPECT_EQ(textOf(view, "pipelineDetail"), "250.0 MB of 2.50 GB");

  parakeet = ModelPipelineProgress{ModelPipelineStage::converting, "", 2'500'000'000, 2'500'000'000, 0.5, ""};
  settle();
  view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(textOf(view, "pipelineHeadline"), "Converting Parakeet");
  EXPECT_EQ(textOf(view, "pipelinePercent"), "50%");

  parakeet = ModelPipelineProgress{ModelPipelineStage::finished, "", 2'500'000'000, 2'500'000'000, 1, ""};
  app.loading = false;
  app.loaded = true;
  settle();
  EXPECT_EQ(find<QWidget>(window->stateContent(), "modelDownloadView"), nullptr);
  EXPECT_NE(find<QWidget>(window->stateContent(), "startRecording"), nullptr);
}

// Parakeet fetched in place of a missing chosen model shows on the window
// too, with Pause and Cancel while it downloads, above the chosen model's
// row; its conversion cannot be stopped.
TEST_F(MainWindowTest, AStandInParakeetDownloadShowsWithPauseAndCancel) {
  Published<ModelPipelineProgress> parakeet;
  int paused = 0;
  int cancelled = 0;
  auto s = services();
  s.parakeetPipeline = &parakeet;
  s.pauseParakeet = [&] { ++paused; };
  s.cancelParakeet = [&] { ++cancelled; };
  app.chosen = TranscriptionModel::whisperLargeV3Turbo;
  app.model = TranscriptionModel::parakeet;
  app.loaded = false;
  app.downloaded = false;
  app.loading = true;
  auto window = std::make_unique<MainWindow>(s);
  window->resize(480, 520);
  window->show();
  parakeet = ModelPipelineProgress{ModelPipelineStage::downloading, "model.nemo", 450'000'000, 2'500'000'000, -1, ""};
  settle();
  auto* view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(find<QWidget>(window->stateContent(), "loadingNote"), nullptr);
  EXPECT_EQ(textOf(view, "pipelineHeadline"), "Downloading Parakeet");
  EXPECT_EQ(textOf(view, "pipelinePercent"), "18%");
  EXPECT_EQ(view->row(0).model, WhisperModel::largev3turbo);
  auto* pause = find<QAbstractButton>(view, "parakeetPause");
  auto* cancel = find<QAbstractButton>(view, "parakeetCancel");
  ASSERT_NE(pause, nullptr);
  ASSERT_NE(cancel, nullptr);
  grab(*window, "stand_in_parakeet_min");
  window->resize(1280, 900);
  grab(*window, "stand_in_parakeet_large");
  pause->click();
  cancel->click();
  EXPECT_EQ(paused, 1);
  EXPECT_EQ(cancelled, 1);

  parakeet = ModelPipelineProgress{ModelPipelineStage::converting, "", 2'500'000'000, 2'500'000'000, 0.5, ""};
  settle();
  view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(find<QAbstractButton>(view, "parakeetPause"), nullptr);
  EXPECT_EQ(find<QAbstractButton>(view, "parakeetCancel"), nullptr);
}

// A paused Parakeet download stays on the card as a paused Whisper download
// does: what is saved, with Resume and Cancel; the status bar says it is
// paused rather than that there is no model.
TEST_F(MainWindowTest, APausedParakeetDownloadStaysOnTheCardToBeResumed) {
  Published<ModelPipelineProgress> parakeet;
  std::optional<ModelPipeline::SavedPart> saved;
  int paused = 0, cancelled = 0, resumed = 0;
  auto s = services();
  s.parakeetPipeline = &parakeet;
  s.pauseParakeet = [&] { ++paused; };
  s.cancelParakeet = [&] {
    ++cancelled;
    saved.reset();
    parakeet = ModelPipelineProgress{};  // as the download service tells it
  };
  s.resumeParakeet = [&] { ++resumed; };
  s.parakeetSavedPart = [&] { return saved; };
  app.chosen = TranscriptionModel::whisperLargeV3Turbo;
  app.model = TranscriptionModel::parakeet;
  app.loaded = false;
  app.downloaded = false;
  app.parakeetOnDisk = false;
  app.loading = true;
  auto window = std::make_unique<MainWindow>(s);
  window->resize(480, 520);
  window->show();
  parakeet = ModelPipelineProgress{ModelPipelineStage::downloading, "model.nemo", 104'000'000, 2'500'000'000, -1, ""};
  settle();
  ASSERT_NE(find<QAbstractButton>(window->stateContent(), "parakeetPause"), nullptr);

  // Paused: the run ends, its part stays on disk, the load gives up.
  saved = ModelPipeline::SavedPart{104'000'000, 2'500'000'000};
  app.loading = false;
  parakeet = ModelPipelineProgress{ModelPipelineStage::idle, "", 104'000'000, 2'500'000'000, -1, ""};
  settle();
  auto* view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(textOf(view, "parakeetSavedText"), ModelDownloadService::savedString({104'000'000, 2'500'000'000, 4}));
  EXPECT_EQ(find<QAbstractButton>(view, "parakeetPause"), nullptr);
  auto* resume = find<QAbstractButton>(view, "parakeetResume");
  ASSERT_NE(resume, nullptr);
  EXPECT_TRUE(resume->isEnabled());
  EXPECT_EQ(textOf(window.get(), "notReadyText"), kDownloadPausedStatus);
  grab(*window, "parakeet_paused_min");
  resume->click();
  EXPECT_EQ(resumed, 1);

  auto* cancel = find<QAbstractButton>(view, "parakeetCancel");
  ASSERT_NE(cancel, nullptr);
  cancel->click();
  settle();
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(find<QWidget>(window->stateContent(), "parakeetSaved"), nullptr);
  EXPECT_EQ(textOf(window.get(), "notReadyText"), "No speech model yet");
  EXPECT_EQ(paused, 0);
}

// A Parakeet download started in Settings is the one state everywhere: the
// card shows it, the status bar waits for it, and the Whisper rows wait too,
// with Settings' words; a Whisper download holds the other rows alike.
TEST_F(MainWindowTest, OneModelDownloadsAtATimeAndTheCardShowsWhich) {
  Published<ModelPipelineProgress> parakeet;
  auto s = services();
  s.parakeetPipeline = &parakeet;
  app.chosen = TranscriptionModel::whisperLargeV3Turbo;
  app.model = TranscriptionModel::whisperLargeV3Turbo;
  app.loaded = false;
  app.downloaded = false;
  auto window = std::make_unique<MainWindow>(s);
  window->resize(480, 520);
  window->show();
  parakeet = ModelPipelineProgress{ModelPipelineStage::downloading, "model.nemo", 125'000'000, 2'500'000'000, -1, ""};
  settle();
  auto* view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(textOf(view, "pipelineHeadline"), "Downloading Parakeet");
  EXPECT_EQ(textOf(window.get(), "notReadyText"), downloadUnderWayReason(-1));
  for (size_t i = 0; i < downloadRows().size(); ++i) {
    EXPECT_FALSE(view->row(i).button->isEnabled()) << i;
    EXPECT_EQ(view->row(i).button->toolTip().toStdString(), "Wait for the Parakeet download to finish.") << i;
    view->row(i).button->click();
  }
  EXPECT_TRUE(app.downloads.empty());

  parakeet = ModelPipelineProgress{};
  downloader.currentModel = WhisperModel::largev3turbo;
  downloader.isDownloading = true;
  settle();
  view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  EXPECT_TRUE(view->row(0).button->isEnabled());  // its own Pause
  EXPECT_EQ(view->row(0).shownButton, DownloadRowDisplay::Button::pause);
  EXPECT_FALSE(view->row(1).button->isEnabled());
  EXPECT_EQ(view->row(1).button->toolTip().toStdString(), "Wait for the Whisper Turbo download to finish.");
  downloader.isDownloading = false;
  EXPECT_TRUE(view->row(1).button->isEnabled());
  EXPECT_TRUE(view->row(1).button->toolTip().isEmpty());
}

TEST_F(MainWindowTest, FormatDurationTruncatesTenthsAndHasNoHours) {
  const std::pair<double, const char*> cases[] = {
      {0, "0:00.0"}, {59.95, "0:59.9"}, {61.25, "1:01.2"}, {3600, "60:00.0"}, {0.09, "0:00.0"}, {600.5, "10:00.5"}};
  for (auto [seconds, text] : cases) EXPECT_EQ(mainview::formatDuration(seconds), text) << seconds;
}

TEST_F(MainWindowTest, TimesPercentagesSizesAndBootstrapTexts) {
  EXPECT_EQ(secondsText1(1.26), "1.3s");
  EXPECT_EQ(secondsText2(1.26), "1.26s");
  // The summary and the timing row agree on a short transcription.
  for (double seconds : {0.01, 0.049})
    EXPECT_EQ(secondsText1(seconds), secondsText2(seconds)) << seconds;
  EXPECT_EQ(secondsText1(0.05), "0.1s");
  EXPECT_EQ(percentText(0.999), "99%");
  EXPECT_EQ(percentText(1.0), "100%");
  EXPECT_EQ(percentText(0), "0%");
  EXPECT_EQ(percentText(std::nan("")), "0%");
  EXPECT_EQ(modelSizeText(WhisperModel::medium, ModelDownloadService::expectedSizes()), "1.5 GB");
  EXPECT_EQ(modelSizeText(WhisperModel::largev3, ModelDownloadService::expectedSizes()), "3.1 GB");
  EXPECT_EQ(modelSizeText(WhisperModel::largev3, {}), "Unknown");

  struct Case {
    BootKind state;
    BootstrapTexts texts;
  };
  const Case cases[] = {
      {BootKind::downloadingWhisper, {"waveform", "Downloading Speech Model", "This enables offline speech recognition"}},
      {BootKind::downloadingLLM, {"wand.and.stars", "Downloading AI Model", "This enables offline text enhancement"}},
      {BootKind::downloadingGLiNER2, {"arrow.down.circle", "Setting Up", "Preparing models for offline use"}},
      {BootKind::ready, {"arrow.down.circle", "Setting Up", "Preparing models for offline use"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bootstrapTexts(c.state), c.texts);

  auto window = makeWindow();
  app.stateValue = RecordingState::idle();
  bootState = ModelBootstrapService::BootstrapState::of(BootKind::downloadingWhisper);
  bootProgress = 0.999;
  bootText = "812.3 MB / 1.62 GB";
  settle();
  QWidget* content = window->stateContent();
  EXPECT_EQ(textOf(content, "bootstrapTitle"), "Downloading Speech Model");
  EXPECT_EQ(textOf(content, "bootstrapPercent"), "99%");
  EXPECT_EQ(textOf(content, "bootstrapProgressText"), "812.3 MB / 1.62 GB");
  grab(*window, "bootstrap");
  bootState = ModelBootstrapService::BootstrapState::of(BootKind::downloadingGLiNER2);
  EXPECT_EQ(textOf(window->stateContent(), "bootstrapTitle"), "Setting Up");
  // Away from the idle card (which shows the download itself) the strip does.
  app.stateValue = RecordingState::recording();
  EXPECT_EQ(textOf(window.get(), "stripText"), "Downloading AI model...");
  bootState = ModelBootstrapService::BootstrapState::of(BootKind::downloadingWhisper);
  EXPECT_EQ(textOf(window.get(), "stripPercent"), "99%");
  EXPECT_EQ(textOf(window.get(), "stripText"), "Downloading speech model...");
  bootState = ModelBootstrapService::BootstrapState::of(BootKind::ready);
  EXPECT_EQ(find<QWidget>(window.get(), "downloadStrip"), nullptr);
}

TEST_F(MainWindowTest, ProcessingDetailsShowTimesAndKeepTheirExpansionAcrossResults) {
  auto window = makeWindow();
  app.time = 1.26;
  app.original = "raw words";
  app.context = "code: Terminal";
  app.appleText = "system words";
  app.appleTime = 0;
  app.text = "raw words";
  app.stateValue = RecordingState::done("raw words");
  QWidget* content = window->stateContent();
  EXPECT_EQ(textOf(content, "detailsSummary"), "1.3s");
  EXPECT_EQ(find<QWidget>(content, "details"), nullptr);  // collapsed
  EXPECT_EQ(textOf(content, "comparisonWhisperTime"), "1.26s");
  EXPECT_EQ(find<QWidget>(content, "comparisonSystemTime"), nullptr);  // a time of 0 is not shown
  EXPECT_EQ(textOf(content, "comparisonSystem"), "system words");
  find<QAbstractButton>(content, "detailsHeader")->click();
  EXPECT_TRUE(window->showDebugInfo());
  EXPECT_EQ(textOf(content, "timingWhisper"), "1.26s");
  EXPECT_EQ(textOf(content, "timingContext"), "code: Terminal");
  EXPECT_EQ(textOf(content, "detailsText"), "raw words");
  grab(*window, "done_details");

  // A new result opens expanded, without the comparison when the system
  // recogniser gave nothing, and without times of 0.
  app.reset();
  app.time = 0;
  app.stateValue = RecordingState::done("again");
  settle();
  content = window->stateContent();
  EXPECT_EQ(find<QWidget>(content, "comparison"), nullptr);
  EXPECT_NE(find<QWidget>(content, "details"), nullptr);
  EXPECT_EQ(find<QWidget>(content, "detailsSummary"), nullptr);
  EXPECT_EQ(find<QWidget>(content, "timingWhisper"), nullptr);
  EXPECT_NE(find<QWidget>(content, "timingRow"), nullptr);
}

// The processing card, the comparison and the processing details name the
// engine that transcribes: a cloud transcription is not credited to Whisper.
TEST_F(MainWindowTest, TheEngineThatTranscribesIsNamed) {
  struct Case {
    TranscriptionEngine engine;
    std::string caption;
    QString label;
  };
  const Case cases[] = {
      {TranscriptionEngine::whisper, "Transcribing audio with Whisper", "Whisper"},
      {TranscriptionEngine::parakeet, "Transcribing audio with Parakeet", "Parakeet"},
      {TranscriptionEngine::cloudAPI, "Transcribing audio with the cloud API", "Cloud API"},
  };
  auto window = makeWindow();
  app.time = 4.01;
  app.original = "raw words";
  app.appleText = "system words";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    app.engine = c.engine;
    app.stateValue = RecordingState::transcribing();
    settle();
    EXPECT_EQ(textOf(window->stateContent(), "processingCaption"), c.caption);
    app.text = "raw words";
    app.stateValue = RecordingState::done("raw words");
    settle();
    QWidget* content = window->stateContent();
    if (!window->showDebugInfo()) find<QAbstractButton>(content, "detailsHeader")->click();
    int named = 0;
    for (const QLabel* label : content->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(content)) continue;
      for (const auto& other : cases)
        if (other.engine != c.engine) {
          EXPECT_NE(label->text(), other.label);
        }
      if (label->text() == c.label) ++named;
    }
    EXPECT_EQ(named, 2) << "the comparison and the timing row";
    if (c.engine == TranscriptionEngine::cloudAPI) grab(*window, "done_details_cloud");
  }
  // The road settles once the speech is cut: the card follows it.
  app.engine = TranscriptionEngine::whisper;
  app.stateValue = RecordingState::transcribing();
  settle();
  app.engine = TranscriptionEngine::cloudAPI;
  EXPECT_EQ(textOf(window->stateContent(), "processingCaption"), "Transcribing audio with the cloud API");
  grab(*window, "transcribing_cloud");
}

// While the stopped recording waits for the speech model's load, the
// processing card says the wait in the panel's words and follows it as it
// counts down, whether the wait began before the card or after; once the load
// ends it is the plain processing card again. The words fit the smallest
// window.
TEST_F(MainWindowTest, TheProcessingCardSaysTheWaitForTheSpeechModel) {
  using namespace std::chrono_literals;
  struct Step {
    const char* name;
    std::optional<std::string> wait;
    std::string title;
    std::string caption;  // "<none>": not shown
  };
  const Step steps[] = {
      {"the time left not known yet", modelLoadWaitText(std::nullopt), "Loading the speech model\u2026", "<none>"},
      {"two minutes left", modelLoadWaitText(95s), "Loading the speech model\u2026 2 min left", "<none>"},
      {"twelve seconds left", modelLoadWaitText(11200ms), "Loading the speech model\u2026 12 s left", "<none>"},
      {"one second left", modelLoadWaitText(400ms), "Loading the speech model\u2026 1 s left", "<none>"},
      {"the load ended", std::nullopt, "Transcribing...", "Transcribing audio with Whisper"},
  };
  for (const bool waitFirst : {false, true}) {
    SCOPED_TRACE(waitFirst ? "the wait said before the card" : "the wait said on the card");
    auto window = makeWindow();
    window->resize(window->minimumSize());
    app.wait = std::nullopt;
    app.stateValue = RecordingState::idle();
    settle();
    if (waitFirst) app.wait = steps[1].wait;
    app.stateValue = RecordingState::transcribing();
    settle();
    QWidget* card = find<QWidget>(window->stateContent(), "processingCard");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(textOf(card, "processingTitle"), waitFirst ? steps[1].title : "Transcribing...");
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      app.wait = step.wait;
      settle();
      EXPECT_EQ(find<QWidget>(window->stateContent(), "processingCard"), card) << "the card was built anew";
      EXPECT_EQ(textOf(card, "processingTitle"), step.title);
      EXPECT_EQ(textOf(card, "processingCaption"), step.caption);
      for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
      const auto cut = testing::cutLabels(window.get());
      EXPECT_TRUE(cut.empty()) << ::testing::PrintToString(cut);
      const auto* scroll = window->findChild<QScrollArea*>();
      ASSERT_NE(scroll, nullptr);
      EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << "the card is wider than the window";
      if (step.wait) grab(*window, "transcribing_model_wait");
    }
  }
}

TEST_F(MainWindowTest, StatusBarShowsTheShortcutAndTheModelBadgeByPrecedence) {
  using B = ModelBadge::Kind;
  struct Case {
    bool loaded, loading, unloaded, downloading;
    ModelBadge badge;
  };
  const Case cases[] = {
      {true, true, true, true, {B::name, "Whisper Turbo"}},
      {false, true, true, true, {B::loading, "Loading..."}},
      {false, false, true, true, {B::name, "Whisper Turbo (offloaded)"}},
      {false, false, false, true, {B::downloading, "Downloading..."}},
      {false, false, false, false, {B::none, ""}},
  };
  auto window = makeWindow();
  for (const auto& c : cases) {
    EXPECT_EQ(modelBadge(c.loaded, c.loading, c.unloaded, TranscriptionModel::whisperLargeV3Turbo, c.downloading),
              c.badge);
    app.loaded = c.loaded;
    app.loading = c.loading;
    app.unloaded = c.unloaded;
    bootState = ModelBootstrapService::BootstrapState::of(c.downloading ? BootKind::downloadingLLM : BootKind::ready);
    if (c.badge.kind == B::none) {
      EXPECT_EQ(find<QWidget>(window.get(), "modelBadge"), nullptr);
    } else {
      EXPECT_EQ(textOf(window.get(), "modelBadgeText"), c.badge.text);
    }
  }
  EXPECT_EQ(modelBadge(true, false, false, TranscriptionModel::parakeet, false).text, "Parakeet");
  EXPECT_EQ(textOf(window.get(), "shortcutText"), "Shortcut active");
  shortcut = false;
  EXPECT_EQ(textOf(window.get(), "shortcutText"), "Shortcut inactive");

  // API only: the loaded local model takes no recording, so it is not named,
  // and the key is news only once an address can take the recording.
  shortcut = true;
  app.loaded = true;
  app.apiOnly = true;
  window->cloudRoadChanged();
  EXPECT_EQ(find<QWidget>(window.get(), "modelBadge"), nullptr);
  EXPECT_EQ(find<QWidget>(window.get(), "shortcutText"), nullptr);
  app.cloud = true;
  window->cloudRoadChanged();
  EXPECT_EQ(textOf(window.get(), "shortcutText"), "Shortcut active");
  EXPECT_EQ(find<QWidget>(window.get(), "modelBadge"), nullptr);
}

// Tiled by sway at 425 px (sway ignores the minimum a window asks for): the
// header's buttons fit, and the widest card, the model download card, can be
// scrolled to rather than being cut.
TEST_F(MainWindowTest, ATileNarrowerThanTheUsualWidthCutsNeitherHeaderNorCards) {
  app.loaded = false;
  app.downloaded = false;
  auto window = makeWindow();
  app.stateValue = RecordingState::idle();
  ASSERT_NE(find<ModelDownloadView>(window->stateContent(), "modelDownloadView"), nullptr);
  for (const int width : {425, 400}) {
    SCOPED_TRACE(width);
    window->resize(width, 600);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    ASSERT_EQ(window->width(), width);
    auto* gear = find<QWidget>(window.get(), "settingsButton");
    ASSERT_NE(gear, nullptr);
    EXPECT_LE(gear->mapTo(window.get(), QPoint(gear->width(), 0)).x(), width);
    // The cards fit, or scroll sideways: none is cut off out of reach.
    auto* area = find<QWidget>(window.get(), "stateArea");
    ASSERT_NE(area, nullptr);
    auto* scroll = window->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    if (area->width() > scroll->viewport()->width()) {
      EXPECT_TRUE(scroll->horizontalScrollBar()->isVisible());
      EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), area->width() - scroll->viewport()->width());
    }
    grab(*window, "tiled_" + std::to_string(width));
  }
}

TEST_F(MainWindowTest, DownloadRowsFollowTheDownloaderAndTheChunkFiles) {
  app.loaded = false;
  app.downloaded = false;
  auto window = makeWindow();
  app.stateValue = RecordingState::idle();
  auto* view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  using Btn = DownloadRowDisplay::Button;
  auto rowText = [&](size_t i, QLabel* ModelDownloadView::Row::*label) {
    return (view->row(i).*label)->isVisibleTo(view) ? (view->row(i).*label)->text().toStdString() : "<hidden>";
  };
  auto visible = [&](size_t i, auto block) { return (view->row(i).*block)->isVisibleTo(view); };

  // None: every row offers Download and shows nothing more; Turbo, the
  // model the start-up fetches, comes first.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(view->row(i).shownButton, Btn::download);
    EXPECT_FALSE(visible(i, &ModelDownloadView::Row::progressBlock));
    EXPECT_FALSE(visible(i, &ModelDownloadView::Row::savedBlock));
    EXPECT_EQ(rowText(i, &ModelDownloadView::Row::errorLine), "<hidden>");
  }
  EXPECT_EQ(view->row(0).model, WhisperModel::largev3turbo);
  EXPECT_EQ(rowText(0, &ModelDownloadView::Row::sizeText), "1.6 GB");
  EXPECT_EQ(rowText(1, &ModelDownloadView::Row::sizeText), "1.5 GB");
  EXPECT_EQ(rowText(2, &ModelDownloadView::Row::sizeText), "3.1 GB");
  grab(*window, "download_none");
  view->row(1).button->click();
  EXPECT_EQ(app.downloads, std::vector<WhisperModel>{WhisperModel::medium});  // the medium model itself
  EXPECT_EQ(view->row(1).shownButton, Btn::download);  // no failure to hold back

  // Chunk files of 0 bytes hold nothing to resume: still Download.
  writeChunk(WhisperModel::medium, 0, 0);
  view->render();
  EXPECT_EQ(view->row(1).shownButton, Btn::download);
  EXPECT_FALSE(visible(1, &ModelDownloadView::Row::savedBlock));
  EXPECT_EQ(view->row(2).shownButton, Btn::download);

  // Chunk bytes: the saved part.
  writeChunk(WhisperModel::medium, 2, 153'377'479);
  view->render();
  EXPECT_EQ(view->row(1).shownButton, Btn::resume);
  EXPECT_EQ(rowText(1, &ModelDownloadView::Row::savedText), "Paused \u00b7 153.4 MB / 1.53 GB saved");
  EXPECT_FALSE(visible(1, &ModelDownloadView::Row::cancel));

  // Downloading large-v3: its row pauses and shows progress, never its saved part.
  writeChunk(WhisperModel::largev3, 0, 1000);
  downloader.currentModel = WhisperModel::largev3;
  downloader.totalBytes = 3'095'033'483;
  downloader.downloadedBytes = 1000;
  downloader.isDownloading = true;
  downloader.progress = 0.999;
  EXPECT_EQ(view->row(2).shownButton, Btn::pause);
  EXPECT_TRUE(visible(2, &ModelDownloadView::Row::cancel));  // also after a Resume
  EXPECT_TRUE(visible(2, &ModelDownloadView::Row::progressBlock));
  EXPECT_FALSE(visible(2, &ModelDownloadView::Row::savedBlock));
  EXPECT_EQ(rowText(2, &ModelDownloadView::Row::percent), "99%");
  EXPECT_EQ(rowText(2, &ModelDownloadView::Row::sizeString), downloader.sizeString());
  EXPECT_EQ(view->row(1).shownButton, Btn::resume);  // the other row is its own
  // Speed and time left from the byte counts over virtual time.
  main.advance(std::chrono::seconds(2));
  downloader.downloadedBytes = 1000 + 20'000'000;
  EXPECT_EQ(rowText(2, &ModelDownloadView::Row::rate), "\u00b7 10.0 MB/s \u00b7 6 min left");
  grab(*window, "download_running");
  window->resize(900, 1000);
  grab(*window, "download_running_large");
  window->resize(480, 520);
  view->grab().save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_download_running_card.png"));

  view->row(2).button->click();  // Pause
  EXPECT_FALSE(downloader.isDownloading.get());
  EXPECT_EQ(downloader.error.get(), std::optional<std::string>(ModelDownloadService::kPausedText));
  EXPECT_EQ(view->row(2).shownButton, Btn::resume);
  EXPECT_EQ(rowText(2, &ModelDownloadView::Row::errorLine), "<hidden>");  // the paused text is no error
  // A few kilobytes of gigabytes are 0%: the row says it is paused, and what it kept.
  EXPECT_EQ(rowText(2, &ModelDownloadView::Row::savedText), "Paused \u00b7 1 KB / 3.10 GB saved");
  EXPECT_FALSE(visible(2, &ModelDownloadView::Row::cancel));
  grab(*window, "download_paused");
  window->resize(900, 1000);
  grab(*window, "download_paused_large");
  window->resize(480, 520);

  // A failure shows in the current model's row only, in user words.
  downloader.error = std::string("The network connection was lost. (Remote host closed the connection)");
  EXPECT_EQ(rowText(2, &ModelDownloadView::Row::errorLine),
            "The connection was interrupted. What was downloaded is kept: press Resume to continue.");
  EXPECT_EQ(rowText(1, &ModelDownloadView::Row::errorLine), "<hidden>");
  grab(*window, "download_failed");
  view->grab().save(QStringLiteral(VOXLET_BINARY_DIR "/main_window_download_failed_card.png"));
  downloader.currentModel = std::nullopt;
  EXPECT_EQ(rowText(2, &ModelDownloadView::Row::errorLine), "<hidden>");

  // The start-up's Turbo download failed with nothing kept: its row says why
  // and its button retries.
  downloader.currentModel = WhisperModel::largev3turbo;
  downloader.error = std::string("Could not connect to the server. (Could not resolve host: huggingface.co)");
  EXPECT_EQ(view->row(0).shownButton, Btn::tryAgain);
  EXPECT_EQ(view->row(0).button->text(), "Try Again");
  EXPECT_NE(rowText(0, &ModelDownloadView::Row::errorLine).find("cannot be reached"), std::string::npos);
  view->row(0).button->click();
  EXPECT_EQ(app.downloads.back(), WhisperModel::largev3turbo);
}

// Offline, a new attempt fails at once with the same error: the row shows it
// is trying for a moment, then the error again with the time of the attempt.
TEST_F(MainWindowTest, TryAgainShowsTheAttemptThenItsResult) {
  app.loaded = false;
  app.downloaded = false;
  auto window = makeWindow();
  auto* view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  const auto& turbo = view->row(0);
  downloader.currentModel = WhisperModel::largev3turbo;
  downloader.error = std::string("Could not connect to the server. (Could not resolve host: huggingface.co)");
  ASSERT_EQ(turbo.shownButton, DownloadRowDisplay::Button::tryAgain);
  const std::string before = turbo.errorLine->text().toStdString();

  turbo.button->click();
  // The attempt failed at once (the scripted state starts nothing).
  EXPECT_EQ(turbo.shownButton, DownloadRowDisplay::Button::trying);
  EXPECT_EQ(turbo.button->text().toStdString(), "Trying\u2026");
  EXPECT_FALSE(turbo.errorLine->isVisibleTo(view));
  grab(*window, "download_trying_min");
  turbo.button->click();  // a press while trying starts nothing more
  EXPECT_EQ(app.downloads.size(), 1u);

  main.advance(kTryingShownFor);
  EXPECT_EQ(turbo.shownButton, DownloadRowDisplay::Button::tryAgain);
  const std::string after = turbo.errorLine->text().toStdString();
  EXPECT_NE(after, before);
  EXPECT_EQ(after.rfind(before, 0), 0u) << after;
  EXPECT_NE(after.find("(tried at "), std::string::npos) << after;
  window->resize(1280, 900);
  grab(*window, "download_tried_large");
}

// What a row shows, by the downloader, the chunk files and a set-aside file.
TEST_F(MainWindowTest, DownloadRowDisplayRules) {
  using Btn = DownloadRowDisplay::Button;
  const auto turbo = WhisperModel::largev3turbo;
  const std::optional<std::string> none;
  const std::optional<std::string> refused = std::string("Download failed: HTTP 503");
  struct Case {
    const char* name;
    bool downloading, chunks;
    std::optional<int> saved;
    std::optional<std::string> error;
    bool setAside;
    Btn button;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"nothing", false, false, std::nullopt, none, false, Btn::download, std::nullopt},
      {"empty chunk files", false, true, std::nullopt, none, false, Btn::download, std::nullopt},
      {"saved bytes", false, true, 12, none, false, Btn::resume, std::nullopt},
      {"damaged file set aside", false, false, std::nullopt, none, true, Btn::download, kSetAsideModelText},
      {"set aside, downloading again", true, true, std::nullopt, none, true, Btn::pause, std::nullopt},
      {"set aside, then a failed download", false, false, std::nullopt, refused, true, Btn::tryAgain,
       userFacingDownloadError(*refused)},
  };
  for (const auto& c : cases) {
    const auto shown = downloadRowDisplay(turbo, c.downloading, turbo, c.chunks, c.saved, c.error, c.setAside);
    EXPECT_EQ(shown.button, c.button) << c.name;
    EXPECT_EQ(shown.error, c.line) << c.name;
  }
}

// A downloaded file whisper.cpp refused was set aside: its row says so and
// offers the download again; the other rows say nothing.
TEST_F(MainWindowTest, ASetAsideModelIsSaidInItsRow) {
  app.loaded = false;
  app.downloaded = false;
  app.setAside = WhisperModel::largev3turbo;
  auto window = makeWindow();
  auto* view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->row(0).shownButton, DownloadRowDisplay::Button::download);
  ASSERT_TRUE(view->row(0).errorLine->isVisibleTo(view));
  EXPECT_EQ(view->row(0).errorLine->text().toStdString(), kSetAsideModelText);
  EXPECT_FALSE(view->row(1).errorLine->isVisibleTo(view));
  window->resize(window->minimumSize());
  grab(*window, "set_aside_min");
  window->resize(1280, 900);
  grab(*window, "set_aside_large");
  // Nothing the window says sends the user into the window they are in,
  // with the refusal of a start above the rows or without it.
  for (const bool refused : {false, true}) {
    app.stateValue = refused ? RecordingState::error(kSetAsideModel) : RecordingState::idle();
    settle();
    int damaged = 0;
    for (QLabel* label : window->findChildren<QLabel*>()) {
      if (!label->isVisibleTo(window.get())) continue;
      damaged += label->text().contains("damaged");
      EXPECT_FALSE(label->text().contains("Voxlet window")) << label->text().toStdString() << (refused ? ", refused" : "");
    }
    if (!refused) {
      EXPECT_GE(damaged, 1) << "the row says it";
    }
  }
  app.stateValue = RecordingState::idle();
  settle();
  view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  view->row(0).button->click();
  EXPECT_EQ(app.downloads, std::vector<WhisperModel>{WhisperModel::largev3turbo});
}

// The start-up's speech model download: its percentage once in the window,
// and Pause and Cancel as the model rows have; paused, the rows offer Resume.
TEST_F(MainWindowTest, TheFirstStartDownloadCardShowsItsPercentOnceWithPauseAndCancel) {
  app.loaded = false;
  app.downloaded = false;
  auto window = makeWindow();
  bootState = ModelBootstrapService::BootstrapState::of(BootKind::downloadingWhisper);
  bootProgress = 0.725;
  bootText = "72%";  // the byte counts are not known yet
  downloader.currentModel = WhisperModel::largev3turbo;
  downloader.isDownloading = true;
  settle();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();  // the new card shown
  int shown = 0;
  for (QLabel* label : window->findChildren<QLabel*>())
    if (label->isVisibleTo(window.get()) && label->text().contains("72%")) ++shown;
  EXPECT_EQ(shown, 1);
  auto* pause = find<QAbstractButton>(window->stateContent(), "bootstrapPause");
  auto* cancel = find<QAbstractButton>(window->stateContent(), "bootstrapCancel");
  ASSERT_NE(pause, nullptr);
  ASSERT_NE(cancel, nullptr);
  // Named after their model, as the model rows' buttons are.
  EXPECT_EQ(pause->accessibleName().toStdString(), "Pause Whisper Turbo");
  EXPECT_EQ(cancel->accessibleName().toStdString(), "Cancel download of Whisper Turbo");
  // No key is promised while the model it needs is still coming.
  EXPECT_EQ(textOf(window->stateContent(), "recordHint"), "<none>");
  window->resize(window->minimumSize());
  grab(*window, "bootstrap_controls_min");
  window->resize(1280, 900);
  grab(*window, "bootstrap_controls_large");
  pause->click();
  EXPECT_FALSE(downloader.isDownloading.get());
  EXPECT_EQ(downloader.error.get(), std::optional<std::string>(ModelDownloadService::kPausedText));
  EXPECT_EQ(find<QAbstractButton>(window->stateContent(), "bootstrapPause"), nullptr);
}

// A first start with nothing to record with shows only what leads on: no
// Parakeet failure for a Parakeet nobody chose, no "Shortcut active", no
// record key.
TEST_F(MainWindowTest, FirstStartShowsOnlyWhatBearsOnTheNextStep) {
  Published<ModelPipelineProgress> parakeet{
      ModelPipelineProgress{ModelPipelineStage::failed, "", 0, 0, -1, "Cannot download parakeet-tdt-0.6b-v3.nemo: HTTP 404"}};
  auto s = services();
  s.parakeetPipeline = &parakeet;
  app.loaded = false;
  app.downloaded = false;
  auto window = std::make_unique<MainWindow>(s);
  window->resize(480, 520);
  window->show();
  settle();
  auto* view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(find<QWidget>(view, "parakeetPipeline"), nullptr);
  EXPECT_EQ(find<QWidget>(window.get(), "shortcutText"), nullptr);
  // No key is promised that would only be refused: the download card stands
  // first, where the idle card will be once a recording can start.
  EXPECT_EQ(find<QWidget>(window->stateContent(), "idleCard"), nullptr);
  EXPECT_EQ(textOf(window->stateContent(), "recordHint"), "<none>");
  grab(*window, "first_start_next_step_min");
  window->resize(1280, 900);
  grab(*window, "first_start_next_step_large");

  // A cloud address could take a recording: the shortcut matters again.
  app.cloud = true;
  app.loading = true;
  app.loading = false;
  EXPECT_EQ(textOf(window.get(), "shortcutText"), "Shortcut active");
  EXPECT_EQ(textOf(window->stateContent(), "recordHint"), "Press Right Super to record");
  // Parakeet chosen: its failure is the user's business.
  app.chosen = TranscriptionModel::parakeet;
  app.model = TranscriptionModel::parakeet;
  settle();
  view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  EXPECT_NE(find<QWidget>(view, "parakeetPipeline"), nullptr);
}

// A Parakeet download started in Settings (the choice moves only once it
// loads) whose conversion fails says why on the window's card, where it ran,
// until its failure is forgotten or a new run starts.
TEST_F(MainWindowTest, AParakeetRunThatFailsSaysWhyOnTheCard) {
  Published<ModelPipelineProgress> parakeet;
  auto s = services();
  s.parakeetPipeline = &parakeet;
  app.loaded = false;
  app.downloaded = false;
  auto window = std::make_unique<MainWindow>(s);
  window->show();
  settle();
  const auto pipelineShown = [&] {
    auto* view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
    return view && find<QWidget>(view, "parakeetPipeline");
  };
  EXPECT_FALSE(pipelineShown());
  parakeet = ModelPipelineProgress{ModelPipelineStage::downloading, "parakeet-tdt-0.6b-v3.nemo", 10, 100, -1, ""};
  settle();
  EXPECT_TRUE(pipelineShown());
  parakeet = ModelPipelineProgress{ModelPipelineStage::converting, "", 100, 100, 0.5, ""};
  settle();
  const std::string why = "Cannot convert the Parakeet checkpoint: the archive holds no model";
  parakeet = ModelPipelineProgress{ModelPipelineStage::failed, "", 100, 100, 0.5, why};
  settle();
  ASSERT_TRUE(pipelineShown());
  EXPECT_EQ(textOf(window->stateContent(), "pipelineHeadline"), "Parakeet could not be installed");
  EXPECT_EQ(textOf(window->stateContent(), "pipelineDetail"), why);
  parakeet = ModelPipelineProgress{};  // forgotten
  settle();
  EXPECT_FALSE(pipelineShown());
}

TEST_F(MainWindowTest, DownloadFailuresAreExplainedInUserWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"Could not connect to the server. (Connection refused)", "cannot be reached"},
      {"The request timed out.", "interrupted"},
      {"Download failed: Chunk 2 ended short of its range (10 of 20 bytes)", "interrupted"},
      {"Download failed: HTTP 503", "answered with an error"},
      {"Cannot write chunk 1: No space left on device", "not enough free disk space"},
      {"Cannot open ggml-medium.bin.chunk0: Permission denied", "could not be saved"},
  };
  for (auto [error, words] : cases)
    EXPECT_NE(userFacingDownloadError(error).find(words), std::string::npos) << error;
  EXPECT_EQ(userFacingDownloadError("Something new"), "Something new");
}

TEST_F(MainWindowTest, RateEstimatorMeasuresTheLastSecondsOfTheRun) {
  DownloadRateEstimator rate;
  const SteadyTime t0{};
  EXPECT_FALSE(rate.bytesPerSecond());
  rate.sample(t0, 500);  // resumed from 500 bytes on disk
  EXPECT_FALSE(rate.bytesPerSecond());
  rate.sample(t0 + std::chrono::seconds(1), 1'000'500);
  EXPECT_DOUBLE_EQ(*rate.bytesPerSecond(), 1e6);
  EXPECT_DOUBLE_EQ(*rate.secondsLeft(1'000'500, 3'000'500), 2.0);
  // Only the last few seconds count: a slowdown shows soon.
  for (int s = 2; s <= 12; ++s) rate.sample(t0 + std::chrono::seconds(s), 1'000'500 + (s - 1) * 100'000);
  EXPECT_NEAR(*rate.bytesPerSecond(), 100'000, 1);
  rate.sample(t0 + std::chrono::seconds(13), 10);  // a new run
  EXPECT_FALSE(rate.bytesPerSecond());
  EXPECT_EQ(speedText(950'000), "950 KB/s");
  EXPECT_EQ(speedText(12'340'000), "12.3 MB/s");
  EXPECT_EQ(timeLeftText(44.2), "45 s left");
  EXPECT_EQ(timeLeftText(150), "3 min left");
  EXPECT_EQ(timeLeftText(3900), "1 h 5 min left");
}

// Every word the cards show reads on what lies behind it, in the states
// that bring out the coloured texts: the download rows' badge, percentage,
// saved part and failure, the start-up download, the recording's duration
// and the download strip, the result's badge, comparison and timings, and
// an error.
TEST_F(MainWindowTest, EveryTextReadsOnItsGround) {
  app.loaded = false;
  app.downloaded = false;
  app.duration = 61.25;
  app.text = "hello there";
  app.original = "hello there";
  app.time = 1.26;
  app.context = "code: Terminal";
  app.appleText = "system words";
  app.appleTime = 0.8;
  app.delivered = DeliveryOutcome::copied;
  auto window = makeWindow();
  auto expectReadable = [&](const char* state) {
    EXPECT_EQ(testing::faintTexts(window.get()), std::vector<std::string>{}) << state;
  };
  app.stateValue = RecordingState::idle();
  settle();
  auto* view = find<ModelDownloadView>(window->stateContent(), "modelDownloadView");
  ASSERT_NE(view, nullptr);
  writeChunk(WhisperModel::medium, 0, 153'377'479);
  writeChunk(WhisperModel::largev3, 0, 1000);
  downloader.currentModel = WhisperModel::largev3;
  downloader.totalBytes = 3'095'033'483;
  downloader.downloadedBytes = 1000;
  downloader.isDownloading = true;
  downloader.progress = 0.5;
  view->render();
  window->resize(900, 1000);
  expectReadable("downloading, one paused");
  downloader.isDownloading = false;
  downloader.error = std::string("Could not connect to the server. (Could not resolve host: huggingface.co)");
  expectReadable("a failed download");
  downloader.currentModel = std::nullopt;
  downloader.error = std::nullopt;

  bootState = ModelBootstrapService::BootstrapState::of(BootKind::downloadingWhisper);
  bootProgress = 0.4;
  bootText = "648.0 MB / 1.62 GB";
  settle();
  expectReadable("the start-up download");
  app.stateValue = RecordingState::recording();
  settle();
  ASSERT_NE(find<QWidget>(window.get(), "stripPercent"), nullptr);
  expectReadable("recording beside the start-up download");
  bootState = ModelBootstrapService::BootstrapState::of(BootKind::ready);
  app.loaded = true;
  app.downloaded = true;

  app.stateValue = RecordingState::done("hello there");
  settle();
  find<QAbstractButton>(window->stateContent(), "detailsHeader")->click();
  ASSERT_NE(find<QWidget>(window->stateContent(), "timingContext"), nullptr);
  expectReadable("done, with the details open");
  app.stateValue = RecordingState::error("Microphone permission denied");
  settle();
  expectReadable("an error");
}

// A Copy button says "Copied" for a moment after each click, to a screen
// reader too, without the row shifting; a second click starts the moment
// afresh.
TEST(CopyButtonTest, SaysCopiedForAMomentAfterACopy) {
  testing::offscreenApplication();
  testing::VirtualTimeExecutor main;
  testing::FakePasteboard pasteboard;
  PillButton copy("Copy", PillStyle{"", 0, fontOf(Theme::captionFont(), QFont::Medium), Theme::textOnAccent(),
                                    Theme::accent(), 12, 4, 12, 0, nullptr});
  copy.setAccessibleName("Copy the binding");
  std::string binding = "voxlet --toggle";
  copyOnClick(copy, pasteboard, main, [&] { return binding; });

  copy.click();
  EXPECT_EQ(pasteboard.string(), "voxlet --toggle");
  EXPECT_EQ(copy.text(), "Copied");
  EXPECT_EQ(copy.accessibleName(), "Copied");
  EXPECT_GE(copy.minimumWidth(), copy.sizeHint().width()) << "the row would shift";
  main.advance(kCopiedMarkDuration / 2);
  binding = "bindsym --release Super_R exec voxlet --toggle";
  copy.click();
  EXPECT_EQ(pasteboard.string(), binding);
  main.advance(kCopiedMarkDuration / 2 + std::chrono::milliseconds(1));
  EXPECT_EQ(copy.text(), "Copied") << "the second click's moment";
  main.advance(kCopiedMarkDuration / 2);
  EXPECT_EQ(copy.text(), "Copy");
  EXPECT_EQ(copy.accessibleName(), "Copy the binding");
}

// A copy the clipboard did not take says so (to a screen reader too) and
// leaves what was there; one that took says "Copied".
TEST_F(MainWindowTest, TheResultsCopySaysWhetherTheClipboardTookIt) {
  auto window = makeWindow();
  app.text = "the done text";
  app.stateValue = RecordingState::done("the done text");
  auto* copy = find<QAbstractButton>(window->stateContent(), "copyButton");
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  pasteboard.dropWrites();
  copy->click();
  EXPECT_EQ(pasteboard.string(), "the user's clipboard");
  EXPECT_EQ(copy->text(), "Could not copy to the clipboard");
  EXPECT_EQ(copy->accessibleName(), "Could not copy to the clipboard");
  pasteboard.dropWrites(false);
  copy->click();
  EXPECT_EQ(pasteboard.string(), "the done text");
  EXPECT_EQ(copy->text(), "Copied");
}

TEST(MainWindowAboutTest, AboutShowsTheProjectVersion) {
  const std::string version = testing::projectVersion();
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(MainWindow::aboutText().toStdString(), "Voxlet " + version + "\nDictation for the Linux desktop.");
}

}  // namespace
}  // namespace voxlet
