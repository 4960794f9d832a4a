// whisper.cpp's source is compiled here, unchanged, followed by the entry
// points of whisper_port_access.h, which need its private model and state
// types. This file takes the place of whisper.cpp in the library.
//
// Its matrix products go through a hook, so a graph may compute some of them
// itself; ggml's headers are read first so that only whisper.cpp's calls are
// renamed.
#include "ggml.h"
#include "ggml-cpp.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ports/matrix_product_hook.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "neural/vector_math.h"

static thread_local voxlet::ports::MatrixProductHook whisperProducts;
static thread_local voxlet_attention whisperAttention = nullptr;

// whisper.cpp's flash-attention graphs read the padded key and value rows of
// their caches (the window rounded up to 256 frames) with no mask. A window
// shorter than the model's writes only its own rows, so the rest held zeros or
// a previous, longer window's keys: the result drifted with the window and
// with what ran before (a third of the encoder's output on a 6 s window). An
// unmasked call attends to the window's frames only. Every call site has the
// context and state in scope as `wctx` and `wstate`.
//
// In graphs that our products take part in, the attention itself is ours
// where the hook computes it.
template <typename Context, typename State>
static wsp_ggml_tensor* windowAttention(const Context& wctx, const State& wstate, wsp_ggml_context* ctx,
                                        wsp_ggml_tensor* q, wsp_ggml_tensor* k, wsp_ggml_tensor* v,
                                        wsp_ggml_tensor* mask, float scale, float maxBias, float softcap) {
  const int64_t frames = wstate.exp_n_audio_ctx > 0 ? wstate.exp_n_audio_ctx : wctx.model.hparams.n_audio_ctx;
  if (mask == nullptr && k->ne[1] > frames && v->ne[1] == k->ne[1]) {
    k = wsp_ggml_view_3d(ctx, k, k->ne[0], frames, k->ne[2], k->nb[1], k->nb[2], 0);
    v = wsp_ggml_view_3d(ctx, v, v->ne[0], frames, v->ne[2], v->nb[1], v->nb[2], 0);
  }
  // NOTE: not the decoder's masked self-attention over its cache: ggml's
  // skips the cells no query sees without reading them, and ours measured
  // slower there from the second dictation on.
  if (whisperProducts.function != nullptr && whisperAttention != nullptr && mask == nullptr && maxBias == 0.0f &&
      softcap == 0.0f) {
    if (wsp_ggml_tensor* node = whisperAttention(ctx, q, k, v, mask, scale)) return node;
  }
  return wsp_ggml_flash_attn_ext(ctx, q, k, v, mask, scale, maxBias, softcap);
}

namespace {

// exp(x) for -87 <= x <= 0 without a call per element (as expf is): 2^n by
// the exponent bits times a degree-6 polynomial of the rest, within a few
// units in the last place.
inline float expOfNonPositive(float x) {
  x = x < -87.0f ? -87.0f : x;
  const float n = (x * 1.44269504f + 12582912.0f) - 12582912.0f;  // round to nearest
  const float r = (x - n * 0.693145751953125f) - n * 1.42860677e-06f;
  const float p =
      1.0f + r * (1.0f + r * (0.5f + r * (1.0f / 6 + r * (1.0f / 24 + r * (1.0f / 120 + r * (1.0f / 720))))));
  const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

inline float biasedGelu(float x, float bias) {
  const float v = x + bias;
  const float u = 0.7978845608f * v * (1.0f + 0.044715f * v * v);
  const float e = expOfNonPositive(-2.0f * std::fabs(u));
  const float t = std::copysign((1.0f - e) / (1.0f + e), u);
  return 0.5f * v * (1.0f + t);
}

#if defined(__AVX2__) && defined(__FMA__)
// Eight at a time, the exponential being the networks' vector one: GCC leaves
// the scalar loop unvectorised ("control flow in loop"), and it was a
// twentieth of the encoder's time.
inline __m256 biasedGelu(__m256 x, __m256 bias) {
  const __m256 v = _mm256_add_ps(x, bias);
  const __m256 u = _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.7978845608f), v),
                                 _mm256_fmadd_ps(_mm256_mul_ps(_mm256_set1_ps(0.044715f), v), v, _mm256_set1_ps(1.0f)));
  const __m256 sign = _mm256_set1_ps(-0.0f);
  // e^(-2·|u|)
  const __m256 e = voxlet::vec256::expNonPositive(_mm256_or_ps(_mm256_mul_ps(_mm256_set1_ps(2.0f), u), sign));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 t = _mm256_or_ps(_mm256_div_ps(_mm256_sub_ps(one, e), _mm256_add_ps(one, e)), _mm256_and_ps(u, sign));
  return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), _mm256_add_ps(one, t));
}
#endif

