// The port's source is compiled here, unchanged, followed by the entry points
// of parakeet_port_access.h, which need its private model and state types.
// This file takes the place of parakeet.cpp in the `parakeet` library.

// The port's matrix products go through a hook, so a run of the encoder may
// compute some of them itself; ggml's headers are read first so that only the
// port's calls are renamed.
#include "ggml.h"
#include "ggml-cpp.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ports/matrix_product_hook.h"

// Set only while voxlet_parakeet_encode builds its graphs on this thread.
static thread_local voxlet::ports::MatrixProductHook parakeetProducts;

#define wsp_ggml_mul_mat(ctx, a, b) parakeetProducts.multiply(ctx, a, b)
#include "parakeet.cpp"
#undef wsp_ggml_mul_mat

#include "ports/parakeet_port_access.h"

namespace {

struct MatrixProductScope {
  MatrixProductScope(voxlet_matrix_product function, void* data) { parakeetProducts = {function, data}; }
  ~MatrixProductScope() { parakeetProducts = {}; }
  MatrixProductScope(const MatrixProductScope&) = delete;
  MatrixProductScope& operator=(const MatrixProductScope&) = delete;
};

}  // namespace

extern "C" int voxlet_parakeet_encoder_matrices(parakeet_context* ctx, const wsp_ggml_tensor** out, int capacity) {
  if (!ctx) return 0;
  std::vector<const wsp_ggml_tensor*> matrices;
  const parakeet_model& model = ctx->model;
  if (model.enc_pre_out_w) matrices.push_back(model.enc_pre_out_w);
  for (const auto& layer : model.layers) {
    for (const wsp_ggml_tensor* w :
         {layer.ff1_linear1_w, layer.ff1_linear2_w, layer.attn_q_w, layer.attn_k_w, layer.attn_v_w, layer.attn_pos_w,
          layer.attn_out_w, layer.conv_pw1_w, layer.conv_pw2_w, layer.ff2_linear1_w, layer.ff2_linear2_w})
      if (w) matrices.push_back(w);
  }
  for (int i = 0; out && i < capacity && i < static_cast<int>(matrices.size()); ++i) out[i] = matrices[i];
  return static_cast<int>(matrices.size());
}

extern "C" bool voxlet_parakeet_get_decoder_weights(parakeet_context* ctx, voxlet_parakeet_decoder_weights* out) {
  if (!ctx || !out) return false;
  const parakeet_model& model = ctx->model;
  const int layers = static_cast<int>(model.prediction.lstm_layer.size());
  if (layers <= 0 || layers > VOXLET_PARAKEET_MAX_LSTM_LAYERS) return false;
  *out = {};
  out->embed = model.prediction.embed_w;
  out->n_lstm_layers = layers;
  for (int i = 0; i < layers; ++i) {
    out->lstm_ih[i] = model.prediction.lstm_layer[i].ih_w;
    out->lstm_hh[i] = model.prediction.lstm_layer[i].hh_w;
    out->lstm_bias[i] = model.prediction.lstm_layer[i].b_h;
  }
  out->joint_pred_w = model.joint.pred_w;
  out->joint_pred_b = model.joint.pred_b;
  out->joint_enc_w = model.joint.enc_w;
  out->joint_enc_b = model.joint.enc_b;
  out->joint_net_w = model.joint.net_w;
  out->joint_net_b = model.joint.net_b;
  out->durations = model.tdt_durations.data();
  out->n_durations = static_cast<int>(model.tdt_durations.size());
  out->blank = ctx->vocab.token_blank;
  out->max_symbols_per_frame = model.hparams.n_max_tokens;
  out->subsampling = model.hparams.subsampling_factor;
  return true;
}

