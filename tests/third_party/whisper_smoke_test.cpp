// The vendored speech libraries are the versions our model files and
// adapters were written against, and they link together into one binary.

#include <string>

#include <gtest/gtest.h>

#include "parakeet.h"
#include "whisper.h"

namespace {

TEST(WhisperSmoke, LinkedVersionsAreThePinnedOnes) {
  EXPECT_EQ(std::string(whisper_version()), "1.9.3");
  ASSERT_NE(parakeet_version(), nullptr);
  EXPECT_FALSE(std::string(parakeet_version()).empty());
}

TEST(WhisperSmoke, MissingModelFileYieldsNull) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params("/nonexistent/voxlet/ggml-missing.bin", params);
  EXPECT_EQ(ctx, nullptr);
  if (ctx) whisper_free(ctx);
}

}  // namespace