// ggml's GELU (the tanh form) of x + bias, row by row.
void biasedGeluRows(wsp_ggml_tensor* dst, const wsp_ggml_tensor* x, const wsp_ggml_tensor* bias, int ith, int nth,
                    void*) {
  const int64_t width = x->ne[0], rows = wsp_ggml_nrows(x);
  const float* b = static_cast<const float*>(bias->data);
  for (int64_t row = rows * ith / nth; row < rows * (ith + 1) / nth; ++row) {
    const float* in = static_cast<const float*>(x->data) + row * width;
    float* out = static_cast<float*>(dst->data) + row * width;
    int64_t i = 0;
#if defined(__AVX2__) && defined(__FMA__)
    for (; i + 8 <= width; i += 8)
      _mm256_storeu_ps(out + i, biasedGelu(_mm256_loadu_ps(in + i), _mm256_loadu_ps(b + i)));
#endif
    for (; i < width; ++i) out[i] = biasedGelu(in[i], b[i]);
  }
}

// A feed-forward layer's GELU of its biased product in one pass, in graphs
// that our products take part in: ggml adds the bias in one pass and takes
// the GELU per element from an F16 table in a second, a tenth of the
// encoder's time. Any other GELU is ggml's.
wsp_ggml_tensor* geluOfBiased(wsp_ggml_context* ctx, wsp_ggml_tensor* a) {
  if (whisperProducts.function != nullptr && a->op == WSP_GGML_OP_ADD && a->type == WSP_GGML_TYPE_F32) {
    wsp_ggml_tensor* x = a->src[0];
    wsp_ggml_tensor* bias = a->src[1];
    if (x->type == WSP_GGML_TYPE_F32 && bias->type == WSP_GGML_TYPE_F32 && wsp_ggml_is_contiguous(x) &&
        wsp_ggml_is_contiguous(bias) && wsp_ggml_are_same_shape(x, a) && bias->ne[0] == x->ne[0] &&
        wsp_ggml_nelements(bias) == bias->ne[0])
      return wsp_ggml_map_custom2(ctx, x, bias, biasedGeluRows, WSP_GGML_N_TASKS_MAX, nullptr);
  }
  return wsp_ggml_gelu(ctx, a);
}

// The encoder's two convolutions (kernel 3, "same" padding) as a product of
// the kernel with im2col's columns, where our products take the kernel: ggml
// multiplies F16 columns one dot product at a time, which took as long as the
// attention of a few layers. The result is transposed back to ggml's
// [frames, channels].
wsp_ggml_tensor* convolutionOfProducts(wsp_ggml_context* ctx, wsp_ggml_tensor* kernel, wsp_ggml_tensor* signal,
                                       int stride, int dilation) {
  if (whisperProducts.function != nullptr && signal->type == WSP_GGML_TYPE_F32 && signal->ne[2] == 1 &&
      signal->ne[3] == 1) {
    wsp_ggml_tensor* columns = wsp_ggml_im2col(ctx, kernel, signal, stride, 0, kernel->ne[0] / 2, 0, dilation, 0,
                                               false, WSP_GGML_TYPE_F32);  // [K·in, frames]
    if (wsp_ggml_tensor* product = whisperProducts.function(whisperProducts.data, ctx, kernel,
                                                            wsp_ggml_reshape_2d(ctx, columns, columns->ne[0],
                                                                                columns->ne[1])))
      return wsp_ggml_cont(ctx, wsp_ggml_transpose(ctx, product));
  }
  return wsp_ggml_conv_1d_ph(ctx, kernel, signal, stride, dilation);
}

}  // namespace

#define wsp_ggml_conv_1d_ph(ctx, a, b, s, d) convolutionOfProducts(ctx, a, b, s, d)
#define wsp_ggml_mul_mat(ctx, a, b) whisperProducts.multiply(ctx, a, b)
#define wsp_ggml_gelu(ctx, a) geluOfBiased(ctx, a)
#define wsp_ggml_flash_attn_ext(ctx, q, k, v, mask, scale, maxBias, softcap) \
  windowAttention(wctx, wstate, ctx, q, k, v, mask, scale, maxBias, softcap)
#include "whisper.cpp"
#undef wsp_ggml_flash_attn_ext
#undef wsp_ggml_gelu
#undef wsp_ggml_mul_mat
#undef wsp_ggml_conv_1d_ph

#include "ports/whisper_port_access.h"

