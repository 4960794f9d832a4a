#pragma once
// The bridge over whisper.cpp: five plain functions with unmangled names, the
// only code that calls the whisper.cpp C interface. It opens a model file into
// an opaque handle, runs a full beam-search transcription and returns all
// segment texts as one heap string. No exception crosses it.
//
// A handle may be used from one thread at a time (whisper.cpp contexts are not
// thread-safe); WhisperTranscriber keeps all use on its serial queue.

#include <cstdint>

extern "C" {

typedef struct shim_whisper_handle shim_whisper_handle;

typedef struct shim_whisper_options {
  int32_t threads;
  int32_t beam_size;
  int32_t best_of;
  bool use_gpu;  // carried along; the GPU choice is made at open time
  const char* language;
  const char* initial_prompt;  // null for none
  // NOTE: an addition of ours. Negative keeps whisper.cpp's temperature
  // fallback steps; tests and benchmarks pass 0 because a random model trips
  // the fallback on every window.
  float temperature_inc;
  // NOTE: also ours. Polled after every node of the run's graphs; true ends
  // the run there and the call returns null. Null polls nothing.
  bool (*abort_callback)(void* data);
  void* abort_data;
  // Additions of ours. Encoder frames to run (0: the full 30 s window).
  int32_t audio_ctx;
  // Benchmarks only (0: off): random weights decode noise of any length, so
  // the decoder is made to emit this many fixed text tokens and then end.
  int32_t forced_text_tokens;
} shim_whisper_options;

// Null when whisper.cpp cannot open the file. The file is checked for a sound
// ggml layout first, so a damaged file fails here instead of in whisper.cpp.
shim_whisper_handle* shim_whisper_open(const char* model_path);
void shim_whisper_close(shim_whisper_handle* handle);
// Heap string owned by the caller (free with shim_free_text), or null.
char* shim_whisper_transcribe(shim_whisper_handle* handle, const float* samples, int32_t count,
                              const shim_whisper_options* options);
void shim_free_text(char* text);
bool shim_is_valid(const shim_whisper_handle* handle);

}  // extern "C"
