#pragma once
// What a port's renamed wsp_ggml_mul_mat calls: the hook's product when it
// computes one, else ggml's. Read before the port's source, so the name here
// is still ggml's own.

#include "ggml.h"
#include "ports/matrix_product.h"

namespace voxlet::ports {

struct MatrixProductHook {
  voxlet_matrix_product function = nullptr;
  void* data = nullptr;

  wsp_ggml_tensor* multiply(wsp_ggml_context* ctx, wsp_ggml_tensor* a, wsp_ggml_tensor* b) const {
    if (function != nullptr) {
      if (wsp_ggml_tensor* node = function(data, ctx, a, b)) return node;
    }
    return wsp_ggml_mul_mat(ctx, a, b);
  }
};

}  // namespace voxlet::ports
