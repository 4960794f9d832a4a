// GLiNER2 from a checkpoint as GLiNER2 publishes it. The reference is not our
// code: tests/neural/gliner2_checkpoint_reference.py builds a tiny model from
// GLiNER2's module code in PyTorch (both count layers), saves it in GLiNER2's
// save layout and records what PyTorch computes. Our conversion and runtime
// must give the same count logits, count embeddings, span scores, entities
// and classifier logits; and a first download from a loopback hub serving the
// checkpoint must end in a converted, loaded entity model with no other step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "context/gliner2_service.h"
#include "models/gliner2_checkpoint_converter.h"
#include "models/gliner2_download_service.h"
#include "models/model_hosts.h"
#include "models/model_layout.h"
#include "neural/gliner2_folder_loader.h"
#include "platform/files.h"
#include "platform/linux/net/curl_url_session.h"
#include "platform/process.h"
#include "platform/user_defaults.h"
#include "support/loopback_http_server.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Writes the checkpoint into `out`/checkpoint and returns reference.json.
Json generate(const fs::path& out, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   (testing::sourceDir() / "tests/neural/gliner2_checkpoint_reference.py").string(),
                                   out.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  auto result = Process::run(argv);
  EXPECT_TRUE(result.ok());
  if (!result.ok()) return {};
  EXPECT_EQ(result->exitCode, 0) << result->standardError;
  auto text = readFile(out / "reference.json");
  return text.ok() ? Json::parse(*text) : Json{};
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

std::vector<float> rows(const std::vector<float>& matrix, const std::vector<int>& which, int64_t d) {
  std::vector<float> out;
  for (int row : which) out.insert(out.end(), matrix.begin() + row * d, matrix.begin() + (row + 1) * d);
  return out;
}

std::vector<float> encode(NeuralModel& encoder, const std::vector<int32_t>& ids) {
  const auto n = static_cast<int64_t>(ids.size());
  auto out = encoder.predict({{"input_ids", NeuralInput::intTensor({1, n}, ids)},
                              {"attention_mask", NeuralInput::intTensor({1, n}, std::vector<int32_t>(ids.size(), 1))}});
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().message);
  return out.ok() ? *out : std::vector<float>{};
}

void expectClose(const std::vector<float>& ours, const std::vector<float>& theirs, float tolerance, const char* what) {
  ASSERT_EQ(ours.size(), theirs.size()) << what;
  float worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    const float error = std::abs(ours[i] - theirs[i]) / (1.0f + std::abs(theirs[i]));
    if (!(error <= worst)) worst = error, at = i;
  }
  EXPECT_LE(worst, tolerance) << what << " at " << at << ": " << ours[at] << " vs " << theirs[at];
}

struct Variant {
  std::string name;
  std::vector<std::string> options;
};
void PrintTo(const Variant& variant, std::ostream* out) { *out << variant.name; }

class GLiNER2PublishedCheckpointTest : public ::testing::TestWithParam<Variant> {};

