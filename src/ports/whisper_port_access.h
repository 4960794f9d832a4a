#pragma once
// A few entry points into whisper.cpp beyond its public API, compiled in its
// own translation unit (its model and state types are private to it), so they
// follow the version that the package lock pins.

#include <stdint.h>

#include "ports/matrix_product.h"
#include "whisper.h"

#ifdef __cplusplus
extern "C" {
#endif

// The weight matrices of the model's products: the encoder's two convolution
// kernels, attention and feed-forward of every encoder and decoder layer, the
// decoder's projections of the encoder's output, and the token embedding as
// the decoder's output head. Fills at most `capacity`, returns how many there
// are.
int voxlet_whisper_weight_matrices(struct whisper_context* ctx, const struct wsp_ggml_tensor** out, int capacity);

// The name under which the model file stores `tensor`, one of the model's
// weights; NULL for any other tensor. Valid as long as the context.
const char* voxlet_whisper_weight_name(const struct whisper_context* ctx, const struct wsp_ggml_tensor* tensor);

// Every graph that this thread builds from now on computes the products that
// `product` takes over (the encoder's convolutions among them, as products of
// their kernels with im2col's columns), and each GELU of a biased product in
// one pass of its own; NULL restores ggml's. whisper_full and whisper_encode
// build their graphs on the calling thread.
void voxlet_whisper_use_matrix_product(voxlet_matrix_product product, void* data);

// Every graph that this thread builds from now on, while it also takes the
// products above, computes its flash attention with `attention` where that
// returns a node (the window's frames only, as always); NULL restores ggml's.
void voxlet_whisper_use_attention(voxlet_attention attention);

// Every graph that `ctx` computes from now on asks `abort` after each node and
// stops at the first true; NULL asks nothing. whisper.cpp itself asks only
// after a whole encoder pass or decoder step, which on a large model is
// seconds of work run on after the caller gave up.
void voxlet_whisper_set_abort(struct whisper_context* ctx, wsp_ggml_abort_callback abort, void* data);

// The cross-attention keys of the last encoder run (every decoder layer's,
// one row per audio frame), as floats: what the encoder hands the decoder.
// With `out` NULL returns how many there are, else how many it wrote (at most
// `capacity`).
int64_t voxlet_whisper_cross_keys(struct whisper_context* ctx, float* out, int64_t capacity);

#ifdef __cplusplus
}
#endif
