#include "ui/floating/floating_recorder_controller.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>

#include "app/transcriber_availability.h"
#include "transcription/transcription_provider.h"
#include "support/offscreen_application.h"
#include "support/scripted_recorder_model.h"
#include "support/test_paths.h"
#include "ui/floating/floating_recorder_view.h"
#include "ui/floating/floating_recorder_window.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using P = FloatingWindowPosition;

TEST(FloatingPanelGeometryTest, FramesPerCornerAndPosition) {
  // A 1440 × 900 screen with a 25-point panel at the top.
  const QRect v(0, 25, 1440, 875);
  struct Case {
    P position;
    bool expanded, hover;
    QPoint origin;
  };
  const Case cases[] = {
      {P::bottomRight, true, false, {1190, 740}}, {P::bottomRight, false, false, {1422, 740}},
      {P::bottomRight, false, true, {1360, 740}}, {P::bottomRight, true, true, {1190, 740}},
      {P::topLeft, true, false, {10, 105}},       {P::topLeft, false, false, {-222, 105}},
      {P::topLeft, false, true, {-160, 105}},     {P::topRight, false, false, {1422, 105}},
      {P::bottomLeft, true, false, {10, 740}},
  };
  for (const auto& c : cases) {
    const QRect f = floatingPanelFrame(v, c.position, c.expanded, c.hover);
    EXPECT_EQ(f.topLeft(), c.origin) << rawValue(c.position) << c.expanded << c.hover;
    EXPECT_EQ(f.size(), QSize(240, 80));
  }
  // On a second screen to the right.
  EXPECT_EQ(floatingPanelFrame(QRect(1440, 0, 1920, 1080), P::bottomRight, true, false).topLeft(), QPoint(3110, 920));
}

struct Move {
  enum Kind { animate, jump } kind;
  QRect frame;
  double seconds = 0;
  TimingCurve curve = TimingCurve::linear;
};

class FakeHost final : public PanelHost {
 public:
  QPoint pointer{100, 100};
  std::vector<PanelScreen> screenList = {{QRect(0, 0, 1440, 900), QRect(0, 25, 1440, 875)},
                                         {QRect(1440, 0, 1920, 1080), QRect(1440, 0, 1920, 1080)}};
  std::vector<Move> moves;
  QRect frame;
  bool visible = false;
  bool movable = false;
  int builds = 0;
  std::optional<std::pair<bool, bool>> content;  // transforming, on screen

  mutable int pointerReads = 0;

  QPoint pointerLocation() const override {
    ++pointerReads;
    return pointer;
  }
  std::vector<PanelScreen> screens() const override { return screenList; }
  std::optional<PanelScreen> primaryScreen() const override {
    if (screenList.empty()) return std::nullopt;
    return screenList.front();
  }
  void animateFrame(const QRect& f, double seconds, TimingCurve curve) override {
    moves.push_back({Move::animate, f, seconds, curve});
    frame = f;
  }
  void jumpToFrame(const QRect& f) override {
    moves.push_back({Move::jump, f});
    frame = f;
    visible = true;
  }
  void setMovableByBackground(bool m) override { movable = m; }
  void orderFront() override { visible = true; }
  void orderOut() override {
    visible = false;
    content.reset();
  }
  void buildContent(bool transforming, bool onScreen) override {
    ++builds;
    content = {transforming, onScreen};
  }
};

using FakeModel = testing::ScriptedRecorderModel;

class FloatingRecorderControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controller.setupContent(model);
    main.runUntilIdle();
    host.moves.clear();
  }
  void set(RecordingState s) {
    model->stateValue = std::move(s);
    main.runUntilIdle();
  }
  void setTransforming(bool on) {
    transforming = on;
    main.runUntilIdle();
  }
  QRect frame(bool expanded, bool hover = false, int screen = 0) const {
    return floatingPanelFrame(host.screenList[static_cast<size_t>(screen)].visibleFrame, position.get(), expanded,
                              hover);
  }
  void startRecording() {
    set(RecordingState::recording());
    host.moves.clear();
  }

  testing::VirtualTimeExecutor main;
  FakeHost host;
  Published<FloatingWindowPosition> position{P::bottomRight};
  Published<bool> transforming{false};
  std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
  FloatingRecorderController controller{main, host, position, &transforming};
};

