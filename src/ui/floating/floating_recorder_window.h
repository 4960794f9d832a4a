#pragma once
// The floating recorder panel: a frameless, always-on-top tool window of
// 240 × 80 that never takes the keyboard focus (the user dictates into
// another application). It shows FloatingRecorderView and carries out what
// its FloatingRecorderController decides: placing, sliding and fading with
// the named timing curves, following the pointer's screen, ordering in and
// out. A click starts or stops a recording, closes an error, or opens the
// main window that a refusal for want of a model points to; while the
// panel is expanded the card can be dragged by its background.
//
// GUI thread only. Holds the application model weakly; the main executor,
// the corner setting and the transforming flag must outlive the window.

#include <QPropertyAnimation>
#include <QWidget>
#include <memory>

#include "ui/floating/floating_panel_surface.h"
#include "ui/floating/floating_recorder_controller.h"
#include "ui/floating/floating_recorder_view.h"

namespace voxlet {

class FloatingRecorderWindow final : public QWidget, private PanelHost {
 public:
  FloatingRecorderWindow(MainExecutor& main, const Published<FloatingWindowPosition>& position,
                         const Published<bool>* transformingUI);
  ~FloatingRecorderWindow() override;

  void setupContent(std::weak_ptr<FloatingRecorderModel> model);

  FloatingRecorderController& controller() { return controller_; }
  // The current content; null while the panel is ordered out.
  FloatingRecorderView* hostingView() const { return view_; }
  bool isMovableByBackground() const { return movable_; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // PanelHost
  QPoint pointerLocation() const override;
  std::vector<PanelScreen> screens() const override;
  std::optional<PanelScreen> primaryScreen() const override;
  void animateFrame(const QRect& frame, double seconds, TimingCurve curve) override;
  void jumpToFrame(const QRect& frame) override;
  void setMovableByBackground(bool movable) override;
  void orderFront() override;
  void orderOut() override;
  void buildContent(bool isTransforming, bool isWindowOnScreen) override;

  const Published<FloatingWindowPosition>& position_;
  std::weak_ptr<FloatingRecorderModel> model_;
  FloatingRecorderView* view_ = nullptr;
  QPropertyAnimation move_;
  bool movable_ = false;
  std::optional<QPoint> pressGlobal_;
  QPoint pressWindowPos_;
  bool dragging_ = false;
  FloatingPanelSurface surface_{*this, "voxlet-recorder"};
  FloatingRecorderController controller_;  // last: its deliveries reach a complete window
};

}  // namespace voxlet
