#pragma once
// The tray popover's content: a 280 × 380 control surface with the status
// card, the record button, the automatic-paste switch, today's and all
// transcriptions counted, the five latest transcriptions to copy with one
// click, and a footer to open the main window or the settings, to quit, and
// the version. Drawn in one paintEvent from menu_bar_popover_content's rules;
// clicks are hit-tested against the same layout.
//
// For the keyboard and assistive technology, each control and text also has a
// see-through stand-in child on its place (the pointer passes through them):
// Tab walks the controls, Space and Return press them, a screen reader reads
// their names and states, and the ring of the keyboard's focus is theirs.
// The popover opens with Record focused and ringed.
//
// GUI thread only. Holds the model weakly; the settings, the pasteboard and
// the executor must outlive the view. The copied mark resets on the main
// executor's clock (virtual in tests).

#include <QRectF>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_settings.h"
#include "platform/async/executor.h"
#include "platform/desktop/pasteboard.h"
#include "platform/uuid.h"
#include "ui/components.h"
#include "ui/menu_bar/menu_bar_popover_content.h"
#include "ui/menu_bar/menu_bar_popover_model.h"

class QLabel;

namespace voxlet {

class PopoverControl;

struct PopoverActions {
  std::function<void()> openMainWindow;  // run on the next turn of the main executor
  std::function<void()> openSettings;    // likewise
  std::function<void()> quit;            // at once
};

class MenuBarPopoverView final : public QWidget {
 public:
  MenuBarPopoverView(MainExecutor& main, std::weak_ptr<MenuBarPopoverModel> model, AppSettings& settings,
                     Pasteboard& pasteboard, PopoverActions actions, std::string version, int todayCount = 0,
                     std::optional<Uuid> copiedId = std::nullopt, QWidget* parent = nullptr);
  ~MenuBarPopoverView() override;

  // Where the record key's taps are read; the hints follow it.
  void setRecordKeyReach(RecordKeyReach reach) {
    keyReach_ = reach;
    update();
  }

  // Where each control sits, for hit tests and tests.
  struct Layout {
    QRectF statusCard;
    QRectF recordButton;
    QRectF autoPasteSwitch;
    QRectF divider;
    QRectF counts;
    std::vector<QRectF> recentRows;
    QRectF footer;
    QRectF openButton;
    QRectF settingsButton;
    QRectF quitButton;
    QRectF version;  // under the footer's buttons, clear of the bottom edge
  };
  Layout layout() const;

  int cachedTodayCount() const { return cachedTodayCount_; }
  // The row marked after a copy, for its moment, and whether that copy took.
  const std::optional<Uuid>& copiedId() const { return copiedId_; }
  PasteboardWrite lastCopy() const { return copyWrite_; }
  TranscriptionRecordList recentRecords() const;
  PopoverStatus currentStatus() const;
  // The status subtitle's lines at `width` (the card's text column when idle).
  static std::vector<QString> statusLines(const PopoverStatus& status, double width = -1);

  // The actions of the controls.
  void toggleRecording();
  void toggleAutoPaste();
  void copyRecord(const TranscriptionRecordPtr& record);
  void updateTodayCount();

  // Called after an action that leaves the popover (open, settings).
  std::function<void()> onLeave;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  // The stand-ins follow the layout and what the controls show now.
  void syncControls();

  MainExecutor& main_;
  std::weak_ptr<MenuBarPopoverModel> model_;
  AppSettings& settings_;
  RecordKeyReach keyReach_ = RecordKeyReach::everywhere;
  Pasteboard& pasteboard_;
  PopoverActions actions_;
  std::string version_;
  int cachedTodayCount_;
  std::optional<Uuid> copiedId_;
  PasteboardWrite copyWrite_ = PasteboardWrite::took;
  SubscriptionBag subscriptions_;
  EndlessAnimation loaderRotation_;
  std::shared_ptr<MenuBarPopoverView*> alive_;
  QLabel* titleText_;
  QLabel* subtitleText_;
  QLabel* elapsedText_;
  PopoverControl* recordControl_;
  PopoverControl* autoPasteControl_;
  QLabel* todayText_;
  QLabel* totalText_;
  std::vector<PopoverControl*> recentControls_;
  PopoverControl* openControl_;
  PopoverControl* settingsControl_;
  PopoverControl* quitControl_;
  QLabel* versionText_;
};

}  // namespace voxlet
