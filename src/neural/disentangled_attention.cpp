#include "neural/disentangled_attention.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ggml.h"
#include "neural/vector_math.h"
#include "platform/cpu_features.h"

namespace voxlet {

namespace {

// Query rows per unit of work: a unit transposes its head's keys once, so
// longer runs of queries spread that copy thinner; 64 still gives every
// thread of eight a share of a 12-head layer.
constexpr int kQueryBlock = 64;
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

struct Head {
  const DisentangledAttention::Rows* rows;
  int headSize;
  int reach;
  float scale;
  int64_t tableWidth;
  const float* keyBand;    // this head's [dimension][tableWidth] tables
  const float* queryBand;
  int64_t offset;          // this head's first column in a row
};

void portableRows(const Head& head, int first, int end) {
  const auto& rows = *head.rows;
  const int n = rows.n, size = head.headSize;
  std::vector<float> scores(static_cast<size_t>(n));
  for (int i = first; i < end; ++i) {
    const float* q = rows.queries + i * rows.queryStride + head.offset;
    float largest = kMinusInfinity;
    for (int j = 0; j < n; ++j) {
      const float* k = rows.keys + j * rows.keyStride + head.offset;
      const int64_t at = head.reach - i + j;
      float sum = 0;
      for (int d = 0; d < size; ++d)
        sum += q[d] * (k[d] + head.keyBand[d * head.tableWidth + at]) + k[d] * head.queryBand[d * head.tableWidth + at];
      const float score = sum * head.scale + (rows.keyMask != nullptr ? rows.keyMask[j] : 0.0f);
      scores[static_cast<size_t>(j)] = score;
      largest = std::max(largest, score);
    }
    float* out = rows.out + i * rows.outStride + head.offset;
    std::fill_n(out, size, 0.0f);
    if (largest == kMinusInfinity) continue;  // no key to attend
    float total = 0;
    for (float& score : scores) total += score = score == kMinusInfinity ? 0.0f : std::exp(score - largest);
    for (int j = 0; j < n; ++j) {
      const float p = scores[static_cast<size_t>(j)] / total;
      const float* v = rows.values + j * rows.valueStride + head.offset;
      for (int d = 0; d < size; ++d) out[d] += p * v[d];
    }
  }
}

#if defined(__x86_64__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#define VOXLET_AVX512 __attribute__((target("avx512f,fma")))

constexpr int kVectors = DisentangledAttention::kMaxKeys / 16;

// The scores of queries i … i+R-1 against all keys (whole vectors past n):
// the rows share each dimension's keys, and their bands of the position
// tables lie one float apart, so the second row's reads hit the cache lines
// the first one brought in.
template <int R>
__attribute__((target("avx512f,fma"), always_inline)) inline void bandScores(const Head& head,
                                                                              const float* keysByDimension, int i,
                                                                              __m512 (&sums)[R][kVectors]) {
  const auto& rows = *head.rows;
  const float* q[R];
  const float* keyBand[R];
  const float* queryBand[R];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
    q[r] = rows.queries + (i + r) * rows.queryStride + head.offset;
    keyBand[r] = head.keyBand + (head.reach - i - r);
    queryBand[r] = head.queryBand + (head.reach - i - r);
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; ++v) sums[r][v] = _mm512_setzero_ps();
  }
  for (int d = 0; d < head.headSize; ++d) {
    const float* k = keysByDimension + d * DisentangledAttention::kMaxKeys;
    __m512 kv[kVectors];
#pragma GCC unroll 8
    for (int v = 0; v < kVectors; ++v) kv[v] = _mm512_loadu_ps(k + 16 * v);
    const int64_t at = d * head.tableWidth;
    // The next dimension's bands sit a table row further on, a stride the
    // hardware does not follow far enough ahead.
#pragma GCC unroll 9
    for (int line = 0; line <= kVectors; ++line) {
      _mm_prefetch(reinterpret_cast<const char*>(keyBand[R - 1] + at + 2 * head.tableWidth + 16 * line), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(queryBand[R - 1] + at + 2 * head.tableWidth + 16 * line), _MM_HINT_T0);
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m512 qd = _mm512_set1_ps(q[r][d]);
      const float* kp = keyBand[r] + at;
      const float* qp = queryBand[r] + at;
#pragma GCC unroll 8
      for (int v = 0; v < kVectors; ++v) {
        sums[r][v] = _mm512_fmadd_ps(qd, _mm512_add_ps(kv[v], _mm512_loadu_ps(kp + 16 * v)), sums[r][v]);
        sums[r][v] = _mm512_fmadd_ps(kv[v], _mm512_loadu_ps(qp + 16 * v), sums[r][v]);
      }
    }
  }
}

