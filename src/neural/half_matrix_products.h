#pragma once
// F16 weight matrices times F32 rows, as one graph operation, for processors
// with AVX2 but without the integer products of int8_matrix_products.h.
// ggml computes an F16 product as one dot product per output and widens both
// operands for each: on AVX2 the Whisper encoder's products ran at about a
// quarter of the processor's rate and were three quarters of a dictation's
// wait. Here each thread widens a panel of weights once per depth step, from
// where the model keeps them (nothing is packed or copied at load), and
// passes every input row over it in register tiles of 6 rows × 16 outputs.
//
// Precision: F32 products and sums of the F16 weights and the F32 inputs
// (ggml rounds the inputs to F16 first), so results differ from ggml's in the
// last bits. Deterministic: an output depends neither on the thread count nor
// on which thread computes it.

#include <cstdint>

struct wsp_ggml_context;
struct wsp_ggml_tensor;

namespace voxlet {

// Whether the processor runs the kernel (AVX2, FMA and F16C).
bool halfMatrixProductsAvailable();

// Fewer input rows than this (a decoding step's few tokens) are left to ggml:
// such a product waits on reading the weights, not on arithmetic.
inline constexpr int64_t kHalfProductLeastRows = 16;

// A matrix-product hook (ports/matrix_product.h): the node for weight × input
// when the weight is a contiguous F16 matrix in plain CPU memory (or a 1-D
// convolution's kernel [K, in, out], the matrix [K·in, out] that multiplies
// im2col's columns), its row length a multiple of 8, and the input contiguous
// F32 rows, at least kHalfProductLeastRows of them; else nullptr. The result
// has mul_mat's shape. `self` is unused.
wsp_ggml_tensor* halfMatrixProduct(void* self, wsp_ggml_context* ctx, wsp_ggml_tensor* weight, wsp_ggml_tensor* input);

// The same on plain buffers, on the calling thread: out[r·outputs + o] is the
// sum over k of weights[o·depth + k] (F16 bits) times rows[r·depth + k].
// `depth` a multiple of 8; needs halfMatrixProductsAvailable().
void halfMatrixProductRows(const uint16_t* weights, int64_t outputs, int64_t depth, const float* rows, int64_t count,
                           float* out);

}  // namespace voxlet
