#pragma once
// The units of work of one of our ggml graph operations, handed to the
// node's threads one at a time as each comes free. An even split in advance
// makes every thread wait at the node's end for the slowest one, and on a
// shared machine the cores run at different speeds from one moment to the next
// (measured here: 51 to 80 GFLOPS for the same product on one core).

#include <atomic>
#include <cstdint>

#include "ggml.h"

namespace voxlet {

// The counters live in the node's last two parameter words: a custom
// operation's own parameters fill less than half of them, ggml zeroes them
// when it makes the node, and they last as long as the graph does.
inline constexpr int kNodeUnitsNextWord = WSP_GGML_MAX_OP_PARAMS / sizeof(int32_t) - 2;
static_assert(3 * sizeof(void*) <= kNodeUnitsNextWord * sizeof(int32_t),
              "the counters would overwrite the custom operation's parameters");

// Calls run(unit) for the units of [0, units) this thread takes. Every one of
// the node's `threads` threads must call it once; the last one out sets the
// counters back to zero, so a graph computed again starts over.
template <class Run>
void shareNodeUnits(wsp_ggml_tensor* node, int threads, int64_t units, Run&& run) {
  std::atomic_ref<int32_t> next(node->op_params[kNodeUnitsNextWord]);
  std::atomic_ref<int32_t> finished(node->op_params[kNodeUnitsNextWord + 1]);
  for (int64_t unit = next.fetch_add(1); unit < units; unit = next.fetch_add(1)) run(unit);
  if (finished.fetch_add(1) + 1 == threads) {
    next.store(0);
    finished.store(0);
  }
}

}  // namespace voxlet
