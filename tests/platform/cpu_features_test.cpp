#include "platform/cpu_features.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/build_info.h"

namespace voxlet {
namespace {

std::vector<std::string> level3Processor() {
  std::vector<std::string> features;
  for (const auto name : cpu::requiredFeatures("x86-64-v3")) features.emplace_back(name);
  return features;
}

std::vector<std::string> without(std::vector<std::string> features, std::initializer_list<std::string> gone) {
  std::erase_if(features, [&](const std::string& f) { return std::find(gone.begin(), gone.end(), f) != gone.end(); });
  return features;
}

TEST(CpuFeaturesTest, MissingExtensionsAreNamedForTheBuildLevel) {
  struct Case {
    const char* name;
    std::string level;
    std::vector<std::string> supported;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"a level-3 processor", "x86-64-v3", level3Processor(), {}},
      {"no AVX2", "x86-64-v3", without(level3Processor(), {"AVX2"}), {"AVX2"}},
      {"an older processor", "x86-64-v3", without(level3Processor(), {"AVX2", "BMI2", "F16C", "FMA"}),
       {"AVX2", "BMI2", "F16C", "FMA"}},
      {"AVX without the system saving its registers", "x86-64-v3",
       without(level3Processor(), {"AVX", "AVX2", "F16C", "FMA"}), {"AVX", "AVX2", "F16C", "FMA"}},
      {"level 4 on a level-3 processor", "x86-64-v4", level3Processor(),
       {"AVX512F", "AVX512BW", "AVX512CD", "AVX512DQ", "AVX512VL"}},
      {"level 2 needs none of level 3", "x86-64-v2", without(level3Processor(), {"AVX", "AVX2"}), {}},
      {"a build for the building machine", "native", {}, {}},
      {"the compiler's baseline", "x86-64", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpu::missingFeatures(c.level, c.supported), c.missing);
  }
}

TEST(CpuFeaturesTest, MessageNamesTheLevelAndWhatIsMissing) {
  EXPECT_EQ(cpu::unsupportedProcessorMessage("x86-64-v3", {"AVX2", "FMA"}),
            "Voxlet cannot run on this processor: its speech engine is built for x86-64-v3, and this processor "
            "lacks AVX2, FMA.");
}

TEST(CpuFeaturesTest, ThisMachineRunsTheBuild) {
  // The tests themselves run the engine, so the processor they run on must pass.
  EXPECT_EQ(cpu::missingFeatures(kEngineArchitectureLevel, cpu::supportedFeatures()), std::vector<std::string>{});
  if (kEngineArchitectureLevel == "x86-64-v3") {
    const auto found = cpu::supportedFeatures();
    EXPECT_NE(std::find(found.begin(), found.end(), "AVX2"), found.end());
  }
}

}  // namespace
}  // namespace voxlet
