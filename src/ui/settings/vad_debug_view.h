#pragma once
// The voice-activity debug card of the main window: while debug information
// is switched on, whether the microphone's streaming service exists, whether
// a recording streams, whether speech is heard, and the service's segment
// count, progress and accumulated text (cut to 50 characters). With debug
// information off it takes no space. It changes nothing.
//
// GUI thread only; borrows its source and the settings.

#include <QLabel>
#include <QWidget>
#include <optional>
#include <string>

#include "app/recording_state.h"
#include "core/app_settings.h"
#include "ui/settings/settings_widgets.h"

class QVBoxLayout;

namespace voxlet {

class AppState;

// What the card reads of the application state. The streaming values are
// read afresh on each redraw; only the published values trigger one.
class VADDebugSource {
 public:
  struct Streaming {
    bool isSpeechDetected = false;
    int segmentCount = 0;
    std::string processingProgress;
    std::string accumulatedText;
  };
  virtual ~VADDebugSource() = default;
  virtual const Published<RecordingState>& state() const = 0;
  virtual const Published<std::string>& streamingProgress() const = 0;
  virtual const Published<double>& recordingDuration() const = 0;
  virtual std::optional<Streaming> streaming() const = 0;
};

// The application state as the card's source.
class AppStateVADDebugSource final : public VADDebugSource {
 public:
  explicit AppStateVADDebugSource(AppState& state) : state_(state) {}
  const Published<RecordingState>& state() const override;
  const Published<std::string>& streamingProgress() const override;
  const Published<double>& recordingDuration() const override;
  std::optional<Streaming> streaming() const override;

 private:
  AppState& state_;
};

class VADDebugView final : public QWidget {
 public:
  VADDebugView(VADDebugSource& source, AppSettings& settings, QWidget* parent = nullptr);

  // The rows shown, as label and value.
  std::vector<std::pair<std::string, std::string>> rows() const;
  QWidget* speechIndicator() const { return indicator_; }
  QLabel* speechText() const { return speechText_; }
  void render();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  VADDebugSource& source_;
  AppSettings& settings_;
  QWidget* card_;
  QWidget* indicator_;
  SettingsSymbolView* speechDot_;
  QLabel* speechText_;
  QVBoxLayout* rows_;
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