TEST_P(GLiNER2PublishedCheckpointTest, ConvertedModelComputesWhatPyTorchComputes) {
  testing::TempDir dir;
  const Json reference = generate(dir.path() / "generated", GetParam().options);
  ASSERT_TRUE(reference.is_object());
  const fs::path folder = dir.path() / "gliner2";
  const Status converted = convertGliner2Checkpoint(dir.path() / "generated" / "checkpoint", folder,
                                                    {Gliner2ConversionOptions::Matrices::f32});
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  // The encoder in the weights' precision agrees to rounding; in 8 bits
  // (what the app runs) within the stated bound, and every span not that
  // close to the threshold is decided alike.
  for (const auto& [precision, tolerance] :
       {std::pair{DebertaPrecision::weights, 1e-3f}, std::pair{DebertaPrecision::int8, 5e-2f}}) {
    SCOPED_TRACE(precision == DebertaPrecision::int8 ? "int8" : "weights");
    GLiNER2FolderLoader loader(1, precision);
    auto models = loader.loadModels(folder);
    ASSERT_TRUE(models.ok()) << models.error().message;
    ASSERT_TRUE(models->classifier);

    const auto ids = reference["input_ids"].get<std::vector<int32_t>>();
    const auto schemaRows = reference["schema_rows"].get<std::vector<int>>();
    const auto wordRows = reference["word_rows"].get<std::vector<int>>();
    const std::vector<float> states = encode(*models->encoder, ids);
    ASSERT_FALSE(states.empty());
    const auto d = static_cast<int64_t>(states.size() / ids.size());
    const auto schema = rows(states, schemaRows, d);
    const auto m = static_cast<int64_t>(schemaRows.size()) - 1;
    const auto words = static_cast<int64_t>(wordRows.size());

    // The count head on the prompt's [P] vector.
    auto countLogits = models->countPred->predict(
        {{"embedding", NeuralInput::floatTensor({1, d}, std::vector<float>(schema.begin(), schema.begin() + d))}});
    ASSERT_TRUE(countLogits.ok()) << countLogits.error().message;
    expectClose(*countLogits, reference["count_logits"].get<std::vector<float>>(), tolerance, "count logits");
    const int count = reference["count"];
    ASSERT_GE(count, 1);
    EXPECT_EQ(std::max_element(countLogits->begin(), countLogits->end()) - countLogits->begin(), count);

    // The count embedding of the labels' vectors, one row per instance and label.
    auto embedded = models->countEmbeds.at(static_cast<size_t>(count - 1))
                        ->predict({{"schema_embedding",
                                    NeuralInput::floatTensor({m, d}, std::vector<float>(schema.begin() + d, schema.end()))}});
    ASSERT_TRUE(embedded.ok()) << embedded.error().message;
    expectClose(*embedded, reference["struct_proj"].get<std::vector<float>>(), tolerance, "count embedding");

    // Span scores, every valid span of every instance and label.
    auto spanIndices = GLiNER2Service::spanIndices(static_cast<size_t>(words));
    auto spans = models->spanRep->predict(
        {{"token_embeddings", NeuralInput::floatTensor({1, words, d}, rows(states, wordRows, d))},
         {"span_indices", NeuralInput::intTensor({1, words * 8, 2}, spanIndices)}});
    ASSERT_TRUE(spans.ok()) << spans.error().message;
    const Json& expected = reference["span_scores"];
    const float threshold = reference["threshold"];
    float worst = 0;
    int found = 0;
    for (int j = 0; j < count; ++j)
      for (int64_t i = 0; i < m; ++i)
        for (int64_t s = 0; s < words; ++s)
          for (int64_t w = 0; w < 8 && s + w < words; ++w) {
            float dot = 0;
            for (int64_t k = 0; k < d; ++k) dot += (*spans)[(s * 8 + w) * d + k] * (*embedded)[(j * m + i) * d + k];
            const float ours = sigmoid(dot), theirs = expected[j][i][s][w];
            worst = std::max(worst, std::abs(ours - theirs));
            if (std::abs(theirs - threshold) > tolerance) {
              EXPECT_EQ(ours >= threshold, theirs >= threshold) << j << " " << i << " " << s << " " << w;
            }
            found += ours >= threshold;
          }
    EXPECT_LE(worst, tolerance);
    EXPECT_GE(found, 1);

    // The classifier on the classification prompt's label vectors.
    const auto classIds = reference["class_ids"].get<std::vector<int32_t>>();
    auto classRows = reference["class_schema_rows"].get<std::vector<int>>();
    classRows.erase(classRows.begin());
    const auto classStates = encode(*models->encoder, classIds);
    auto logits = models->classifier->predict(
        {{"embeddings", NeuralInput::floatTensor({static_cast<int64_t>(classRows.size()), d}, rows(classStates, classRows, d))}});
    ASSERT_TRUE(logits.ok()) << logits.error().message;
    expectClose(*logits, reference["class_logits"].get<std::vector<float>>(), tolerance, "classifier logits");
  }
}

INSTANTIATE_TEST_SUITE_P(CountLayers, GLiNER2PublishedCheckpointTest,
                         ::testing::Values(Variant{"count_lstm", {"--counting-layer", "count_lstm", "--count", "3"}},
                                           Variant{"count_lstm_v2", {"--counting-layer", "count_lstm_v2", "--count", "2",
                                                                     "--config-style", "nested"}}),
                         [](const auto& info) { return info.param.name; });

