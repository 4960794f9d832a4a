#include "ui/main_window/main_window_rules.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/text_rules.h"
#include "platform/log.h"

namespace voxlet {

std::string mainview::formatDuration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const auto whole = static_cast<int64_t>(seconds);
  const auto tenths = static_cast<int>((seconds - static_cast<double>(whole)) * 10);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%lld:%02d.%d", static_cast<long long>(whole / 60), static_cast<int>(whole % 60),
                tenths);
  return buffer;
}

std::string secondsText1(double seconds) {
  // A time one decimal would round to 0.0s reads as the timing row reads it.
  return seconds > 0 && seconds < 0.05 ? secondsText2(seconds) : formatFixed(seconds, 1) + "s";
}
std::string secondsText2(double seconds) { return formatFixed(seconds, 2) + "s"; }

int64_t wholePercent(double fraction) {
  const double value = fraction * 100;
  if (!std::isfinite(value)) return 0;
  if (value >= 9.2e18 || value <= -9.2e18) return 0;
  return static_cast<int64_t>(value);
}

std::string percentText(double fraction) { return std::to_string(wholePercent(fraction)) + "%"; }

std::string engineLabel(TranscriptionEngine engine) {
  switch (engine) {
    case TranscriptionEngine::whisper: return "Whisper";
    case TranscriptionEngine::parakeet: return "Parakeet";
    case TranscriptionEngine::cloudAPI: return "Cloud API";
  }
  return "Whisper";
}

std::string transcribingCaption(TranscriptionEngine engine) {
  // The cloud service has no name of its own: its address is the user's.
  if (engine == TranscriptionEngine::cloudAPI) return "Transcribing audio with the cloud API";
  return "Transcribing audio with " + engineLabel(engine);
}

bool isNoSpeechMessage(const std::string& message) {
  return message == "No speech detected" || message == "No audio recorded";
}

bool isBootstrapDownloading(ModelBootstrapService::Kind state) {
  using K = ModelBootstrapService::Kind;
  return state == K::downloadingWhisper || state == K::downloadingLLM || state == K::downloadingGLiNER2;
}

std::string notReadyStatusText(bool apiOnly, bool modelDownloading, bool downloadPaused) {
  if (apiOnly) return "No cloud API URL set";
  if (modelDownloading) return downloadUnderWayReason(-1);
  return downloadPaused ? kDownloadPausedStatus : "No speech model yet";
}

IdleControl idleControl(ModelBootstrapService::Kind bootstrap, bool isLoading, bool isLoaded, bool currentModelDownloaded) {
  using K = ModelBootstrapService::Kind;
  if (isBootstrapDownloading(bootstrap)) return IdleControl::bootstrapProgress;
  if (isLoading || bootstrap == K::loadingModels) return IdleControl::loadingNote;
  if (!isLoaded && bootstrap == K::ready && !currentModelDownloaded) return IdleControl::modelDownload;
  return IdleControl::startButton;
}

ModelBadge modelBadge(bool isLoaded, bool isLoading, bool wasAutoUnloaded, TranscriptionModel model,
                      bool bootstrapDownloading) {
  if (isLoaded) return {ModelBadge::Kind::name, std::string(displayName(model))};
  if (isLoading) return {ModelBadge::Kind::loading, "Loading..."};
  if (wasAutoUnloaded) return {ModelBadge::Kind::name, std::string(displayName(model)) + " (offloaded)"};
  if (bootstrapDownloading) return {ModelBadge::Kind::downloading, "Downloading..."};
  return {};
}

BootstrapTexts bootstrapTexts(ModelBootstrapService::Kind state) {
  using K = ModelBootstrapService::Kind;
  if (state == K::downloadingWhisper)
    return {"waveform", "Downloading Speech Model", "This enables offline speech recognition"};
  if (state == K::downloadingLLM) return {"wand.and.stars", "Downloading AI Model", "This enables offline text enhancement"};
  return {"arrow.down.circle", "Setting Up", "Preparing models for offline use"};
}

std::string bootstrapNote(bool cloudAvailable) {
  return cloudAvailable ? "You can still record now using cloud processing"
                        : "You can record as soon as the download finishes";
}

std::string modelSizeText(WhisperModel model, const std::map<WhisperModel, int64_t>& sizes) {
  auto size = sizes.find(model);
  if (size == sizes.end()) return "Unknown";
  return formatFixed(static_cast<double>(size->second) / 1e9, 1) + " GB";
}

const std::vector<DownloadRowSpec>& downloadRows() {
  // Named as everywhere else the model shows (settings, status bar, log).
  auto name = [](WhisperModel model) { return std::string(displayName(transcriptionModelOf(model))); };
  static const std::vector<DownloadRowSpec> rows = {
      {name(WhisperModel::largev3turbo), "Fast and accurate", true, WhisperModel::largev3turbo},
      {name(WhisperModel::medium), "Good balance", false, WhisperModel::medium},
      {name(WhisperModel::largev3), "Best accuracy", false, WhisperModel::largev3},
  };
  return rows;
}

std::string downloadRowTitle(WhisperModel model) {
  for (const auto& row : downloadRows())
    if (row.model == model) return row.title;
  return std::string(rawValue(model));
}

DownloadRowDisplay downloadRowDisplay(WhisperModel row, bool isDownloading, std::optional<WhisperModel> currentModel,
                                      bool hasChunks, std::optional<int> savedPercent,
                                      const std::optional<std::string>& error, bool setAside) {
  DownloadRowDisplay display;
  const bool isCurrent = currentModel && *currentModel == row;
  const bool downloading = isDownloading && isCurrent;
  if (downloading) {
    display.button = DownloadRowDisplay::Button::pause;
    display.showsProgress = true;
  } else if (hasChunks && savedPercent) {
    // Chunk files holding no byte yet have nothing to resume.
    display.button = DownloadRowDisplay::Button::resume;
    display.savedPercent = savedPercent;
  }
  if (error && isCurrent && !downloading && !contains(*error, "paused")) {
    display.error = userFacingDownloadError(*error);
    // A failed download with no bytes kept starts again from this button.
    if (!display.savedPercent) display.button = DownloadRowDisplay::Button::tryAgain;
  } else if (setAside && !downloading && !display.savedPercent) {
    display.error = kSetAsideModelText;
  }
  return display;
}

std::string attemptErrorText(const std::string& error, WallTime attempt) {
  const std::time_t t = std::chrono::system_clock::to_time_t(attempt);
  std::tm parts{};
  localtime_r(&t, &parts);
  char time[16];
  std::strftime(time, sizeof time, "%H:%M:%S", &parts);
  return error + " (tried at " + time + ")";
}


std::string agentsTooltip(size_t agents) { return "Claude Code Agents (" + std::to_string(agents) + ")"; }

}  // namespace voxlet
