#include "ui/floating/floating_recorder_controller.h"

namespace voxlet {
namespace {

using Kind = RecordingState::Kind;

constexpr double kExpandSeconds = 0.12;
constexpr double kHoverSeconds = 0.08;
constexpr double kAutoCollapseSeconds = 0.2;

bool isActive(const RecordingState& s) {
  return s.is(Kind::recording) || s.is(Kind::transcribing) || s.is(Kind::enhancing);
}

// The text waits on the clipboard for the user, or could not be put there:
// that is read, not glanced at.
// So is a dictation History could not save: the user is told where it is.
bool asksTheUser(DeliveryOutcome outcome, HistoryKept kept) {
  return kept != HistoryKept::all || outcome == DeliveryOutcome::pressPaste ||
         outcome == DeliveryOutcome::notOnClipboard;
}

HistoryKept keptInHistory(const FloatingRecorderModel& m) {
  const auto* kept = m.deliveryKeptInHistory();
  return kept ? kept->get() : HistoryKept::all;
}

}  // namespace

QRect floatingPanelFrame(const QRect& v, FloatingWindowPosition position, bool expanded, bool hoverPeek) {
  const bool right = isRightEdge(position);
  int x = 0;
  if (expanded) {
    x = right ? v.x() + v.width() - kPanelWidth - kExpandedMargin : v.x() + kExpandedMargin;
  } else {
    const int onScreen = hoverPeek ? kHoverPeekAmount : kPeekAmount;
    x = right ? v.x() + v.width() - onScreen : v.x() - (kPanelWidth - onScreen);
  }
  const int y = isTopEdge(position) ? v.y() + kEdgeOffset : v.y() + v.height() - kEdgeOffset - kPanelHeight;
  return QRect(x, y, kPanelWidth, kPanelHeight);
}

FloatingRecorderController::FloatingRecorderController(MainExecutor& main, PanelHost& host,
                                                       const Published<FloatingWindowPosition>& position,
                                                       const Published<bool>* transformingUI)
    : main_(main), host_(host), position_(position), transformingUI_(transformingUI),
      self_(std::make_shared<FloatingRecorderController*>(this)) {}

FloatingRecorderController::~FloatingRecorderController() {
  *self_ = nullptr;
  screenTrackingTimer_.reset();
  if (longRecordingCollapseTimer_) longRecordingCollapseTimer_->cancel();
}

QRect FloatingRecorderController::frameFor(const PanelScreen& screen, bool expanded, bool hoverPeek) const {
  return floatingPanelFrame(screen.visibleFrame, position_.get(), expanded, hoverPeek);
}

// Every delivery, and the current value right after subscribing, goes
// through the main executor; a delivery to a controller that is gone does
// nothing.
template <typename T, typename F>
Subscription FloatingRecorderController::deliver(const Published<T>& value, F handler) {
  std::weak_ptr<FloatingRecorderController*> weak = self_;
  auto post = [this, weak, handler](const T& v) {
    main_.post([weak, handler, v] {
      auto self = weak.lock();
      if (self && *self) handler(**self, v);
    });
  };
  auto subscription = value.subscribe(post);
  post(value.get());
  return subscription;
}

void FloatingRecorderController::setupContent(std::weak_ptr<FloatingRecorderModel> model) {
  model_ = std::move(model);
  auto m = this->model();
  if (!m) return;
  host_.buildContent(false, isWindowOnScreen_);
  stateObserver_ = deliver(m->state(), [](auto& c, const RecordingState& s) { c.handleStateChange(s); });
  positionObserver_ = deliver(position_, [](auto& c, const FloatingWindowPosition&) { c.handlePositionChange(); });
  if (transformingUI_) {
    transformingObserver_ = deliver(*transformingUI_, [](auto& c, const bool& on) { c.handleTransformingChange(on); });
  }
  escWarningObserver_ =
      deliver(m->showEscapeCancelWarning(), [](auto& c, const bool& on) { c.handleEscapeWarningChange(on); });
  if (const auto* delivered = m->deliveryOutcome())
    outcomeObserver_ = deliver(*delivered, [](auto& c, const DeliveryOutcome& o) { c.handleOutcomeChange(o); });
  if (const auto* kept = m->deliveryKeptInHistory())
    keptObserver_ = deliver(*kept, [](auto& c, const HistoryKept&) {
      auto model = c.model();
      const auto* delivered = model ? model->deliveryOutcome() : nullptr;
      c.handleOutcomeChange(delivered ? delivered->get() : DeliveryOutcome::none);
    });
}

bool FloatingRecorderController::modelIsActive() const {
  auto m = model();
  return m && isActive(m->state().get());
}

bool FloatingRecorderController::modelShowsError() const {
  auto m = model();
  return m && m->state().get().is(Kind::error);
}

void FloatingRecorderController::handleStateChange(const RecordingState& state) {
  switch (state.kind) {
    case Kind::recording:
      if (!isWindowOnScreen_) showPanel();
      if (!isExpanded_ && currentScreen_) expand(Expansion::recording);
      return;
    case Kind::transcribing:
    case Kind::enhancing:
      if (isAutoCollapsed_ && !isExpanded_ && currentScreen_) expand(Expansion::transcription);
      return;
    case Kind::error:
      // An error is read, not glanced at: it comes out (a refused record tap
      // with the main window closed has nowhere else to say why) and stays
      // until the user acts (a new recording, a click on the card, Escape or
      // the window's Dismiss, which leave the error state). A refusal that
      // only says to wait for a download is a notice: the application state
      // folds it after the time notices stand.
      if (!isWindowOnScreen_) showPanel();
      if (!isExpanded_) expand(Expansion::result);
      return;
    case Kind::done: {
      if (isAutoCollapsed_) expand(Expansion::result);
      auto m = model();
      const auto* delivered = m ? m->deliveryOutcome() : nullptr;
      if (m && asksTheUser(delivered ? delivered->get() : DeliveryOutcome::none, keptInHistory(*m)))
        scheduleResultFold(kFoldAfterNotice, kHideAfterNotice);
      else scheduleResultFold(kFoldAfterResult, kHideAfterResult);
      return;
    }
    case Kind::idle:
      if (isShowingTransforming_) return;
      collapse();
      hide();
      return;
  }
}

// Said after the result showed, or even after the panel went: the panel
// comes back with it and stays long enough to be read.
void FloatingRecorderController::handleOutcomeChange(DeliveryOutcome outcome) {
  auto m = model();
  if (!m || !m->state().get().is(Kind::done) || !asksTheUser(outcome, keptInHistory(*m)) || isShowingTransforming_)
    return;
  if (!isWindowOnScreen_) showPanel();
  if (!isExpanded_) expand(Expansion::result);
  scheduleResultFold(kFoldAfterNotice, kHideAfterNotice);
}

void FloatingRecorderController::scheduleResultFold(Duration fold, Duration hide) {
  const uint64_t id = ++resultFold_;
  std::weak_ptr<FloatingRecorderController*> weak = self_;
  main_.postAfter(fold, [weak, id] {
    auto self = weak.lock();
    if (!self || !*self) return;
    auto& c = **self;
    if (c.resultFold_ != id || c.isShowingTransforming_) return;
    auto m = c.model();
    if (m && m->state().get().is(Kind::done)) c.collapse();
  });
  main_.postAfter(hide, [weak, id] {
    auto self = weak.lock();
    if (!self || !*self) return;
    auto& c = **self;
    if (c.resultFold_ != id || c.isShowingTransforming_) return;
    // An error that came meanwhile keeps the panel.
    if (!c.modelIsActive() && !c.modelShowsError()) c.hide();
  });
}

void FloatingRecorderController::handleTransformingChange(bool flag) {
  const bool wasShowing = isShowingTransforming_;
  isShowingTransforming_ = flag;
  updateContent(flag);
  // During a recording or transcription the view shows a badge instead.
  if (modelIsActive()) return;
  if (flag) {
    if (!isWindowOnScreen_) showPanel();
    expand(Expansion::transforming);
  } else if (wasShowing && !modelShowsError()) {
    // Only the end of a transformation closes the panel: the flag delivered
    // again as the panel comes out for an error or a result leaves it there.
    collapse();
    hide();
  }
}

void FloatingRecorderController::handleEscapeWarningChange(bool flag) {
  if (flag && isAutoCollapsed_ && currentScreen_) expand(Expansion::escapeWarning);
}

void FloatingRecorderController::handlePositionChange() {
  if (!currentScreen_) return;
  updateContent(false);
  host_.jumpToFrame(frameFor(*currentScreen_, isExpanded_, false));
}

void FloatingRecorderController::updateContent(bool isTransforming) {
  if (!model()) return;
  host_.buildContent(isTransforming, isWindowOnScreen_);
}

void FloatingRecorderController::expand(Expansion kind) {
  if (!currentScreen_) return;
  switch (kind) {
    case Expansion::recording:
    case Expansion::result:
    case Expansion::transforming:
      if (isExpanded_) return;
      break;
    case Expansion::transcription:
      if (!isAutoCollapsed_ || isExpanded_) return;
      break;
    case Expansion::escapeWarning:
      if (!isAutoCollapsed_) return;
      break;
    case Expansion::pointer: break;
  }
  if (kind != Expansion::transforming) isAutoCollapsed_ = false;
  if (kind != Expansion::pointer && kind != Expansion::escapeWarning) isHovered_ = false;
  isExpanded_ = true;
  host_.setMovableByBackground(kind != Expansion::transforming);
  host_.animateFrame(frameFor(*currentScreen_, true, false), kExpandSeconds, TimingCurve::easeOut);
  if (kind == Expansion::transforming) {
    updateContent(true);
  } else {
    startLongRecordingCollapseTimer();
  }
}

void FloatingRecorderController::showHoverPeek() {
  if (!currentScreen_) return;
  host_.animateFrame(frameFor(*currentScreen_, false, true), kHoverSeconds, TimingCurve::easeOut);
}

void FloatingRecorderController::animateToPeek(double seconds, TimingCurve curve) {
  host_.animateFrame(frameFor(*currentScreen_, false, false), seconds, curve);
}

void FloatingRecorderController::collapse() {
  isAutoCollapsed_ = false;
  if (longRecordingCollapseTimer_) longRecordingCollapseTimer_->cancel();
  longRecordingCollapseTimer_.reset();
  if (!isExpanded_ || !currentScreen_) return;
  isExpanded_ = false;
  host_.setMovableByBackground(false);
  animateToPeek(kExpandSeconds, TimingCurve::easeIn);
}

void FloatingRecorderController::hide() {
  if (!isWindowOnScreen_) return;
  isWindowOnScreen_ = false;
  screenTrackingTimer_.reset();
  std::weak_ptr<FloatingRecorderController*> weak = self_;
  main_.postAfter(kOrderOutDelay, [weak] {
    auto self = weak.lock();
    if (!self || !*self) return;
    if (!(*self)->isWindowOnScreen_) (*self)->host_.orderOut();
  });
}

void FloatingRecorderController::showPanel() {
  isWindowOnScreen_ = true;
  if (model()) setupContent(model_);
  host_.orderFront();
  positionOnMouseScreen(false);
  startScreenTracking();
}

std::optional<PanelScreen> FloatingRecorderController::pointerScreen() const {
  const auto screens = host_.screens();
  // On X11 each pointer read is a round trip that holds the GUI thread while
  // a busy display server answers; with one screen the answer is known.
  if (screens.size() == 1) return screens.front();
  const QPoint pointer = host_.pointerLocation();
  for (const auto& s : screens)
    if (s.frame.contains(pointer)) return s;
  return std::nullopt;
}

void FloatingRecorderController::positionOnMouseScreen(bool expanded) {
  std::optional<PanelScreen> screen = pointerScreen();
  if (!screen) screen = host_.primaryScreen();
  if (!screen) return;
  currentScreen_ = screen;
  host_.jumpToFrame(frameFor(*screen, expanded, false));
}

void FloatingRecorderController::startScreenTracking() {
  std::weak_ptr<FloatingRecorderController*> weak = self_;
  screenTrackingTimer_ = std::make_unique<RepeatingTimer>(main_, kScreenTrackingInterval, [this, weak] {
    main_.post([weak] {
      auto self = weak.lock();
      if (self && *self) (*self)->followMouseScreen();
    });
  });
  screenTrackingTimer_->start();
}

void FloatingRecorderController::followMouseScreen() {
  const auto s = pointerScreen();
  if (!s) return;
  const QRect current = currentScreen_ ? currentScreen_->frame : QRect(0, 0, 0, 0);
  if (s->frame == current) return;
  currentScreen_ = s;
  // A hover peek is not carried over to the new screen.
  host_.jumpToFrame(frameFor(*s, isExpanded_, false));
}

void FloatingRecorderController::startLongRecordingCollapseTimer() {
  if (longRecordingCollapseTimer_) longRecordingCollapseTimer_->cancel();
  std::weak_ptr<FloatingRecorderController*> weak = self_;
  longRecordingCollapseTimer_ = main_.postAfter(kLongRecordingCollapse, [weak] {
    auto self = weak.lock();
    if (self && *self) (*self)->autoCollapse();
  });
}

void FloatingRecorderController::autoCollapse() {
  auto m = model();
  if (!m || !m->state().get().is(Kind::recording) || !currentScreen_) return;
  isAutoCollapsed_ = true;
  isExpanded_ = false;
  host_.setMovableByBackground(false);
  animateToPeek(kAutoCollapseSeconds, TimingCurve::easeIn);
}

void FloatingRecorderController::mouseEntered() {
  isHovered_ = true;
  if (isAutoCollapsed_) expand(Expansion::pointer);
  else if (!isExpanded_) showHoverPeek();
}

void FloatingRecorderController::mouseExited() {
  isHovered_ = false;
  if (isAutoCollapsed_) {
    if (!currentScreen_) return;
    host_.setMovableByBackground(false);
    animateToPeek(kExpandSeconds, TimingCurve::easeIn);
    startLongRecordingCollapseTimer();
  } else if (!isExpanded_ && currentScreen_) {
    animateToPeek(kHoverSeconds, TimingCurve::easeIn);
  }
}

}  // namespace voxlet
