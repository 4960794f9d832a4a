#pragma once
// Hands a ggml custom operation's units of work to its threads as they ask,
// a few at a time, rather than a fixed share each: a thread slowed by another
// process on its core (or by memory) then takes fewer, and the others do not
// wait for it at the node's end (ggml's barrier was a sixth of Whisper's time).
// Each unit must be computed the same way by whichever thread takes it, so the
// result does not depend on who did.
//
// The two counters live in the node's spare operation parameters (ggml zeroes
// them when it makes the node; the custom operation's own take the first 24 of
// 64 bytes). The last of the node's threads to finish zeroes them again, before
// ggml's barrier at the end of the node, so a graph may be computed again.
//
// Every one of the node's `threads` threads (ggml calls a custom operation on
// each) must construct one and call finish() once, after its last take().

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "ggml.h"

namespace voxlet {

class UnitDispenser {
 public:
  UnitDispenser(wsp_ggml_tensor* node, int64_t units, int threads)
      : next_(node->op_params[kNext]),
        finished_(node->op_params[kFinished]),
        units_(units),
        threads_(threads),
        chunk_(static_cast<int32_t>(std::clamp<int64_t>(units / (int64_t{threads} * 8), 1, 1 << 16))) {}

  // The next units [first, end), or false when none is left.
  bool take(int64_t& first, int64_t& end) {
    first = next_.fetch_add(chunk_, std::memory_order_relaxed);
    if (first >= units_) return false;
    end = std::min<int64_t>(first + chunk_, units_);
    return true;
  }

  void finish() {
    if (finished_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
      next_.store(0, std::memory_order_relaxed);
      finished_.store(0, std::memory_order_release);
    }
  }

 private:
  static constexpr int kNext = 12, kFinished = 13;  // bytes 48 to 55 of 64
  std::atomic_ref<int32_t> next_;
  std::atomic_ref<int32_t> finished_;
  int64_t units_;
  int threads_;
  int32_t chunk_;
};

}  // namespace voxlet