TEST_F(FloatingRecorderControllerTest, CreationBuildsContentButShowsNothing) {
  EXPECT_EQ(host.content, std::make_pair(false, false));
  EXPECT_FALSE(host.visible);
  EXPECT_FALSE(controller.currentScreen());
  position = P::topLeft;  // no screen yet: nothing moves
  main.runUntilIdle();
  EXPECT_TRUE(host.moves.empty());
}

TEST_F(FloatingRecorderControllerTest, RecordingShowsThePeekOnThePointersScreenAndSlidesOut) {
  host.pointer = QPoint(2000, 500);  // on the second screen
  set(RecordingState::recording());
  ASSERT_GE(host.moves.size(), 2u);
  EXPECT_EQ(host.moves[0].kind, Move::jump);
  EXPECT_EQ(host.moves[0].frame, frame(false, false, 1));
  EXPECT_EQ(host.moves[1].kind, Move::animate);
  EXPECT_EQ(host.moves[1].frame, frame(true, false, 1));
  EXPECT_DOUBLE_EQ(host.moves[1].seconds, 0.12);
  EXPECT_EQ(host.moves[1].curve, TimingCurve::easeOut);
  EXPECT_TRUE(host.visible);
  EXPECT_TRUE(host.movable);
  EXPECT_TRUE(controller.isWindowOnScreen());
  EXPECT_EQ(host.content, std::make_pair(false, true));  // rebuilt for a shown panel

  // A repeated recording delivery changes nothing.
  const auto before = host.moves.size();
  set(RecordingState::recording());
  EXPECT_EQ(host.frame, frame(true, false, 1));
  for (size_t i = before; i < host.moves.size(); ++i) EXPECT_EQ(host.moves[i].frame, frame(true, false, 1));

  // The pointer moves to the first screen: the panel follows within 0.3 s, still expanded.
  host.pointer = QPoint(100, 100);
  main.advance(300ms);
  EXPECT_EQ(host.frame, frame(true, false, 0));
}

TEST_F(FloatingRecorderControllerTest, LongRecordingFoldsAndThePointerBringsItBack) {
  startRecording();
  main.advance(29s);
  EXPECT_TRUE(controller.isExpanded());
  main.advance(1s);
  EXPECT_TRUE(controller.isAutoCollapsed());
  EXPECT_FALSE(controller.isExpanded());
  ASSERT_FALSE(host.moves.empty());
  EXPECT_EQ(host.moves.back().frame, frame(false));
  EXPECT_DOUBLE_EQ(host.moves.back().seconds, 0.2);
  EXPECT_EQ(host.moves.back().curve, TimingCurve::easeIn);
  EXPECT_FALSE(host.movable);

  controller.mouseEntered();
  EXPECT_EQ(host.frame, frame(true));
  EXPECT_FALSE(controller.isAutoCollapsed());
  controller.mouseExited();  // leaving an expanded panel keeps it out
  EXPECT_EQ(host.frame, frame(true));
  main.advance(29s);
  EXPECT_TRUE(controller.isExpanded());
  main.advance(1s);
  EXPECT_TRUE(controller.isAutoCollapsed());

  // The Escape warning slides a folded panel out.
  model->warning = true;
  main.runUntilIdle();
  EXPECT_TRUE(controller.isExpanded());

  // A result after a fold: out again, folded after 0.5 s, ordered out 0.3 s after the 2.0 s close.
  main.advance(30s);
  ASSERT_TRUE(controller.isAutoCollapsed());
  set(RecordingState::done("text"));
  EXPECT_TRUE(controller.isExpanded());
  main.advance(500ms);
  EXPECT_FALSE(controller.isExpanded());
  EXPECT_EQ(host.frame, frame(false));
  main.advance(1500ms);
  EXPECT_FALSE(controller.isWindowOnScreen());
  EXPECT_TRUE(host.visible);
  main.advance(300ms);
  EXPECT_FALSE(host.visible);
  EXPECT_FALSE(host.content);
}

