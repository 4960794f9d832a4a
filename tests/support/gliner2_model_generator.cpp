#include "support/gliner2_model_generator.h"

#include <fstream>
#include <vector>

#include "support/safetensors_writer.h"

namespace voxlet::testing {

namespace fs = std::filesystem;

namespace {

// The tensors of one head, under their names within the head's module.
class HeadTensors {
 public:
  HeadTensors(const GLiNER2HeadShape& shape, uint32_t seed) : shape_(shape), seed_(seed) {}

  void matrix(const std::string& name, int64_t rows, int64_t columns) {
    // Scaled so activations stay O(1) through the layers.
    const float scale = 6.0f / static_cast<float>(columns);
    tensors.push_back({name, {rows, columns}, randomValues(rows * columns, seed_++, scale), shape_.dtype});
  }
  void vector(const std::string& name, int64_t length) {
    tensors.push_back({name, {length}, randomValues(length, seed_++, 0.2f), "F32"});
  }
  void embedding(const std::string& name, int64_t rows, int64_t columns) {
    tensors.push_back({name, {rows, columns}, randomValues(rows * columns, seed_++, 1.0f), "F32"});
  }
  void linear(const std::string& name, int64_t out, int64_t in) {
    matrix(name + ".weight", out, in);
    vector(name + ".bias", out);
  }

  std::vector<TensorToWrite> tensors;

 private:
  GLiNER2HeadShape shape_;
  uint32_t seed_;
};

struct Head {
  std::string module;  // checkpoint prefix without the dot
  std::vector<TensorToWrite> tensors;
  std::map<std::string, std::string> metadata;
};

std::vector<Head> heads(const GLiNER2HeadShape& shape) {
  const int64_t d = shape.hidden;
  std::vector<Head> result;
  {
    HeadTensors t(shape, shape.seed * 100 + 1);
    for (const std::string part : {"project_start", "project_end"}) {
      t.linear("span_rep_layer." + part + ".0", 4 * d, d);
      t.linear("span_rep_layer." + part + ".3", d, 4 * d);
    }
    t.linear("span_rep_layer.out_project.0", 4 * d, 2 * d);
    t.linear("span_rep_layer.out_project.3", d, 4 * d);
    result.push_back({"span_rep", t.tensors, {{"module", "span_rep"}, {"max_width", "8"}}});
  }
  {
    HeadTensors t(shape, shape.seed * 100 + 2);
    t.linear("0", 2 * d, d);
    t.linear("2", shape.countClasses, 2 * d);
    result.push_back({"count_pred", t.tensors, {{"module", "count_pred"}}});
  }
  {
    HeadTensors t(shape, shape.seed * 100 + 3);
    t.embedding("pos_embedding.weight", shape.positions, d);
    t.matrix("gru.weight_ih_l0", 3 * d, d);
    t.matrix("gru.weight_hh_l0", 3 * d, d);
    t.vector("gru.bias_ih_l0", 3 * d);
    t.vector("gru.bias_hh_l0", 3 * d);
    t.linear("projector.0", 4 * d, 2 * d);
    t.linear("projector.2", d, 4 * d);
    result.push_back({"count_embed", t.tensors, {{"module", "count_embed"}}});
  }
  if (shape.classifier) {
    HeadTensors t(shape, shape.seed * 100 + 4);
    t.linear("0", 2 * d, d);
    t.linear("2", 1, 2 * d);
    result.push_back({"classifier", t.tensors, {{"module", "classifier"}}});
  }
  return result;
}

Status writePackage(const fs::path& directory, const std::string& package, const Head& head,
                    std::map<std::string, std::string> metadata, int hidden) {
  const fs::path folder = directory / (package + ".mlpackage");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error("Cannot create " + folder.string());
  metadata.insert(head.metadata.begin(), head.metadata.end());
  metadata["hidden_size"] = std::to_string(hidden);
  return writeSafetensors(folder / "model.safetensors", head.tensors, metadata);
}

}  // namespace

Status writeGLiNER2Heads(const fs::path& directory, const GLiNER2HeadShape& shape) {
  for (const auto& head : heads(shape)) {
    if (head.module != "count_embed") {
      VOXLET_TRY_STATUS(writePackage(directory, head.module, head, {}, shape.hidden));
      continue;
    }
    // The five packages share one set of weights, as the converter writes them.
    for (int k = 1; k <= 5; ++k)
      VOXLET_TRY_STATUS(
          writePackage(directory, "count_embed_" + std::to_string(k), head, {{"count", std::to_string(k)}}, shape.hidden));
  }
  return Status::success();
}

Status writeGLiNER2Checkpoint(const fs::path& directory, const GLiNER2HeadShape& shape) {
  const int64_t d = shape.hidden;
  std::vector<TensorToWrite> all;
  for (const auto& head : heads(shape))
    for (auto tensor : head.tensors) {
      tensor.name = head.module + "." + tensor.name;
      all.push_back(std::move(tensor));
    }
  // A stand-in for the encoder: the tensors the converter reads its shape from.
  all.push_back({"encoder.embeddings.word_embeddings.weight", {64, d}, randomValues(64 * d, 3)});
  all.push_back({"encoder.encoder.rel_embeddings.weight", {16, d}, randomValues(16 * d, 1)});
  for (int layer = 0; layer < 2; ++layer)
    all.push_back({"encoder.encoder.layer." + std::to_string(layer) + ".intermediate.dense.weight",
                   {4 * d, d}, randomValues(4 * d * d, 2 + layer)});
  all.push_back({"encoder.encoder.layer.0.output.LayerNorm.bias", {d}, randomValues(d, 9)});
  std::error_code ec;
  fs::create_directories(directory / "encoder_config", ec);
  VOXLET_TRY_STATUS(writeSafetensors(directory / "model.safetensors", all, {{"format", "pt"}}));
  std::ofstream(directory / "config.json") << R"({"model_name": "microsoft/deberta-v3-base", "max_width": 8})";
  std::ofstream(directory / "encoder_config" / "config.json")
      << R"({"model_type": "deberta-v2", "num_attention_heads": 2, "position_buckets": 8,
            "max_relative_positions": -1, "max_position_embeddings": 512, "layer_norm_eps": 1e-07,
            "relative_attention": true, "pos_att_type": ["p2c", "c2p"]})";
  VOXLET_TRY_STATUS(writeGLiNER2Tokenizer(directory));
  fs::rename(directory / "tokenizer" / "tokenizer.json", directory / "tokenizer.json", ec);
  fs::remove(directory / "tokenizer", ec);
  return ec ? Status(Error("Cannot write the tokenizer of the checkpoint")) : Status::success();
}

Status writeGLiNER2Tokenizer(const fs::path& directory) {
  const fs::path folder = directory / "tokenizer";
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream out(folder / "tokenizer.json", std::ios::binary | std::ios::trunc);
  out << R"({
  "normalizer": null,
  "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
  "added_tokens": [{"id": 128002, "content": "[SEP_TEXT]", "special": true},
                   {"id": 128003, "content": "[P]", "special": true}],
  "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": false, "vocab": [
    ["<unk>", 0], ["\u2581ann", -1], ["\u2581met", -1], ["\u2581bo", -1], ["\u2581", -2], ["a", -3], ["n", -3],
    ["m", -3], ["e", -3], ["t", -3], ["b", -3], ["o", -3], [".", -2]]}})";
  out.close();
  if (!out) return Error("Cannot write " + (folder / "tokenizer.json").string());
  return Status::success();
}

}  // namespace voxlet::testing
