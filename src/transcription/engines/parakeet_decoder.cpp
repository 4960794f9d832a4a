#include "transcription/engines/parakeet_decoder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace voxlet {
namespace {

using Matrix = ParakeetGreedyDecoder::Matrix;

// In place in plain CPU memory (not in a repacked buffer), contiguous rows.
bool plainHost(const wsp_ggml_tensor* t) {
  return t && t->data && t->buffer && wsp_ggml_backend_buffer_is_host(t->buffer) &&
         wsp_ggml_backend_buffer_get_type(t->buffer) == wsp_ggml_backend_cpu_buffer_type() &&
         t->nb[0] == wsp_ggml_type_size(t->type) && t->ne[2] == 1 && t->ne[3] == 1;
}

std::optional<Matrix> matrix(const wsp_ggml_tensor* t, int64_t cols, int64_t rows) {
  if (!plainHost(t) || t->ne[0] != cols || t->ne[1] != rows) return std::nullopt;
  const auto* traits = wsp_ggml_get_type_traits_cpu(t->type);
  if (!traits || !traits->vec_dot || traits->nrows != 1) return std::nullopt;
  const auto dotType = traits->vec_dot_type;
  if (cols % wsp_ggml_blck_size(t->type) != 0 || cols % wsp_ggml_blck_size(dotType) != 0) return std::nullopt;
  if (dotType != WSP_GGML_TYPE_F32 && !wsp_ggml_get_type_traits_cpu(dotType)->from_float) return std::nullopt;
  Matrix m;
  m.data = static_cast<const char*>(t->data);
  m.cols = cols;
  m.rows = rows;
  m.rowBytes = t->nb[1];
  m.type = t->type;
  m.dotType = dotType;
  return m;
}

const float* vector(const wsp_ggml_tensor* t, int64_t n) {
  if (!plainHost(t) || t->type != WSP_GGML_TYPE_F32 || wsp_ggml_nelements(t) != n) return nullptr;
  return static_cast<const float*>(t->data);
}

float sigmoid(float x) { return 1.f / (1.f + std::exp(-x)); }

}  // namespace

std::optional<ParakeetGreedyDecoder> ParakeetGreedyDecoder::create(const voxlet_parakeet_decoder_weights& w) {
  if (!w.embed || !w.joint_enc_w || !w.joint_net_w || !w.durations || w.n_durations <= 0 || w.blank <= 0 ||
      w.n_lstm_layers <= 0 || w.n_lstm_layers > VOXLET_PARAKEET_MAX_LSTM_LAYERS || w.max_symbols_per_frame <= 0 ||
      w.subsampling <= 0)
    return std::nullopt;
  ParakeetGreedyDecoder d;
  const int64_t pred = w.embed->ne[0];
  const int64_t joint = w.joint_enc_w->ne[1];
  const int64_t state = w.joint_enc_w->ne[0];
  const int64_t outputs = static_cast<int64_t>(w.blank) + 1 + w.n_durations;
  auto embed = matrix(w.embed, pred, static_cast<int64_t>(w.blank) + 1);
  auto jointPred = matrix(w.joint_pred_w, pred, joint);
  auto jointEnc = matrix(w.joint_enc_w, state, joint);
  auto jointNet = matrix(w.joint_net_w, joint, outputs);
  if (!embed || !jointPred || !jointEnc || !jointNet) return std::nullopt;
  if (embed->type != WSP_GGML_TYPE_F32 && !wsp_ggml_get_type_traits(static_cast<wsp_ggml_type>(embed->type))->to_float)
    return std::nullopt;
  d.embed_ = *embed;
  d.jointPred_ = *jointPred;
  d.jointEnc_ = *jointEnc;
  d.jointNet_ = *jointNet;
  d.jointPredBias_ = vector(w.joint_pred_b, joint);
  d.jointEncBias_ = vector(w.joint_enc_b, joint);
  d.jointNetBias_ = vector(w.joint_net_b, outputs);
  if (!d.jointPredBias_ || !d.jointEncBias_ || !d.jointNetBias_) return std::nullopt;
  for (int l = 0; l < w.n_lstm_layers; ++l) {
    auto ih = matrix(w.lstm_ih[l], pred, 4 * pred);
    auto hh = matrix(w.lstm_hh[l], pred, 4 * pred);
    const float* bias = vector(w.lstm_bias[l], 4 * pred);
    if (!ih || !hh || !bias) return std::nullopt;
    d.ih_.push_back(*ih);
    d.hh_.push_back(*hh);
    d.lstmBias_.push_back(bias);
  }
  d.durations_.assign(w.durations, w.durations + w.n_durations);
  d.blank_ = w.blank;
  d.maxSymbols_ = w.max_symbols_per_frame;
  d.subsampling_ = w.subsampling;
  d.h_.assign(w.n_lstm_layers, std::vector<float>(pred));
  d.c_.assign(w.n_lstm_layers, std::vector<float>(pred));
  d.x_.resize(pred);
  d.gatesIn_.resize(4 * pred);
  d.gatesHidden_.resize(4 * pred);
  d.pred_.resize(joint);
  d.hidden_.resize(joint);
  d.logits_.resize(outputs);
  return d;
}

