#include "llm/q4_matmul.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "ggml-backend.h"
#include "ggml-impl.h"
#include "ggml.h"
#include "llm/cached_attention.h"
#include "llm/decode_pool.h"

namespace voxlet {

struct Q4Matmul::Matrix {
  int64_t rows = 0;
  int64_t columns = 0;
  q4::Isa isa = q4::Isa::Scalar;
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

// A chunk's rows, computed into the thread's own storage and copied into
// place by the thread that finishes the chunk first.
thread_local std::vector<float> chunkRows;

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

struct Q4Matmul::SharedRun {
  // A step: a product, or an attention, whose units are computed in place
  // (each once: they read the cache, which may not outlive the run).
  struct Product {
    const Matrix* matrix = nullptr;
    const wsp_ggml_tensor* attention = nullptr;
    const uint8_t* weights = nullptr;
    size_t activations = 0;  // offset in `activations`
    float* out = nullptr;
    int64_t outStride = 0, tokens = 0, tiles = 0, chunk = 0;
  };
  std::vector<Product> products;  // one per step
  std::vector<uint8_t> activations;
  // Computes a chunk's rows into the thread's own storage (chunkRows).
  DecodePool::Task task;
};

Q4Matmul::Q4Matmul(q4::Isa isa) : isa_(isa) {
  for (auto& run : sharedRuns_) {
    run = std::make_unique<SharedRun>();
    run->task = [shared = run.get()](int step, int64_t c) {
      const SharedRun::Product& product = shared->products[static_cast<size_t>(step)];
      if (product.attention != nullptr) {
        cachedAttentionUnit(product.attention, c, product.out + c * cachedAttentionUnitFloats(product.attention));
        return;
      }
      // The chunk's tiles as a matrix of their own, so that its rows start
      // at 0 in the thread's storage.
      const int64_t first = c * product.chunk, end = std::min(product.tiles, (c + 1) * product.chunk);
      const int64_t height = std::min((end - first) * q4::kTileRows, product.matrix->rows - first * q4::kTileRows);
      chunkRows.resize(static_cast<size_t>(height * product.tokens));
      q4::multiply(product.matrix->isa,
                   product.weights + static_cast<size_t>(first) * q4::tileBytes(product.matrix->columns), height,
                   product.matrix->columns, shared->activations.data() + product.activations, product.tokens,
                   chunkRows.data(), height, 0, end - first);
    };
  }
}
Q4Matmul::~Q4Matmul() = default;

wsp_ggml_tensor* Q4Matmul::newMatrix(wsp_ggml_context* context, int64_t columns, int64_t rows) {
  auto* tensor = wsp_ggml_new_tensor_2d(context, WSP_GGML_TYPE_I8, static_cast<int64_t>(q4::tileBytes(columns)),
                                        q4::tileCount(rows));
  if (tensor == nullptr) return nullptr;
  auto matrix = std::make_unique<Matrix>();
  matrix->rows = rows;
  matrix->columns = columns;
  matrix->isa = isa_;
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

const Q4Matmul::Matrix* Q4Matmul::productMatrix(const wsp_ggml_tensor* node) const {
  if (node->op != WSP_GGML_OP_CUSTOM || node->src[0] == nullptr || node->src[1] == nullptr ||
      node->src[1]->type == WSP_GGML_TYPE_I32)
    return nullptr;
  auto found = matrices_.find(node->src[0]);
  return found == matrices_.end() ? nullptr : found->second.get();
}

bool Q4Matmul::computeSharingProducts(wsp_ggml_backend* backend, wsp_ggml_cgraph* graph, DecodePool& pool) const {
  const int nodes = wsp_ggml_graph_n_nodes(graph);
  std::vector<int> products;  // and attentions
  for (int i = 0; i < nodes; ++i) {
    const wsp_ggml_tensor* node = wsp_ggml_graph_node(graph, i);
    if (productMatrix(node) != nullptr || cachedAttentionUnits(node) > 0) products.push_back(i);
  }

  // Written by one thread at a time, each step's carrier, and read by the
  // threads that share that step's product.
  bool failed = false;
  auto computeNodes = [&](int from, int to) {
    if (from >= to || failed) return;
    // A view of the whole graph's nodes keeps its use counts, so ggml fuses
    // the same operations as when it runs the whole graph.
    wsp_ggml_cgraph view = wsp_ggml_graph_view(graph, from, to);
    if (wsp_ggml_backend_graph_compute(backend, &view) != WSP_GGML_STATUS_SUCCESS) failed = true;
  };
  SharedRun& run = *sharedRuns_[sharedRunCount_++ & 1];
  size_t activationEnd = 0;
  pool.runSteps(
      static_cast<int>(products.size()),
      [&](int step) -> DecodePool::Step {
        if (step == 0) {
          // Once the pool has seen the last threads of the run before last,
          // which used the same storage, out.
          run.products.assign(products.size(), SharedRun::Product{});
          size_t activationBytes = 0;
          for (int index : products) {
            const wsp_ggml_tensor* node = wsp_ggml_graph_node(graph, index);
            if (const Matrix* matrix = productMatrix(node))
              activationBytes += q4::quantizedRowBytes(matrix->columns) * static_cast<size_t>(node->ne[1]);
          }
          run.activations.resize(activationBytes);
        }
        computeNodes(step == 0 ? 0 : products[static_cast<size_t>(step) - 1] + 1, products[static_cast<size_t>(step)]);
        if (failed) return 0;
        wsp_ggml_tensor* node = wsp_ggml_graph_node(graph, products[static_cast<size_t>(step)]);
        SharedRun::Product& product = run.products[static_cast<size_t>(step)];
        if (const int64_t units = cachedAttentionUnits(node); units > 0) {
          product.attention = node;
          product.out = static_cast<float*>(node->data);
          return DecodePool::Step(units, false);
        }
        const wsp_ggml_tensor* x = node->src[1];
        product.matrix = productMatrix(node);
        product.weights = static_cast<const uint8_t*>(node->src[0]->data);
        product.tokens = node->ne[1];
        const size_t rowBytes = q4::quantizedRowBytes(product.matrix->columns);
        product.activations = activationEnd;
        for (int64_t t = 0; t < product.tokens; ++t) {
          uint8_t* to = run.activations.data() + activationEnd + static_cast<size_t>(t) * rowBytes;
          const char* from = static_cast<const char*>(x->data) + t * x->nb[1];
          if (x->type == WSP_GGML_TYPE_F32)
            q4::quantizeRow(reinterpret_cast<const float*>(from), product.matrix->columns, to);
          else
            std::memcpy(to, from, rowBytes);
        }
        activationEnd += rowBytes * static_cast<size_t>(product.tokens);
        product.out = static_cast<float*>(node->data);
        product.outStride = static_cast<int64_t>(node->nb[1] / sizeof(float));
        product.tiles = q4::tileCount(product.matrix->rows);
        product.chunk = chunkTiles(product.tiles, product.matrix->columns, product.tokens, pool.threads());
        return (product.tiles + product.chunk - 1) / product.chunk;
      },
      run.task,
      [&](int step, int64_t c) {
        const SharedRun::Product& product = run.products[static_cast<size_t>(step)];
        if (product.attention != nullptr) return;
        const int64_t first = c * product.chunk * q4::kTileRows;
        const int64_t height = std::min(product.chunk * q4::kTileRows, product.matrix->rows - first);
        for (int64_t t = 0; t < product.tokens; ++t)
          std::memcpy(product.out + t * product.outStride + first, chunkRows.data() + t * height,
                      static_cast<size_t>(height) * sizeof(float));
      });
  computeNodes(products.empty() ? 0 : products.back() + 1, nodes);
  return !failed;
}

wsp_ggml_tensor* Q4Matmul::getRows(wsp_ggml_context* context, wsp_ggml_tensor* weight, wsp_ggml_tensor* ids) const {
  auto found = matrices_.find(weight);
  if (found == matrices_.end()) return wsp_ggml_get_rows(context, weight, ids);
  wsp_ggml_tensor* args[] = {weight, ids};
  return wsp_ggml_custom_4d(context, WSP_GGML_TYPE_F32, found->second->columns, ids->ne[0], 1, 1, args, 2, getRowsOp,
                            WSP_GGML_N_TASKS_MAX, found->second.get());
}

}  // namespace voxlet
