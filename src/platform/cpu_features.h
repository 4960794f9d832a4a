#pragma once
// What the processor must offer before the speech engine may run. The ggml
// kernels are compiled for one x86-64 micro-architecture level (x86-64-v3 by
// default); on an older processor their first instruction ends the process
// with SIGILL, so the entry point compares the level's needs with what the
// processor reports and stops with a readable message instead.
//
// Pure functions apart from supportedFeatures(); thread-safe.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace voxlet::cpu {

// The instruction-set extensions this processor offers, by their usual
// names ("SSE4.2", "AVX2", "FMA", "BMI2", ...). The vector extensions that
// need the operating system to save wider registers (AVX, AVX2, FMA, F16C,
// AVX-512) count only when it does. Empty off x86-64.
std::vector<std::string> supportedFeatures();

// The extensions a -march level needs: "x86-64-v2", "x86-64-v3" or
// "x86-64-v4"; nothing for any other level (the compiler's baseline, or
// "native", which is the building machine's own).
std::vector<std::string_view> requiredFeatures(std::string_view level);

// The extensions of `level` missing from `supported`, in requiredFeatures order.
std::vector<std::string> missingFeatures(std::string_view level, const std::vector<std::string>& supported);

// Whether `supported` holds every extension of `wanted` (for kernels chosen
// at run time).
bool offersAll(const std::vector<std::string>& supported, std::initializer_list<std::string_view> wanted);

// "Voxlet cannot run on this processor: its speech engine is built for
// x86-64-v3, and this processor lacks AVX2, FMA."
std::string unsupportedProcessorMessage(std::string_view level, const std::vector<std::string>& missing);

}  // namespace voxlet::cpu
