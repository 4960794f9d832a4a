#include "support/gliner2_folder_generator.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <utility>

#include "context/gliner2_service.h"

namespace voxlet::testing {

namespace fs = std::filesystem;

GLiNER2FolderShape GLiNER2FolderShape::small() {
  GLiNER2FolderShape shape;
  shape.encoder = DebertaEncoderShape{GLiNER2Service::HIDDEN, 1, 12, 256, 128011, 256, 512, 1e-7f, "F16", 3};
  shape.heads.hidden = GLiNER2Service::HIDDEN;
  shape.heads.dtype = "F16";
  shape.heads.seed = 4;  // one whose count head predicts instances for the tests' prompts
  return shape;
}

GLiNER2FolderShape GLiNER2FolderShape::base() {
  GLiNER2FolderShape shape;
  shape.encoder = DebertaEncoderShape::base();
  shape.heads.hidden = GLiNER2Service::HIDDEN;
  shape.heads.dtype = "F16";
  return shape;
}

std::string gliner2TokenizerJson(const std::vector<std::string>& words) {
  const std::string meta = "\u2581";
  std::vector<std::pair<std::string, double>> pieces = {{"[PAD]", 0}, {"[CLS]", 0}, {"[SEP]", 0}, {"[UNK]", 0},
                                                        {meta, -2}};
  std::set<std::string> seen;
  auto add = [&](const std::string& piece, double score) {
    if (seen.insert(piece).second) pieces.emplace_back(piece, score);
  };
  for (char c = 'a'; c <= 'z'; ++c) add(std::string(1, c), -3);
  for (char c = '0'; c <= '9'; ++c) add(std::string(1, c), -3);
  for (char c : std::string(".,;:!?'\"-@/_%+&")) add(std::string(1, c), -3);
  for (const auto& word : words) {
    if (word.size() <= 7) {
      add(meta + word, -1);
    } else {
      add(meta + word.substr(0, word.size() / 2), -1);
      add(word.substr(word.size() / 2), -1);
    }
  }
  // "(" and ")" sit at the ids the service writes for them.
  std::vector<std::optional<std::pair<std::string, double>>> vocabulary(
      std::max<size_t>(pieces.size() + 2, GLiNER2Service::CLOSE_PAREN_ID + 1));
  vocabulary[GLiNER2Service::OPEN_PAREN_ID] = {"(", -3};
  vocabulary[GLiNER2Service::CLOSE_PAREN_ID] = {")", -3};
  size_t next = 0;
  for (const auto& piece : pieces) {
    while (vocabulary[next]) ++next;
    vocabulary[next] = piece;
  }
  nlohmann::json vocab = nlohmann::json::array();
  for (size_t id = 0; id < vocabulary.size(); ++id) {
    if (vocabulary[id]) vocab.push_back({vocabulary[id]->first, vocabulary[id]->second});
    else vocab.push_back({"[unused" + std::to_string(id) + "]", -100.0});
  }
  nlohmann::json added = nlohmann::json::array();
  const std::pair<const char*, int32_t> special[] = {
      {"[SEP_TEXT]", GLiNER2Service::SEP_TEXT_ID}, {"[P]", GLiNER2Service::P_TOKEN_ID},
      {"[C]", GLiNER2Service::C_TOKEN_ID},         {"[E]", GLiNER2Service::E_TOKEN_ID},
      {"[R]", GLiNER2Service::R_TOKEN_ID},         {"[L]", GLiNER2Service::L_TOKEN_ID}};
  for (const auto& [content, id] : special) added.push_back({{"id", id}, {"content", content}, {"special", true}});
  nlohmann::json root = {
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", meta}, {"prepend_scheme", "always"}, {"split", true}}},
      {"added_tokens", added},
      {"model", {{"type", "Unigram"}, {"unk_id", 3}, {"byte_fallback", false}, {"vocab", vocab}}}};
  return root.dump();
}

Status writeGLiNER2ModelFolder(const fs::path& directory, const GLiNER2FolderShape& shape,
                               const std::vector<std::string>& words) {
  VOXLET_TRY_STATUS(writeDebertaEncoderPackage(directory / "encoder.mlpackage", shape.encoder));
  VOXLET_TRY_STATUS(writeGLiNER2Heads(directory, shape.heads));
  std::error_code error;
  fs::create_directories(directory / "tokenizer", error);
  std::ofstream out(directory / "tokenizer" / "tokenizer.json", std::ios::binary | std::ios::trunc);
  out << gliner2TokenizerJson(words);
  out.close();
  if (!out) return Error("Cannot write the tokenizer in " + directory.string());
  return Status::success();
}

}  // namespace voxlet::testing
