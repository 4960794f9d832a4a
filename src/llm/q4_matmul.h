#pragma once
// The 4-bit kernels of q4_kernels.h as operations of a ggml graph, so they
// run on the graph's own worker threads between ggml's other operations.
//
// A packed matrix is an I8 tensor (one row per tile of 8 weight rows) that
// this object declares and remembers the shape of; `multiply` and `getRows`
// stand in for wsp_ggml_mul_mat and wsp_ggml_get_rows and hand any other
// tensor to those.
//
// Thread-safety: declare matrices before any graph runs; after that the
// object is read-only apart from each matrix's work counter, which the
// threads of one graph share. Each packed matrix may appear in at most one
// multiplication per graph, and graphs using this object must not run at
// the same time. Ownership: the caller owns the context and the tensors'
// memory; this object must outlive every graph built with it.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "llm/q4_kernels.h"

struct wsp_ggml_backend;
struct wsp_ggml_cgraph;
struct wsp_ggml_context;
struct wsp_ggml_tensor;

namespace voxlet {

class DecodePool;

class Q4Matmul {
 public:
  explicit Q4Matmul(q4::Isa isa = q4::bestIsa());
  ~Q4Matmul();
  Q4Matmul(const Q4Matmul&) = delete;
  Q4Matmul& operator=(const Q4Matmul&) = delete;

  q4::Isa isa() const { return isa_; }
  struct Matrix;

  // Declares a packed `rows` x `columns` matrix (columns a multiple of
  // q4::kGroupSize) in `context`; once allocated, q4::pack fills its data.
  wsp_ggml_tensor* newMatrix(wsp_ggml_context* context, int64_t columns, int64_t rows);
  bool isPacked(const wsp_ggml_tensor* tensor) const { return matrices_.count(tensor) != 0; }

  // wsp_ggml_mul_mat(weight, x): x F32 [columns, tokens] with contiguous
  // rows, the result F32 [rows, tokens].
  wsp_ggml_tensor* multiply(wsp_ggml_context* context, wsp_ggml_tensor* weight, wsp_ggml_tensor* x) const;

  // Computes `graph` on `backend` (set to one thread), except for the
  // products and the cached attention (cached_attention.h), which `pool`
  // shares: the rest of the graph runs between them
  // on whichever thread finished the last chunk of the product before. The
  // pool's threads may still be reading the weights and this object after
  // it returns: destroy the pool, which joins them, before either. False
  // when ggml reports a failure.
  bool computeSharingProducts(wsp_ggml_backend* backend, wsp_ggml_cgraph* graph, DecodePool& pool) const;

  // wsp_ggml_get_rows(weight, ids): ids I32 [count], the result F32 [columns, count].
  wsp_ggml_tensor* getRows(wsp_ggml_context* context, wsp_ggml_tensor* weight, wsp_ggml_tensor* ids) const;

 private:
  static void multiplyOp(wsp_ggml_tensor* dst, int ith, int nth, void* userdata);
  // The matrix of a product node of this object's, or nullptr.
  const Matrix* productMatrix(const wsp_ggml_tensor* node) const;

  q4::Isa isa_;
  // What the chunks of computeSharingProducts's products read, kept for the
  // run after (see DecodePool::runSteps): its runs alternate between two.
  struct SharedRun;
  mutable std::unique_ptr<SharedRun> sharedRuns_[2];
  mutable unsigned sharedRunCount_ = 0;
  std::unordered_map<const wsp_ggml_tensor*, std::unique_ptr<Matrix>> matrices_;
};

}  // namespace voxlet
