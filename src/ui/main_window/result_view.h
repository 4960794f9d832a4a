#pragma once
// The done state's view: the result card with its editable text and the
// badge that says what became of it, the transcription comparison, the
// action row (Copy and New Recording) and the processing details.
//
// GUI thread only. The view holds its subscriptions, so it stops listening
// when it is destroyed.

#include <QPlainTextEdit>
#include <QWidget>
#include <string>

#include "ui/components.h"
#include "ui/main_window/main_window_model.h"
#include "ui/main_window/main_window_parts.h"

namespace voxlet {

// The result card, the comparison, the action row and the processing details.
class ResultView final : public QWidget {
 public:
  // `showDebugInfo` is the window's own flag; it outlives the view. The
  // system-audio view, when given, goes below the action row.
  ResultView(std::string doneText, MainWindowServices& services, bool& showDebugInfo, QWidget* systemAudio = nullptr,
             QWidget* parent = nullptr);

 private:
  QWidget* makeResultCard();
  QWidget* makeComparison();
  QWidget* makeProcessingDetails();
  void renderDetails();

  std::string doneText_;
  MainWindowServices& services_;
  bool& showDebugInfo_;
  QPlainTextEdit* editor_ = nullptr;
  SymbolView* chevron_ = nullptr;
  QWidget* details_ = nullptr;
  SubscriptionBag subscriptions_;
};

// The look of the result view's Copy button.
PillStyle copyButtonStyle();

}  // namespace voxlet