extern "C" void voxlet_whisper_use_matrix_product(voxlet_matrix_product product, void* data) {
  whisperProducts = {product, data};
}

extern "C" void voxlet_whisper_use_attention(voxlet_attention attention) { whisperAttention = attention; }

extern "C" int voxlet_whisper_weight_matrices(whisper_context* ctx, const wsp_ggml_tensor** out, int capacity) {
  if (!ctx) return 0;
  std::vector<const wsp_ggml_tensor*> matrices;
  for (const wsp_ggml_tensor* kernel : {ctx->model.e_conv_1_w, ctx->model.e_conv_2_w})
    if (kernel) matrices.push_back(kernel);
  for (const auto& layer : ctx->model.layers_encoder)
    for (const wsp_ggml_tensor* w :
         {layer.attn_q_w, layer.attn_k_w, layer.attn_v_w, layer.attn_ln_1_w, layer.mlp_0_w, layer.mlp_1_w})
      if (w) matrices.push_back(w);
  for (const auto& layer : ctx->model.layers_decoder)
    for (const wsp_ggml_tensor* w :
         {layer.attn_q_w, layer.attn_k_w, layer.attn_v_w, layer.attn_ln_1_w, layer.cross_attn_q_w,
          layer.cross_attn_k_w, layer.cross_attn_v_w, layer.cross_attn_ln_1_w, layer.mlp_0_w, layer.mlp_1_w})
      if (w) matrices.push_back(w);
  // The output head: every decoding step reads all of it, so at half the
  // bytes of F16 a step that waits on memory takes about half as long. The
  // step's input embeddings still come from ggml's own copy.
  if (ctx->model.d_te) matrices.push_back(ctx->model.d_te);
  for (int i = 0; out && i < capacity && i < static_cast<int>(matrices.size()); ++i) out[i] = matrices[i];
  return static_cast<int>(matrices.size());
}

extern "C" const char* voxlet_whisper_weight_name(const whisper_context* ctx, const wsp_ggml_tensor* tensor) {
  if (!ctx || !tensor) return nullptr;
  for (const auto& [name, weight] : ctx->model.tensors)
    if (weight == tensor) return name.c_str();
  return nullptr;
}

extern "C" void voxlet_whisper_set_abort(whisper_context* ctx, wsp_ggml_abort_callback abort, void* data) {
  if (!ctx || !ctx->state) return;
  for (wsp_ggml_backend_t backend : ctx->state->backends) {
    wsp_ggml_backend_dev_t device = backend ? wsp_ggml_backend_get_device(backend) : nullptr;
    wsp_ggml_backend_reg_t reg = device ? wsp_ggml_backend_dev_backend_reg(device) : nullptr;
    auto set = reg ? reinterpret_cast<wsp_ggml_backend_set_abort_callback_t>(
                         wsp_ggml_backend_reg_get_proc_address(reg, "wsp_ggml_backend_set_abort_callback"))
                   : nullptr;
    if (set) set(backend, abort, data);
  }
}

extern "C" int64_t voxlet_whisper_cross_keys(whisper_context* ctx, float* out, int64_t capacity) {
  if (!ctx || !ctx->state || !ctx->state->kv_cross.k) return 0;
  const whisper_state& state = *ctx->state;
  const int64_t n_ctx = state.exp_n_audio_ctx > 0 ? state.exp_n_audio_ctx : ctx->model.hparams.n_audio_ctx;
  // Each layer's rows start where the cross graph put them.
  const int64_t layerRows = ctx->params.flash_attn ? WSP_GGML_PAD(n_ctx, 256) : n_ctx;
  const int64_t width = ctx->model.hparams.n_audio_state;
  const int64_t layers = ctx->model.hparams.n_text_layer;
  if (!out) return layers * n_ctx * width;
  wsp_ggml_tensor* keys = state.kv_cross.k;
  const size_t rowBytes = wsp_ggml_row_size(keys->type, width);
  std::vector<char> row(rowBytes);
  int64_t written = 0;
  for (int64_t layer = 0; layer < layers; ++layer)
    for (int64_t r = 0; r < n_ctx && written + width <= capacity; ++r) {
      const size_t offset = static_cast<size_t>(layer * layerRows + r) * rowBytes;
      if (offset + rowBytes > wsp_ggml_nbytes(keys)) return written;
      wsp_ggml_backend_tensor_get(keys, row.data(), offset, rowBytes);
      if (keys->type == WSP_GGML_TYPE_F32)
        std::memcpy(out + written, row.data(), rowBytes);
      else
        wsp_ggml_get_type_traits(keys->type)->to_float(row.data(), out + written, width);
      written += width;
    }
  return written;
}
