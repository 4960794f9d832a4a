#pragma once
// The rules behind what the main window shows, as free functions that need
// no display: duration and time texts, percentages, which control the idle
// card offers, the status bar's model badge, the bootstrap card's texts, the
// model download rows (the words a failed download is explained in, and the
// speed and time left of a running download, are in download_texts.h).
//
// Pure; thread-safe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/recording_state.h"
#include "app/transcriber_availability.h"
#include "models/model_bootstrap_service.h"
#include "models/model_layout.h"
#include "platform/async/clock.h"
#include "transcription/transcription_service.h"
#include "ui/download_texts.h"

namespace voxlet {

namespace mainview {
// The recording card's "%d:%02d.%d" of minutes, seconds and tenths, all
// truncated; no hours. (The floating panel has its own, without tenths.)
std::string formatDuration(double seconds);
}  // namespace mainview
// "%.1fs" (the processing details' summary) and "%.2fs" (their timing row).
// A time above 0 that one decimal would show as 0.0s takes two in both, so
// the summary never reads 0.0s where the row reads 0.01s.
std::string secondsText1(double seconds);
std::string secondsText2(double seconds);
// The whole part of fraction × 100 followed by "%"; a fraction that is not a
// finite number reads "0%".
std::string percentText(double fraction);
int64_t wholePercent(double fraction);

// The engine that transcribed, by name: "Whisper", "Parakeet", "Cloud API";
// and the processing card's line, "Transcribing audio with the cloud API".
std::string engineLabel(TranscriptionEngine engine);
std::string transcribingCaption(TranscriptionEngine engine);

// The two messages that mean nothing was heard, compared whole.
bool isNoSpeechMessage(const std::string& message);

bool isBootstrapDownloading(ModelBootstrapService::Kind state);

// The status bar's words while no recording can be transcribed, where it
// would otherwise say whether the record key works: a download under way is
// waited for, a paused one is there to be resumed.
std::string notReadyStatusText(bool apiOnly, bool modelDownloading, bool downloadPaused = false);
inline constexpr const char* kDownloadPausedStatus = "Speech model download paused";
// Said in the window while the status icon is in no tray.
inline constexpr const char* kNoTrayIconNotice =
    "No tray icon on this desktop yet: closing this window keeps Voxlet running. Start Voxlet again (from the "
    "applications menu) to bring the window back.";

// What the idle card shows below itself.
enum class IdleControl { bootstrapProgress, loadingNote, modelDownload, startButton };
IdleControl idleControl(ModelBootstrapService::Kind bootstrap, bool isLoading, bool isLoaded, bool currentModelDownloaded);

// The status bar's model badge.
struct ModelBadge {
  enum class Kind { none, name, loading, downloading };
  Kind kind = Kind::none;
  std::string text;
  bool operator==(const ModelBadge&) const = default;
};
ModelBadge modelBadge(bool isLoaded, bool isLoading, bool wasAutoUnloaded, TranscriptionModel model,
                      bool bootstrapDownloading);

// The bootstrap card's symbol, title and subtitle.
struct BootstrapTexts {
  std::string symbol;
  std::string title;
  std::string subtitle;
  bool operator==(const BootstrapTexts&) const = default;
};
BootstrapTexts bootstrapTexts(ModelBootstrapService::Kind state);
// The note under the bootstrap card's bar: recording now is promised only
// when the cloud can take it.
std::string bootstrapNote(bool cloudAvailable);

// "%.1f GB" of the table's byte count ÷ 1e9, or "Unknown".
std::string modelSizeText(WhisperModel model, const std::map<WhisperModel, int64_t>& sizes);

// The model download card's words: what is missing, and the other way.
inline constexpr const char* kDownloadCardCaption =
    "Voxlet needs a speech model to transcribe. Download one to work offline; Whisper Turbo is recommended.";
inline constexpr const char* kUseCloudText = "Or use a cloud service: set its API URL in Settings";
// The other way once an API URL is set: only the processing mode keeps the
// cloud from taking the recordings. The button opens Settings, and the line
// fits the card at the window's smallest size.
inline constexpr const char* kUseCloudSetText = "Or use the cloud: set Processing Mode to Auto";

// One row of the model download card.
struct DownloadRowSpec {
  std::string title;
  std::string description;
  bool recommended;
  WhisperModel model;
};
const std::vector<DownloadRowSpec>& downloadRows();
// The name the rows give `model` ("Whisper Turbo"); the buttons of its
// download carry it, so a screen reader hears which model each is for.
std::string downloadRowTitle(WhisperModel model);

// What a row shows, derived from the downloader each time.
struct DownloadRowDisplay {
  enum class Button { download, resume, pause, tryAgain, trying };
  Button button = Button::download;
  bool showsProgress = false;
  std::optional<int> savedPercent;  // the saved-part block
  std::optional<std::string> error;  // the error line, in user words
  bool operator==(const DownloadRowDisplay&) const = default;
};
// `setAside`: the row's model was downloaded whole but would not load; its
// file was set aside, and the download starts afresh.
DownloadRowDisplay downloadRowDisplay(WhisperModel row, bool isDownloading, std::optional<WhisperModel> currentModel,
                                      bool hasChunks, std::optional<int> savedPercent,
                                      const std::optional<std::string>& error, bool setAside = false);
// The row's own line beside its Download button: said in the Voxlet window,
// it sends the user nowhere else.
inline constexpr const char* kSetAsideModelText =
    "The speech model file was damaged and has been set aside. Download it again.";

// How long a row shows "Trying…" after its button was pressed, at the least:
// an attempt that fails at once (offline) would otherwise change nothing
// that the eye can see.
inline constexpr Duration kTryingShownFor = std::chrono::milliseconds(1200);
// The error line of an attempt the user started: when it was made.
std::string attemptErrorText(const std::string& error, WallTime attempt);

// The Claude Code button's tooltip.
std::string agentsTooltip(size_t agents);

}  // namespace voxlet
