#include "ui/settings/settings_text.h"

#include <cmath>
#include <cstdio>

#include "core/text_rules.h"
#include "app/transcriber_availability.h"
#include "platform/graphemes.h"
#include "platform/log.h"
#include "ui/download_texts.h"
#include "ui/key_hints.h"

namespace voxlet::settings_text {
std::string percent(double fraction) {
  const double scaled = fraction * 100.0;
  if (!std::isfinite(scaled)) return "0%";
  return std::to_string(static_cast<int64_t>(std::trunc(scaled))) + "%";
}

OptionText option(ProcessingMode mode) {
  switch (mode) {
    case ProcessingMode::automatic: return {"Auto", ""};
    case ProcessingMode::localOnly: return {"Local Only", ""};
    case ProcessingMode::apiOnly: return {"API Only", ""};
  }
  return {"Auto", ""};
}

StoredFileNotice storedFileNotice(std::string_view what, const StoredFileProblem& problem) {
  const std::string reason = " (" + problem.reason + ")";
  if (problem.setAsideAs)
    return {std::string(what) + " were reset",
            "They start from their defaults. The damaged file is kept as " + problem.setAsideAs->string() + reason};
  return {std::string(what) + " could not be opened",
          "Changes are not being kept. The file is left as it is: " + problem.file.string() + reason};
}

std::string description(ProcessingMode mode, bool apiAddressSet) {
  if (mode == ProcessingMode::apiOnly && !apiAddressSet)
    return "Cloud processing. Needs an API URL: set one in API Settings.";
  switch (mode) {
    case ProcessingMode::automatic: return "Uses local models when available, falls back to API";
    case ProcessingMode::localOnly: return "Offline only. Requires downloading models (~1.5GB)";
    case ProcessingMode::apiOnly: return "Cloud processing. Works immediately, requires internet";
  }
  return "";
}

OptionText option(ChunkDuration duration) {
  switch (duration) {
    case ChunkDuration::fifteenSeconds: return {"15 seconds", ""};
    case ChunkDuration::thirtySeconds: return {"30 seconds", ""};
    case ChunkDuration::oneMinute: return {"1 minute", ""};
  }
  return {"15 seconds", ""};
}

OptionText option(FloatingWindowPosition position) {
  switch (position) {
    case FloatingWindowPosition::bottomRight: return {"Bottom Right", "arrow.down.right.square"};
    case FloatingWindowPosition::bottomLeft: return {"Bottom Left", "arrow.down.left.square"};
    case FloatingWindowPosition::topRight: return {"Top Right", "arrow.up.right.square"};
    case FloatingWindowPosition::topLeft: return {"Top Left", "arrow.up.left.square"};
  }
  return {"Bottom Right", "arrow.down.right.square"};
}

ModelRowText modelRow(TranscriptionModel model) {
  switch (model) {
    // The published checkpoint that is downloaded (then converted on this computer).
    case TranscriptionModel::parakeet: return {"bolt.fill", "Parakeet", "~2.5 GB", "Fastest transcription"};
    case TranscriptionModel::whisperLargeV3Turbo: return {"hare.fill", "Whisper Turbo", "1.6 GB", "Fast + removes filler words"};
    case TranscriptionModel::whisperLargeV3: return {"star.fill", "Whisper Large", "3.1 GB", "Best quality, removes filler words"};
    case TranscriptionModel::whisperMedium: return {"tortoise.fill", "Whisper Medium", "1.5 GB", "Smaller download"};
  }
  return {};
}

ModelIndicator modelIndicator(bool isCurrent, bool isLoading, bool isLoaded, bool isDownloaded, bool isSwitchingTo) {
  if (isCurrent) {
    if (isLoading) return ModelIndicator::spinner;
    if (isLoaded) return ModelIndicator::loaded;
    return ModelIndicator::notLoaded;
  }
  if (!isDownloaded) return ModelIndicator::download;
  return isSwitchingTo ? ModelIndicator::spinner : ModelIndicator::none;
}

ModelRowAction modelRowAction(bool isDownloaded, bool isDownloadingIt, bool hasSavedPart, bool lastAttemptFailed) {
  if (isDownloadingIt) return ModelRowAction::pause;
  if (isDownloaded) return ModelRowAction::none;
  if (hasSavedPart) return ModelRowAction::resume;
  // Said as the window's row says it after the same failure.
  return lastAttemptFailed ? ModelRowAction::tryAgain : ModelRowAction::download;
}

std::string switchFailedText(const std::string& error, std::optional<TranscriptionModel> stillInUse) {
  std::string text = userFacingDownloadError(error);
  if (stillInUse) {
    if (!text.empty() && text.back() != '.' && text.back() != ')') text += '.';
    text += " " + std::string(displayName(*stillInUse)) + " is still in use.";
  }
  return text;
}

std::string modelRowActionLabel(ModelRowAction action) {
  switch (action) {
    case ModelRowAction::download: return "Download";
    case ModelRowAction::pause: return "Pause";
    case ModelRowAction::resume: return "Resume";
    case ModelRowAction::tryAgain: return kTryAgainDownloadText;
    case ModelRowAction::none: break;
  }
  return "";
}

std::string setAsideNotice(ModelRowAction action) {
  if (action != ModelRowAction::tryAgain && action != ModelRowAction::resume) return kSetAsideModel;
  return "The speech model file was damaged and has been set aside. Press " + modelRowActionLabel(action) +
         " to download it again.";
}

std::string recordKeyCap(RecordKey key) { return recordKeyName(key); }

std::string transformKeyCap() { return kCorrectionKeyName; }

std::string recordKeyLabel(RecordKey key) { return recordKeyName(key); }

std::string tapRuleText(RecordKey key) {
  const std::string head = "\"Tap\" = quick press & release (<300ms) without other keys. ";
  switch (key) {
    case RecordKey::rightSuper:
      return head + "Using Super+Arrow or Super+Enter won't trigger recording.";
    case RecordKey::rightCtrl: return head + "Using Ctrl+Arrow or Ctrl+Enter won't trigger recording.";
    case RecordKey::menu: return head + "Using Menu+Arrow or Menu+Enter won't trigger recording.";
  }
  return head;
}

std::string apiAddressPlaceholder(const std::string& defaultAddress) {
  return defaultAddress.empty() ? "Not set: cloud processing is off" : defaultAddress;
}

std::string transformProcessingLine(bool localLoaded, const std::string& apiAddress) {
  if (localLoaded) return "Using local Qwen3 1.7B";
  if (apiAddress.empty()) return "No model to transform with: load the local model or set an API URL";
  return "Using the cloud API at " + apiAddress;
}

MicrophoneStatus microphoneStatus(const Result<DesktopPermissionChecks::Microphones>& mics, const std::string& inUse) {
  if (!mics.ok()) return {false, "The sound server cannot be reached: " + mics.error().message};
  if (mics->devices.empty() && mics->defaultSource.empty()) return {false, "No input device found. Connect a microphone."};
  return {true, "Using " + (inUse.empty() ? mics->defaultSource : inUse)};
}

std::string preTransformSubtitle(bool on) {
  return on ? std::string("Ready instantly when you press Shift + ") + kCorrectionKeyName
            : "Saves API calls if you don't transform";
}

AddressDecision decideBaseURL(const std::string& typed, bool accepted) {
  if (typed.empty()) return {"", false};
  if (accepted) return {typed, false};
  return {"", true};
}

LanguageModelStatus languageModelStatus(bool isLoaded, bool isLoading, const std::string& loadingProgress,
                                        const std::optional<std::string>& error, bool isDownloaded) {
  if (isLoaded) return {StatusColor::green, "Model ready (~400MB)"};
  if (isLoading) return {StatusColor::orange, loadingProgress.empty() ? "Loading..." : loadingProgress};
  if (error) return {StatusColor::red, "Error: " + *error};
  if (isDownloaded) return {StatusColor::yellow, "Model downloaded, tap Load"};
  return {StatusColor::gray, "Model not downloaded (~400MB)"};
}

LanguageModelControl languageModelControl(bool isLoading, const std::string& currentFileName, bool isDownloaded,
                                          bool isLoaded) {
  if (isLoading) return currentFileName.empty() ? LanguageModelControl::spinner : LanguageModelControl::none;
  if (!isDownloaded) return LanguageModelControl::download;
  if (!isLoaded) return LanguageModelControl::load;
  return LanguageModelControl::none;
}

std::string fileLine(int index, int total, const std::string& name) {
  return "File " + std::to_string(index) + " of " + std::to_string(total) + ": " + name;
}

std::string byteCount(int64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (b < 1e6) return formatFixed(b / 1e3, 0) + " KB";
  if (b < 1e9) return formatFixed(b / 1e6, 1) + " MB";
  return formatFixed(b / 1e9, 2) + " GB";
}

std::string byteLine(int64_t downloaded, int64_t total) {
  if (total <= 0) return "";
  return byteCount(downloaded) + " / " + byteCount(total);
}

const std::vector<PresetText>& presets() {
  static const std::vector<PresetText> list = {{"cleanup", "Cleanup", "sparkles"},
                                               {"professional", "Professional", "briefcase"},
                                               {"casual", "Casual", "face.smiling"},
                                               {"concise", "Concise", "text.justify.leading"},
                                               {"custom", "Custom", "pencil"}};
  return list;
}

std::string silenceThreshold(double seconds) { return formatFixed(seconds, 2) + "s"; }

int vadSliderPosition(double seconds) {
  const int last = static_cast<int>(std::lround((kVadMax - kVadMin) / kVadStep));
  if (!std::isfinite(seconds)) return 0;
  const long position = std::lround((seconds - kVadMin) / kVadStep);
  return static_cast<int>(std::clamp<long>(position, 0, last));
}

double vadValueAt(int position) {
  // Rounded to the step's two decimals, so 0.3 + 9 × 0.05 is stored as 0.75.
  return std::round((kVadMin + kVadStep * position) * 100.0) / 100.0;
}

PromptSummary promptSummary(const std::vector<ContextualPromptStore::ContextualPrompt>& sorted) {
  PromptSummary summary;
  int enabled = 0;
  for (const auto& prompt : sorted) {
    if (!prompt.isEnabled) continue;
    ++enabled;
    if (summary.shown.size() < 4) summary.shown.push_back(prompt);
  }
  summary.more = enabled > 4 ? enabled - 4 : 0;
  return summary;
}

std::string moreLine(int more) { return "+ " + std::to_string(more) + " more"; }

std::string utteranceTime(double seconds) {
  int64_t whole = 0;
  if (std::isfinite(seconds) && seconds > 0) whole = static_cast<int64_t>(std::round(seconds));  // halves away from zero
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", static_cast<long long>(whole / 60),
                static_cast<long long>(whole % 60));
  return std::string("Speech ") + buffer;
}

std::string segmentRow(size_t position, const SystemAudioSegment& s) {
  return std::to_string(position) + ". " + std::string(trimmingWhitespaceAndNewlines(s.text));
}

std::string debugTextValue(const std::string& text) {
  if (graphemes::count(text) <= 50) return text;
  return graphemes::substr(text, 0, 50) + "...";
}

}  // namespace voxlet::settings_text
