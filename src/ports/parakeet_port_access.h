#pragma once
// A few entry points into the Parakeet port beyond its public API: the
// encoder's output frames and the decoder's weights. With them the engine runs
// the transducer's greedy search itself (parakeet_decoder.h) instead of the
// port's loop, which builds, allocates and runs a ggml graph on freshly
// started threads for every frame and every token. They are compiled in the
// port's own translation unit (its model and state types are private to it),
// so they follow the port's version that the package lock pins.

#include <stdint.h>

#include "parakeet.h"
#include "ports/matrix_product.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VOXLET_PARAKEET_MAX_LSTM_LAYERS 2

// Borrowed from the context; valid while it lives. Matrices are ggml tensors
// in ggml order (ne[0] is a row).
struct voxlet_parakeet_decoder_weights {
  const struct wsp_ggml_tensor* embed;  // [pred, vocab + 1]
  int n_lstm_layers;
  const struct wsp_ggml_tensor* lstm_ih[VOXLET_PARAKEET_MAX_LSTM_LAYERS];    // [pred, 4 pred], gates i f o c
  const struct wsp_ggml_tensor* lstm_hh[VOXLET_PARAKEET_MAX_LSTM_LAYERS];    // [pred, 4 pred]
  const struct wsp_ggml_tensor* lstm_bias[VOXLET_PARAKEET_MAX_LSTM_LAYERS];  // [4 pred], both biases summed
  const struct wsp_ggml_tensor* joint_pred_w;                                 // [pred, joint]
  const struct wsp_ggml_tensor* joint_pred_b;
  const struct wsp_ggml_tensor* joint_enc_w;  // [state, joint]
  const struct wsp_ggml_tensor* joint_enc_b;
  const struct wsp_ggml_tensor* joint_net_w;  // [joint, vocab + 1 + durations]
  const struct wsp_ggml_tensor* joint_net_b;
  const uint32_t* durations;
  int n_durations;
  int blank;                  // = vocab; the logits hold the pieces, the blank, then the durations
  int max_symbols_per_frame;  // tokens one frame may emit before time moves on
  int subsampling;            // mel frames per encoder frame
};

// Fills `out`; false when the context holds no model of the expected layout.
bool voxlet_parakeet_get_decoder_weights(struct parakeet_context* ctx, struct voxlet_parakeet_decoder_weights* out);

// The encoder's weight matrices (its linear layers, pointwise convolutions
// and the subsampling's output projection). Fills at most `capacity`, returns
// how many there are.
int voxlet_parakeet_encoder_matrices(struct parakeet_context* ctx, const struct wsp_ggml_tensor** out, int capacity);

// What voxlet_parakeet_encode returns when its abort callback asked it to stop.
#define VOXLET_PARAKEET_ABORTED (-7)

// NeMo's log-mel features of `samples`: the port's, cut to NeMo's n_samples /
// hop frames (the port makes one more, which would give the encoder a frame
// past NeMo's end whenever the count is a multiple of the subsampling), a
// single frame normalised to 0 as NeMo does. They stay in the context as
// parakeet_set_mel leaves them, for parakeet_full(ctx, params, nullptr, 0) or
// voxlet_parakeet_encode. On success (0) `*features` points to `*n_frames`
// frames of `*n_mel` floats (none for less than a hop of audio), owned by the
// context until its next run.
int voxlet_parakeet_features(struct parakeet_context* ctx, const float* samples, int n_samples, int n_threads,
                             const float** features, int* n_frames, int* n_mel);

// Those features and the encoder over `samples`; with `samples` null and
// `n_samples` 0, the encoder over the features already in the context.
// `abort_callback` (optional) is polled before the features, before the
// encoder and between the encoder graph's nodes; once it returns true the
// call ends with VOXLET_PARAKEET_ABORTED. `product` (optional) computes the
// products it takes over. On success (0) `*frames` points to `*n_frames` rows of `*n_state` floats,
// each `*frame_stride` floats apart, owned by the context until its next run;
// no rows when there are no features.
int voxlet_parakeet_encode(struct parakeet_context* ctx, const float* samples, int n_samples, int n_threads,
                           wsp_ggml_abort_callback abort_callback, void* abort_data,
                           voxlet_matrix_product product, void* product_data, const float** frames,
                           int* n_frames, int* n_state, int64_t* frame_stride);

// The text of `tokens` as the port writes a segment (SentencePiece pieces,
// "▁" to spaces, no leading space); `out` gets at most `capacity` - 1 bytes
// and a terminating zero. Returns the full length.
int voxlet_parakeet_tokens_text(struct parakeet_context* ctx, const parakeet_token* tokens, int n_tokens, char* out,
                                int capacity);

#ifdef __cplusplus
}
#endif
