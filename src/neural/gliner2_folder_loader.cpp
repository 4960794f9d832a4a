#include "neural/gliner2_folder_loader.h"

#include "tokenizer/tokenizer.h"
#include "models/model_layout.h"
#include "neural/deberta_encoder.h"
#include "neural/gliner2_heads.h"
#include "platform/compute_threads.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

fs::path package(const fs::path& directory, const std::string& name) { return directory / (name + ".mlpackage"); }

// A required package that is absent says so, rather than whatever its loader
// makes of a missing folder.
Status requirePackage(const fs::path& directory, const std::string& name) {
  std::error_code ec;
  if (!fs::is_directory(package(directory, name), ec))
    return Error("Model package " + name + ".mlpackage not found in " + directory.string());
  return Status::success();
}

}  // namespace

GLiNER2FolderLoader::GLiNER2FolderLoader(int threads, DebertaPrecision precision)
    : threads_(threads), precision_(precision) {}

std::string GLiNER2FolderLoader::markerFile() const { return std::string(model_layout::kEntityModelMarker); }

Result<GLiNER2Models> GLiNER2FolderLoader::loadModels(const fs::path& directory) {
  GLiNER2Models models;
  VOXLET_TRY_STATUS(requirePackage(directory, "encoder"));
  // 0 lets the encoder follow the machine's load at every call.
  models.encoder = VOXLET_TRY(loadDebertaEncoder(package(directory, "encoder"), threads_, precision_));
  VOXLET_TRY_STATUS(loadHeads(directory, threads_ > 0 ? threads_ : currentComputeThreads(), models));
  return models;
}

Status GLiNER2FolderLoader::loadHeads(const fs::path& directory, int threads, GLiNER2Models& into) {
  VOXLET_TRY_STATUS(requirePackage(directory, "span_rep"));
  into.spanRep = VOXLET_TRY(loadSpanRepHead(package(directory, "span_rep"), threads));
  VOXLET_TRY_STATUS(requirePackage(directory, "count_pred"));
  into.countPred = VOXLET_TRY(loadCountPredHead(package(directory, "count_pred"), threads));
  into.countEmbeds.clear();
  for (int k = 1; k <= GLiNER2Service::MAX_COUNT_MODELS; ++k) {
    const std::string name = "count_embed_" + std::to_string(k);
    VOXLET_TRY_STATUS(requirePackage(directory, name));
    auto head = VOXLET_TRY(loadCountEmbedHead(package(directory, name), k, threads));
    into.countEmbeds.push_back(std::move(head));
  }
  std::error_code ec;
  if (fs::exists(package(directory, "classifier"), ec))
    into.classifier = VOXLET_TRY(loadClassifierHead(package(directory, "classifier"), threads));
  return Status::success();
}

Result<GLiNER2Encode> GLiNER2FolderLoader::loadTokenizer(const fs::path& directory) {
  const fs::path file = directory / "tokenizer" / "tokenizer.json";
  std::error_code ec;
  if (!fs::exists(file, ec)) return Error("Tokenizer file not found: " + file.string());
  std::shared_ptr<Tokenizer> tokenizer = VOXLET_TRY(Tokenizer::fromFile(file));
  return GLiNER2Encode([tokenizer](std::string_view text) { return tokenizer->encode(text); });
}

}  // namespace voxlet
