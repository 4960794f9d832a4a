#pragma once
// The recording card in its idle variant (resting level display and the
// record-key hint, or where the key cannot be read, the binding that makes
// one work) and its recording variant (live level, running duration); the
// processing card; the start and stop buttons and the model-loading note
// that stand below them.
//
// GUI thread only. Every card holds its subscriptions, so it stops
// listening when it is destroyed.

#include <QLabel>
#include <QWidget>

#include "ui/components.h"
#include "ui/main_window/main_window_model.h"
#include "ui/main_window/main_window_parts.h"

namespace voxlet {

// The idle card (resting level display and the record-key hint) or the
// recording card (live level, running duration).
class RecordingCardView final : public Panel {
 public:
  // `idleNotReady`: idle while nothing could transcribe a recording (no
  // model yet): the card promises no key that would only be refused.
  enum class Variant { idle, idleNotReady, recording };
  RecordingCardView(Variant variant, MainWindowServices& services, QWidget* parent = nullptr);
  QLabel* durationLabel() const { return duration_; }

 private:
  void addUnreadableKeyHint(MainWindowServices& services);

  WaveformView* waveform_ = nullptr;
  QLabel* duration_ = nullptr;
  SubscriptionBag subscriptions_;
};

// The spinner with the phase's title and subtitle; the subtitle names the
// engine that transcribes. While the recording waits for the speech model's
// load, the title says the wait instead, and the subtitle stands aside.
class ProcessingCardView final : public Panel {
 public:
  ProcessingCardView(RecordingState::Kind state, const MainWindowState& app, QWidget* parent = nullptr);

 private:
  SubscriptionBag subscriptions_;
};

PillButton* makeStartButton(QWidget* parent = nullptr);
PillButton* makeStopButton(QWidget* parent = nullptr);

// The model-loading note: a spinner and "Loading model...".
QWidget* makeLoadingNote(QWidget* parent = nullptr);

}  // namespace voxlet
