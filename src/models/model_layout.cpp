#include "models/model_layout.h"

#include "platform/paths.h"

namespace voxlet {

namespace fs = std::filesystem;

std::string_view rawValue(WhisperModel model) {
  switch (model) {
    case WhisperModel::medium: return "ggml-medium.bin";
    case WhisperModel::largev3: return "ggml-large-v3.bin";
    case WhisperModel::largev3turbo: return "ggml-large-v3-turbo.bin";
  }
  return "";
}

std::optional<WhisperModel> whisperModelFromRaw(std::string_view raw) {
  for (auto model : kAllWhisperModels)
    if (rawValue(model) == raw) return model;
  return std::nullopt;
}

namespace model_layout {

namespace {
bool pathExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}
}  // namespace

fs::path modelsDirectory() { return paths::modelsDirectory(); }

std::optional<fs::path> linkOnTheWay(const fs::path& path) {
  const fs::path root = modelsDirectory();
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  fs::path at = root;
  for (const auto& part : relative) {
    if (part == ".") continue;
    at /= part;
    std::error_code ec;
    const auto status = fs::symlink_status(at, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    if (fs::is_symlink(status)) return at;
  }
  return std::nullopt;
}

Status refuseLinks(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    auto link = linkOnTheWay(path);
    if (!link) continue;
    std::error_code ec;
    const fs::path to = fs::read_symlink(*link, ec);
    return Error("Cannot download into " + link->string() + ": it is a link" + (ec ? "" : " to " + to.string()) +
                 ", and a download writes and deletes only in a folder of its own. Remove the link, then try again.");
  }
  return Status::success();
}
fs::path whisperModelFile(WhisperModel model) { return modelsDirectory() / std::string(rawValue(model)); }
fs::path refusedModelFile(const fs::path& model) {
  return model.parent_path() / ("." + model.filename().string() + ".refused");
}

std::optional<WhisperModel> setAsideWhisperModel(const fs::path& folder) {
  for (auto model : kAllWhisperModels) {
    const fs::path file = folder / std::string(rawValue(model));
    if (pathExists(refusedModelFile(file)) && !pathExists(file)) return model;
  }
  return std::nullopt;
}

fs::path chunkFile(const fs::path& target, int index) {
  return target.parent_path() / (target.filename().string() + ".chunk" + std::to_string(index));
}
fs::path entityModelDirectory() { return modelsDirectory() / "gliner2"; }
fs::path entityModelStagingDirectory() { return modelsDirectory() / "gliner2.download"; }
fs::path speakerEmbeddingDirectory() { return modelsDirectory() / "speaker-embedding"; }
fs::path speakerEmbeddingArchive() { return modelsDirectory() / "speaker-embedding.tar.gz"; }
fs::path languageModelDirectory() { return modelsDirectory() / "llm" / "qwen3-1.7b-4bit"; }
fs::path parakeetDirectory() { return modelsDirectory() / "parakeet"; }
fs::path parakeetModelFile() { return parakeetDirectory() / std::string(kParakeetModelFileName); }
fs::path parakeetCheckpointFile() { return parakeetDirectory() / std::string(kParakeetCheckpointFileName); }
fs::path parakeetCheckpointSizeFile() {
  return parakeetDirectory() / ("." + std::string(kParakeetCheckpointFileName) + ".size");
}

bool isWhisperModelPresent(WhisperModel model) { return pathExists(whisperModelFile(model)); }

bool isAnyWhisperModelPresent() {
  for (auto model : kAllWhisperModels)
    if (isWhisperModelPresent(model)) return true;
  return false;
}

bool isLanguageModelPresent() {
  const auto dir = languageModelDirectory();
  for (auto name : kLanguageModelFiles)
    if (!pathExists(dir / std::string(name))) return false;
  return true;
}

bool isEntityModelPresent() { return pathExists(entityModelDirectory() / std::string(kEntityModelMarker)); }
bool isParakeetModelPresent() { return pathExists(parakeetModelFile()); }
bool isSpeakerEmbeddingModelPresent() {
  return pathExists(speakerEmbeddingDirectory() / std::string(kSpeakerEmbeddingPackage));
}

}  // namespace model_layout
}  // namespace voxlet
