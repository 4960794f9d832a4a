#pragma once
// Scaled dot-product attention over keys and values stored in F16, as
// whisper.cpp's caches hold them, in one ggml graph operation. ggml's flash
// attention takes one F16 dot product per query and key, and its softmax
// calls expf per score: over an encoder window it was a quarter of a
// transcription. Here a thread takes one head's block of up to 32 queries:
// the head's keys and values are widened to floats once per thread, the
// scores and the weighted sum are register-tiled products, and the softmax is
// in F32 with a vectorised exp.
//
// Precision: F32 throughout after the F16 inputs; the scores' sums run in a
// different order than ggml's, so results differ in the last bits.
// Deterministic: a query's output depends neither on the thread count nor on
// which thread computes it.
//
// On AVX-512 where the processor has it, else on AVX2 with FMA and F16C (in
// smaller register tiles, the sums in the same order). On other processors,
// and for shapes it does not cover, halfCacheAttention() returns nullptr and
// the caller keeps ggml's.

struct wsp_ggml_context;
struct wsp_ggml_tensor;

namespace voxlet {

// Which inner loops run: AVX-512 where the processor has it, else AVX2.
// Tests force the AVX2 ones to check both give the same answer.
enum class HalfAttentionForm { automatic, avx2 };

// Whether the form computes anything on this processor.
bool halfCacheAttentionAvailable(HalfAttentionForm form = HalfAttentionForm::automatic);

// softmax(scale · qᵀk + mask) · v per head, with q F32 [64, queries, heads],
// k and v F16 [64, keys, heads] (views with any row and head strides; each
// row's 64 values contiguous), mask F16 [keys, ≥ queries] shared by the heads
// (added to the scaled scores; -inf drops a key) or nullptr. The result is
// F32 [64, heads, queries], the shape of wsp_ggml_flash_attn_ext's. A query
// whose every key is masked gets zeros.
wsp_ggml_tensor* halfCacheAttention(wsp_ggml_context* ctx, wsp_ggml_tensor* q, wsp_ggml_tensor* k, wsp_ggml_tensor* v,
                                    wsp_ggml_tensor* mask, float scale);

// The same with the form's inner loops.
wsp_ggml_tensor* halfCacheAttentionWith(wsp_ggml_context* ctx, wsp_ggml_tensor* q, wsp_ggml_tensor* k,
                                        wsp_ggml_tensor* v, wsp_ggml_tensor* mask, float scale,
                                        HalfAttentionForm form);

}  // namespace voxlet
