#include "support/gliner2_model_generator.h"

#include <fstream>
#include <vector>

#include "support/safetensors_writer.h"

namespace voxlet::testing {

namespace fs = std::filesystem;

namespace {

class HeadWriter {
 public:
  HeadWriter(const GLiNER2HeadShape& shape, uint32_t seed) : shape_(shape), seed_(seed) {}

  void matrix(const std::string& name, int64_t rows, int64_t columns) {
    // Scaled so activations stay O(1) through the layers.
    const float scale = 1.5f / static_cast<float>(columns);
    tensors_.push_back({name, {rows, columns}, randomValues(rows * columns, seed_++, scale * 4), shape_.dtype});
  }
  void vector(const std::string& name, int64_t length, float scale = 0.2f) {
    tensors_.push_back({name, {length}, randomValues(length, seed_++, scale), "F32"});
  }
  void embedding(const std::string& name, int64_t rows, int64_t columns) {
    tensors_.push_back({name, {rows, columns}, randomValues(rows * columns, seed_++, 1.0f), "F32"});
  }
  void linear(const std::string& name, int64_t out, int64_t in) {
    matrix(name + ".weight", out, in);
    vector(name + ".bias", out);
  }
  Status write(const fs::path& directory, const std::string& package, std::map<std::string, std::string> metadata) {
    const fs::path folder = directory / (package + ".mlpackage");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Error("Cannot create " + folder.string());
    metadata["hidden_size"] = std::to_string(shape_.hidden);
    return writeSafetensors(folder / "model.safetensors", tensors_, metadata);
  }

 private:
  GLiNER2HeadShape shape_;
  uint32_t seed_;
  std::vector<TensorToWrite> tensors_;
};

}  // namespace

Status writeGLiNER2Heads(const fs::path& directory, const GLiNER2HeadShape& shape) {
  const int64_t d = shape.hidden;
  {
    HeadWriter w(shape, shape.seed * 100 + 1);
    for (const std::string part : {"project_start", "project_end"}) {
      w.linear("span_rep_layer." + part + ".0", 4 * d, d);
      w.linear("span_rep_layer." + part + ".3", d, 4 * d);
    }
    w.linear("span_rep_layer.out_project.0", 4 * d, 2 * d);
    w.linear("span_rep_layer.out_project.3", d, 4 * d);
    VOXLET_TRY_STATUS(w.write(directory, "span_rep", {{"module", "span_rep"}, {"max_width", "8"}}));
  }
  {
    HeadWriter w(shape, shape.seed * 100 + 2);
    w.linear("0", 2 * d, d);
    w.linear("2", shape.countClasses, 2 * d);
    VOXLET_TRY_STATUS(w.write(directory, "count_pred", {{"module", "count_pred"}}));
  }
  for (int k = 1; k <= 5; ++k) {
    // The five packages share one set of weights, as the converter writes them.
    HeadWriter w(shape, shape.seed * 100 + 3);
    w.embedding("pos_embedding.weight", shape.positions, d);
    w.matrix("gru.weight_ih_l0", 3 * d, d);
    w.matrix("gru.weight_hh_l0", 3 * d, d);
    w.vector("gru.bias_ih_l0", 3 * d);
    w.vector("gru.bias_hh_l0", 3 * d);
    w.linear("projector.0", 4 * d, 2 * d);
    w.linear("projector.2", d, 4 * d);
    VOXLET_TRY_STATUS(
        w.write(directory, "count_embed_" + std::to_string(k), {{"module", "count_embed"}, {"count", std::to_string(k)}}));
  }
  if (shape.classifier) {
    HeadWriter w(shape, shape.seed * 100 + 4);
    w.linear("0", 2 * d, d);
    w.linear("2", 1, 2 * d);
    VOXLET_TRY_STATUS(w.write(directory, "classifier", {{"module", "classifier"}}));
  }
  return Status::success();
}

Status writeGLiNER2Tokenizer(const fs::path& directory) {
  const fs::path folder = directory / "tokenizer";
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::ofstream out(folder / "tokenizer.json", std::ios::binary | std::ios::trunc);
  out << R"({
  "normalizer": null,
  "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
  "added_tokens": [],
  "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": false, "vocab": [
    ["<unk>", 0], ["\u2581ann", -1], ["\u2581met", -1], ["\u2581bo", -1], ["\u2581", -2], ["a", -3], ["n", -3],
    ["m", -3], ["e", -3], ["t", -3], ["b", -3], ["o", -3], [".", -2]]}})";
  out.close();
  if (!out) return Error("Cannot write " + (folder / "tokenizer.json").string());
  return Status::success();
}

}  // namespace voxlet::testing
