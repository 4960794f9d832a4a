#pragma once
// Scripted GLiNER2 models for the extraction pipeline: the count head answers
// a set count, the count-embedding heads give instance j / field i the unit
// vector of dimension j*10+i, and the span head scores -10 everywhere except
// at the spans marked as hits, so a hit scores sigmoid(10) and the rest
// sigmoid(-10).

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "context/gliner2_service.h"

namespace voxlet::testing {

struct ScriptedModel : NeuralModel {
  std::function<Result<std::vector<float>>(const NeuralInputs&)> respond;
  int calls = 0;
  NeuralInputs lastInputs;
  Result<std::vector<float>> predict(const NeuralInputs& inputs) override {
    ++calls;
    lastInputs = inputs;
    return respond(inputs);
  }
};

// One token per space-separated piece, id 1000 + its byte length.
inline std::vector<int> fakeEncode(std::string_view text) {
  std::vector<int> ids;
  std::istringstream in{std::string(text)};
  for (std::string piece; in >> piece;) ids.push_back(1000 + static_cast<int>(piece.size()));
  return ids;
}

struct FakeGLiNER2 {
  static constexpr int H = GLiNER2Service::HIDDEN;
  int count = 1;
  std::vector<float> classifierScores;
  bool withClassifier = true;
  // (start, width, field, instance)
  std::set<std::tuple<int, int, int, int>> hits;
  std::function<bool(int call)> encoderFails = [](int) { return false; };

  ScriptedModel* encoder = nullptr;
  ScriptedModel* spanRep = nullptr;
  ScriptedModel* countPred = nullptr;
  std::vector<ScriptedModel*> countEmbeds;
  ScriptedModel* classifier = nullptr;

  GLiNER2Models build() {
    GLiNER2Models models;
    auto make = [](ScriptedModel*& slot) {
      auto model = std::make_unique<ScriptedModel>();
      slot = model.get();
      return model;
    };
    models.encoder = make(encoder);
    encoder->respond = [this](const NeuralInputs&) -> Result<std::vector<float>> {
      if (encoderFails(encoder->calls)) return Error("encoder exploded");
      return std::vector<float>(static_cast<size_t>(GLiNER2Service::FIXED_SEQ_LEN) * H, 0.0f);
    };
    models.countPred = make(countPred);
    countPred->respond = [this](const NeuralInputs&) -> Result<std::vector<float>> {
      std::vector<float> out(21, 0.0f);
      out[static_cast<size_t>(count)] = 1.0f;
      return out;
    };
    for (int k = 1; k <= 5; ++k) {
      ScriptedModel* slot = nullptr;
      models.countEmbeds.push_back(make(slot));
      countEmbeds.push_back(slot);
      // One row per instance and given field, as the real head answers.
      slot->respond = [k](const NeuralInputs& inputs) -> Result<std::vector<float>> {
        const auto m = static_cast<int>(inputs.at("schema_embedding").shape.at(0));
        std::vector<float> out(static_cast<size_t>(k) * m * H, 0.0f);
        for (int j = 0; j < k; ++j)
          for (int i = 0; i < m; ++i) out[static_cast<size_t>((j * m + i) * H + j * 10 + i)] = 1.0f;
        return out;
      };
    }
    models.spanRep = make(spanRep);
    spanRep->respond = [this](const NeuralInputs&) -> Result<std::vector<float>> {
      std::vector<float> out(512 * static_cast<size_t>(H), 0.0f);
      for (int row = 0; row < 512; ++row)
        for (int d = 0; d < 50; ++d) out[static_cast<size_t>(row * H + d)] = -10.0f;
      for (const auto& [s, w, i, j] : hits) out[static_cast<size_t>((s * 8 + w) * H + j * 10 + i)] = 10.0f;
      return out;
    };
    if (withClassifier) {
      models.classifier = make(classifier);
      classifier->respond = [this](const NeuralInputs&) -> Result<std::vector<float>> {
        std::vector<float> out(10, 0.0f);
        std::copy(classifierScores.begin(), classifierScores.end(), out.begin());
        return out;
      };
    }
    return models;
  }
};

class FakeGLiNER2Loader : public GLiNER2ModelLoader {
 public:
  explicit FakeGLiNER2Loader(FakeGLiNER2& fake) : fake_(fake) {}
  std::string markerFile() const override { return "encoder.gguf"; }
  Result<GLiNER2Models> loadModels(const std::filesystem::path&) override { return fake_.build(); }
  Result<GLiNER2Encode> loadTokenizer(const std::filesystem::path&) override { return GLiNER2Encode(fakeEncode); }

 private:
  FakeGLiNER2& fake_;
};

// A loaded service over the fake, in a folder that holds the marker file.
inline std::unique_ptr<GLiNER2Service> loadedFakeService(FakeGLiNER2& fake, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "encoder.gguf") << "x";
  auto service = std::make_unique<GLiNER2Service>(std::make_unique<FakeGLiNER2Loader>(fake), folder);
  service->loadModels();
  return service;
}

}  // namespace voxlet::testing
