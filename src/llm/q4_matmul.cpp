#include "llm/q4_matmul.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "ggml.h"
#include "llm/decode_pool.h"

namespace voxlet {

struct Q4Matmul::Matrix {
  int64_t rows = 0;
  int64_t columns = 0;
  q4::Isa isa = q4::Isa::Scalar;
  const Q4Matmul* owner = nullptr;
  // Chunks of tiles are handed out as threads ask, so a thread the system
  // holds back leaves its share to the others; the last thread out resets.
  std::atomic<int64_t> next{0};
  std::atomic<int> finished{0};
};

namespace {

constexpr size_t kPrefillChunkBytes = 64 * 1024;  // weights that stay in L2 while every token passes

int64_t chunkTiles(int64_t tiles, int64_t columns, int64_t tokens, int threads) {
  int64_t chunk = std::max<int64_t>(1, tiles / (static_cast<int64_t>(threads) * 4));
  if (tokens > 1)
    chunk = std::min(chunk, std::max<int64_t>(1, static_cast<int64_t>(kPrefillChunkBytes / q4::tileBytes(columns))));
  if (chunk > 1) chunk &= ~int64_t{1};  // whole pairs for the 16-row kernel
  return chunk;
}

void quantizeOp(wsp_ggml_tensor* dst, int ith, int nth, void*) {
  const wsp_ggml_tensor* x = dst->src[0];
  for (int64_t t = ith; t < x->ne[1]; t += nth)
    q4::quantizeRow(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + t * x->nb[1]), x->ne[0],
                    static_cast<uint8_t*>(dst->data) + t * dst->nb[1]);
}

}  // namespace

void Q4Matmul::multiplyOp(wsp_ggml_tensor* dst, int ith, int nth, void* userdata) {
  (void)ith;
  auto& matrix = *static_cast<Q4Matmul::Matrix*>(userdata);
  const wsp_ggml_tensor* weight = dst->src[0];
  const wsp_ggml_tensor* x = dst->src[1];
  const uint8_t* activations = static_cast<const uint8_t*>(x->data);
  DecodePool* pool = matrix.owner->pool_;
  if (nth == 1 && pool != nullptr && pool->threads() > 1) {
    // The graph runs on this thread alone; the pool shares the product.
    thread_local std::vector<uint8_t> quantized;
    if (x->type == WSP_GGML_TYPE_F32) {
      quantized.resize(q4::quantizedRowBytes(matrix.columns) * static_cast<size_t>(x->ne[1]));
      for (int64_t t = 0; t < x->ne[1]; ++t)
        q4::quantizeRow(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + t * x->nb[1]),
                        matrix.columns, quantized.data() + t * q4::quantizedRowBytes(matrix.columns));
      activations = quantized.data();
    }
    const int64_t tokens = dst->ne[1];
    const int64_t tiles = q4::tileCount(matrix.rows);
    const int64_t chunk = chunkTiles(tiles, matrix.columns, tokens, pool->threads());
    pool->run((tiles + chunk - 1) / chunk, [&](int64_t c) {
      q4::multiply(matrix.isa, static_cast<const uint8_t*>(weight->data), matrix.rows, matrix.columns, activations,
                   tokens, static_cast<float*>(dst->data), dst->nb[1] / sizeof(float), c * chunk,
                   std::min(tiles, (c + 1) * chunk));
    });
    return;
  }
  if (x->type == WSP_GGML_TYPE_F32) {
    // One token: cheaper for every thread to quantise it than to wait for one.
    thread_local std::vector<uint8_t> own;
    own.resize(q4::quantizedRowBytes(matrix.columns));
    q4::quantizeRow(static_cast<const float*>(x->data), matrix.columns, own.data());
    activations = own.data();
  }
  const int64_t tokens = dst->ne[1];
  const int64_t tiles = q4::tileCount(matrix.rows);
  const int64_t chunk = chunkTiles(tiles, matrix.columns, tokens, nth);
  const int64_t chunks = (tiles + chunk - 1) / chunk;
  for (int64_t c = matrix.next.fetch_add(1); c < chunks; c = matrix.next.fetch_add(1))
    q4::multiply(matrix.isa, static_cast<const uint8_t*>(weight->data), matrix.rows, matrix.columns, activations,
                 tokens, static_cast<float*>(dst->data), dst->nb[1] / sizeof(float), c * chunk,
                 std::min(tiles, (c + 1) * chunk));
  if (matrix.finished.fetch_add(1) + 1 == nth) {
    matrix.next.store(0);
    matrix.finished.store(0);
  }
}

namespace {

void getRowsOp(wsp_ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto& matrix = *static_cast<const Q4Matmul::Matrix*>(userdata);
  const wsp_ggml_tensor* weight = dst->src[0];
  const wsp_ggml_tensor* ids = dst->src[1];
  for (int64_t t = ith; t < ids->ne[0]; t += nth) {
    const int32_t id = static_cast<const int32_t*>(ids->data)[t];
    q4::dequantizeRow(static_cast<const uint8_t*>(weight->data), id, matrix.columns,
                      reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[1]));
  }
}

}  // namespace

Q4Matmul::Q4Matmul(q4::Isa isa) : isa_(isa) {}
Q4Matmul::~Q4Matmul() = default;

wsp_ggml_tensor* Q4Matmul::newMatrix(wsp_ggml_context* context, int64_t columns, int64_t rows) {
  auto* tensor = wsp_ggml_new_tensor_2d(context, WSP_GGML_TYPE_I8, static_cast<int64_t>(q4::tileBytes(columns)),
                                        q4::tileCount(rows));
  if (tensor == nullptr) return nullptr;
  auto matrix = std::make_unique<Matrix>();
  matrix->rows = rows;
  matrix->columns = columns;
  matrix->isa = isa_;
  matrix->owner = this;
  matrices_[tensor] = std::move(matrix);
  return tensor;
}

wsp_ggml_tensor* Q4Matmul::multiply(wsp_ggml_context* context, wsp_ggml_tensor* weight, wsp_ggml_tensor* x) const {
  auto found = matrices_.find(weight);
  if (found == matrices_.end()) return wsp_ggml_mul_mat(context, weight, x);
  Matrix* matrix = found->second.get();
  wsp_ggml_tensor* input = x;
  if (x->ne[1] > 1) {
    wsp_ggml_tensor* args[] = {x};
    input = wsp_ggml_custom_4d(context, WSP_GGML_TYPE_I8, static_cast<int64_t>(q4::quantizedRowBytes(matrix->columns)),
                               x->ne[1], 1, 1, args, 1, quantizeOp, WSP_GGML_N_TASKS_MAX, nullptr);
  }
  wsp_ggml_tensor* args[] = {weight, input};
  return wsp_ggml_custom_4d(context, WSP_GGML_TYPE_F32, matrix->rows, x->ne[1], 1, 1, args, 2, multiplyOp,
                            WSP_GGML_N_TASKS_MAX, matrix);
}

wsp_ggml_tensor* Q4Matmul::getRows(wsp_ggml_context* context, wsp_ggml_tensor* weight, wsp_ggml_tensor* ids) const {
  auto found = matrices_.find(weight);
  if (found == matrices_.end()) return wsp_ggml_get_rows(context, weight, ids);
  wsp_ggml_tensor* args[] = {weight, ids};
  return wsp_ggml_custom_4d(context, WSP_GGML_TYPE_F32, found->second->columns, ids->ne[0], 1, 1, args, 2, getRowsOp,
                            WSP_GGML_N_TASKS_MAX, found->second.get());
}

}  // namespace voxlet
