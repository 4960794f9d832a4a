#pragma once
// The card of the model bootstrap's download: what is being fetched and why,
// its progress, Pause and Cancel of the speech model's download, and what
// recording can do meanwhile.
//
// GUI thread only. The card holds its subscriptions, so it stops listening
// when it is destroyed.

#include <QLabel>
#include <QWidget>

#include "ui/main_window/main_window_model.h"
#include "ui/main_window/main_window_parts.h"

namespace voxlet {

// What the bootstrap is fetching, with its progress.
class BootstrapProgressView final : public Panel {
 public:
  explicit BootstrapProgressView(MainWindowServices& services, QWidget* parent = nullptr);

 private:
  void render();

  MainWindowServices& services_;
  SymbolView* symbol_;
  QLabel* title_;
  QLabel* subtitle_;
  LinearBar* bar_;
  QLabel* progressText_;
  QLabel* percent_;
  QLabel* note_;
  QWidget* controls_;  // Pause and Cancel of the speech model's download
  PillButton* pause_;
  PillButton* cancel_;
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