// Softmax of one query's scores and the weighted sum of the values.
__attribute__((target("avx512f,fma"), always_inline)) inline void finishRow(const Head& head, const float* mask,
                                                                             float* probabilities, int i,
                                                                             __m512 (&sums)[kVectors]) {
  const auto& rows = *head.rows;
  const int n = rows.n, size = head.headSize;
  const __m512 scale = _mm512_set1_ps(head.scale);
  const __m512 minusInfinity = _mm512_set1_ps(kMinusInfinity);
  __m512 largest = minusInfinity;
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; ++v) {
    sums[v] = _mm512_fmadd_ps(sums[v], scale, _mm512_loadu_ps(mask + 16 * v));
    largest = _mm512_max_ps(largest, sums[v]);
  }
  float* out = rows.out + i * rows.outStride + head.offset;
  const float top = _mm512_reduce_max_ps(largest);
  if (top == kMinusInfinity) {  // no key to attend
    std::fill_n(out, size, 0.0f);
    return;
  }
  const __m512 topVector = _mm512_set1_ps(top);
  __m512 total = _mm512_setzero_ps();
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; ++v) {
    const __mmask16 attended = _mm512_cmp_ps_mask(sums[v], minusInfinity, _CMP_NEQ_OQ);
    sums[v] = _mm512_maskz_mov_ps(attended, vec512::expNonPositive(_mm512_sub_ps(sums[v], topVector)));
    total = _mm512_add_ps(total, sums[v]);
  }
  const __m512 inverse = _mm512_set1_ps(1.0f / _mm512_reduce_add_ps(total));
#pragma GCC unroll 8
  for (int v = 0; v < kVectors; ++v) _mm512_storeu_ps(probabilities + 16 * v, _mm512_mul_ps(sums[v], inverse));

  const int chunks = (size + 15) / 16;
  for (int c0 = 0; c0 < chunks; c0 += 4) {
    __m512 context[4];
    __mmask16 lanes[4];
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      context[c] = _mm512_setzero_ps();
      const int left = size - 16 * (c0 + c);
      lanes[c] = static_cast<__mmask16>(left >= 16 ? 0xFFFF : left <= 0 ? 0 : (1u << left) - 1);
    }
    for (int j = 0; j < n; ++j) {
      const __m512 p = _mm512_set1_ps(probabilities[j]);
      const float* v = rows.values + j * rows.valueStride + head.offset + 16 * c0;
#pragma GCC unroll 4
      for (int c = 0; c < 4; ++c)
        context[c] = _mm512_fmadd_ps(p, _mm512_maskz_loadu_ps(lanes[c], v + 16 * c), context[c]);
    }
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) _mm512_mask_storeu_ps(out + 16 * (c0 + c), lanes[c], context[c]);
  }
}

VOXLET_AVX512 void avx512Rows(const Head& head, int first, int end) {
  const auto& rows = *head.rows;
  const int n = rows.n, size = head.headSize;
  // The head's keys transposed, dimension-major and zero past n, so a
  // query's scores for all keys are a run of whole vectors; the additive
  // mask is -inf past n.
  thread_local std::vector<float> scratch;
  scratch.assign(static_cast<size_t>(size + 2) * DisentangledAttention::kMaxKeys, 0.0f);
  float* keysByDimension = scratch.data();
  float* mask = keysByDimension + static_cast<int64_t>(size) * DisentangledAttention::kMaxKeys;
  float* probabilities = mask + DisentangledAttention::kMaxKeys;
  for (int j = 0; j < n; ++j) {
    const float* k = rows.keys + j * rows.keyStride + head.offset;
    for (int d = 0; d < size; ++d) keysByDimension[d * DisentangledAttention::kMaxKeys + j] = k[d];
    mask[j] = rows.keyMask != nullptr ? rows.keyMask[j] : 0.0f;
  }
  std::fill(mask + n, mask + DisentangledAttention::kMaxKeys, kMinusInfinity);

  int i = first;
  for (; i + 2 <= end; i += 2) {
    __m512 sums[2][kVectors];
    bandScores<2>(head, keysByDimension, i, sums);
    finishRow(head, mask, probabilities, i, sums[0]);
    finishRow(head, mask, probabilities, i + 1, sums[1]);
  }
  if (i < end) {
    __m512 sums[1][kVectors];
    bandScores<1>(head, keysByDimension, i, sums);
    finishRow(head, mask, probabilities, i, sums[0]);
  }
}

bool hasAvx512() {
  static const bool supported = cpu::offersAll(cpu::supportedFeatures(), {"AVX512F", "FMA"});
  return supported;
}
#pragma GCC diagnostic pop
#endif

