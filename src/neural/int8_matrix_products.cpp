#include "neural/int8_matrix_products.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "ggml.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace voxlet {
namespace {

// A convolution kernel [K, in, out] is the matrix [K·in, out]: im2col's
// columns run over the taps within each input channel, as its rows do.
int64_t rowsOf(const wsp_ggml_tensor* weight) { return weight->ne[2] == 1 ? weight->ne[1] : weight->ne[2]; }

// Row by row through a row's worth of floats: a float copy of a whole
// matrix (Whisper's output head is 265 MB) made the load wait on memory.
Int8Convolution packMatrix(const wsp_ggml_tensor* weight) {
  const auto* traits = wsp_ggml_get_type_traits(weight->type);
  const int64_t rows = rowsOf(weight);
  const int64_t in = wsp_ggml_nelements(weight) / rows;
  const size_t stride = wsp_ggml_row_size(weight->type, in);
  return Int8Convolution::packLinear(static_cast<int>(rows), static_cast<int>(in), [&](int row, float* values) {
    const char* source = static_cast<const char*>(weight->data) + row * stride;
    if (weight->type == WSP_GGML_TYPE_F32)
      std::copy_n(reinterpret_cast<const float*>(source), in, values);
    else if (weight->type == WSP_GGML_TYPE_F16)
      wsp_ggml_cpu_fp16_to_fp32(reinterpret_cast<const wsp_ggml_fp16_t*>(source), values, in);  // vector kernels
    else
      traits->to_float(source, values, in);
  });
}

}  // namespace

bool Int8MatrixProducts::packable(const wsp_ggml_tensor* weight) {
  if (weight == nullptr || weight->data == nullptr || weight->ne[3] != 1 || !wsp_ggml_is_contiguous(weight))
    return false;
  // A kernel's rows span its first two axes: whole rows of floats only.
  if (weight->ne[2] != 1 && weight->type != WSP_GGML_TYPE_F16 && weight->type != WSP_GGML_TYPE_F32) return false;
  // Plain CPU memory only: a weight in ggml's repacked buffers (4-bit types)
  // is laid out in interleaved blocks that to_float would misread.
  if (weight->buffer == nullptr || !wsp_ggml_backend_buffer_is_host(weight->buffer) ||
      wsp_ggml_backend_buffer_get_type(weight->buffer) != wsp_ggml_backend_cpu_buffer_type())
    return false;
  return weight->type == WSP_GGML_TYPE_F32 || wsp_ggml_get_type_traits(weight->type)->to_float != nullptr;
}

std::unique_ptr<Int8MatrixProducts> Int8MatrixProducts::pack(std::span<const wsp_ggml_tensor* const> all,
                                                             int threads) {
  std::vector<const wsp_ggml_tensor*> weights;
  for (const wsp_ggml_tensor* weight : all)
    if (packable(weight) && std::find(weights.begin(), weights.end(), weight) == weights.end()) weights.push_back(weight);
  if (weights.empty()) return nullptr;
  // Largest first: a big matrix taken last (Whisper's output head) would be
  // packed by one thread while the others wait.
  std::stable_sort(weights.begin(), weights.end(), [](const wsp_ggml_tensor* a, const wsp_ggml_tensor* b) {
    return wsp_ggml_nelements(a) > wsp_ggml_nelements(b);
  });

  std::vector<std::optional<Int8Convolution>> packed(weights.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < weights.size(); i = next++) packed[i] = packMatrix(weights[i]);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < std::clamp(threads, 1, 16); ++t) pool.emplace_back(work);
  work();
  for (auto& thread : pool) thread.join();

  auto products = std::unique_ptr<Int8MatrixProducts>(new Int8MatrixProducts);
  for (size_t i = 0; i < weights.size(); ++i) products->matrices_.emplace(weights[i], std::move(*packed[i]));
  return products;
}

wsp_ggml_tensor* Int8MatrixProducts::product(void* self, wsp_ggml_context* ctx, wsp_ggml_tensor* weight,
                                             wsp_ggml_tensor* input) {
  const auto& matrices = static_cast<const Int8MatrixProducts*>(self)->matrices_;
  const auto found = matrices.find(weight);
  if (found == matrices.end() || input->type != WSP_GGML_TYPE_F32 || input->ne[0] != found->second.shape().in)
    return nullptr;
  // Layers that read the same rows (query, key and value) share one
  // quantisation. The graph's context is new for every build, so a name
  // found in it was made in this build.
  char name[WSP_GGML_MAX_NAME];
  std::snprintf(name, sizeof name, "int8 rows %p", static_cast<const void*>(input));
  wsp_ggml_tensor* quantized = wsp_ggml_get_tensor(ctx, name);
  if (quantized == nullptr) {
    quantized = Int8Convolution::quantizeRows(ctx, input);
    wsp_ggml_set_name(quantized, name);
  }
  return found->second.linearOf(ctx, quantized, input);
}

}  // namespace voxlet
