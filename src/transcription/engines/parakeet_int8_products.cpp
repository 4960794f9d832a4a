#include "transcription/engines/parakeet_int8_products.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "ggml.h"
#include "ports/parakeet_port_access.h"

namespace voxlet {
namespace {

bool packable(const wsp_ggml_tensor* weight) {
  return weight != nullptr && weight->type == WSP_GGML_TYPE_Q8_0 && weight->data != nullptr &&
         weight->ne[2] == 1 && weight->ne[3] == 1 && wsp_ggml_is_contiguous(weight);
}

Int8Convolution packMatrix(const wsp_ggml_tensor* weight) {
  const int64_t in = weight->ne[0], out = weight->ne[1];
  std::vector<float> values(static_cast<size_t>(in * out));
  const auto* traits = wsp_ggml_get_type_traits(weight->type);
  for (int64_t row = 0; row < out; ++row)
    traits->to_float(static_cast<const char*>(weight->data) + row * weight->nb[1], values.data() + row * in, in);
  return Int8Convolution::pack({static_cast<int>(out), static_cast<int>(in), 1, 1}, values, {}, Int8Activation::none);
}

}  // namespace

std::unique_ptr<ParakeetInt8Products> ParakeetInt8Products::pack(parakeet_context* context, int threads) {
  const int count = voxlet_parakeet_encoder_matrices(context, nullptr, 0);
  std::vector<const wsp_ggml_tensor*> all(static_cast<size_t>(std::max(count, 0)));
  voxlet_parakeet_encoder_matrices(context, all.data(), count);
  std::vector<const wsp_ggml_tensor*> weights;
  for (const wsp_ggml_tensor* weight : all)
    if (packable(weight) && std::find(weights.begin(), weights.end(), weight) == weights.end()) weights.push_back(weight);
  if (weights.empty()) return nullptr;

  std::vector<std::optional<Int8Convolution>> packed(weights.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < weights.size(); i = next++) packed[i] = packMatrix(weights[i]);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < std::clamp(threads, 1, 16); ++t) pool.emplace_back(work);
  work();
  for (auto& thread : pool) thread.join();

  auto products = std::unique_ptr<ParakeetInt8Products>(new ParakeetInt8Products);
  for (size_t i = 0; i < weights.size(); ++i) products->matrices_.emplace(weights[i], std::move(*packed[i]));
  return products;
}

wsp_ggml_tensor* ParakeetInt8Products::product(void* self, wsp_ggml_context* ctx, wsp_ggml_tensor* weight,
                                               wsp_ggml_tensor* input) {
  const auto& matrices = static_cast<const ParakeetInt8Products*>(self)->matrices_;
  const auto found = matrices.find(weight);
  if (found == matrices.end() || input->type != WSP_GGML_TYPE_F32 || input->ne[0] != weight->ne[0]) return nullptr;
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
