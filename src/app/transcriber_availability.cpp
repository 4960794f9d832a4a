#include "app/transcriber_availability.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace voxlet {

namespace {

constexpr std::string_view kDownloadUnderWay = "You can record when the download finishes";

}  // namespace

std::string downloadUnderWayReason(double fraction) {
  std::string text(kDownloadUnderWay);
  if (std::isfinite(fraction) && fraction >= 0)
    text += " (" + std::to_string(static_cast<int>(std::min(fraction, 1.0) * 100)) + "%)";
  return text;
}

bool isDownloadUnderWayMessage(const std::string& message) {
  return message.starts_with(kDownloadUnderWay) &&
         (message.size() == kDownloadUnderWay.size() || message.substr(kDownloadUnderWay.size(), 2) == " (");
}

std::string modelLoadWaitText(std::optional<Duration> left) {
  std::string text = kLoadingSpeechModel;
  if (!left || *left <= Duration::zero()) return text;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(*left).count();
  if (seconds < 60) return text + " " + std::to_string(seconds) + " s left";
  return text + " " + std::to_string((seconds + 59) / 60) + " min left";
}

std::optional<std::string> nothingToTranscribeReason(ProcessingMode mode, bool localModelUsable, bool cloudAddressSet,
                                                     bool modelSetAside, std::optional<double> speechModelDownload) {
  std::string noModel;
  switch (mode) {
    case ProcessingMode::localOnly: noModel = kNoTranscriberLocalOnly; break;
    case ProcessingMode::automatic: noModel = kNoTranscriberAuto; break;
    case ProcessingMode::apiOnly: break;
  }
  if (modelSetAside && !noModel.empty()) noModel = kSetAsideModel;
  if (speechModelDownload && !noModel.empty()) noModel = downloadUnderWayReason(*speechModelDownload);
  switch (mode) {
    case ProcessingMode::localOnly:
      if (!localModelUsable) return noModel;
      return std::nullopt;
    case ProcessingMode::apiOnly:
      if (!cloudAddressSet) return std::string(kNoTranscriberApiOnly);
      return std::nullopt;
    case ProcessingMode::automatic:
      if (!localModelUsable && !cloudAddressSet) return noModel;
      return std::nullopt;
  }
  return std::nullopt;
}

std::string reasonAboveDownloadCard(const std::string& reason) {
  constexpr std::string_view inTheWindow = " in the Voxlet window";
  std::string text = reason;
  if (const auto at = text.find(inTheWindow); at != std::string::npos) text.replace(at, inTheWindow.size(), " below");
  return text;
}

bool isNothingToTranscribeMessage(const std::string& message) {
  return message == kNoTranscriberAuto || message == kNoTranscriberLocalOnly || message == kNoTranscriberApiOnly ||
         message == kSetAsideModel || isDownloadUnderWayMessage(message);
}

bool isRefusedForWantOfModel(const RecordingState& state) {
  return state.is(RecordingState::Kind::error) && isNothingToTranscribeMessage(state.text) &&
         state.text != kNoTranscriberApiOnly;
}

}  // namespace voxlet
