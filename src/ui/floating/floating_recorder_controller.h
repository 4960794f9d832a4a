#pragma once
// The floating recorder panel's behaviour without its window: where the card
// stands in each corner (expanded, peek strip, hover peek), and the state
// machine that shows, slides out, folds and hides it as the recording state,
// the transformation flag, the Escape warning, what became of the last
// dictation's text, the corner setting, the pointer and the 30 s
// auto-collapse timer say. A result folds and closes by itself, later when it
// asks the user to paste (that word may come after the result showed); an
// error comes out, wherever the panel was, and stays until the user acts.
// The window (a PanelHost) carries out the moves; this class decides them.
//
// Main thread only. Deliveries of the observed values, timers and delayed
// checks all go through the main executor; each holds the controller weakly,
// so work that runs after it is gone does nothing. The model is held weakly
// too; the settings and the transforming flag must outlive the controller.

#include <QPoint>
#include <QRect>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/transcriber_availability.h"
#include "core/app_settings.h"
#include "platform/async/executor.h"
#include "platform/async/timer.h"
#include "platform/observable.h"
#include "ui/floating/floating_recorder_model.h"
#include "ui/theme.h"

namespace voxlet {

struct PanelScreen {
  QRect frame;         // the whole screen
  QRect visibleFrame;  // without panels and docks (top-left origin)
  bool operator==(const PanelScreen&) const = default;
};

inline constexpr int kPanelWidth = 240;
inline constexpr int kPanelHeight = 80;
inline constexpr int kPeekAmount = 18;
inline constexpr int kHoverPeekAmount = 80;
inline constexpr int kEdgeOffset = 80;
inline constexpr int kExpandedMargin = 10;

// The panel's frame on a screen whose visible frame is `visible` (top-left
// origin, y growing downwards). `hoverPeek` is ignored when expanded.
QRect floatingPanelFrame(const QRect& visible, FloatingWindowPosition position, bool expanded, bool hoverPeek);

// The window side of the panel.
class PanelHost {
 public:
  virtual ~PanelHost() = default;
  virtual QPoint pointerLocation() const = 0;
  virtual std::vector<PanelScreen> screens() const = 0;  // in order
  virtual std::optional<PanelScreen> primaryScreen() const = 0;
  virtual void animateFrame(const QRect& frame, double seconds, TimingCurve curve) = 0;
  // Sets the frame at once and brings the panel to the front.
  virtual void jumpToFrame(const QRect& frame) = 0;
  virtual void setMovableByBackground(bool movable) = 0;
  virtual void orderFront() = 0;
  // Orders the panel out and drops its content.
  virtual void orderOut() = 0;
  // Replaces the content with a new view for these flags.
  virtual void buildContent(bool isTransforming, bool isWindowOnScreen) = 0;
};

class FloatingRecorderController {
 public:
  FloatingRecorderController(MainExecutor& main, PanelHost& host, const Published<FloatingWindowPosition>& position,
                             const Published<bool>* transformingUI);
  ~FloatingRecorderController();
  FloatingRecorderController(const FloatingRecorderController&) = delete;
  FloatingRecorderController& operator=(const FloatingRecorderController&) = delete;

  void setupContent(std::weak_ptr<FloatingRecorderModel> model);

  void mouseEntered();
  void mouseExited();

  bool isWindowOnScreen() const { return isWindowOnScreen_; }
  bool isExpanded() const { return isExpanded_; }
  bool isAutoCollapsed() const { return isAutoCollapsed_; }
  bool isHovered() const { return isHovered_; }
  bool isShowingTransforming() const { return isShowingTransforming_; }
  const std::optional<PanelScreen>& currentScreen() const { return currentScreen_; }
  QRect frameFor(const PanelScreen& screen, bool expanded, bool hoverPeek) const;

  static constexpr Duration kScreenTrackingInterval = 300ms;
  static constexpr Duration kLongRecordingCollapse = 30s;
  static constexpr Duration kFoldAfterResult = 500ms;
  static constexpr Duration kHideAfterResult = 2s;
  // A result the user must act on ("Copied — press Ctrl+V"), from the moment it says so.
  static constexpr Duration kFoldAfterNotice = kNoticeStands;
  static constexpr Duration kHideAfterNotice = 6500ms;
  static constexpr Duration kOrderOutDelay = 300ms;

 private:
  enum class Expansion { recording, transcription, result, pointer, escapeWarning, transforming };

  template <typename T, typename F>
  Subscription deliver(const Published<T>& value, F handler);
  std::shared_ptr<FloatingRecorderModel> model() const { return model_.lock(); }
  bool modelIsActive() const;
  bool modelShowsError() const;

  void handleStateChange(const RecordingState& state);
  void handleOutcomeChange(DeliveryOutcome outcome);
  // Folds and then hides a shown result after these times, unless the state
  // moved on or a later call set new times.
  void scheduleResultFold(Duration fold, Duration hide);
  void handlePositionChange();
  void handleTransformingChange(bool flag);
  void handleEscapeWarningChange(bool flag);
  void expand(Expansion kind);
  void showHoverPeek();
  void collapse();
  void hide();
  void showPanel();
  // The screen under the pointer; with a single screen, that screen.
  std::optional<PanelScreen> pointerScreen() const;
  void positionOnMouseScreen(bool expanded);
  void startScreenTracking();
  void followMouseScreen();
  void startLongRecordingCollapseTimer();
  void autoCollapse();
  void updateContent(bool isTransforming);
  void animateToPeek(double seconds, TimingCurve curve);

  MainExecutor& main_;
  PanelHost& host_;
  const Published<FloatingWindowPosition>& position_;
  const Published<bool>* transformingUI_;
  std::weak_ptr<FloatingRecorderModel> model_;
  Subscription stateObserver_;
  Subscription positionObserver_;
  Subscription transformingObserver_;
  Subscription escWarningObserver_;
  Subscription outcomeObserver_;
  Subscription keptObserver_;
  uint64_t resultFold_ = 0;  // the latest scheduleResultFold
  std::unique_ptr<RepeatingTimer> screenTrackingTimer_;
  std::optional<TimerHandle> longRecordingCollapseTimer_;
  std::optional<PanelScreen> currentScreen_;
  bool isExpanded_ = false;
  bool isHovered_ = false;
  bool isWindowOnScreen_ = false;
  bool isAutoCollapsed_ = false;
  bool isShowingTransforming_ = false;
  std::shared_ptr<FloatingRecorderController*> self_;
};

}  // namespace voxlet
