#pragma once
// Causal attention of a graph's new tokens over the key-value cache, which
// holds F16 keys and values, as one ggml graph operation.
//
// The work is cut in units: one token's query heads that share a key-value
// head (grouped-query attention), which read that head's keys and values
// once. A unit's output depends only on its inputs: not on the thread that
// computes it, the thread count, or the other tokens of the graph. A token
// decoded alone gets the bits it gets inside a prompt, which a reused prompt
// cache relies on, and a decode can share a token's units among threads of
// its own (cachedAttentionUnit).
//
// Precision: F32 after the F16 keys and values, softmax in F32.
// Thread-safety: pure functions of the tensors' data.

#include <cstdint>

struct wsp_ggml_context;
struct wsp_ggml_tensor;

namespace voxlet {

// softmax(scale · qᵀk) · v per query head. q: F32 [headDim, heads, tokens],
// each head's values contiguous (any head and token strides); keys, values:
// F16 [headDim, keyValueHeads, cells], the cache, heads a multiple of
// keyValueHeads; positions: I32 [tokens], token t seeing the cells
// [0, positions[t]]. The result is F32 [headDim, heads, tokens], contiguous.
wsp_ggml_tensor* cachedAttention(wsp_ggml_context* ctx, wsp_ggml_tensor* q, wsp_ggml_tensor* keys,
                                 wsp_ggml_tensor* values, wsp_ggml_tensor* positions, float scale);

// The units of `node` if it is a cachedAttention's, else 0.
int64_t cachedAttentionUnits(const wsp_ggml_tensor* node);
// The floats a unit writes: its part of the node's output, at unit × this.
int64_t cachedAttentionUnitFloats(const wsp_ggml_tensor* node);
// Computes one unit of a cachedAttention node into `out`.
void cachedAttentionUnit(const wsp_ggml_tensor* node, int64_t unit, float* out);

}  // namespace voxlet
