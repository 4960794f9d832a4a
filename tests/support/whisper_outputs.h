#pragma once
// What a whisper.cpp context computes for one window, for tests that compare
// two ways of computing it: the cross-attention keys the encoder hands the
// decoder, and the decoder's logits after a few tokens read against them.

#include <filesystem>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

#include "ports/whisper_port_access.h"
#include "whisper.h"

namespace voxlet::testing {

struct WhisperOutputs {
  std::vector<float> crossKeys;
  std::vector<float> logits;  // the last decoded token's
};

inline whisper_context* openWhisper(const std::filesystem::path& file, bool flashAttention) {
  auto params = whisper_context_default_params();
  params.flash_attn = flashAttention;
  return whisper_init_from_file_with_params(file.c_str(), params);
}

// One greedy transcription of `audio` with the encoder window `window` (0:
// the model's), then the start token and `tokens` decoded against it.
inline WhisperOutputs whisperOutputs(whisper_context* ctx, const std::vector<float>& audio, int window, int threads,
                                     std::initializer_list<whisper_token> tokens) {
  auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = threads;
  params.audio_ctx = window;
  params.max_tokens = 1;
  params.no_context = true;
  params.temperature_inc = 0;
  EXPECT_EQ(whisper_full(ctx, params, audio.data(), static_cast<int>(audio.size())), 0);
  WhisperOutputs out;
  out.crossKeys.resize(static_cast<size_t>(voxlet_whisper_cross_keys(ctx, nullptr, 0)));
  voxlet_whisper_cross_keys(ctx, out.crossKeys.data(), static_cast<int64_t>(out.crossKeys.size()));
  std::vector<whisper_token> decoded{whisper_token_sot(ctx)};
  decoded.insert(decoded.end(), tokens);
  const int count = static_cast<int>(decoded.size());
  EXPECT_EQ(whisper_decode(ctx, decoded.data(), count, 0, threads), 0);
  const float* last = whisper_get_logits(ctx) + static_cast<size_t>(count - 1) * whisper_n_vocab(ctx);
  out.logits.assign(last, last + whisper_n_vocab(ctx));
  return out;
}

}  // namespace voxlet::testing
