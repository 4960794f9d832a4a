#include "ui/download_texts.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/text_rules.h"
#include "platform/log.h"

namespace voxlet {
namespace {

// The window the speed is measured over.
constexpr std::chrono::seconds kRateWindow{5};

}  // namespace

std::string userFacingDownloadError(const std::string& error) {
  if (contains(error, "No space left") || contains(error, "Disk quota"))
    return "There is not enough free disk space for the model. Free some space, then try again.";
  if (contains(error, "Could not connect") || contains(error, "Host not found") || contains(error, "resolve"))
    return "The download server cannot be reached. Check your internet connection, then try again.";
  if (contains(error, "connection was lost") || contains(error, "timed out") || contains(error, "ended short"))
    return "The connection was interrupted. What was downloaded is kept: press Resume to continue.";
  if (contains(error, "Cannot write") || contains(error, "Cannot open") || contains(error, "Cannot create") ||
      contains(error, "Cannot move"))
    return "The model could not be saved on this computer (" + error + ").";
  if (contains(error, "HTTP ") || contains(error, "byte range") || contains(error, "requested range") ||
      contains(error, "malformed") || contains(error, "redirect"))
    return "The download server answered with an error. Please try again later. (" + error + ")";
  return error;
}

void DownloadRateEstimator::reset() { samples_.clear(); }

void DownloadRateEstimator::sample(SteadyTime at, int64_t bytes) {
  if (!samples_.empty() && bytes < samples_.back().second) samples_.clear();  // a new run
  samples_.emplace_back(at, bytes);
  // Keep one sample older than the window, so the window is always spanned.
  while (samples_.size() > 2 && at - samples_[1].first >= kRateWindow) samples_.erase(samples_.begin());
}

std::optional<double> DownloadRateEstimator::bytesPerSecond() const {
  if (samples_.size() < 2) return std::nullopt;
  const double seconds = std::chrono::duration<double>(samples_.back().first - samples_.front().first).count();
  if (seconds < 0.5) return std::nullopt;
  return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

std::optional<double> DownloadRateEstimator::secondsLeft(int64_t downloaded, int64_t total) const {
  auto rate = bytesPerSecond();
  if (!rate || *rate <= 0 || total < 1 || downloaded > total) return std::nullopt;
  return static_cast<double>(total - downloaded) / *rate;
}

std::string speedText(double bytesPerSecond) {
  if (bytesPerSecond < 1e6) return formatFixed(bytesPerSecond / 1e3, 0) + " KB/s";
  if (bytesPerSecond < 1e9) return formatFixed(bytesPerSecond / 1e6, 1) + " MB/s";
  return formatFixed(bytesPerSecond / 1e9, 2) + " GB/s";
}

std::string timeLeftText(double seconds) {
  const auto whole = static_cast<int64_t>(std::ceil(std::max(0.0, seconds)));
  if (whole < 60) return std::to_string(whole) + " s left";
  const int64_t minutes = (whole + 59) / 60;
  if (minutes < 60) return std::to_string(minutes) + " min left";
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min left";
}

std::string rateAndTimeLeft(const DownloadRateEstimator& rate, int64_t downloaded, int64_t total) {
  auto speed = rate.bytesPerSecond();
  if (!speed) return "";
  std::string text = speedText(*speed);
  if (auto left = rate.secondsLeft(downloaded, total)) text += " \u00b7 " + timeLeftText(*left);
  return text;
}

}  // namespace voxlet
