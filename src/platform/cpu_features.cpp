#include "platform/cpu_features.h"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace voxlet::cpu {

namespace {

constexpr std::string_view kLevel2[] = {"CMPXCHG16B", "LAHF-SAHF", "POPCNT", "SSE3", "SSE4.1", "SSE4.2", "SSSE3"};
constexpr std::string_view kLevel3[] = {"AVX", "AVX2", "BMI1", "BMI2", "F16C", "FMA", "LZCNT", "MOVBE", "XSAVE"};
constexpr std::string_view kLevel4[] = {"AVX512F", "AVX512BW", "AVX512CD", "AVX512DQ", "AVX512VL"};

bool bit(unsigned value, int index) { return (value >> index) & 1u; }

}  // namespace

std::vector<std::string> supportedFeatures() {
  std::vector<std::string> found;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return found;
  const unsigned leaf1c = c;
  unsigned leaf7b = 0, leaf7c = 0, leaf71a = 0;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    leaf7b = b;
    leaf7c = c;
    if (a >= 1 && __get_cpuid_count(7, 1, &a, &b, &c, &d)) leaf71a = a;
  }
  unsigned extendedC = 0;
  if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) extendedC = c;

  // The wide registers are usable only when the system enabled their state.
  std::uint64_t xcr0 = 0;
  if (bit(leaf1c, 27)) {
    unsigned low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    xcr0 = (static_cast<std::uint64_t>(high) << 32) | low;
  }
  const bool avxState = (xcr0 & 0x6) == 0x6;
  const bool avx512State = (xcr0 & 0xE6) == 0xE6;

  auto add = [&](bool present, const char* name) {
    if (present) found.emplace_back(name);
  };
  add(bit(leaf1c, 13), "CMPXCHG16B");
  add(bit(extendedC, 0), "LAHF-SAHF");
  add(bit(leaf1c, 23), "POPCNT");
  add(bit(leaf1c, 0), "SSE3");
  add(bit(leaf1c, 19), "SSE4.1");
  add(bit(leaf1c, 20), "SSE4.2");
  add(bit(leaf1c, 9), "SSSE3");
  add(avxState && bit(leaf1c, 28), "AVX");
  add(avxState && bit(leaf7b, 5), "AVX2");
  add(bit(leaf7b, 3), "BMI1");
  add(bit(leaf7b, 8), "BMI2");
  add(avxState && bit(leaf1c, 29), "F16C");
  add(avxState && bit(leaf1c, 12), "FMA");
  add(bit(extendedC, 5), "LZCNT");
  add(bit(leaf1c, 22), "MOVBE");
  add(bit(leaf1c, 26), "XSAVE");
  add(avx512State && bit(leaf7b, 16), "AVX512F");
  add(avx512State && bit(leaf7b, 30), "AVX512BW");
  add(avx512State && bit(leaf7b, 28), "AVX512CD");
  add(avx512State && bit(leaf7b, 17), "AVX512DQ");
  add(avx512State && bit(leaf7b, 31), "AVX512VL");
  add(avx512State && bit(leaf7c, 11), "AVX512VNNI");
  add(avxState && bit(leaf71a, 4), "AVX-VNNI");
#endif
  return found;
}

std::vector<std::string_view> requiredFeatures(std::string_view level) {
  std::vector<std::string_view> needed;
  const int rank = level == "x86-64-v2" ? 2 : level == "x86-64-v3" ? 3 : level == "x86-64-v4" ? 4 : 0;
  if (rank >= 2) needed.insert(needed.end(), std::begin(kLevel2), std::end(kLevel2));
  if (rank >= 3) needed.insert(needed.end(), std::begin(kLevel3), std::end(kLevel3));
  if (rank >= 4) needed.insert(needed.end(), std::begin(kLevel4), std::end(kLevel4));
  return needed;
}

std::vector<std::string> missingFeatures(std::string_view level, const std::vector<std::string>& supported) {
  std::vector<std::string> missing;
  for (const auto name : requiredFeatures(level))
    if (std::find(supported.begin(), supported.end(), name) == supported.end()) missing.emplace_back(name);
  return missing;
}

bool offersAll(const std::vector<std::string>& supported, std::initializer_list<std::string_view> wanted) {
  return std::all_of(wanted.begin(), wanted.end(), [&](std::string_view name) {
    return std::find(supported.begin(), supported.end(), name) != supported.end();
  });
}

std::string unsupportedProcessorMessage(std::string_view level, const std::vector<std::string>& missing) {
  std::string message = "Voxlet cannot run on this processor: its speech engine is built for ";
  message += level;
  message += ", and this processor lacks ";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) message += ", ";
    message += missing[i];
  }
  message += ".";
  return message;
}

}  // namespace voxlet::cpu