// The panel follows the pointer to another screen while it records; with a
// single screen the pointer is never read (on X11 each read is a round trip
// that holds the window while a busy display server answers), yet a change of
// that screen's size still moves it.
TEST_F(FloatingRecorderControllerTest, ThePanelFollowsThePointersScreenAndAsksOnlyWhenThereAreTwo) {
  startRecording();
  EXPECT_EQ(host.frame, frame(true));
  host.pointer = QPoint(2000, 500);
  main.advance(300ms);
  EXPECT_EQ(host.frame, frame(true, false, 1));
  EXPECT_GT(host.pointerReads, 1);

  set(RecordingState::idle());
  main.advance(5s);
  host.screenList.pop_back();
  host.pointerReads = 0;
  host.moves.clear();
  startRecording();
  EXPECT_EQ(host.frame, frame(true));
  host.screenList.front().visibleFrame = QRect(0, 0, 1920, 1080);
  host.screenList.front().frame = QRect(0, 0, 1920, 1080);
  main.advance(3s);
  EXPECT_EQ(host.moves.back().kind, Move::jump);
  EXPECT_EQ(host.frame, frame(true));
  EXPECT_EQ(host.pointerReads, 0);
}

// An error ("Server error: ...") is there to be read: the card stays out,
// not folded after half a second, until the user acts; leaving the error
// state (Escape, Dismiss) folds and closes it, a new recording takes it over.
TEST_F(FloatingRecorderControllerTest, AnErrorStaysOutUntilTheUserActs) {
  startRecording();
  set(RecordingState::error("Server error: HTTP 500"));
  main.advance(60s);
  EXPECT_TRUE(controller.isExpanded());
  EXPECT_TRUE(controller.isWindowOnScreen());
  EXPECT_EQ(host.frame, frame(true));
  set(RecordingState::idle());
  EXPECT_FALSE(controller.isExpanded());
  main.advance(300ms);
  EXPECT_FALSE(host.visible);

  // The next recording (by the record key) takes the panel over.
  startRecording();
  set(RecordingState::error("Server error: HTTP 500"));
  set(RecordingState::recording());
  main.advance(5s);
  EXPECT_TRUE(controller.isExpanded());

  // An error right after a result outlives the result's fold and close.
  set(RecordingState::done("text"));
  main.advance(100ms);
  set(RecordingState::error("Server error: HTTP 500"));
  main.advance(5s);
  EXPECT_TRUE(controller.isExpanded());
  EXPECT_TRUE(host.visible);
}

// A record tap refused before anything was shown (no speech model yet, the
// main window closed) has no other place to say why: the panel comes out with
// the reason and stays until the user acts.
TEST_F(FloatingRecorderControllerTest, ARefusedStartShowsThePanelWithItsReason) {
  ASSERT_FALSE(host.visible);
  set(RecordingState::error(kNoTranscriberAuto));
  EXPECT_TRUE(controller.isWindowOnScreen());
  EXPECT_TRUE(controller.isExpanded());
  EXPECT_TRUE(host.visible);
  EXPECT_EQ(host.frame, frame(true));
  EXPECT_EQ(host.content, std::make_pair(false, true));
  main.advance(60s);
  EXPECT_TRUE(controller.isExpanded());
  set(RecordingState::idle());  // dismissed
  main.advance(300ms);
  EXPECT_FALSE(host.visible);

  // Folded into its strip by an earlier result, the panel comes out for an error too.
  startRecording();
  set(RecordingState::done("text"));
  main.advance(1s);
  ASSERT_FALSE(controller.isExpanded());
  set(RecordingState::error("Server error: HTTP 500"));
  EXPECT_TRUE(controller.isExpanded());
  main.advance(5s);
  EXPECT_TRUE(host.visible);
}

