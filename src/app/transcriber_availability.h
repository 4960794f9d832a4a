#pragma once
// Whether anything can turn a recording into text right now: a local speech
// model (loaded, loading, or on disk) or a cloud API address, as the
// processing mode allows. When nothing can, the reason and the one thing the
// user can do about it, in words for the panel, the popover and the window.
//
// Pure; thread-safe.

#include <optional>
#include <string>

#include "app/recording_state.h"
#include "core/app_settings.h"
#include "platform/async/clock.h"

namespace voxlet {

// The three reasons, one per processing mode.
inline constexpr const char* kNoTranscriberAuto =
    "No speech model yet. Download one in the Voxlet window, or enter a cloud API URL in Settings.";
inline constexpr const char* kNoTranscriberLocalOnly =
    "No speech model yet. Download one in the Voxlet window (Processing Mode is Local Only).";
inline constexpr const char* kNoTranscriberApiOnly =
    "No cloud API URL is set. Enter it in Settings under API Settings, or set Processing Mode to Auto.";

// A Whisper model whose file would not load was set aside: the one sentence
// the window's model row, the popover, the tooltip and Settings all say.
inline constexpr const char* kSetAsideModel =
    "The speech model file was damaged and has been set aside. Download it again in the Voxlet window.";

// While a speech model is being downloaded there is nothing to set up, only
// to wait for: "You can record when the download finishes (42%)". A fraction
// that is not known yet (below 0) leaves the figure out.
std::string downloadUnderWayReason(double fraction);
bool isDownloadUnderWayMessage(const std::string& message);

// What a recording that waits for the speech model's load says: "Loading
// the speech model…", with the time left when it is known ("Loading the
// speech model… 8 s left").
inline constexpr const char* kLoadingSpeechModel = "Loading the speech model\u2026";
std::string modelLoadWaitText(std::optional<Duration> left);

// How long a notice stands before it folds (a refusal that says to wait, a
// result that asks the user to paste): read, then out of the way.
inline constexpr Duration kNoticeStands = std::chrono::seconds(5);

// None when a recording could be transcribed. `modelSetAside`: the missing
// local model is one whose damaged file was set aside. `speechModelDownload`:
// the fraction of a speech model's download under way, which is then what
// the user waits for.
std::optional<std::string> nothingToTranscribeReason(ProcessingMode mode, bool localModelUsable, bool cloudAddressSet,
                                                     bool modelSetAside = false,
                                                     std::optional<double> speechModelDownload = std::nullopt);

// The reason as the Voxlet window says it above its own download card, where
// "in the Voxlet window" would send the user to the window they are in.
std::string reasonAboveDownloadCard(const std::string& reason);

// Whether `message` is one of the reasons above (the window offers the fix,
// or the wait, instead of a retry).
bool isNothingToTranscribeMessage(const std::string& message);

// A start refused for want of a local model (or while one downloads): the
// window keeps the card that gets one under the refusal, where the user acts.
bool isRefusedForWantOfModel(const RecordingState& state);

}  // namespace voxlet
