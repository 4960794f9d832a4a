#pragma once
// How Whisper is run on this machine: the thread count, the encoder context
// for a clip, and the check that sends looping output back to full context.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace voxlet {

// Threads for a CPU with `cores` logical cores (0: unknown) while `load`
// other tasks want to run (the 1-minute load average): every idle core up to
// 8, never fewer than 4. ggml's threads wait for each other at every layer, so
// one thread that has to wait for a core stalls all of them.
int whisperThreadsFor(unsigned cores, double load);
// The rule's shape, for other ggml models too: the idle cores (cores less
// load, rounded), at least `least` and at most `most` (both capped by cores).
int threadsForIdleCores(unsigned cores, double load, int least, int most);
// The same for this machine now.
int currentWhisperThreads();

// Encoder frames are 20 ms (320 samples at 16 kHz); the full window is 1500.
inline constexpr int kWhisperFullAudioContext = 1500;
inline constexpr int kWhisperSamplesPerEncoderFrame = 320;
inline constexpr int kWhisperAudioContextMargin = 128;
// The encoder context that covers `samples` plus the margin; 0 (full
// context) when that reaches the full window.
int clipSizedAudioContext(size_t samples);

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
