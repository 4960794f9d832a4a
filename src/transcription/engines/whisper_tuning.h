#pragma once
// How Whisper is run on this machine: the thread count, the encoder context
// for a clip, and the check that sends looping output back to full context.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace voxlet {

// The project's rule for ggml threads (platform/compute_threads.h).
int whisperThreadsFor(unsigned cores, double load);
// The same for this machine now.
int currentWhisperThreads();

// Encoder frames are 20 ms (320 samples at 16 kHz); the full window is 1500.
inline constexpr int kWhisperFullAudioContext = 1500;
inline constexpr int kWhisperSamplesPerEncoderFrame = 320;
inline constexpr int kWhisperAudioContextMargin = 128;
// 10 s: below this the model starts to drop or invent words at the clip's end.
inline constexpr int kWhisperLeastAudioContext = 500;
// The encoder context that covers `samples` plus the margin, at least
// kWhisperLeastAudioContext; 0 (full context) when that reaches the full window.
int clipSizedAudioContext(size_t samples);
// The frames an audio context runs (0: the full window).
int encoderFramesOf(int audioContext);
// "Encoder window: 500 frames (10.0 s) for a 3.1 s clip".
std::string encoderWindowText(int audioContext, size_t samples);

// Bytes of the text over bytes of its zlib form; 0 for an empty text.
double compressionRatio(std::string_view text);
// Output a decoder stuck in a loop gives: the text compresses far better than
// speech does, or a run of words repeats back to back.
bool looksLikeRepetitionLoop(std::string_view text);

// Runs `transcribeAt(audioContext)`; when that context is reduced (> 0) and
// the text looks like a loop, runs it once more at full context (0).
Result<std::string> transcribeFallingBackOnLoop(int audioContext,
                                                const std::function<Result<std::string>(int)>& transcribeAt);

}  // namespace voxlet
