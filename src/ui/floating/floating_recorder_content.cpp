#include "ui/floating/floating_recorder_content.h"

#include <cmath>
#include <cstdio>

#include "app/transcriber_availability.h"
#include "cloud/api_service.h"
#include "transcription/transcription_provider.h"
#include "ui/theme.h"

namespace voxlet {

using Kind = RecordingState::Kind;

QColor floatingStateColor(const RecordingState& state) {
  switch (state.kind) {
    case Kind::idle: return Theme::accent();
    case Kind::recording: return Theme::recording();
    case Kind::transcribing: return Theme::accent();
    case Kind::enhancing: return Theme::success();
    case Kind::done: return Theme::success();
    // Waiting for the model's download is nothing to put right.
    case Kind::error: return isDownloadUnderWayMessage(state.text) ? Theme::accent() : Theme::error();
  }
  return Theme::accent();
}

std::string floatingStateIcon(const RecordingState& state) {
  switch (state.kind) {
    case Kind::idle:
    case Kind::recording: return "mic.fill";
    case Kind::transcribing: return "sparkles";
    case Kind::enhancing: return "wand.and.stars";
    case Kind::done: return "checkmark";
    case Kind::error: return isDownloadUnderWayMessage(state.text) ? "clock" : "exclamationmark";
  }
  return "mic.fill";
}

std::string floatingStateText(const RecordingState& state, DeliveryOutcome delivered, MainWindowShown mainWindow,
                              HistoryKept kept) {
  const bool windowShown = mainWindow == MainWindowShown::yes;
  switch (state.kind) {
    case Kind::idle:
    case Kind::recording: return "";
    case Kind::transcribing: return "Transcribing...";
    case Kind::enhancing: return "Enhancing...";
    case Kind::done: {
      const std::string badge = deliveryBadgeText(delivered, kept);
      return badge.empty() ? "Done" : badge;
    }
    case Kind::error:
      if (isDownloadUnderWayMessage(state.text)) return state.text;
      if (state.text == kNoTranscriberApiOnly || state.text == kAPINotConfiguredMessage)
        return "No cloud API URL set. Enter it in Settings.";
      if (state.text == kSetAsideModel)
        return windowShown ? "Model file damaged. Download it again in the Voxlet window."
                           : "Model file damaged. Click to open Voxlet and download it again.";
      if (isNothingToTranscribeMessage(state.text))
        return windowShown ? "No speech model yet. Download one in the Voxlet window."
                           : "No speech model yet. Click to open Voxlet and download one.";
      if (state.text == kCloudApiNotOffered) return "The API URL does not offer Voxlet's API (HTTP 404).";
      return state.text.empty() ? "Something went wrong" : state.text;
  }
  return "";
}

std::string formatDuration(double seconds) {
  // NOTE: the published durations are finite and not negative; anything else
  // shows as no time rather than a garbled field.
  if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e12) seconds = 0;
  const auto s = static_cast<long long>(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return text;
}

TapAction floatingTapAction(const RecordingState& state, MainWindowShown mainWindow) {
  switch (state.kind) {
    case Kind::transcribing:
    case Kind::enhancing: return TapAction::none;
    case Kind::recording: return TapAction::stopRecording;
    case Kind::idle:
    case Kind::done: return TapAction::startRecording;
    case Kind::error:
      if (mainWindow == MainWindowShown::no && isRefusedForWantOfModel(state) && !isDownloadUnderWayMessage(state.text))
        return TapAction::openMainWindow;
      return TapAction::dismissError;
  }
  return TapAction::none;
}

FloatingRecorderContent describeFloatingRecorder(const FloatingRecorderInputs& in) {
  using R = RecorderRowItem;
  FloatingRecorderContent out;
  const bool right = isRightEdge(in.position);
  const bool recording = in.state.is(Kind::recording);
  const bool transcribing = in.state.is(Kind::transcribing);
  out.stateColor = floatingStateColor(in.state);
  out.stateIcon = floatingStateIcon(in.state);
  if (in.state.is(Kind::done) &&
      (in.delivered == DeliveryOutcome::notOnClipboard || in.keptInHistory != HistoryKept::all)) {
    // Nothing went where the user works: not a tick.
    out.stateColor = Theme::warning();
    out.stateIcon = "exclamationmark";
  }
  out.stateText = floatingStateText(in.state, in.delivered, in.mainWindow, in.keptInHistory);
  if (in.modelWait && transcribing) out.stateText = *in.modelWait;
  // A notice that outlives the processing (the microphone lost) stands
  // beside the result.
  if (in.startNotice && (transcribing || in.state.is(Kind::enhancing) || in.state.is(Kind::done)))
    out.stateText = *in.startNotice;
  out.elapsedText = formatDuration(in.recordingDuration);
  out.speechText = formatDuration(in.effectiveSpeechDuration);
  out.speechCaption = kFloatingSpeechCaption;
  out.showsWave = in.isWindowOnScreen;
  out.waveAnimated = (recording && !in.microphoneWaiting) || transcribing;
  out.showsEscapeWarning = in.showEscapeCancelWarning && recording;
  if (in.isTransforming && (recording || transcribing)) out.badge = right ? CardSide::right : CardSide::left;

  if (recording) {
    if (in.microphoneWaiting) {
      // Times that run on while nothing is recorded would say all is well.
      out.stateText = kMicrophoneWaitingText;
      out.stateColor = Theme::warning();
      out.row = right ? std::vector<R>{R::stateText, R::microphoneIcon} : std::vector<R>{R::microphoneIcon, R::stateText};
    } else {
      out.row = right ? std::vector<R>{R::speechTime, R::spacer, R::elapsedTime, R::spacer, R::microphoneIcon}
                      : std::vector<R>{R::microphoneIcon, R::spacer, R::elapsedTime, R::spacer, R::speechTime};
    }
    if (in.systemAudio && in.systemAudio->isCapturing) {
      out.systemAudioDot = in.systemAudio->isSpeechDetected ? Theme::success() : Theme::warning();
      out.systemAudioDotPulsing = in.systemAudio->isReceivingAudio;
    }
  } else if (!in.isTransforming || transcribing) {
    const R icon = transcribing ? R::loader : R::stateIcon;
    const R beside = out.stateText.empty() ? R::spacer : R::stateText;
    out.row = right ? std::vector<R>{icon, beside} : std::vector<R>{beside, icon};
  } else {
    out.row = right ? std::vector<R>{R::transformationIcon, R::spacer, R::transformingText, R::spacer}
                    : std::vector<R>{R::spacer, R::transformingText, R::spacer, R::transformationIcon};
  }
  return out;
}

}  // namespace voxlet