void attentionOp(wsp_ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto* attention = static_cast<const DisentangledAttention*>(userdata);
  const wsp_ggml_tensor* queries = dst->src[0];
  const wsp_ggml_tensor* keys = dst->src[1];
  const wsp_ggml_tensor* values = dst->src[2];
  const wsp_ggml_tensor* mask = dst->src[3];
  DisentangledAttention::Rows rows;
  rows.queries = static_cast<const float*>(queries->data);
  rows.keys = static_cast<const float*>(keys->data);
  rows.values = static_cast<const float*>(values->data);
  rows.queryStride = static_cast<int64_t>(queries->nb[1] / sizeof(float));
  rows.keyStride = static_cast<int64_t>(keys->nb[1] / sizeof(float));
  rows.valueStride = static_cast<int64_t>(values->nb[1] / sizeof(float));
  rows.keyMask = mask != nullptr ? static_cast<const float*>(mask->data) : nullptr;
  rows.n = static_cast<int>(queries->ne[1]);
  rows.out = static_cast<float*>(dst->data);
  rows.outStride = dst->ne[0];
  const int blocks = (rows.n + kQueryBlock - 1) / kQueryBlock;
  for (int unit = ith; unit < attention->heads() * blocks; unit += nth) {
    const int first = unit % blocks * kQueryBlock;
    attention->computeHead(rows, unit / blocks, first, std::min(rows.n, first + kQueryBlock), AttentionKernel::automatic);
  }
}

}  // namespace

DisentangledAttention::DisentangledAttention(int heads, int headSize, int reach, float scale,
                                             std::span<const float> positionKeys,
                                             std::span<const float> positionQueries)
    : heads_(heads), headSize_(headSize), reach_(reach), scale_(scale), tableWidth_(2 * reach + 1 + kMaxKeys) {
  const int64_t hidden = static_cast<int64_t>(heads) * headSize;
  const int64_t rows = 2 * static_cast<int64_t>(reach) + 1;
  keyTable_.assign(static_cast<size_t>(hidden * tableWidth_), 0.0f);
  queryTable_.assign(keyTable_.size(), 0.0f);
  if (static_cast<int64_t>(positionKeys.size()) < rows * hidden ||
      static_cast<int64_t>(positionQueries.size()) < rows * hidden)
    return;  // callers pass whole tables; an empty one leaves the positions out
  for (int64_t row = 0; row < rows; ++row) {
    const int64_t at = rows - 1 - row;  // row δ + reach goes to entry reach - δ
    for (int64_t column = 0; column < hidden; ++column) {
      keyTable_[static_cast<size_t>(column * tableWidth_ + at)] = positionKeys[static_cast<size_t>(row * hidden + column)];
      queryTable_[static_cast<size_t>(column * tableWidth_ + at)] =
          positionQueries[static_cast<size_t>(row * hidden + column)];
    }
  }
}

int DisentangledAttention::maxTokens() const { return std::min(kMaxKeys, reach_ + 1); }

void DisentangledAttention::computeHead(const Rows& rows, int head, int first, int end, AttentionKernel kernel) const {
  Head view;
  view.rows = &rows;
  view.headSize = headSize_;
  view.reach = reach_;
  view.scale = scale_;
  view.tableWidth = tableWidth_;
  // Column c of a row is dimension c % headSize of head c / headSize.
  view.offset = static_cast<int64_t>(head) * headSize_;
  view.keyBand = keyTable_.data() + view.offset * tableWidth_;
  view.queryBand = queryTable_.data() + view.offset * tableWidth_;
#if defined(__x86_64__)
  if (kernel == AttentionKernel::automatic && hasAvx512()) return avx512Rows(view, first, end);
#endif
  portableRows(view, first, end);
}

wsp_ggml_tensor* DisentangledAttention::apply(wsp_ggml_context* ctx, wsp_ggml_tensor* queries, wsp_ggml_tensor* keys,
                                              wsp_ggml_tensor* values, wsp_ggml_tensor* keyMask) const {
  wsp_ggml_tensor* args[] = {queries, keys, values, keyMask};
  return wsp_ggml_custom_4d(ctx, WSP_GGML_TYPE_F32, static_cast<int64_t>(heads_) * headSize_, queries->ne[1], 1, 1,
                            args, keyMask != nullptr ? 4 : 3, attentionOp, WSP_GGML_N_TASKS_MAX,
                            const_cast<DisentangledAttention*>(this));
}

std::vector<float> DisentangledAttention::run(const float* queries, const float* keys, const float* values,
                                              int64_t rowStride, int n, std::span<const float> keyMask,
                                              AttentionKernel kernel) const {
  const int64_t hidden = static_cast<int64_t>(heads_) * headSize_;
  std::vector<float> out(static_cast<size_t>(hidden * n));
  Rows rows{queries, keys, values, rowStride, rowStride, rowStride, keyMask.empty() ? nullptr : keyMask.data(),
            n, out.data(), hidden};
  for (int head = 0; head < heads_; ++head) computeHead(rows, head, 0, n, kernel);
  return out;
}

}  // namespace voxlet
