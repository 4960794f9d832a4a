#include "transcription/engines/whisper_tuning.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "platform/compute_threads.h"
#include "platform/log.h"

namespace voxlet {

int whisperThreadsFor(unsigned cores, double load) { return computeThreadsFor(cores, load); }

int currentWhisperThreads() { return currentComputeThreads(); }

int clipSizedAudioContext(size_t samples) {
  const size_t frames = (samples + kWhisperSamplesPerEncoderFrame - 1) / kWhisperSamplesPerEncoderFrame;
  const size_t wanted = std::max(frames + kWhisperAudioContextMargin, static_cast<size_t>(kWhisperLeastAudioContext));
  return wanted >= static_cast<size_t>(kWhisperFullAudioContext) ? 0 : static_cast<int>(wanted);
}

int encoderFramesOf(int audioContext) {
  return audioContext > 0 && audioContext < kWhisperFullAudioContext ? audioContext : kWhisperFullAudioContext;
}

std::string encoderWindowText(int audioContext, size_t samples) {
  const int frames = encoderFramesOf(audioContext);
  char text[128];
  std::snprintf(text, sizeof text, "Encoder window: %d frames (%.1f s) for a %.1f s clip", frames,
                frames * kWhisperSamplesPerEncoderFrame / 16000.0, static_cast<double>(samples) / 16000.0);
  return text;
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
