#pragma once
// The live card of the system-audio transcription: whether system audio is
// captured and voice is heard in it, how long the current utterance lasts,
// the count of transcribed segments, the segments themselves (plain text),
// the progress of the segment in work and the service's last error, with
// "Clear" to empty the transcript. It only reads the service, apart from
// "Clear".
//
// GUI thread only; borrows the service, which outlives it.

#include <QLabel>
#include <QWidget>

#include "ui/settings/settings_services.h"
#include "ui/settings/settings_widgets.h"

class QVBoxLayout;

namespace voxlet {

class SystemAudioTranscriptionView final : public QWidget {
 public:
  explicit SystemAudioTranscriptionView(SystemAudioTranscription& service, QWidget* parent = nullptr);

  QWidget* captureBadge() const { return badge_; }
  QLabel* badgeText() const { return badgeText_; }
  QLabel* utteranceTime() const { return time_; }
  QLabel* countBadge() const { return count_; }
  QAbstractButton* clearButton() const { return clear_; }
  QLabel* waitingText() const { return waiting_; }
  QWidget* progressLine() const { return progress_; }
  QWidget* errorLine() const { return error_; }
  QWidget* transcriptArea() const { return area_; }
  std::vector<std::string> rowTexts() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void render();

  SystemAudioTranscription& service_;
  QWidget* badge_;
  SettingsSymbolView* badgeDot_;
  QLabel* badgeText_;
  QLabel* time_;
  QLabel* count_;
  QAbstractButton* clear_;
  QWidget* area_;
  QVBoxLayout* rows_;
  QLabel* waiting_;
  QWidget* progress_;
  QLabel* progressText_;
  QWidget* error_;
  QLabel* errorText_;
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
