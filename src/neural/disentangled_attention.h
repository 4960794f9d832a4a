#pragma once
// DeBERTa's disentangled self-attention of one layer as one ggml graph node:
// content→content, content→position and position→content scores, softmax
// and the weighted sum of the values, for every head. Built from ggml's own
// operations this is a dozen nodes per layer (each a barrier across the
// threads), two of them products against the whole table of relative
// positions of which every query reads only a diagonal band; here each query
// reads just its band, in floats, and the threads meet once.
//
// Relative positions must be plain shifts (every query-minus-key distance up
// to `reach` has its own table row, as with DeBERTa-v3's 256 buckets over a
// 128-token window); bucketed tables that merge or clamp distances keep the
// gather in the caller's graph.
//
// Thread-safety: immutable after construction; graph nodes keep a pointer to
// it, so it must outlive every graph built with it.

#include <cstdint>
#include <span>
#include <vector>

struct wsp_ggml_context;
struct wsp_ggml_tensor;

namespace voxlet {

// Which inner loops run: AVX-512 where the processor has it, else portable
// C++. Tests force the portable one to check both give the same answer.
enum class AttentionKernel { automatic, portable };

class DisentangledAttention {
 public:
  // Keys per call at most (the AVX-512 loop keeps a query's scores in registers).
  static constexpr int kMaxKeys = 128;

  // `positionKeys` and `positionQueries` hold 2·reach + 1 rows of
  // heads · headSize floats: the key and query projections of the position
  // embedding for a query `δ` tokens after its key, row δ + reach. Scores are
  // multiplied by `scale` before the softmax.
  DisentangledAttention(int heads, int headSize, int reach, float scale, std::span<const float> positionKeys,
                        std::span<const float> positionQueries);

  int heads() const { return heads_; }
  int headSize() const { return headSize_; }
  // The largest token count a call takes.
  int maxTokens() const;

  // The attention of `n` tokens. `queries`, `keys`, `values` F32 [hidden, n]
  // (rows may be strided views, such as thirds of one query-key-value
  // product); `keyMask` F32 [n] (0 for a key to attend, -inf for one to
  // skip) or nullptr. Output F32 [hidden, n], heads side by side.
  wsp_ggml_tensor* apply(wsp_ggml_context* ctx, wsp_ggml_tensor* queries, wsp_ggml_tensor* keys,
                         wsp_ggml_tensor* values, wsp_ggml_tensor* keyMask) const;

  // The same on plain buffers, for tests: rows of `rowStride` floats, the
  // three inputs at their own offsets; `keyMask` empty or n values.
  std::vector<float> run(const float* queries, const float* keys, const float* values, int64_t rowStride, int n,
                         std::span<const float> keyMask, AttentionKernel kernel) const;

  // Not for callers: what the graph node runs. Query rows [first, end) of
  // one head; `out` rows of heads · headSize floats.
  struct Rows {
    const float* queries;
    const float* keys;
    const float* values;
    int64_t queryStride, keyStride, valueStride;  // in floats
    const float* keyMask;                         // n values or nullptr
    int n;
    float* out;
    int64_t outStride;
  };
  void computeHead(const Rows& rows, int head, int first, int end, AttentionKernel kernel) const;

 private:
  int heads_, headSize_, reach_;
  float scale_;
  int64_t tableWidth_;  // floats per stored table row: 2·reach + 1, then zeros a window wide
  // [head][dimension][tableWidth]: entry reach - δ holds the relative
  // position δ, so query i reads key j's entry at reach - i + j, and a query
  // row's band is one contiguous run.
  std::vector<float> keyTable_;
  std::vector<float> queryTable_;
};

}  // namespace voxlet
