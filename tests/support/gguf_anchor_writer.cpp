#include "support/gguf_anchor_writer.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace voxlet::testing {
namespace {

// GGUF version 3, little-endian.
enum GgufType : uint32_t { kUint32 = 4, kInt32 = 5, kFloat32 = 6, kString = 8, kArray = 9 };
enum GgmlType : uint32_t { kF32 = 0, kQ4_0 = 2 };
constexpr uint64_t kAlignment = 32;
constexpr size_t kQ40BlockBytes = 18;  // fp16 scale and 32 codes

class Writer {
 public:
  explicit Writer(std::ofstream& out) : out_(out) {}
  template <typename T>
  void value(T v) {
    out_.write(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void string(const std::string& text) {
    value<uint64_t>(text.size());
    out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  void key(const std::string& name, GgufType type) {
    string(name);
    value<uint32_t>(type);
  }
  void keyU32(const std::string& name, uint32_t v) {
    key(name, kUint32);
    value(v);
  }
  void keyF32(const std::string& name, float v) {
    key(name, kFloat32);
    value(v);
  }
  void keyString(const std::string& name, const std::string& v) {
    key(name, kString);
    string(v);
  }
  void pad() {
    const auto at = static_cast<uint64_t>(out_.tellp());
    for (uint64_t i = at; i % kAlignment != 0; ++i) out_.put(0);
  }

 private:
  std::ofstream& out_;
};

struct Tensor {
  std::string name;
  std::vector<uint64_t> shape;  // innermost first
  GgmlType type;
  uint64_t bytes() const {
    uint64_t count = 1;
    for (uint64_t n : shape) count *= n;
    return type == kF32 ? count * 4 : count / 32 * kQ40BlockBytes;
  }
};

}  // namespace

Status writeQwen3Q40Gguf(const std::filesystem::path& file, const Qwen3ModelShape& shape) {
  const uint64_t hidden = shape.hiddenSize, ff = shape.intermediateSize, headDim = shape.headDim;
  const uint64_t vocabulary = shape.vocabularySize;
  if (vocabulary == 0 || hidden % 32 != 0 || ff % 32 != 0) return Error("The anchor needs a set vocabulary and sizes in 32s");
  std::vector<Tensor> tensors{{"token_embd.weight", {hidden, vocabulary}, kQ4_0},
                              {"output_norm.weight", {hidden}, kF32}};
  for (int i = 0; i < shape.layerCount; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    const uint64_t q = headDim * shape.headCount, kv = headDim * shape.keyValueHeadCount;
    tensors.push_back({p + "attn_norm.weight", {hidden}, kF32});
    tensors.push_back({p + "attn_q.weight", {hidden, q}, kQ4_0});
    tensors.push_back({p + "attn_k.weight", {hidden, kv}, kQ4_0});
    tensors.push_back({p + "attn_v.weight", {hidden, kv}, kQ4_0});
    tensors.push_back({p + "attn_output.weight", {q, hidden}, kQ4_0});
    tensors.push_back({p + "attn_q_norm.weight", {headDim}, kF32});
    tensors.push_back({p + "attn_k_norm.weight", {headDim}, kF32});
    tensors.push_back({p + "ffn_norm.weight", {hidden}, kF32});
    tensors.push_back({p + "ffn_gate.weight", {hidden, ff}, kQ4_0});
    tensors.push_back({p + "ffn_up.weight", {hidden, ff}, kQ4_0});
    tensors.push_back({p + "ffn_down.weight", {ff, hidden}, kQ4_0});
  }

  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return Error("Cannot write " + file.string());
  Writer w(out);
  out.write("GGUF", 4);
  w.value<uint32_t>(3);
  w.value<uint64_t>(tensors.size());
  w.value<uint64_t>(16);  // key-value pairs below
  w.keyString("general.architecture", "qwen3");
  w.keyU32("qwen3.block_count", static_cast<uint32_t>(shape.layerCount));
  w.keyU32("qwen3.context_length", 40960);
  w.keyU32("qwen3.embedding_length", static_cast<uint32_t>(hidden));
  w.keyU32("qwen3.feed_forward_length", static_cast<uint32_t>(ff));
  w.keyU32("qwen3.attention.head_count", static_cast<uint32_t>(shape.headCount));
  w.keyU32("qwen3.attention.head_count_kv", static_cast<uint32_t>(shape.keyValueHeadCount));
  w.keyU32("qwen3.attention.key_length", static_cast<uint32_t>(headDim));
  w.keyU32("qwen3.attention.value_length", static_cast<uint32_t>(headDim));
  w.keyF32("qwen3.rope.freq_base", 1000000.0f);
  w.keyF32("qwen3.attention.layer_norm_rms_epsilon", 1e-6f);
  w.keyString("tokenizer.ggml.model", "gpt2");
  w.keyString("tokenizer.ggml.pre", "qwen2");
  w.key("tokenizer.ggml.tokens", kArray);
  w.value<uint32_t>(kString);
  w.value<uint64_t>(vocabulary);
  std::string token;
  for (uint64_t i = 0; i < vocabulary; ++i) {
    token.assign(1, 't');
    token += std::to_string(i);
    w.string(token);
  }
  w.key("tokenizer.ggml.token_type", kArray);
  w.value<uint32_t>(kInt32);
  w.value<uint64_t>(vocabulary);
  for (uint64_t i = 0; i < vocabulary; ++i) w.value<int32_t>(1);
  w.key("tokenizer.ggml.merges", kArray);
  w.value<uint32_t>(kString);
  w.value<uint64_t>(0);

  uint64_t offset = 0;
  for (const auto& tensor : tensors) {
    w.string(tensor.name);
    w.value<uint32_t>(static_cast<uint32_t>(tensor.shape.size()));
    for (uint64_t n : tensor.shape) w.value<uint64_t>(n);
    w.value<uint32_t>(tensor.type);
    w.value<uint64_t>(offset);
    offset += (tensor.bytes() + kAlignment - 1) / kAlignment * kAlignment;
  }
  w.pad();

  std::mt19937_64 random(shape.seed);
  std::vector<char> chunk;
  for (const auto& tensor : tensors) {
    chunk.assign(tensor.bytes(), 0);
    if (tensor.type == kF32) {
      const float one = 1.0f;
      for (size_t i = 0; i < chunk.size(); i += 4) std::memcpy(chunk.data() + i, &one, 4);
    } else {
      const uint16_t scale = 0x211F;  // fp16 0.01
      for (size_t block = 0; block < chunk.size(); block += kQ40BlockBytes) {
        std::memcpy(chunk.data() + block, &scale, 2);
        for (size_t i = 2; i < kQ40BlockBytes; ++i) chunk[block + i] = static_cast<char>(random());
      }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    w.pad();
  }
  out.close();
  if (!out) return Error("Cannot write " + file.string());
  return Status::success();
}

}  // namespace voxlet::testing
