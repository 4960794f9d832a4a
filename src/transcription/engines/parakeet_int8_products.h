#pragma once
// Parakeet's encoder on 8-bit products. ggml computes a Q8_0 matrix product
// as one dot product per output with AVX2 at most; the encoder's linear
// layers and pointwise convolutions are ~90% of a transcription's time. Here
// each Q8_0 matrix of the encoder is repacked for Int8Convolution's kernel
// (AVX-512 VNNI where the processor has it) and takes the place of ggml's
// product while the encoder graph is built.
//
// Precision: the Q8_0 weights are rounded again with one scale per output
// (instead of one per 32 inputs) and each input row is quantised between its
// own minimum and maximum (instead of per 32 values), so the encoder's
// frames differ from ggml's by those roundings.
//
// Memory: the packed weights (about one byte per weight) sit beside the
// model's own, which the port keeps.
//
// Immutable after pack(); product() may be called from any thread.

#include <memory>
#include <unordered_map>

#include "neural/int8_convolution.h"

struct parakeet_context;
struct wsp_ggml_context;
struct wsp_ggml_tensor;

namespace voxlet {

class ParakeetInt8Products {
 public:
  // Packs every Q8_0 matrix of the loaded model's encoder on up to `threads`
  // threads; nullptr when there is none (a model of f16 or f32 weights keeps
  // ggml's products).
  static std::unique_ptr<ParakeetInt8Products> pack(parakeet_context* context, int threads);

  // A voxlet_parakeet_matrix_product: the node for weight × input when the
  // weight is one of ours, else nullptr. `self` is a ParakeetInt8Products.
  static wsp_ggml_tensor* product(void* self, wsp_ggml_context* ctx, wsp_ggml_tensor* weight, wsp_ggml_tensor* input);

  size_t matrixCount() const { return matrices_.size(); }

 private:
  std::unordered_map<const wsp_ggml_tensor*, Int8Convolution> matrices_;
};

}  // namespace voxlet
