#pragma once
// The status area at the foot of the main window: the strip of a download
// the idle card does not show, and the status bar with the record key's
// state and the model badge.
//
// GUI thread only. The area holds its subscriptions, so it stops listening
// when it is destroyed.

#include <QLabel>
#include <QWidget>

#include "ui/components.h"
#include "ui/main_window/main_window_model.h"
#include "ui/main_window/main_window_parts.h"
#include "ui/notice_label.h"

namespace voxlet {

// The bootstrap download strip and the status bar.
class StatusArea final : public QWidget {
 public:
  explicit StatusArea(MainWindowServices& services, QWidget* parent = nullptr);
  // Shows the application state's values anew (those it cannot subscribe to).
  void render();

 private:
  MainWindowServices& services_;
  QLabel* trayNotice_;
  Panel* strip_;
  SymbolView* stripSymbol_;
  QLabel* stripText_;
  QLabel* stripPercent_;
  LinearBar* stripBar_;
  QLabel* stripProgress_;
  Panel* dot_;
  NoticeLabel* notReady_ = nullptr;
  NoticeLabel* shortcut_;
  Panel* badge_;
  TranscribingLoader* badgeSpinner_;
  QLabel* badgeText_;
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
