#pragma once
// The error state's view: the card that says what failed (or, when nothing
// could transcribe, what to set up) and the one button that closes it.
//
// GUI thread only.

#include <QWidget>
#include <functional>
#include <string>

#include "ui/main_window/main_window_model.h"

namespace voxlet {

// Where the card that downloads the model is while the error shows.
enum class SetUpCard { elsewhere, below };

// The error card and "Try Again".
class ErrorView final : public QWidget {
 public:
  // The system-audio view, when given, goes between the card and "Try Again".
  // `openSettings` serves the errors whose fix is a Settings field.
  // `setUpCard`: below, the card that fixes a missing model is under this one.
  ErrorView(const std::string& message, MainWindowServices& services, QWidget* systemAudio = nullptr,
            std::function<void()> openSettings = {}, SetUpCard setUpCard = SetUpCard::elsewhere,
            QWidget* parent = nullptr);
};

}  // namespace voxlet
