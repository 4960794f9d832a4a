// Units shared among a node's threads as each comes free: every unit runs
// exactly once, on any thread count, and again each time the same graph is
// computed (the counters start over).

#include "neural/node_units.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "ggml-cpu.h"
#include "ggml.h"

namespace voxlet {
namespace {

constexpr int64_t kUnits = 1000;

void countUnits(wsp_ggml_tensor* dst, int, int nth, void* userdata) {
  auto& runs = *static_cast<std::vector<std::atomic<int>>*>(userdata);
  shareNodeUnits(dst, nth, kUnits, [&](int64_t unit) { runs[static_cast<size_t>(unit)].fetch_add(1); });
}

TEST(NodeUnitsTest, EveryUnitRunsOnceEachTimeTheGraphIsComputed) {
  for (const int threads : {1, 3, 8}) {
    SCOPED_TRACE(threads);
    wsp_ggml_init_params params{16 * 1024 * 1024, nullptr, false};
    wsp_ggml_context* ctx = wsp_ggml_init(params);
    ASSERT_NE(ctx, nullptr);
    std::vector<std::atomic<int>> runs(kUnits);
    wsp_ggml_tensor* input = wsp_ggml_new_tensor_1d(ctx, WSP_GGML_TYPE_F32, 1);
    wsp_ggml_tensor* args[] = {input};
    wsp_ggml_tensor* node =
        wsp_ggml_custom_4d(ctx, WSP_GGML_TYPE_F32, 1, 1, 1, 1, args, 1, countUnits, WSP_GGML_N_TASKS_MAX, &runs);
    wsp_ggml_cgraph* graph = wsp_ggml_new_graph(ctx);
    wsp_ggml_build_forward_expand(graph, node);
    for (int pass = 0; pass < 3; ++pass) {
      for (auto& count : runs) count.store(0);
      ASSERT_EQ(wsp_ggml_graph_compute_with_ctx(ctx, graph, threads), WSP_GGML_STATUS_SUCCESS);
      int once = 0;
      for (const auto& count : runs) once += count.load() == 1;
      EXPECT_EQ(once, kUnits) << "pass " << pass;
    }
    wsp_ggml_free(ctx);
  }
}

}  // namespace
}  // namespace voxlet
