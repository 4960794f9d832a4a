#include "transcription/engines/whisper_tuning.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "platform/log.h"

namespace voxlet {

int whisperThreadsFor(unsigned cores, double load) {
  // Measured on 8 cores with a large-v3-turbo-shaped model, 10 s clip: idle,
  // 8 threads beat 6 and 4; under a load of about 25, 4 threads took 21 s,
  // 6 took 69 s and 8 took 104 s.
  if (cores == 0) return 4;
  return threadsForIdleCores(cores, load, 4, 8);
}

int threadsForIdleCores(unsigned cores, double load, int least, int most) {
  most = std::max(1, std::min(static_cast<int>(std::min(cores, 1024u)), most));
  least = std::clamp(least, 1, most);
  const double idle = static_cast<double>(cores) - (std::isfinite(load) ? std::max(load, 0.0) : 0.0);
  return std::clamp(static_cast<int>(std::floor(idle + 0.5)), least, most);
}

int currentWhisperThreads() {
  double load = 0.0;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0.0;
    std::fclose(file);
  }
  return whisperThreadsFor(std::thread::hardware_concurrency(), load);
}

int clipSizedAudioContext(size_t samples) {
  const size_t frames = (samples + kWhisperSamplesPerEncoderFrame - 1) / kWhisperSamplesPerEncoderFrame;
  const size_t wanted = frames + kWhisperAudioContextMargin;
  return wanted >= static_cast<size_t>(kWhisperFullAudioContext) ? 0 : static_cast<int>(wanted);
}

double compressionRatio(std::string_view text) {
  if (text.empty()) return 0.0;
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<Bytef> packed(size);
  if (compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                Z_BEST_COMPRESSION) != Z_OK || size == 0)
    return 0.0;
  return static_cast<double>(text.size()) / static_cast<double>(size);
}

namespace {

// whisper.cpp gives up on a window above this ratio too.
constexpr double kLoopCompressionRatio = 2.4;
constexpr size_t kLongestLoopPhrase = 8;
constexpr size_t kLoopRepeats = 4;
// "no no no no" is speech; eight words of the same phrase are not.
constexpr size_t kLoopWords = 8;

std::vector<std::string> lowercaseWords(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || std::isalnum(u) || c == '\'') {
      word += static_cast<char>(std::tolower(u));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

bool looksLikeRepetitionLoop(std::string_view text) {
  if (compressionRatio(text) > kLoopCompressionRatio) return true;
  const auto words = lowercaseWords(text);
  for (size_t n = 1; n <= kLongestLoopPhrase; ++n) {
    for (size_t start = 0; start + 2 * n <= words.size(); ++start) {
      size_t repeats = 1;
      size_t next = start + n;
      while (next + n <= words.size() && std::equal(words.begin() + start, words.begin() + start + n, words.begin() + next)) {
        ++repeats;
        next += n;
      }
      if (repeats >= kLoopRepeats && repeats * n >= kLoopWords) return true;
    }
  }
  return false;
}

Result<std::string> transcribeFallingBackOnLoop(int audioContext,
                                                const std::function<Result<std::string>(int)>& transcribeAt) {
  Result<std::string> text = transcribeAt(audioContext);
  if (audioContext > 0 && text.ok() && looksLikeRepetitionLoop(text.value())) {
    log(LogLevel::INFO, LogCategory::Whisper, "Output repeats at reduced context; transcribing again at full context");
    text = transcribeAt(0);
  }
  return text;
}

}  // namespace voxlet