// What the converter refuses, each with the error code of a checkpoint that
// cannot run here and no folder left behind.
TEST(GLiNER2CheckpointConversion, CheckpointsTheRuntimeCannotRunAreRefused) {
  testing::TempDir dir;
  const fs::path generated = dir.path() / "generated";
  ASSERT_TRUE(generate(generated, {"--counting-layer", "count_lstm_v2"}).is_object());
  const fs::path checkpoint = generated / "checkpoint";
  const auto config = Json::parse(readFile(checkpoint / "config.json").valueOr("{}"));
  const auto tokenizer = Json::parse(readFile(checkpoint / "tokenizer.json").valueOr("{}"));
  struct Case {
    std::string what;
    std::string file;
    Json content;
    std::string error;
  };
  Json moe = config, v1 = config, wide = config, boundary = config, renumbered = tokenizer;
  moe["counting_layer"] = "count_lstm_moe";
  v1["counting_layer"] = "count_lstm";
  wide["max_width"] = 12;
  boundary["architecture"] = "boundary";
  for (auto& token : renumbered["added_tokens"])
    if (token["content"] == "[E]") token["id"] = 128010;
  const std::vector<Case> cases = {
      {"mixture-of-experts count layer", "config.json", moe,
       "The counting layer \"count_lstm_moe\" is not implemented here (count_lstm and count_lstm_v2 are)"},
      {"config and weights disagree", "config.json", v1, "The count embedding (count_embed, count_lstm) lacks projector.0.weight"},
      {"wider spans", "config.json", wide, "The checkpoint's spans are up to 12 words wide; the runtime takes 8"},
      {"boundary architecture", "config.json", boundary,
       "The checkpoint is of the \"boundary\" architecture; only the span architecture runs here"},
      {"special token elsewhere", "tokenizer.json", renumbered,
       "tokenizer.json gives [E] the id 128010; the runtime uses 128005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string original = readFile(checkpoint / c.file).valueOr("");
    ASSERT_TRUE(writeFileAtomically(checkpoint / c.file, c.content.dump()).ok());
    const Status status = convertGliner2Checkpoint(checkpoint, dir.path() / "gliner2");
    ASSERT_TRUE(writeFileAtomically(checkpoint / c.file, original).ok());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message, c.error);
    EXPECT_EQ(status.error().code, kGliner2CheckpointRefused);
    EXPECT_FALSE(fs::exists(dir.path() / "gliner2"));
    EXPECT_FALSE(fs::exists(dir.path() / ".gliner2.converting"));
  }
}

// The first start with entity extraction on: nothing but the setting that
// points the hub at the loopback server. The default repository serves the
// checkpoint (the service's width, float16 weights as GLiNER2's quantize()
// saves them, the v2 count layer); the download fetches the four files
// GLiNER2's loader needs, converts them, deletes them, and the service loads
// the folder and extracts the entities PyTorch finds.
TEST(GLiNER2FirstStart, DownloadsConvertsAndExtractsFromThePublishedLayout) {
  testing::TempDir scratch;
  const Json reference =
      generate(scratch.path() / "generated", {"--hidden", std::to_string(GLiNER2Service::HIDDEN), "--half",
                                              "--counting-layer", "count_lstm_v2", "--count", "1"});
  ASSERT_TRUE(reference.is_object());
  const fs::path checkpoint = scratch.path() / "generated" / "checkpoint";

  testing::TempHome home;
  testing::VirtualTimeExecutor main;
  testing::LoopbackHttpServer server;
  const std::string repo = std::string("/") + kDefaultEntityModelRepo + "/resolve/main/";
  for (const auto& entry : fs::recursive_directory_iterator(checkpoint))
    if (entry.is_regular_file())
      server.addRoute(repo + fs::relative(entry.path(), checkpoint).generic_string(),
                      testing::LoopbackHttpServer::Route::bytes(readFile(entry.path()).valueOr("")));
  UserDefaults defaults;
  defaults.set(kModelHubBaseURLKey, server.baseUrl());
  GLiNER2DownloadService download(main, CurlUrlSession::factory(), defaults);

  // A quarter of a gigabyte goes over the loopback and through the
  // conversion: the guard allows for a slow, loaded machine.
  std::optional<Status> status;
  spawn(main, download.downloadModel(), [&](Status result) { status = std::move(result); });
  main.runUntil([&] { return status.has_value(); }, std::chrono::minutes(10));
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(status->ok()) << status->error().message;
  EXPECT_TRUE(model_layout::isEntityModelPresent());
  EXPECT_FALSE(fs::exists(model_layout::entityModelStagingDirectory()));
  EXPECT_TRUE(fs::exists(model_layout::entityModelDirectory() / "manifest.json"));
  std::set<std::string> fetched;
  for (const auto& request : server.requests())
    if (request.method == "GET" && request.status / 100 == 2) fetched.insert(request.path.substr(repo.size()));
  EXPECT_EQ(fetched, (std::set<std::string>{"config.json", "encoder_config/config.json", "tokenizer.json",
                                            "model.safetensors"}));
  EXPECT_DOUBLE_EQ(download.progress.get(), 1.0);

  GLiNER2Service service(std::make_unique<GLiNER2FolderLoader>(2), model_layout::entityModelDirectory());
  service.loadModels();
  ASSERT_TRUE(service.isLoaded());
  const auto labels = reference["labels"].get<std::vector<std::string>>();
  const auto entities = service.runOnInferenceQueue(
      [&] { return service.extractEntities(reference["text"].get<std::string>(), labels, reference["threshold"].get<float>()); });
  GLiNER2Service::Entities expected;
  for (const auto& label : labels) expected[label] = reference["entities"][label].get<std::vector<std::string>>();
  EXPECT_EQ(entities, expected) << "threshold " << reference["threshold"] << ", margin " << reference["margin"];
}

}  // namespace
}  // namespace voxlet
