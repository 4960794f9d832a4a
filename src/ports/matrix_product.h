#pragma once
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

#ifdef __cplusplus
}
#endif
