// The GLiNER2 heads at the base model's shapes (D = 768, random weights), as
// one extraction pass calls them: count_pred, count_embed_5 (five instances
// of ten fields) and span_rep over 64 words and 512 spans; the classifier on
// its own. Argument: threads.

#include <benchmark/benchmark.h>

#include <memory>

#include "context/gliner2_service.h"
#include "neural/gliner2_folder_loader.h"
#include "support/gliner2_model_generator.h"
#include "support/safetensors_writer.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

constexpr int D = 768;

struct BaseHeads {
  BaseHeads() { (void)testing::writeGLiNER2Heads(dir.path(), {.hidden = D, .dtype = "F16"}); }
  testing::TempDir dir;
};

BaseHeads& baseHeads() {
  static BaseHeads heads;
  return heads;
}

void BM_GLiNER2HeadsOfOnePass(benchmark::State& state) {
  GLiNER2Models models;
  if (!GLiNER2FolderLoader::loadHeads(baseHeads().dir.path(), static_cast<int>(state.range(0)), models).ok()) {
    state.SkipWithError("cannot load the heads");
    return;
  }
  auto spans = GLiNER2Service::spanIndices(64);
  const NeuralInputs spanInputs = {
      {"token_embeddings", NeuralInput::floatTensor({1, 64, D}, testing::randomValues(64 * D, 1))},
      {"span_indices", NeuralInput::intTensor({1, 512, 2}, spans)}};
  const NeuralInputs countInputs = {{"embedding", NeuralInput::floatTensor({1, D}, testing::randomValues(D, 2))}};
  const NeuralInputs fieldInputs = {
      {"schema_embedding", NeuralInput::floatTensor({10, D}, testing::randomValues(10 * D, 3))}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(models.countPred->predict(countInputs));
    benchmark::DoNotOptimize(models.countEmbeds[4]->predict(fieldInputs));
    benchmark::DoNotOptimize(models.spanRep->predict(spanInputs));
  }
}
BENCHMARK(BM_GLiNER2HeadsOfOnePass)->Arg(8)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GLiNER2Classifier(benchmark::State& state) {
  GLiNER2Models models;
  if (!GLiNER2FolderLoader::loadHeads(baseHeads().dir.path(), static_cast<int>(state.range(0)), models).ok()) {
    state.SkipWithError("cannot load the heads");
    return;
  }
  const NeuralInputs inputs = {{"embeddings", NeuralInput::floatTensor({10, D}, testing::randomValues(10 * D, 4))}};
  for (auto _ : state) benchmark::DoNotOptimize(models.classifier->predict(inputs));
}
BENCHMARK(BM_GLiNER2Classifier)->Arg(8)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace voxlet
