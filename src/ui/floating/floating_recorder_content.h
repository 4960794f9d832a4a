#pragma once
// What the floating recorder card shows, as pure rules: the state's colour
// and symbol, the duration texts, the row of elements (mirrored with the
// corner so that the side away from the screen edge, the one left visible in
// the peek strip, carries the state), the transformation badge, the Escape
// warning, the system-audio dot and the wave, and what a click does. The view
// draws this description; tests check it without a display.

#include <QColor>
#include <optional>
#include <string>
#include <vector>

#include "app/delivery_outcome.h"
#include "app/recording_state.h"
#include "core/app_settings.h"

namespace voxlet {

QColor floatingStateColor(const RecordingState& state);
std::string floatingStateIcon(const RecordingState& state);
// Whether Voxlet's main window is on the screen: a refusal for want of a
// model then sends the user into it rather than asking them to open it.
enum class MainWindowShown { no, yes };
// The state in a few words beside its icon: the phase while processing, what
// became of the text when done (as the result card's badge says it), the
// reason (short where the full one is long) on an error; empty when idle.
std::string floatingStateText(const RecordingState& state, DeliveryOutcome delivered = DeliveryOutcome::none,
                              MainWindowShown mainWindow = MainWindowShown::no, HistoryKept kept = HistoryKept::all);
// Lines of the state text the card has room for.
inline constexpr int kFloatingStateTextLines = 3;

// Whole seconds (truncated) as minutes and two-digit seconds: "62:05".
// Negative or non-finite durations show "0:00".
std::string formatDuration(double seconds);

// A click on an error closes it: the user who clicks to be rid of a message
// must not find the microphone open. A recording starts by the record key,
// the window's button or the menu. A start refused for want of a model,
// while the main window is closed, is the one message a click acts on: it
// opens the window where the model is downloaded, as its words say.
enum class TapAction { none, startRecording, stopRecording, dismissError, openMainWindow };
TapAction floatingTapAction(const RecordingState& state, MainWindowShown mainWindow = MainWindowShown::no);

enum class RecorderRowItem {
  spacer,             // flexible space, shared equally
  speechTime,         // effective speech time, 45 points wide
  elapsedTime,        // recording time, large
  microphoneIcon,     // the recording's icon disc with the system-audio dot
  stateIcon,          // the state's icon disc
  loader,             // the transcribing spinner in a 48-point frame
  transformationIcon, // icon disc with a spinning ring
  transformingText,   // "Transforming..."
  stateText,          // the state in words, flexible like a spacer
};

enum class CardSide { left, right };

struct SystemAudioIndicator {
  bool isCapturing = false;
  bool isSpeechDetected = false;
  bool isReceivingAudio = false;
};

struct FloatingRecorderInputs {
  RecordingState state;
  double recordingDuration = 0;
  double effectiveSpeechDuration = 0;
  bool showEscapeCancelWarning = false;
  std::optional<SystemAudioIndicator> systemAudio;  // none: no service
  FloatingWindowPosition position = FloatingWindowPosition::bottomRight;
  bool isTransforming = false;
  bool isWindowOnScreen = false;
  DeliveryOutcome delivered = DeliveryOutcome::none;
  HistoryKept keptInHistory = HistoryKept::all;
  MainWindowShown mainWindow = MainWindowShown::no;
  // A start just refused while the recording is processed: said in place of the stage.
  std::optional<std::string> startNotice;
  // The stopped recording waits for the speech model: said in place of the stage.
  std::optional<std::string> modelWait;
  // The recording's microphone is gone and asked for again: said in place of the times.
  bool microphoneWaiting = false;
};

inline constexpr const char* kFloatingSpeechCaption = "speech";

struct FloatingRecorderContent {
  std::vector<RecorderRowItem> row;  // left to right
  QColor stateColor;
  std::string stateIcon;
  std::string stateText;
  std::string elapsedText;  // how long the recording runs
  std::string speechText;   // how much of it was speech
  // Said under the speech time, so the two times are told apart.
  std::string speechCaption;
  std::optional<CardSide> badge;  // the transformation badge's top corner
  bool showsEscapeWarning = false;
  bool showsWave = false;
  bool waveAnimated = false;
  // The system-audio dot on the microphone icon, when shown.
  std::optional<QColor> systemAudioDot;
  bool systemAudioDotPulsing = false;
  bool operator==(const FloatingRecorderContent&) const = default;
};

FloatingRecorderContent describeFloatingRecorder(const FloatingRecorderInputs& in);

inline constexpr const char* kTransformingText = "Transforming...";
inline constexpr const char* kEscapeWarningText = "Press ESC to cancel";

}  // namespace voxlet
