#pragma once
// Hooks through which a port's graphs take the caller's kernels.
//
// A matrix product computed by the caller in place of ggml's: given the
// operands of one `wsp_ggml_mul_mat(weight, input)` of a port's graph, it
// returns the node that computes it, or NULL to leave it to ggml. Called while
// the graph is built, on the thread that builds it.

#ifdef __cplusplus
extern "C" {
#endif

struct wsp_ggml_context;
struct wsp_ggml_tensor;

typedef struct wsp_ggml_tensor* (*voxlet_matrix_product)(void* data, struct wsp_ggml_context* ctx,
                                                          struct wsp_ggml_tensor* weight, struct wsp_ggml_tensor* input);

// An attention computed in place of ggml's flash attention: q F32
// [head width, queries, heads], k and v F16 [head width, keys, heads], mask
// F16 [keys, queries] or NULL, added to the scaled scores. Returns the node
// (F32 [head width, heads, queries], like ggml's), or NULL to leave it to ggml.
typedef struct wsp_ggml_tensor* (*voxlet_attention)(struct wsp_ggml_context* ctx, struct wsp_ggml_tensor* q,
                                                     struct wsp_ggml_tensor* k, struct wsp_ggml_tensor* v,
                                                     struct wsp_ggml_tensor* mask, float scale);

#ifdef __cplusplus
}
#endif
