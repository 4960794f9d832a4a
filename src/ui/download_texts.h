#pragma once
// The words and figures a model download is shown with, alike in the main
// window and the settings page: a failure explained in a user's words, and
// the speed and time left of a running download.
//
// Pure; thread-safe (an estimator belongs to one view).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/clock.h"

namespace voxlet {

// A downloader's failure text in words a user understands: no network,
// a server that refused, a full disk. Unknown texts are returned as they are.
std::string userFacingDownloadError(const std::string& error);
// The button of a row whose last download failed with nothing saved, in
// the window and in Settings alike.
inline constexpr const char* kTryAgainDownloadText = "Try Again";

// The speed of a running download over its last few seconds, and the time
// left at that speed. Fed with the byte count of the run as it grows.
class DownloadRateEstimator {
 public:
  void reset();
  void sample(SteadyTime at, int64_t bytes);
  // Bytes per second; none until two samples a moment apart.
  std::optional<double> bytesPerSecond() const;
  std::optional<double> secondsLeft(int64_t downloaded, int64_t total) const;

 private:
  std::vector<std::pair<SteadyTime, int64_t>> samples_;
};

// "12.3 MB/s" (decimal units: KB/s below 1e6, MB/s below 1e9, GB/s above).
std::string speedText(double bytesPerSecond);
// "45 s left", "3 min left", "1 h 5 min left".
std::string timeLeftText(double seconds);
// What a view shows beside a running download's bytes: "12.3 MB/s · 3 min
// left", the speed alone while the time left is not known, or "" before the
// speed is.
std::string rateAndTimeLeft(const DownloadRateEstimator& rate, int64_t downloaded, int64_t total);

}  // namespace voxlet
