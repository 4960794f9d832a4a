#pragma once
// The pure rules behind the settings pages and the two debug views: labels of
// the options, the texts built from numbers and settings, and the summary of
// the per-application prompts. No display needed; every function is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/speech_model_work.h"
#include "core/app_settings.h"
#include "core/contextual_prompt_store.h"
#include "models/model_layout.h"
#include "platform/files.h"
#include "transcription/transcription_service.h"
#include "ui/settings/settings_services.h"

namespace voxlet::settings_text {

// What the window says about a stored file it could not use at start, in
// the words History uses for its damaged file. `what` names the values
// ("Settings"). Set aside: "<what> were reset" over "They start from their
// defaults. The damaged file is kept as <backup> (<reason>)"; left unread:
// "<what> could not be opened" over "Changes are not being kept. The file is
// left as it is: <file> (<reason>)".
struct StoredFileNotice {
  std::string title;
  std::string text;
};
StoredFileNotice storedFileNotice(std::string_view what, const StoredFileProblem& problem);

// Whole part of fraction × 100 (toward zero) followed by "%".
std::string percent(double fraction);

struct OptionText {
  std::string label;
  std::string symbol;  // empty when the option has none
};
OptionText option(ProcessingMode mode);
// API Only without an API URL says what is missing.
std::string description(ProcessingMode mode, bool apiAddressSet = true);
OptionText option(ChunkDuration duration);
OptionText option(FloatingWindowPosition position);

struct ModelRowText {
  std::string icon;
  std::string name;
  std::string size;
  std::string description;
};
ModelRowText modelRow(TranscriptionModel model);

// The transcription model row's status indicator: the current model's load
// state, a spinner while a switch loads the row's model, the download symbol
// for a model not on this computer.
enum class ModelIndicator { spinner, loaded, notLoaded, none, download };
ModelIndicator modelIndicator(bool isCurrent, bool isLoading, bool isLoaded, bool isDownloaded, bool isSwitchingTo);

// The download button of a model row: a model whose file is missing offers
// Download (Resume when a part of it is saved), Pause while it is fetched;
// models on disk offer none. Cancel goes beside Pause and Resume.
enum class ModelRowAction { none, download, pause, resume, tryAgain };
// `lastAttemptFailed`: its last download failed, with nothing saved to resume.
ModelRowAction modelRowAction(bool isDownloaded, bool isDownloadingIt, bool hasSavedPart,
                              bool lastAttemptFailed = false);
std::string modelRowActionLabel(ModelRowAction action);  // "Download", "Pause", "Resume", "Try Again"
// The notice under a row whose damaged file was set aside: it names the
// button the row shows ("… Press Try Again to download it again.").
std::string setAsideNotice(ModelRowAction action);
// Why a model's row or its Download button does nothing now: the model is not
// on disk (its row chooses only a model that is), or another download or a
// load runs ("Wait for the Whisper Turbo download to finish.").
inline constexpr const char* kModelNotDownloaded = "Not on this computer yet. Download it first.";
// The waits are the shared rule's (app/speech_model_work.h).
using voxlet::kWaitForModelLoad;
using voxlet::waitForDownloadText;
// The row of a model the user chose that could not be fetched or loaded: why,
// in a user's words, and which model still transcribes (none: nothing does).
std::string switchFailedText(const std::string& error, std::optional<TranscriptionModel> stillInUse);

// The keys as the shortcuts section names them, in the desktop's names.
std::string recordKeyCap(RecordKey key);  // "Right Super", "Right Ctrl", "Menu"
std::string transformKeyCap();            // "Right Alt"
std::string recordKeyLabel(RecordKey key);  // the picker's item: "Right Super", "Right Ctrl", "Menu"
// The tap rule under the shortcuts, naming the record key's chords.
std::string tapRuleText(RecordKey key);

// The API address the settings keep: the text itself when it is accepted, an
// empty text (the default address) otherwise.
struct AddressDecision {
  std::string stored;
  bool rejected = false;
};
AddressDecision decideBaseURL(const std::string& typed, bool accepted);
inline constexpr const char* kRejectedAddressNote =
    "Only https addresses (or http to this computer) are used; this one was not kept, so no cloud API is set.";
// Under the address field: what the server there must answer, and where the
// whole protocol is written down.
inline constexpr const char* kApiProtocolNote =
    "The server must speak Voxlet's cloud API: a recording goes as a WAV file to POST <API URL>/api/voxlet/stt, "
    "answered with {\"text\": \"...\"}. The README's \"Cloud API\" section describes all four requests.";
// The address field's placeholder: the default address, or what an empty
// field means when there is none.
std::string apiAddressPlaceholder(const std::string& defaultAddress);
inline constexpr const char* kApiKeyPlaceholder = "Optional: sent to the API URL above";
// The transformation section's processing line: the local model when it is
// on and loaded, else the cloud API at its address, else that nothing can
// transform.
std::string transformProcessingLine(bool localLoaded, const std::string& apiAddress);
// What the local model's style controls and the voice-activity threshold
// reach, and when, shown under them: none of them changes the user's own
// dictation at once.
inline constexpr const char* kWritingStyleScope =
    "Applies to text the local model polishes for remote sessions; your own dictation is not changed";
inline constexpr const char* kCustomPromptHint =
    "Tell the local model how to polish text from remote sessions; your own dictation is not changed";
inline constexpr const char* kContextAwareHint =
    "Notes the active app in each recording's details; the text is not changed";
inline constexpr const char* kSilenceThresholdHint =
    "Pause duration before speech is considered ended. Applies from the next start of Voxlet";
// The microphone row: usable while the sound server has a default source to
// record from, even when it lists no input device of its own (a monitor or
// a remapped source as the default); `inUse` is the chosen device's name.
struct MicrophoneStatus {
  bool usable = false;
  std::string text;
};
MicrophoneStatus microphoneStatus(const Result<DesktopPermissionChecks::Microphones>& mics, const std::string& inUse);

// The pre-transform switch's subtitle.
std::string preTransformSubtitle(bool on);

// The local model's status line.
enum class StatusColor { green, orange, red, yellow, gray };
struct LanguageModelStatus {
  StatusColor color;
  std::string text;
};
LanguageModelStatus languageModelStatus(bool isLoaded, bool isLoading, const std::string& loadingProgress,
                                        const std::optional<std::string>& error, bool isDownloaded);
enum class LanguageModelControl { spinner, none, download, load };
LanguageModelControl languageModelControl(bool isLoading, const std::string& currentFileName, bool isDownloaded,
                                          bool isLoaded);
std::string fileLine(int index, int total, const std::string& name);
// Empty when total is 0 or less (the line is hidden).
std::string byteLine(int64_t downloaded, int64_t total);
std::string byteCount(int64_t bytes);  // file-size style: "1.5 MB", "984 MB", "0 bytes"

struct PresetText {
  std::string raw;
  std::string label;
  std::string symbol;
};
const std::vector<PresetText>& presets();

// "%.2f" followed by "s".
std::string silenceThreshold(double seconds);
// The slider's steps: 0.3 to 2.0 by 0.05.
inline constexpr double kVadMin = 0.3, kVadMax = 2.0, kVadStep = 0.05;
int vadSliderPosition(double seconds);  // clamped to the slider's range
double vadValueAt(int position);

// The enabled prompts in name order, the first four shown, the rest counted.
struct PromptSummary {
  std::vector<ContextualPromptStore::ContextualPrompt> shown;
  int more = 0;  // 0: no overflow line
};
PromptSummary promptSummary(const std::vector<ContextualPromptStore::ContextualPrompt>& sorted);
std::string moreLine(int more);  // "+ 3 more"

// "Speech 01:05": rounded half away from zero, negatives and non-finite as 0.
std::string utteranceTime(double seconds);
// "1. Hi": the segment's position and its words, as the other cards show
// words (not the record behind them).
std::string segmentRow(size_t position, const SystemAudioSegment& segment);

// The first 50 user-perceived characters, then "..." when there were more.
std::string debugTextValue(const std::string& text);

}  // namespace voxlet::settings_text
