#include "ui/floating/floating_recorder_content.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "app/transcriber_availability.h"
#include "cloud/api_service.h"
#include "transcription/transcription_provider.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

using R = RecorderRowItem;
using P = FloatingWindowPosition;

TEST(FloatingRecorderContentTest, FormatDuration) {
  const std::pair<double, const char*> cases[] = {
      {0, "0:00"}, {9.99, "0:09"}, {65.9, "1:05"}, {600, "10:00"}, {3725, "62:05"}, {-3, "0:00"}, {NAN, "0:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatDuration(seconds), text) << seconds;
}

TEST(FloatingRecorderContentTest, StateColoursIconsAndTaps) {
  struct Case {
    RecordingState state;
    QColor color;
    const char* icon;
    TapAction tap;
  };
  const Case cases[] = {
      {RecordingState::idle(), Theme::accent(), "mic.fill", TapAction::startRecording},
      {RecordingState::recording(), Theme::recording(), "mic.fill", TapAction::stopRecording},
      {RecordingState::transcribing(), Theme::accent(), "sparkles", TapAction::none},
      {RecordingState::enhancing(), Theme::success(), "wand.and.stars", TapAction::none},
      {RecordingState::done("text"), Theme::success(), "checkmark", TapAction::startRecording},
      {RecordingState::error("failed"), Theme::error(), "exclamationmark", TapAction::dismissError},
      {RecordingState::error(kNoTranscriberAuto), Theme::error(), "exclamationmark", TapAction::openMainWindow},
      // Waiting for the model's download is a notice: nothing failed.
      {RecordingState::error(downloadUnderWayReason(0.42)), Theme::accent(), "clock", TapAction::dismissError},
      {RecordingState::error(downloadUnderWayReason(-1)), Theme::accent(), "clock", TapAction::dismissError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(floatingStateColor(c.state), c.color) << c.state.statusString();
    EXPECT_EQ(floatingStateIcon(c.state), c.icon) << c.state.statusString();
    EXPECT_EQ(floatingTapAction(c.state), c.tap) << c.state.statusString();
    // In the main window a refusal points below; a click closes it there.
    EXPECT_EQ(floatingTapAction(c.state, MainWindowShown::yes),
              c.tap == TapAction::openMainWindow ? TapAction::dismissError : c.tap)
        << c.state.statusString();
  }
}

TEST(FloatingRecorderContentTest, RowsMirrorWithTheCorner) {
  struct Case {
    RecordingState state;
    bool transforming;
    P position;
    std::vector<R> row;
    std::optional<CardSide> badge;
  };
  const Case cases[] = {
      {RecordingState::recording(), false, P::bottomRight,
       {R::speechTime, R::spacer, R::elapsedTime, R::spacer, R::microphoneIcon}, std::nullopt},
      {RecordingState::recording(), false, P::topLeft,
       {R::microphoneIcon, R::spacer, R::elapsedTime, R::spacer, R::speechTime}, std::nullopt},
      {RecordingState::recording(), true, P::topRight,
       {R::speechTime, R::spacer, R::elapsedTime, R::spacer, R::microphoneIcon}, CardSide::right},
      {RecordingState::done("x"), false, P::topRight, {R::stateIcon, R::stateText}, std::nullopt},
      {RecordingState::error("x"), false, P::bottomLeft, {R::stateText, R::stateIcon}, std::nullopt},
      {RecordingState::idle(), false, P::bottomRight, {R::stateIcon, R::spacer}, std::nullopt},
      {RecordingState::transcribing(), false, P::bottomLeft, {R::stateText, R::loader}, std::nullopt},
      {RecordingState::transcribing(), true, P::bottomLeft, {R::stateText, R::loader}, CardSide::left},
      {RecordingState::done("x"), true, P::bottomRight,
       {R::transformationIcon, R::spacer, R::transformingText, R::spacer}, std::nullopt},
      {RecordingState::idle(), true, P::topLeft,
       {R::spacer, R::transformingText, R::spacer, R::transformationIcon}, std::nullopt},
      {RecordingState::enhancing(), true, P::topLeft,
       {R::spacer, R::transformingText, R::spacer, R::transformationIcon}, std::nullopt},
  };
  for (const auto& c : cases) {
    FloatingRecorderInputs in;
    in.state = c.state;
    in.isTransforming = c.transforming;
    in.position = c.position;
    const auto out = describeFloatingRecorder(in);
    EXPECT_EQ(out.row, c.row) << c.state.statusString() << " " << rawValue(c.position) << " " << c.transforming;
    EXPECT_EQ(out.badge, c.badge) << c.state.statusString() << " " << rawValue(c.position);
  }
}

// Every state but idle and recording carries words beside its icon; an
// error's long setup reason is shortened to what fits the card.
TEST(FloatingRecorderContentTest, StatesCarryTheirWords) {
  const std::pair<RecordingState, std::string> cases[] = {
      {RecordingState::idle(), ""},
      {RecordingState::recording(), ""},
      {RecordingState::transcribing(), "Transcribing..."},
      {RecordingState::enhancing(), "Enhancing..."},
      {RecordingState::done("x"), "Done"},
      {RecordingState::error("Microphone permission denied"), "Microphone permission denied"},
      {RecordingState::error(kNoTranscriberAuto), "No speech model yet. Click to open Voxlet and download one."},
      {RecordingState::error(kNoTranscriberLocalOnly), "No speech model yet. Click to open Voxlet and download one."},
      {RecordingState::error(kNoTranscriberApiOnly), "No cloud API URL set. Enter it in Settings."},
      {RecordingState::error(kAPINotConfiguredMessage), "No cloud API URL set. Enter it in Settings."},
      {RecordingState::error(kCloudApiNotOffered), "The API URL does not offer Voxlet's API (HTTP 404)."},
      {RecordingState::error(downloadUnderWayReason(0.42)), "You can record when the download finishes (42%)"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(floatingStateText(state), text) << state.statusString();
  // A refusal for want of a model asks to open the main window only while it
  // is not on the screen already; the other reasons read the same either way.
  struct WindowCase {
    std::string message;
    std::string closed;
    std::string open;
  };
  const WindowCase windowCases[] = {
      {kNoTranscriberAuto, "No speech model yet. Click to open Voxlet and download one.",
       "No speech model yet. Download one in the Voxlet window."},
      {kNoTranscriberLocalOnly, "No speech model yet. Click to open Voxlet and download one.",
       "No speech model yet. Download one in the Voxlet window."},
      {kSetAsideModel, "Model file damaged. Click to open Voxlet and download it again.",
       "Model file damaged. Download it again in the Voxlet window."},
      {kNoTranscriberApiOnly, "No cloud API URL set. Enter it in Settings.",
       "No cloud API URL set. Enter it in Settings."},
      {downloadUnderWayReason(0.42), "You can record when the download finishes (42%)",
       "You can record when the download finishes (42%)"},
      {"Microphone permission denied", "Microphone permission denied", "Microphone permission denied"},
  };
  for (const auto& c : windowCases) {
    FloatingRecorderInputs in;
    in.state = RecordingState::error(c.message);
    in.mainWindow = MainWindowShown::no;
    EXPECT_EQ(describeFloatingRecorder(in).stateText, c.closed) << c.message;
    in.mainWindow = MainWindowShown::yes;
    EXPECT_EQ(describeFloatingRecorder(in).stateText, c.open) << c.message;
  }
  // A finished dictation says what became of its text, as the result card's
  // badge does; only a finished dictation.
  const std::pair<DeliveryOutcome, std::string> outcomes[] = {
      {DeliveryOutcome::none, "Done"},
      {DeliveryOutcome::pasted, "Pasted"},
      {DeliveryOutcome::copied, "Copied"},
      {DeliveryOutcome::pastedAndCopied, "Pasted and copied"},
      {DeliveryOutcome::pressPaste, "Copied — press Ctrl+V"},
      {DeliveryOutcome::notOnClipboard, "Could not put the text on the clipboard — it is in History"},
  };
  for (const auto& [outcome, text] : outcomes) {
    FloatingRecorderInputs in;
    in.delivered = outcome;
    in.state = RecordingState::done("x");
    EXPECT_EQ(describeFloatingRecorder(in).stateText, text);
    EXPECT_EQ(text == "Done" ? "" : text, deliveryBadgeText(outcome));
    in.state = RecordingState::transcribing();
    EXPECT_EQ(describeFloatingRecorder(in).stateText, "Transcribing...");
  }
  // What History could not save is said with it: where the text is when the
  // row was refused, and a recording whose file could not be written; not a
  // tick.
  struct KeptCase {
    DeliveryOutcome outcome;
    HistoryKept kept;
    std::string text;
  };
  const KeptCase kept[] = {
      {DeliveryOutcome::pastedAndCopied, HistoryKept::nothing,
       "Pasted and copied — History could not save it; the text is in Voxlet's log"},
      {DeliveryOutcome::none, HistoryKept::nothing, "History could not save it; the text is in Voxlet's log"},
      {DeliveryOutcome::notOnClipboard, HistoryKept::nothing,
       "Could not put the text on the clipboard or in History — it is in Voxlet's log"},
      {DeliveryOutcome::pasted, HistoryKept::textOnly, "Pasted — its recording could not be saved"},
      {DeliveryOutcome::notOnClipboard, HistoryKept::textOnly,
       "Could not put the text on the clipboard — it is in History; its recording could not be saved"},
  };
  for (const auto& c : kept) {
    FloatingRecorderInputs in;
    in.delivered = c.outcome;
    in.keptInHistory = c.kept;
    in.state = RecordingState::done("x");
    const auto content = describeFloatingRecorder(in);
    EXPECT_EQ(content.stateText, c.text);
    EXPECT_EQ(content.stateIcon, "exclamationmark") << c.text;
    EXPECT_EQ(deliveryBadgeText(c.outcome, c.kept), c.text);
  }
  // A notice (a start refused while the recording is processed, the
  // microphone lost) says itself in place of the stage and of the result it
  // stands beside; never over a recording or an error.
  for (const char* notice : {"Still transcribing the last recording", "Recording stopped: the microphone went away"}) {
    for (const auto& [state, text] : {std::pair{RecordingState::transcribing(), notice},
                                      std::pair{RecordingState::enhancing(), notice},
                                      std::pair{RecordingState::done("x"), notice},
                                      std::pair{RecordingState::recording(), ""},
                                      std::pair{RecordingState::error("No speech detected"), "No speech detected"}}) {
      FloatingRecorderInputs in;
      in.state = state;
      in.startNotice = notice;
      EXPECT_EQ(describeFloatingRecorder(in).stateText, text) << state.statusString() << " " << notice;
    }
  }
  // A recording that waits for the speech model says so while it is
  // transcribed; a refused start, when one comes, is said over it.
  for (const auto& [state, notice, text] :
       {std::tuple{RecordingState::transcribing(), false, "Loading the speech model\u2026 8 s left"},
        std::tuple{RecordingState::transcribing(), true, "Still transcribing the last recording"},
        std::tuple{RecordingState::done("x"), false, "Done"}}) {
    FloatingRecorderInputs in;
    in.state = state;
    in.modelWait = modelLoadWaitText(std::chrono::milliseconds(7200));
    if (notice) in.startNotice = "Still transcribing the last recording";
    const auto out = describeFloatingRecorder(in);
    EXPECT_EQ(out.stateText, text) << state.statusString();
    if (state.is(RecordingState::Kind::transcribing)) {
      EXPECT_NE(std::find(out.row.begin(), out.row.end(), RecorderRowItem::loader), out.row.end());  // the spinner goes on
    }
  }
}

// The wait says the time left when it is known, in whole seconds rounded
// up, or minutes from a minute on.
TEST(FloatingRecorderContentTest, TheModelWaitSaysWhatIsKnownOfTheTimeLeft) {
  const std::pair<std::optional<Duration>, const char*> cases[] = {
      {std::nullopt, "Loading the speech model\u2026"},
      {Duration::zero(), "Loading the speech model\u2026"},
      {std::chrono::milliseconds(300), "Loading the speech model\u2026 1 s left"},
      {std::chrono::seconds(59), "Loading the speech model\u2026 59 s left"},
      {std::chrono::seconds(61), "Loading the speech model\u2026 2 min left"},
  };
  for (const auto& [left, text] : cases) EXPECT_EQ(modelLoadWaitText(left), text);
}

// While the microphone is gone and asked for again, the card says so in
// place of the times, which would run on as if all were recorded; the
// system-audio dot stays. Once it is back, the times return.
TEST(FloatingRecorderContentTest, AMicrophoneAwaySaysSoInPlaceOfTheTimes) {
  for (const P position : {P::bottomRight, P::topLeft}) {
    FloatingRecorderInputs in;
    in.state = RecordingState::recording();
    in.position = position;
    in.recordingDuration = 7;
    in.isWindowOnScreen = true;
    in.systemAudio = SystemAudioIndicator{true, false, false};
    in.microphoneWaiting = true;
    auto out = describeFloatingRecorder(in);
    EXPECT_EQ(out.stateText, "Microphone lost \u2014 waiting for it to come back");
    EXPECT_EQ(out.row, isRightEdge(position) ? (std::vector<R>{R::stateText, R::microphoneIcon})
                                             : (std::vector<R>{R::microphoneIcon, R::stateText}));
    EXPECT_EQ(out.stateColor, Theme::warning());
    EXPECT_FALSE(out.waveAnimated);
    EXPECT_EQ(out.systemAudioDot, Theme::warning());

    in.microphoneWaiting = false;
    out = describeFloatingRecorder(in);
    EXPECT_EQ(out.stateText, "");
    EXPECT_EQ(std::count(out.row.begin(), out.row.end(), R::elapsedTime), 1);
    EXPECT_EQ(out.stateColor, Theme::recording());
    EXPECT_TRUE(out.waveAnimated);

    // Outside a recording the flag says nothing.
    in.microphoneWaiting = true;
    in.state = RecordingState::transcribing();
    EXPECT_EQ(describeFloatingRecorder(in).stateText, "Transcribing...");
  }
}

TEST(FloatingRecorderContentTest, RecordingDetailsWaveAndWarning) {
  FloatingRecorderInputs in;
  in.state = RecordingState::recording();
  in.recordingDuration = 65.9;
  in.effectiveSpeechDuration = 9.99;
  in.showEscapeCancelWarning = true;
  in.isWindowOnScreen = true;
  auto out = describeFloatingRecorder(in);
  EXPECT_EQ(out.elapsedText, "1:05");
  EXPECT_EQ(out.speechText, "0:09");
  EXPECT_EQ(out.speechCaption, "speech");  // the second time says what it counts
  EXPECT_TRUE(out.showsEscapeWarning);
  EXPECT_TRUE(out.showsWave);
  EXPECT_TRUE(out.waveAnimated);
  EXPECT_FALSE(out.systemAudioDot);  // no service

  in.systemAudio = SystemAudioIndicator{true, false, false};
  out = describeFloatingRecorder(in);
  EXPECT_EQ(out.systemAudioDot, Theme::warning());
  EXPECT_FALSE(out.systemAudioDotPulsing);
  in.systemAudio = SystemAudioIndicator{true, true, true};
  out = describeFloatingRecorder(in);
  EXPECT_EQ(out.systemAudioDot, Theme::success());
  EXPECT_TRUE(out.systemAudioDotPulsing);
  in.systemAudio = SystemAudioIndicator{false, true, true};
  EXPECT_FALSE(describeFloatingRecorder(in).systemAudioDot);

  in.state = RecordingState::transcribing();  // the warning belongs to recording only
  out = describeFloatingRecorder(in);
  EXPECT_FALSE(out.showsEscapeWarning);
  EXPECT_TRUE(out.waveAnimated);
  in.state = RecordingState::done("x");
  in.isWindowOnScreen = false;
  out = describeFloatingRecorder(in);
  EXPECT_FALSE(out.waveAnimated);
  EXPECT_FALSE(out.showsWave);
}

}  // namespace
}  // namespace voxlet
