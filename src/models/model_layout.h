#pragma once
// The layout of ~/.voxlet/models: the name of every model file and folder the
// system downloads itself, and the presence rule of each model (a plain
// existence test; sizes and contents are not examined). Paths come from $HOME
// at the time of the call. Free functions; thread-safe.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace voxlet {

enum class WhisperModel { medium, largev3, largev3turbo };
inline constexpr std::array<WhisperModel, 3> kAllWhisperModels = {WhisperModel::medium, WhisperModel::largev3,
                                                                   WhisperModel::largev3turbo};
// The model file names: "ggml-medium.bin", "ggml-large-v3.bin", "ggml-large-v3-turbo.bin".
std::string_view rawValue(WhisperModel model);
std::optional<WhisperModel> whisperModelFromRaw(std::string_view raw);

// The nine files of the local language model, in loading order.
inline constexpr std::array<std::string_view, 9> kLanguageModelFiles = {
    "config.json",           "model.safetensors",  "model.safetensors.index.json",
    "tokenizer.json",        "tokenizer_config.json", "added_tokens.json",
    "merges.txt",            "special_tokens_map.json", "vocab.json"};

namespace model_layout {

std::filesystem::path modelsDirectory();                 // ~/.voxlet/models
std::filesystem::path whisperModelFile(WhisperModel model);
// Chunk i of a chunked download whose target is `target`: target + ".chunk" + i.
std::filesystem::path chunkFile(const std::filesystem::path& target, int index);
// Where a model file that failed to load is moved, so the next run fetches it
// again: "." + its name + ".refused" beside it.
std::filesystem::path refusedModelFile(const std::filesystem::path& model);
// The Whisper model whose set-aside copy lies in `folder` while its own file
// is missing, or none.
std::optional<WhisperModel> setAsideWhisperModel(const std::filesystem::path& folder);
std::filesystem::path entityModelDirectory();            // models/gliner2
// Where the entity-model download gathers the files until all are complete.
std::filesystem::path entityModelStagingDirectory();     // models/gliner2.download
std::filesystem::path speakerEmbeddingDirectory();       // models/speaker-embedding
std::filesystem::path speakerEmbeddingArchive();         // models/speaker-embedding.tar.gz
std::filesystem::path languageModelDirectory();          // models/llm/qwen3-1.7b-4bit
// Parakeet TDT 0.6B v3: the ggml file the engine loads, and the NeMo
// checkpoint it is converted from (its chunks, then the merged file, live
// only while a download runs; a hidden file beside them keeps the size the
// server reported, so resumed chunks are never stitched to another file).
std::filesystem::path parakeetDirectory();               // models/parakeet
std::filesystem::path parakeetModelFile();               // models/parakeet/ggml-parakeet-tdt-0.6b-v3.bin
std::filesystem::path parakeetCheckpointFile();          // models/parakeet/parakeet-tdt-0.6b-v3.nemo
std::filesystem::path parakeetCheckpointSizeFile();      // models/parakeet/.parakeet-tdt-0.6b-v3.nemo.size
inline constexpr std::string_view kParakeetModelFileName = "ggml-parakeet-tdt-0.6b-v3.bin";
inline constexpr std::string_view kParakeetCheckpointFileName = "parakeet-tdt-0.6b-v3.nemo";
// whisper.cpp's Silero voice-activity weights.
inline constexpr std::string_view kVoiceActivityModelFileName = "ggml-silero-v5.1.2.bin";

inline constexpr std::string_view kEntityModelMarker = "encoder.mlpackage";
// The files of the entity-model folder that the runtime loads, relative to it.
inline constexpr std::array<std::string_view, 9> kEntityModelFiles = {
    "encoder.mlpackage/model.safetensors",       "span_rep.mlpackage/model.safetensors",
    "count_pred.mlpackage/model.safetensors",    "count_embed_1.mlpackage/model.safetensors",
    "count_embed_2.mlpackage/model.safetensors", "count_embed_3.mlpackage/model.safetensors",
    "count_embed_4.mlpackage/model.safetensors", "count_embed_5.mlpackage/model.safetensors",
    "tokenizer/tokenizer.json"};
inline constexpr std::string_view kEntityModelOptionalFile = "classifier.mlpackage/model.safetensors";
// Sizes and SHA-256 of the files above, beside them.
inline constexpr std::string_view kEntityModelManifest = "manifest.json";
inline constexpr std::string_view kSpeakerEmbeddingPackage = "SpeakerEmbedding.mlpackage";

// Downloads write and delete only inside the models folder, never through a
// symbolic link out of it (a staging folder linked to a folder of the
// user's would have the user's files taken for leftovers). The first entry
// on the way from the models folder down to `path`, `path` included, that is
// a link; none for a path outside the models folder. The models folder
// itself may be a link: that is where the user keeps it.
std::optional<std::filesystem::path> linkOnTheWay(const std::filesystem::path& path);
// The error a download ends with before it writes or deletes anything when
// one of `paths` has a link on its way; success otherwise.
Status refuseLinks(const std::vector<std::filesystem::path>& paths);

bool isWhisperModelPresent(WhisperModel model);
bool isAnyWhisperModelPresent();
bool isLanguageModelPresent();
bool isEntityModelPresent();
bool isSpeakerEmbeddingModelPresent();
bool isParakeetModelPresent();

}  // namespace model_layout
}  // namespace voxlet