namespace {

// Rows [first, end) of out = m · input, one dot product per row.
void rows(const Matrix& m, const void* input, float* out, int64_t first, int64_t end) {
  const auto dot = wsp_ggml_get_type_traits_cpu(static_cast<wsp_ggml_type>(m.type))->vec_dot;
  const int n = static_cast<int>(m.cols);
  for (int64_t r = first; r < end; ++r) dot(n, out + r, 0, m.data + r * m.rowBytes, 0, input, 0, 1);
}

// Spins briefly, then yields: a product takes tens of microseconds, and a
// machine with no idle core must not lose a core to a waiter.
template <typename Done>
void waitFor(Done done) {
  for (int spins = 0; !done(); ++spins)
    if (spins > 2000) std::this_thread::yield();
}

}  // namespace

// Helpers that compute a share of each product's rows while decode() runs.
struct ParakeetGreedyDecoder::Team {
  struct Job {
    const Matrix* m = nullptr;
    const void* input = nullptr;
    float* out = nullptr;
  };
  explicit Team(int size) : size(size) {
    for (int i = 1; i < size; ++i) helpers.emplace_back([this, i] { serve(i); });
  }
  ~Team() {
    stop = true;
    generation.fetch_add(1, std::memory_order_release);
    for (auto& helper : helpers) helper.join();
  }
  // Every share of `job`, this thread's included; returns when all are done.
  void run(const Job& next) {
    job = next;
    pending.store(size - 1, std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_release);
    share(0);
    waitFor([&] { return pending.load(std::memory_order_acquire) == 0; });
  }

 private:
  void share(int index) const {
    const int64_t total = job.m->rows;
    rows(*job.m, job.input, job.out, total * index / size, total * (index + 1) / size);
  }
  void serve(int index) {
    uint64_t seen = 0;
    while (true) {
      waitFor([&] { return generation.load(std::memory_order_acquire) != seen; });
      seen = generation.load(std::memory_order_acquire);
      if (stop) return;
      share(index);
      pending.fetch_sub(1, std::memory_order_release);
    }
  }