namespace {

// The port checks its abort callback only once the whole encoder graph has
// run; handed to the backends, ggml polls it between the graph's nodes, so a
// run that became obsolete stops within one node.
void setBackendAbort(parakeet_state& state, wsp_ggml_abort_callback abort_callback, void* abort_data) {
  for (wsp_ggml_backend_t backend : state.backends) {
    wsp_ggml_backend_dev_t device = backend ? wsp_ggml_backend_get_device(backend) : nullptr;
    wsp_ggml_backend_reg_t reg = device ? wsp_ggml_backend_dev_backend_reg(device) : nullptr;
    auto* set = reg ? reinterpret_cast<wsp_ggml_backend_set_abort_callback_t>(
                          wsp_ggml_backend_reg_get_proc_address(reg, "wsp_ggml_backend_set_abort_callback"))
                    : nullptr;
    if (set) set(backend, abort_callback, abort_data);
  }
}

// Clears the backends' callback however the run ends, so no later run of the
// context polls a caller that has gone.
struct BackendAbortScope {
  parakeet_state& state;
  BackendAbortScope(parakeet_state& s, wsp_ggml_abort_callback abort_callback, void* abort_data) : state(s) {
    setBackendAbort(state, abort_callback, abort_data);
  }
  ~BackendAbortScope() { setBackendAbort(state, nullptr, nullptr); }
  BackendAbortScope(const BackendAbortScope&) = delete;
  BackendAbortScope& operator=(const BackendAbortScope&) = delete;
};

bool aborted(wsp_ggml_abort_callback abort_callback, void* abort_data) {
  return abort_callback && abort_callback(abort_data);
}

int nemoFeatures(parakeet_context& ctx, parakeet_state& state, const float* samples, int n_samples, int n_threads) {
  if (parakeet_pcm_to_mel_with_state(&ctx, &state, samples, n_samples, n_threads) != 0) return -2;
  // The port normalised over these frames already; only its extra one goes.
  parakeet_mel& mel = state.mel;
  const int frames = std::min(mel.n_len, n_samples / PARAKEET_HOP_LENGTH);
  mel.n_len = mel.n_len_org = frames;
  mel.data.resize(static_cast<size_t>(frames) * static_cast<size_t>(mel.n_mel));
  // The port divides by a deviation of 0/0 here; NeMo takes it as 0.
  if (frames == 1) std::fill(mel.data.begin(), mel.data.end(), 0.0f);
  return 0;
}

}  // namespace

extern "C" int voxlet_parakeet_features(parakeet_context* ctx, const float* samples, int n_samples, int n_threads,
                                        const float** features, int* n_frames, int* n_mel) {
  if (!ctx || !ctx->state || !samples || n_samples <= 0 || !features || !n_frames || !n_mel) return -1;
  if (const int rc = nemoFeatures(*ctx, *ctx->state, samples, n_samples, n_threads); rc != 0) return rc;
  *features = ctx->state->mel.data.data();
  *n_frames = ctx->state->mel.n_len;
  *n_mel = ctx->state->mel.n_mel;
  return 0;
}

// The encoder half of parakeet_full (both its short and its long-audio path
// size the graph to the whole clip).
extern "C" int voxlet_parakeet_encode(parakeet_context* ctx, const float* samples, int n_samples, int n_threads,
                                      wsp_ggml_abort_callback abort_callback, void* abort_data,
                                      voxlet_matrix_product product, void* product_data, const float** frames,
                                      int* n_frames, int* n_state, int64_t* frame_stride) {
  const bool preset = !samples && n_samples == 0;
  if (!ctx || !ctx->state || (!preset && (!samples || n_samples <= 0)) || !frames || !n_frames || !n_state ||
      !frame_stride)
    return -1;
  parakeet_state* state = ctx->state;
  state->result_all.clear();
  parakeet_reset_state(state);
  if (aborted(abort_callback, abort_data)) return VOXLET_PARAKEET_ABORTED;
  if (!preset)
    if (const int rc = nemoFeatures(*ctx, *state, samples, n_samples, n_threads); rc != 0) return rc;
  if (aborted(abort_callback, abort_data)) return VOXLET_PARAKEET_ABORTED;
  const int n_mel = state->mel.n_len;
  *n_state = ctx->model.hparams.n_audio_state;
  if (n_mel <= 0) {
    *frames = nullptr;
    *n_frames = 0;
    *frame_stride = *n_state;
    return 0;
  }
  // Planned and built with the same products (a graph that needs other
  // memory than the plan is planned again when allocated).
  MatrixProductScope products(product, product_data);
  if (!parakeet_ensure_encode_sched(*ctx, *state, n_mel)) return -6;
  state->n_audio_ctx = n_mel;
  {
    BackendAbortScope scope(*state, abort_callback, abort_data);
    if (!parakeet_encode_internal(*ctx, *state, 0, n_threads, abort_callback, abort_data))
      return aborted(abort_callback, abort_data) ? VOXLET_PARAKEET_ABORTED : -6;
  }
  wsp_ggml_tensor* out = state->enc_out;
  if (!out || !wsp_ggml_backend_buffer_is_host(out->buffer) || out->type != WSP_GGML_TYPE_F32) return -6;
  *frames = static_cast<const float*>(out->data);
  *n_frames = state->n_frames;
  *n_state = static_cast<int>(out->ne[0]);
  *frame_stride = static_cast<int64_t>(out->nb[1] / sizeof(float));
  return 0;
}

extern "C" int voxlet_parakeet_tokens_text(parakeet_context* ctx, const parakeet_token* tokens, int n_tokens, char* out,
                                           int capacity) {
  std::string text;
  for (int i = 0; i < n_tokens; ++i) {
    const auto piece = ctx->vocab.id_to_token.find(tokens[i]);
    if (piece == ctx->vocab.id_to_token.end()) continue;
    text += sentencepiece_piece_to_text(piece->second, text.empty());
  }
  if (out && capacity > 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(capacity - 1));
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return static_cast<int>(text.size());
}
