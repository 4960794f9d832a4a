// GLiNER2 entity extraction at the published model's shapes (random weights,
// hidden 768, 12 encoder layers, a 128k vocabulary): a 120-word text with 5
// labels (three windows), and one encoder pass of 128 tokens, on 8 and 4
// threads (and 1, the compute alone: ggml's threads wait for each other, so
// on a busy machine the wider runs measure the load more than the network);
// and the peak memory of loading the models and extracting.
// Goals: extraction under 150 ms on 8 threads, under 1 GB.
// The encoder computes its dense layers in 8 bits unless an argument says
// int8 0 (the weights' precision, as before).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "context/gliner2_service.h"
#include "neural/deberta_encoder.h"
#include "neural/gliner2_folder_loader.h"
#include "support/gliner2_folder_generator.h"
#include "support/safetensors_writer.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

const char* kText =
    "On Monday morning Sarah Johnson flew from Boston to Berlin to meet the engineering team at Siemens. "
    "She had spent three weeks preparing a proposal for the new battery factory near Dresden, and her "
    "manager, Thomas Keller, wanted the numbers before the board meeting on Friday. After landing she "
    "took a taxi to the Hilton on Friedrichstrasse, answered emails from Google and Microsoft about a "
    "shared research grant, and called her sister Emily in Chicago. In the afternoon the team walked "
    "along the river Spree to a small cafe where Professor Martin Weber from the Technical University "
    "explained why lithium prices had doubled since January. Sarah promised to send the final report "
    "to the European Commission in Brussels by the end of March.";
const std::vector<std::string> kLabels = {"person", "organization", "location", "date", "event"};

std::vector<std::string> textWords() {
  std::vector<std::string> words;
  for (const auto& span : GLiNER2Service::splitWords(kText)) words.push_back(span.word);
  for (const auto& label : kLabels) words.push_back(label);
  words.push_back("entities");
  return words;
}

// Random heads mostly predict no instance, and extraction then stops before
// the count-embedding and span heads: this count head always answers 3, so
// every window runs all of them as a text full of names would.
Status writeCountHeadPredictingThree(const std::filesystem::path& folder) {
  const int64_t d = GLiNER2Service::HIDDEN;
  const int64_t classes = 20;
  std::vector<float> bias(classes, 0.0f);
  bias[3] = 1000.0f;
  return testing::writeSafetensors(folder / "count_pred.mlpackage" / "model.safetensors",
                                   {{"0.weight", {2 * d, d}, testing::randomValues(2 * d * d, 1, 0.01f), "F16"},
                                    {"0.bias", {2 * d}, std::vector<float>(2 * d, 0.0f)},
                                    {"2.weight", {classes, 2 * d}, testing::randomValues(classes * 2 * d, 2, 0.01f), "F16"},
                                    {"2.bias", {classes}, bias}},
                                   {{"module", "count_pred"}, {"hidden_size", std::to_string(d)}});
}

struct Folder {
  testing::TempDir dir;
  std::filesystem::path path() const { return dir.path() / "gliner2"; }
  Folder() {
    auto written = testing::writeGLiNER2ModelFolder(path(), testing::GLiNER2FolderShape::base(), textWords());
    if (written.ok()) written = writeCountHeadPredictingThree(path());
    if (!written.ok()) std::fprintf(stderr, "cannot write the model: %s\n", written.error().message.c_str());
  }
};

Folder& folder() {
  static Folder instance;
  return instance;
}

// One loaded service at a time, for the thread count and precision asked.
GLiNER2Service& service(int threads, DebertaPrecision precision = DebertaPrecision::int8) {
  static std::unique_ptr<GLiNER2Service> loaded;
  static int loadedThreads = 0;
  static DebertaPrecision loadedPrecision = DebertaPrecision::int8;
  if (!loaded || loadedThreads != threads || loadedPrecision != precision) {
    loaded.reset();
    loaded = std::make_unique<GLiNER2Service>(std::make_unique<GLiNER2FolderLoader>(threads, precision),
                                              folder().path());
    loaded->loadModels();
    loadedThreads = threads;
    loadedPrecision = precision;
  }
  return *loaded;
}

long statusKB(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

// Runs first: the generator's memory is gone and the peak is reset before the load.
void BM_PeakMemory(benchmark::State& state) {
  folder();
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = statusKB("VmHWM:");
  for (auto _ : state) {
    auto result = service(8).extractEntities(kText, kLabels, 0.5f);
    benchmark::DoNotOptimize(result);
  }
  state.counters["loaded"] = service(8).isLoaded();
  state.counters["peak_rss_MB"] = static_cast<double>(statusKB("VmHWM:")) / 1024.0;
  state.counters["rss_before_MB"] = static_cast<double>(before) / 1024.0;
}
BENCHMARK(BM_PeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Arguments {threads, int8}: int8 0 is the encoder in the weights' precision
// (F16), as it ran before the int8 one existed.
void BM_ExtractEntities(benchmark::State& state) {
  GLiNER2Service& gliner2 = service(static_cast<int>(state.range(0)),
                                    state.range(1) != 0 ? DebertaPrecision::int8 : DebertaPrecision::weights);
  if (!gliner2.isLoaded()) {
    state.SkipWithError("the models did not load");
    return;
  }
  size_t found = 0;
  for (auto _ : state) {
    auto result = gliner2.extractEntities(kText, kLabels, 0.5f);
    found = 0;
    for (const auto& [label, texts] : result) found += texts.size();
  }
  state.counters["words"] = static_cast<double>(GLiNER2Service::splitWords(kText).size());
  state.counters["entities"] = static_cast<double>(found);
}
BENCHMARK(BM_ExtractEntities)
    ->ArgNames({"threads", "int8"})
    ->ArgsProduct({{8, 4, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One full window of 128 tokens through the encoder alone.
void BM_EncoderPass(benchmark::State& state) {
  auto encoder = loadDebertaEncoder(folder().path() / "encoder.mlpackage", static_cast<int>(state.range(0)),
                                    state.range(1) != 0 ? DebertaPrecision::int8 : DebertaPrecision::weights);
  if (!encoder.ok()) {
    state.SkipWithError(encoder.error().message.c_str());
    return;
  }
  std::vector<int32_t> ids(GLiNER2Service::FIXED_SEQ_LEN);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int32_t>(100 + i * 7);
  const NeuralInputs inputs = {
      {"input_ids", NeuralInput::intTensor({1, GLiNER2Service::FIXED_SEQ_LEN}, ids)},
      {"attention_mask", NeuralInput::intTensor({1, GLiNER2Service::FIXED_SEQ_LEN},
                                                std::vector<int32_t>(GLiNER2Service::FIXED_SEQ_LEN, 1))}};
  for (auto _ : state) {
    auto out = (*encoder)->predict(inputs);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncoderPass)
    ->ArgNames({"threads", "int8"})
    ->ArgsProduct({{8, 4, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace voxlet
