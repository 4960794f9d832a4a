#pragma once
// A model's weight matrices computed as 8-bit products. ggml computes an F16
// or Q8_0 matrix product as one dot product per output (AVX2 at most for
// Q8_0); the speech encoders' linear layers are most of a transcription's
// time. Each given matrix is repacked for Int8Convolution's kernel (AVX-512
// VNNI where the processor has it) and takes the place of ggml's product
// while a graph is built (the ports' matrix-product hook).
//
// Precision: the weights are rounded to 8 bits with one scale per output,
// each input row between its own minimum and maximum (per-channel weights and
// per-token activations, the usual dynamic 8-bit scheme), so the outputs
// differ from ggml's by those two roundings.
//
// Memory: the packed weights (about one byte per weight) sit beside the
// model's own, which the ports keep.
//
// Immutable after pack(); product() may be called from any thread.

#include <memory>
#include <span>
#include <unordered_map>

#include "neural/int8_convolution.h"

struct wsp_ggml_context;
struct wsp_ggml_tensor;

namespace voxlet {

class Int8MatrixProducts {
 public:
  // Whether pack() takes `weight`: a 2-D matrix of a type ggml can widen to
  // floats, or a 1-D convolution's F16 or F32 kernel [K, in, out] (the matrix
  // [K·in, out] that multiplies im2col's columns), in a plain CPU buffer.
  static bool packable(const wsp_ggml_tensor* weight);
  // Packs the packable ones of `weights` on up to `threads` threads; nullptr
  // when there is none.
  static std::unique_ptr<Int8MatrixProducts> pack(std::span<const wsp_ggml_tensor* const> weights, int threads);

  // A matrix-product hook: the node for weight × input when the weight is
  // one of ours, else nullptr. `self` is an Int8MatrixProducts.
  static wsp_ggml_tensor* product(void* self, wsp_ggml_context* ctx, wsp_ggml_tensor* weight, wsp_ggml_tensor* input);

  size_t matrixCount() const { return matrices_.size(); }

 private:
  std::unordered_map<const wsp_ggml_tensor*, Int8Convolution> matrices_;
};

}  // namespace voxlet
