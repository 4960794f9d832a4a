#pragma once
// The live card of the system-audio transcription: whether system audio is
// captured and voice is heard in it, how long the current utterance lasts,
// the count of transcribed segments, the segments themselves (plain text),
// the progress of the segment in work and the service's last error, with
// "Clear" to empty the transcript. It only reads the service, apart from
// "Clear". The segments are the blocks of one read-only, selectable text view
// that follows the list incrementally: a new segment appends a block, a
// changed one rewrites only the changed span of its own block, and the rest
// stay untouched, so a long meeting costs no relayout per update and a
// selection the user is making lasts across updates.
//
// GUI thread only; borrows the service, which outlives it.

#include <QLabel>
#include <QTextBlockFormat>
#include <QTextCharFormat>
#include <QWidget>

#include "streaming/system_audio_transcription_service.h"
#include "ui/settings/settings_services.h"
#include "ui/settings/settings_widgets.h"

class QTextEdit;

namespace voxlet {

// The real system-audio service behind the view. Its segments are mirrored
// into the view's own record type as they are published. Main thread only;
// borrows the service, which outlives the adapter.
class SystemAudioServiceAdapter final : public SystemAudioTranscription {
 public:
  explicit SystemAudioServiceAdapter(SystemAudioTranscriptionService& service);

  const Published<bool>& isActive() const override { return service_.isActive; }
  const Published<std::string>& transcribedText() const override { return service_.transcribedText; }
  const Published<bool>& isCapturing() const override { return service_.isCapturing; }
  const Published<bool>& isSpeechDetected() const override { return service_.isSpeechDetected; }
  const Published<double>& speechDetectedDuration() const override { return service_.speechDetectedDuration; }
  const Published<int>& segmentCount() const override { return service_.segmentCount; }
  const Published<std::vector<SystemAudioSegment>>& transcribedSegments() const override { return segments_; }
  const Published<std::string>& currentSegmentProgress() const override { return service_.currentSegmentProgress; }
  const Published<std::optional<std::string>>& error() const override { return service_.error; }
  void clearTranscription() override { service_.clearTranscription(); }

 private:
  SystemAudioTranscriptionService& service_;
  Published<std::vector<SystemAudioSegment>> segments_;
  Subscription segmentsFeed_;
};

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
  // The text view whose blocks are the segment rows, in order.
  QTextEdit* transcript() const { return transcript_; }
  std::vector<std::string> rowTexts() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void render();
  void renderRows();
  void rewriteRow(size_t index, const QString& from, const QString& to);

  SystemAudioTranscription& service_;
  QWidget* badge_;
  SettingsSymbolView* badgeDot_;
  QLabel* badgeText_;
  QLabel* time_;
  QLabel* count_;
  QAbstractButton* clear_;
  QWidget* area_;
  QTextEdit* transcript_;
  QTextBlockFormat rowFormat_;
  QTextCharFormat rowText_;
  std::vector<SystemAudioSegment> shown_;  // what the transcript's blocks show, in order
  QLabel* waiting_;
  QWidget* progress_;
  QLabel* progressText_;
  QWidget* error_;
  QLabel* errorText_;
  SubscriptionBag subscriptions_;
};

}  // namespace voxlet