// A dictation left on the clipboard asks the user to paste it: the panel says
// so long enough to be read, also when the word comes after the result
// showed, or after the panel went.
TEST_F(FloatingRecorderControllerTest, AResultThatAsksToPasteStaysToBeRead) {
  struct Case {
    const char* name;
    Duration saidAfter;  // from the result
  };
  const Case cases[] = {{"said with the result", 0ms}, {"said while out", 300ms}, {"said once folded", 1s},
                        {"said once gone", 3s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model->delivered = DeliveryOutcome::none;
    set(RecordingState::idle());
    main.advance(5s);
    startRecording();
    if (c.saidAfter == 0ms) model->delivered = DeliveryOutcome::pressPaste;
    set(RecordingState::done("text"));
    if (c.saidAfter > 0ms) {
      main.advance(c.saidAfter);
      model->delivered = DeliveryOutcome::pressPaste;
      main.runUntilIdle();
    }
    EXPECT_TRUE(controller.isExpanded());
    EXPECT_TRUE(host.visible);
    EXPECT_EQ(host.frame, frame(true));
    main.advance(FloatingRecorderController::kFoldAfterNotice - 1ms);
    EXPECT_TRUE(controller.isExpanded());
    main.advance(1ms);
    EXPECT_FALSE(controller.isExpanded());
    main.advance(FloatingRecorderController::kHideAfterNotice - FloatingRecorderController::kFoldAfterNotice);
    EXPECT_FALSE(controller.isWindowOnScreen());
  }

  // What comes after the result is over brings nothing back.
  set(RecordingState::idle());
  model->delivered = DeliveryOutcome::none;
  main.advance(5s);
  model->delivered = DeliveryOutcome::pressPaste;
  main.runUntilIdle();
  EXPECT_FALSE(host.visible);
  // A pasted result folds after half a second as before.
  model->delivered = DeliveryOutcome::none;
  startRecording();
  set(RecordingState::done("text"));
  model->delivered = DeliveryOutcome::pasted;
  main.advance(500ms);
  EXPECT_FALSE(controller.isExpanded());
}

TEST_F(FloatingRecorderControllerTest, HoverPeeksOnlyFromTheStrip) {
  startRecording();
  set(RecordingState::done("text"));
  main.advance(500ms);
  ASSERT_EQ(host.frame, frame(false));
  controller.mouseEntered();
  EXPECT_EQ(host.frame, frame(false, true));
  EXPECT_DOUBLE_EQ(host.moves.back().seconds, 0.08);
  EXPECT_FALSE(controller.isExpanded());
  controller.mouseExited();
  EXPECT_EQ(host.frame, frame(false));
  EXPECT_EQ(host.moves.back().curve, TimingCurve::easeIn);
}

TEST_F(FloatingRecorderControllerTest, ANewRecordingWithinTwoSecondsKeepsThePanel) {
  startRecording();
  set(RecordingState::done("text"));
  main.advance(1s);
  EXPECT_FALSE(controller.isExpanded());
  set(RecordingState::recording());
  EXPECT_TRUE(controller.isExpanded());
  main.advance(5s);
  EXPECT_TRUE(controller.isWindowOnScreen());
  EXPECT_TRUE(host.visible);
  EXPECT_EQ(host.frame, frame(true));
}

TEST_F(FloatingRecorderControllerTest, CancelFoldsAndOrdersOut) {
  startRecording();
  set(RecordingState::idle());
  EXPECT_EQ(host.frame, frame(false));
  EXPECT_FALSE(controller.isWindowOnScreen());
  main.advance(300ms);
  EXPECT_FALSE(host.visible);
  main.advance(30s);  // the fold stopped the 30 s timer
  EXPECT_FALSE(controller.isAutoCollapsed());
}

TEST_F(FloatingRecorderControllerTest, TransformationKeepsOrShowsThePanel) {
  startRecording();
  setTransforming(true);  // during a recording only the content changes
  EXPECT_TRUE(host.moves.empty());
  EXPECT_EQ(host.content, std::make_pair(true, true));
  setTransforming(false);

  set(RecordingState::done("text"));
  setTransforming(true);
  main.advance(3s);  // neither fold nor close
  EXPECT_TRUE(controller.isExpanded());
  EXPECT_TRUE(host.visible);
  setTransforming(false);
  EXPECT_FALSE(controller.isExpanded());
  main.advance(300ms);
  EXPECT_FALSE(host.visible);

  set(RecordingState::idle());
  host.moves.clear();
  setTransforming(true);  // while idle and hidden: shown, expanded, not movable
  EXPECT_TRUE(host.visible);
  EXPECT_TRUE(controller.isExpanded());
  EXPECT_FALSE(host.movable);
  EXPECT_EQ(host.frame, frame(true));
  EXPECT_EQ(host.content, std::make_pair(true, true));
}

TEST_F(FloatingRecorderControllerTest, CornerChangeWhileHiddenBringsThePeekBack) {
  startRecording();
  set(RecordingState::idle());
  main.advance(1s);
  ASSERT_FALSE(host.visible);
  position = P::topLeft;
  main.runUntilIdle();
  EXPECT_TRUE(host.visible);
  EXPECT_EQ(host.frame, frame(false));
  EXPECT_EQ(host.frame.topLeft(), QPoint(-222, 105));
  EXPECT_FALSE(controller.isWindowOnScreen());
}

TEST_F(FloatingRecorderControllerTest, AGoneApplicationStateStillClosesThePanel) {
  startRecording();
  set(RecordingState::done("text"));
  model.reset();
  main.advance(500ms);
  EXPECT_TRUE(controller.isExpanded());  // the fold needs the state
  main.advance(1500ms);
  EXPECT_FALSE(controller.isWindowOnScreen());
  main.advance(300ms);
  EXPECT_FALSE(host.visible);
}

TEST_F(FloatingRecorderControllerTest, WorkAfterTheControllerIsGoneDoesNothing) {
  FakeHost otherHost;
  auto other = std::make_unique<FloatingRecorderController>(main, otherHost, position, &transforming);
  other->setupContent(model);
  model->stateValue = RecordingState::recording();  // its delivery is still queued
  other.reset();
  main.advance(60s);
  EXPECT_TRUE(otherHost.moves.empty());
  EXPECT_FALSE(otherHost.visible);
}

// Grabs of the card in the states that carry words, in both corners: the
// reason of a refused start, the phase while processing, the two times of a
// recording.
TEST(FloatingRecorderViewTest, GrabsOfTheStatesWithWords) {
  testing::offscreenApplication();
  auto model = std::make_shared<testing::ScriptedRecorderModel>();
  const std::pair<RecordingState, const char*> states[] = {
      {RecordingState::error(kNoTranscriberAuto), "not_ready"},
      {RecordingState::error("Microphone permission denied"), "error"},
      {RecordingState::error("Server error: HTTP 500"), "server_error"},
      {RecordingState::error(kCloudApiNotOffered), "no_voxlet_api"},
      {RecordingState::transcribing(), "transcribing"},
      {RecordingState::error(downloadUnderWayReason(0.02)), "download_under_way"},
      {RecordingState::done("x"), "done"},
      {RecordingState::recording(), "recording"},
  };
  model->duration = 5;
  model->speech = 2;
  for (auto position : {FloatingWindowPosition::bottomRight, FloatingWindowPosition::bottomLeft}) {
    Published<FloatingWindowPosition> corner{position};
    FloatingRecorderView view(model, corner, false, true);
    for (const auto& [state, name] : states) {
      model->stateValue = state;
      const std::string file = std::string(VOXLET_BINARY_DIR "/floating_recorder_") + name + "_" +
                               std::string(rawValue(position)) + ".png";
      EXPECT_TRUE(view.grab().save(QString::fromStdString(file)));
    }
  }
}

// The card keeps what stays put between frames as images: after any change
// of what it shows, a card that drew the earlier picture draws what a new
// card draws.
TEST(FloatingRecorderViewTest, AChangeRedrawsWhatTheCardKeeps) {
  testing::offscreenApplication();
  struct Look {
    RecordingState state;
    FloatingWindowPosition position;
    double duration;
    DeliveryOutcome delivered;
    double fontScale;  // of the application's font
  };
  struct Case {
    const char* name;
    Look before, after;
  };
  const auto right = FloatingWindowPosition::bottomRight;
  const auto recording = RecordingState::recording();
  const auto error = RecordingState::error("Microphone permission denied");
  const auto done = RecordingState::done("x");
  const Case cases[] = {
      {"state colour and icon", {recording, right, 5, DeliveryOutcome::none, 1}, {error, right, 5, DeliveryOutcome::none, 1}},
      {"state words", {error, right, 5, DeliveryOutcome::none, 1}, {RecordingState::error("Server error: HTTP 500"), right, 5, DeliveryOutcome::none, 1}},
      {"notice instead of Done", {done, right, 5, DeliveryOutcome::none, 1}, {done, right, 5, DeliveryOutcome::pressPaste, 1}},
      {"wider clock moves the discs", {recording, right, 599, DeliveryOutcome::none, 1}, {recording, right, 600, DeliveryOutcome::none, 1}},
      {"wave starts moving", {done, right, 5, DeliveryOutcome::none, 1}, {RecordingState::transcribing(), right, 5, DeliveryOutcome::none, 1}},
      {"other corner", {recording, right, 5, DeliveryOutcome::none, 1}, {recording, FloatingWindowPosition::bottomLeft, 5, DeliveryOutcome::none, 1}},
      {"application font", {error, right, 5, DeliveryOutcome::none, 1}, {error, right, 5, DeliveryOutcome::none, 1.5}},
  };
  const QFont applicationFont = QGuiApplication::font();
  ASSERT_GT(applicationFont.pointSizeF(), 0);
  auto show = [&](const Look& look, testing::ScriptedRecorderModel& model) {
    model.stateValue = look.state;
    model.duration = look.duration;
    model.delivered = look.delivered;
    QFont font = applicationFont;
    font.setPointSizeF(applicationFont.pointSizeF() * look.fontScale);
    QApplication::setFont(font);
    QCoreApplication::sendPostedEvents();  // the font change reaches the widgets
  };
  for (const auto& c : cases) {
    auto model = std::make_shared<testing::ScriptedRecorderModel>();
    model->stateValue = c.before.state;
    Published<FloatingWindowPosition> corner{c.before.position};
    FloatingRecorderView seen(model, corner, false, true);
    show(c.before, *model);
    (void)seen.grab();
    corner = c.after.position;
    show(c.after, *model);
    const QImage redrawn = seen.grab().toImage();

    auto freshModel = std::make_shared<testing::ScriptedRecorderModel>();
    Published<FloatingWindowPosition> freshCorner{c.after.position};
    FloatingRecorderView fresh(freshModel, freshCorner, false, true);
    show(c.after, *freshModel);
    EXPECT_EQ(redrawn, fresh.grab().toImage()) << c.name;
    QApplication::setFont(applicationFont);
  }
}

// What a click on the panel does in each state. A click on an error closes
// it: the user who clicks a message away must not find the microphone open.
// The one that asks to open Voxlet opens it.
TEST(FloatingRecorderWindowTest, AClickOnAnErrorDismissesItAndStartsNothing) {
  testing::offscreenApplication();
  testing::VirtualTimeExecutor main;
  Published<FloatingWindowPosition> corner{FloatingWindowPosition::bottomRight};
  auto model = std::make_shared<testing::ScriptedRecorderModel>();
  FloatingRecorderWindow window(main, corner, nullptr);
  window.setupContent(model);
  struct Case {
    RecordingState state;
    bool windowShown;
    int starts, stops, dismissals, opens;
  };
  const Case cases[] = {
      // The refusal for want of a model opens the window it points to, and
      // stays until a model is on its way; in the window it is dismissed.
      {RecordingState::error(kNoTranscriberAuto), false, 0, 0, 0, 1},
      {RecordingState::error(kSetAsideModel), false, 0, 0, 0, 1},
      {RecordingState::error(kNoTranscriberAuto), true, 0, 0, 1, 0},
      {RecordingState::error(kNoTranscriberApiOnly), false, 0, 0, 1, 0},
      {RecordingState::error("Microphone permission denied"), false, 0, 0, 1, 0},
      {RecordingState::idle(), false, 1, 0, 0, 0},
      {RecordingState::recording(), false, 0, 1, 0, 0},
      {RecordingState::transcribing(), false, 0, 0, 0, 0},
      {RecordingState::done("text"), false, 1, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state.statusString()) + " " + c.state.text + (c.windowShown ? ", window shown" : ""));
    model->stateValue = c.state;
    model->mainWindowOnScreen = c.windowShown;
    main.runUntilIdle();
    model->starts = model->stops = model->dismissals = model->opens = 0;
    const QPointF at(120, 40);
    QMouseEvent press(QEvent::MouseButtonPress, at, window.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, window.mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(&window, &press);
    QApplication::sendEvent(&window, &release);
    EXPECT_EQ(model->starts, c.starts);
    EXPECT_EQ(model->stops, c.stops);
    EXPECT_EQ(model->dismissals, c.dismissals);
    EXPECT_EQ(model->opens, c.opens);
  }
}

// The card says what became of the text, and says it anew when that is known
// only after the card showed the result.
TEST(FloatingRecorderViewTest, TheResultSaysWhatTheBadgeSays) {
  testing::offscreenApplication();
  auto model = std::make_shared<testing::ScriptedRecorderModel>();
  Published<FloatingWindowPosition> corner{FloatingWindowPosition::bottomRight};
  model->stateValue = RecordingState::done("text");
  FloatingRecorderView view(model, corner, false, true);
  EXPECT_EQ(view.content().stateText, "Done");
  const QImage before = view.grab().toImage();
  model->delivered = DeliveryOutcome::pressPaste;
  EXPECT_EQ(view.content().stateText, "Copied — press Ctrl+V");
  EXPECT_NE(view.grab().toImage(), before);
  view.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/floating_recorder_press_paste.png"));
  model->delivered = DeliveryOutcome::pasted;
  EXPECT_EQ(view.content().stateText, "Pasted");
}

// The refusal for want of a model follows the main window while it shows:
// opened or closed, the card says where to get the model anew.
TEST(FloatingRecorderViewTest, ARefusalFollowsTheMainWindowOnTheScreen) {
  testing::offscreenApplication();
  auto model = std::make_shared<testing::ScriptedRecorderModel>();
  Published<FloatingWindowPosition> corner{FloatingWindowPosition::bottomRight};
  model->stateValue = RecordingState::error(kNoTranscriberAuto);
  FloatingRecorderView view(model, corner, false, true);
  EXPECT_EQ(view.content().stateText, "No speech model yet. Click to open Voxlet and download one.");
  const QImage closed = view.grab().toImage();
  model->mainWindowOnScreen = true;
  EXPECT_EQ(view.content().stateText, "No speech model yet. Download one in the Voxlet window.");
  EXPECT_NE(view.grab().toImage(), closed);
  view.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/floating_recorder_not_ready_window_open.png"));
  model->mainWindowOnScreen = false;
  EXPECT_EQ(view.content().stateText, "No speech model yet. Click to open Voxlet and download one.");
  EXPECT_EQ(view.grab().toImage(), closed);
}

// A message too long for the card shows whole sentences, never one cut off
// mid-word, and the whole of it on hover; one that fits shows whole.
TEST(FloatingRecorderViewTest, ALongErrorShowsWholeSentencesAndTheRestOnHover) {
  testing::offscreenApplication();
  auto model = std::make_shared<testing::ScriptedRecorderModel>();
  Published<FloatingWindowPosition> corner{FloatingWindowPosition::bottomRight};
  const std::string longer =
      "The server did not answer in time. Check that the API URL in Settings, under API Settings, is the address of "
      "a running service and that this computer can reach it.";
  const std::string whole = "Microphone permission denied";
  for (const auto& message : {longer, whole}) {
    SCOPED_TRACE(message);
    model->stateValue = RecordingState::error(message);
    FloatingRecorderView view(model, corner, false, true);
    const auto lines = view.stateTextLines();
    ASSERT_FALSE(lines.empty());
    const QString shown = QStringList(lines.begin(), lines.end()).join(' ');
    EXPECT_FALSE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(QString::fromStdString(message).startsWith(shown)) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith('.') || shown == QString::fromStdString(message)) << shown.toStdString();
    EXPECT_EQ(view.toolTip().toStdString(), message == whole ? "" : message);
    if (message == longer) view.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/floating_recorder_long_error.png"));
  }
}

// "Press ESC to cancel" sits over the top of the card: the recording's
// digits move down under it rather than be covered.
TEST(FloatingRecorderViewTest, TheEscapeWarningLeavesTheTimerDigitsClear) {
  testing::offscreenApplication();
  auto model = std::make_shared<testing::ScriptedRecorderModel>();
  model->stateValue = RecordingState::recording();
  model->duration = 65;
  model->speech = 12;
  Published<FloatingWindowPosition> corner{FloatingWindowPosition::bottomRight};
  FloatingRecorderView quiet(model, corner, false, true);
  const double restingTop = quiet.elapsedDigitsTop();
  model->warning = true;
  FloatingRecorderView warned(model, corner, false, true);
  ASSERT_TRUE(warned.content().showsEscapeWarning);
  EXPECT_LE(warned.escapeWarningRect().bottom(), warned.elapsedDigitsTop());
  EXPECT_LT(restingTop, warned.elapsedDigitsTop());
  EXPECT_TRUE(warned.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/floating_recorder_escape_warning.png")));
}

}  // namespace
}  // namespace voxlet