  const int size;
  Job job;
  std::atomic<uint64_t> generation{0};
  std::atomic<int> pending{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> helpers;
};

// out = m · in (+ bias), each row as ggml's mat-mul computes it: the input
// converted to the row kernel's type, then one dot product per row.
void ParakeetGreedyDecoder::multiply(const Matrix& m, const float* in, const float* bias, float* out) {
  const auto dotType = static_cast<wsp_ggml_type>(m.dotType);
  const void* input = in;
  if (dotType != WSP_GGML_TYPE_F32) {
    converted_.resize(wsp_ggml_row_size(dotType, m.cols));
    wsp_ggml_get_type_traits_cpu(dotType)->from_float(in, converted_.data(), m.cols);
    input = converted_.data();
  }
  if (team_ != nullptr)
    team_->run({&m, input, out});
  else
    rows(m, input, out, 0, m.rows);
  if (bias)
    for (int64_t r = 0; r < m.rows; ++r) out[r] += bias[r];
}

// One step of the prediction network on `token`, then its projection into
// the joint space (pred_).
void ParakeetGreedyDecoder::predict(int32_t token) {
  const int64_t p = embed_.cols;
  const char* row = embed_.data + static_cast<size_t>(token) * embed_.rowBytes;
  if (embed_.type == WSP_GGML_TYPE_F32) std::memcpy(x_.data(), row, static_cast<size_t>(p) * sizeof(float));
  else wsp_ggml_get_type_traits(static_cast<wsp_ggml_type>(embed_.type))->to_float(row, x_.data(), p);

  const float* input = x_.data();
  for (size_t l = 0; l < ih_.size(); ++l) {
    multiply(ih_[l], input, nullptr, gatesIn_.data());
    multiply(hh_[l], h_[l].data(), lstmBias_[l], gatesHidden_.data());
    // Gates packed i, f, o, c; each product stored before the sum, as the
    // port's separate graph nodes do.
    auto& h = h_[l];
    auto& c = c_[l];
    for (int64_t k = 0; k < p; ++k) {
      const float gi = sigmoid(gatesIn_[k] + gatesHidden_[k]);
      const float gf = sigmoid(gatesIn_[p + k] + gatesHidden_[p + k]);
      const float go = sigmoid(gatesIn_[2 * p + k] + gatesHidden_[2 * p + k]);
      const float gc = std::tanh(gatesIn_[3 * p + k] + gatesHidden_[3 * p + k]);
      volatile float kept = gf * c[k];
      volatile float added = gi * gc;
      const float cell = kept + added;
      c[k] = cell;
      h[k] = go * std::tanh(cell);
    }
    input = h.data();
  }
  multiply(jointPred_, input, jointPredBias_, pred_.data());
}

void ParakeetGreedyDecoder::joint(const float* frame, int frameIndex, std::vector<float>& encCache,
                                  std::vector<char>& encDone) {
  const int64_t j = jointEnc_.rows;
  float* enc = encCache.data() + static_cast<size_t>(frameIndex) * j;
  if (!encDone[frameIndex]) {
    multiply(jointEnc_, frame, jointEncBias_, enc);
    encDone[frameIndex] = 1;
  }
  for (int64_t k = 0; k < j; ++k) {
    const float sum = enc[k] + pred_[k];
    hidden_[k] = sum > 0.f ? sum : 0.f;
  }
  multiply(jointNet_, hidden_.data(), jointNetBias_, logits_.data());
}

std::vector<ParakeetDecodedToken> ParakeetGreedyDecoder::decode(const float* frames, int count, int64_t stride,
                                                                int threads) {
  std::vector<ParakeetDecodedToken> tokens;
  if (!frames || count <= 0) return tokens;
  std::optional<Team> team;
  if (threads > 1) team.emplace(std::min(threads, 16));
  team_ = team ? &*team : nullptr;
  struct Unset {
    Team*& team;
    ~Unset() { team = nullptr; }
  } unset{team_};
  for (auto& h : h_) std::fill(h.begin(), h.end(), 0.f);
  for (auto& c : c_) std::fill(c.begin(), c.end(), 0.f);
  std::vector<float> encCache(static_cast<size_t>(count) * static_cast<size_t>(jointEnc_.rows));
  std::vector<char> encDone(static_cast<size_t>(count), 0);

  predict(blank_);
  const int vocabLogits = blank_ + 1;
  const int durationCount = static_cast<int>(durations_.size());
  int t = 0;
  int emitted = 0;
  while (t < count) {
    joint(frames + static_cast<int64_t>(t) * stride, t, encCache, encDone);
    int best = 0;
    float bestLogit = -1e10f;
    for (int i = 0; i < vocabLogits; ++i)
      if (logits_[i] > bestLogit) {
        bestLogit = logits_[i];
        best = i;
      }
    int bestDuration = 0;
    float bestDurationLogit = -1e10f;
    for (int i = 0; i < durationCount; ++i)
      if (logits_[vocabLogits + i] > bestDurationLogit) {
        bestDurationLogit = logits_[vocabLogits + i];
        bestDuration = i;
      }
    int duration = static_cast<int>(durations_[bestDuration]);
    if (best == blank_) {
      t += duration == 0 ? 1 : duration;
      emitted = 0;
      continue;
    }
    tokens.push_back({best, t, duration, int64_t{t} * subsampling_, int64_t{t + duration} * subsampling_});
    predict(best);
    if (duration > 0) {
      t += duration;
      emitted = 0;
      continue;
    }
    if (++emitted >= maxSymbols_) {
      t += 1;
      emitted = 0;
    }
  }
  return tokens;
}

}  // namespace voxlet
