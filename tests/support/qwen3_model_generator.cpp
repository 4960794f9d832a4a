#include "support/qwen3_model_generator.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace voxlet::testing {
namespace {

using Json = nlohmann::ordered_json;

const char* const kQwenSplitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const std::vector<std::string> kAddedTokens = {"<|endoftext|>", "<|im_start|>", "<|im_end|>", "<think>", "</think>"};

struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed) {}
  uint64_t next() {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
};

uint64_t hashName(const std::string& name, uint64_t seed) {
  uint64_t hash = 1469598103934665603ull ^ seed;
  for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

uint16_t toBf16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  bits += 0x7fff + ((bits >> 16) & 1);  // round to nearest even
  return static_cast<uint16_t>(bits >> 16);
}

std::string codepointToUtf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::vector<std::string> byteSymbols() {
  std::vector<std::string> symbols(256);
  int extra = 0;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    symbols[b] = codepointToUtf8(printable ? b : 256 + extra++);
  }
  return symbols;
}

struct TokenizerTables {
  std::vector<std::string> vocabulary;  // by id
  std::vector<std::pair<std::string, std::string>> merges;
  int addedStart = 0;
};

TokenizerTables buildTokenizer() {
  TokenizerTables tables;
  const auto symbols = byteSymbols();
  tables.vocabulary = symbols;
  std::map<std::string, bool> known;
  for (const auto& s : symbols) known[s] = true;
  for (const auto& word : kGeneratedTokenizerWords) {
    std::string current = symbols[static_cast<unsigned char>(word[0])];
    for (size_t i = 1; i < word.size(); ++i) {
      const std::string next = symbols[static_cast<unsigned char>(word[i])];
      if (!known[current + next]) {
        tables.merges.emplace_back(current, next);
        tables.vocabulary.push_back(current + next);
        known[current + next] = true;
      }
      current += next;
    }
  }
  tables.addedStart = static_cast<int>(tables.vocabulary.size());
  for (const auto& token : kAddedTokens) tables.vocabulary.push_back(token);
  return tables;
}

struct TensorSpec {
  std::string name;
  std::string dtype;
  std::vector<int64_t> shape;
  std::function<void(std::ostream&)> write;
  uint64_t bytes = 0;
};

void writeRandomWords(std::ostream& out, uint64_t count, uint64_t seed) {
  Random random(seed);
  std::vector<uint32_t> chunk;
  chunk.reserve(1 << 16);
  while (count > 0) {
    const uint64_t n = std::min<uint64_t>(count, 1 << 16);
    chunk.resize(n);
    for (uint64_t i = 0; i + 1 < n; i += 2) {
      const uint64_t word = random.next();
      chunk[i] = static_cast<uint32_t>(word);
      chunk[i + 1] = static_cast<uint32_t>(word >> 32);
    }
    if (n % 2) chunk[n - 1] = static_cast<uint32_t>(random.next());
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n * 4));
    count -= n;
  }
}

void writeBf16(std::ostream& out, uint64_t count, const std::function<float()>& value) {
  std::vector<uint16_t> chunk;
  while (count > 0) {
    const uint64_t n = std::min<uint64_t>(count, 1 << 16);
    chunk.resize(n);
    for (auto& v : chunk) v = toBf16(value());
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n * 2));
    count -= n;
  }
}

}  // namespace

const std::vector<std::string> kGeneratedTokenizerWords = {
    "hello", " world", " the", " and", "ing", "system", "user", "assistant", "\n\n", "Text", " text", "Hi",
    "Fix", " is", " of", "caf\xC3\xA9", "\xE4\xBD\xA0\xE5\xA5\xBD", "no", "_th", "ink", " you", " fix", "/no_think"};

std::string generatedTokenizerJson() {
  const TokenizerTables tables = buildTokenizer();
  Json vocab = Json::object();
  for (int id = 0; id < tables.addedStart; ++id) vocab[tables.vocabulary[id]] = id;
  Json merges = Json::array();
  for (const auto& [left, right] : tables.merges) merges.push_back(left + " " + right);
  Json added = Json::array();
  for (size_t i = 0; i < kAddedTokens.size(); ++i)
    added.push_back({{"id", tables.addedStart + static_cast<int>(i)},
                     {"content", kAddedTokens[i]},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", kAddedTokens[i][0] == '<' && kAddedTokens[i][1] == '|'}});
  Json root = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         Json::array({{{"type", "Split"},
                       {"pattern", {{"Regex", kQwenSplitPattern}}},
                       {"behavior", "Isolated"},
                       {"invert", false}},
                      {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}})}}},
      {"post_processor", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merges}}}};
  return root.dump(2);
}

Status writeQwen3ModelFolder(const std::filesystem::path& folder, const Qwen3ModelShape& requested) {
  VOXLET_TRY_STATUS(ensureDirectory(folder));
  const TokenizerTables tables = buildTokenizer();
  Qwen3ModelShape shape = requested;
  const int tokenizerSize = static_cast<int>(tables.vocabulary.size());
  if (shape.vocabularySize == 0) shape.vocabularySize = (tokenizerSize + 63) / 64 * 64;
  const int imEnd = tables.addedStart + 2;
  const int endOfText = tables.addedStart;

  Json config = {{"architectures", {"Qwen3ForCausalLM"}},
                 {"attention_bias", false},
                 {"bos_token_id", endOfText},
                 {"eos_token_id", imEnd},
                 {"head_dim", shape.headDim},
                 {"hidden_act", "silu"},
                 {"hidden_size", shape.hiddenSize},
                 {"intermediate_size", shape.intermediateSize},
                 {"max_position_embeddings", 40960},
                 {"model_type", "qwen3"},
                 {"num_attention_heads", shape.headCount},
                 {"num_hidden_layers", shape.layerCount},
                 {"num_key_value_heads", shape.keyValueHeadCount},
                 {"quantization", {{"group_size", shape.groupSize}, {"bits", 4}}},
                 {"rms_norm_eps", 1e-6},
                 {"rope_scaling", nullptr},
                 {"rope_theta", 1000000},
                 {"tie_word_embeddings", shape.tieWordEmbeddings},
                 {"torch_dtype", "bfloat16"},
                 {"vocab_size", shape.vocabularySize}};
  VOXLET_TRY_STATUS(writeFileAtomically(folder / "config.json", config.dump(2)));

  // Tensors, in name order as the hub writes them.
  std::map<std::string, TensorSpec> specs;
  auto quantized = [&](const std::string& name, int64_t rows, int64_t columns, double range) {
    const uint64_t seed = hashName(name, shape.seed);
    const int64_t groups = columns / shape.groupSize;
    specs[name + ".weight"] = {name + ".weight", "U32", {rows, columns / 8},
                               [=](std::ostream& out) { writeRandomWords(out, rows * columns / 8, seed); },
                               static_cast<uint64_t>(rows * columns / 2)};
    // Weights spread uniformly over about [-range, range], group by group.
    specs[name + ".scales"] = {name + ".scales", "BF16", {rows, groups},
                               [=](std::ostream& out) {
                                 Random random(seed ^ 0x5ca1e);
                                 writeBf16(out, rows * groups,
                                           [&] { return static_cast<float>(range * (0.5 + random.uniform()) * 2 / 15); });
                               },
                               static_cast<uint64_t>(rows * groups * 2)};
    specs[name + ".biases"] = {name + ".biases", "BF16", {rows, groups},
                               [=](std::ostream& out) {
                                 Random random(seed ^ 0xb1a5);
                                 writeBf16(out, rows * groups,
                                           [&] { return static_cast<float>(-range * (0.5 + random.uniform())); });
                               },
                               static_cast<uint64_t>(rows * groups * 2)};
  };
  auto norm = [&](const std::string& name, int64_t size) {
    const uint64_t seed = hashName(name, shape.seed);
    specs[name] = {name, "BF16", {size},
                   [=](std::ostream& out) {
                     Random random(seed);
                     writeBf16(out, size, [&] { return static_cast<float>(0.8 + 0.4 * random.uniform()); });
                   },
                   static_cast<uint64_t>(size * 2)};
  };
  const int64_t hidden = shape.hiddenSize;
  const int64_t queryWidth = static_cast<int64_t>(shape.headCount) * shape.headDim;
  const int64_t keyValueWidth = static_cast<int64_t>(shape.keyValueHeadCount) * shape.headDim;
  auto range = [](int64_t fanIn) { return std::sqrt(3.0 / static_cast<double>(fanIn)); };
  quantized("model.embed_tokens", shape.vocabularySize, hidden, 1.0);
  if (!shape.tieWordEmbeddings) quantized("lm_head", shape.vocabularySize, hidden, range(hidden));
  norm("model.norm.weight", hidden);
  for (int i = 0; i < shape.layerCount; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    norm(p + "input_layernorm.weight", hidden);
    norm(p + "post_attention_layernorm.weight", hidden);
    norm(p + "self_attn.q_norm.weight", shape.headDim);
    norm(p + "self_attn.k_norm.weight", shape.headDim);
    quantized(p + "self_attn.q_proj", queryWidth, hidden, range(hidden));
    quantized(p + "self_attn.k_proj", keyValueWidth, hidden, range(hidden));
    quantized(p + "self_attn.v_proj", keyValueWidth, hidden, range(hidden));
    quantized(p + "self_attn.o_proj", hidden, queryWidth, range(queryWidth));
    quantized(p + "mlp.gate_proj", shape.intermediateSize, hidden, range(hidden));
    quantized(p + "mlp.up_proj", shape.intermediateSize, hidden, range(hidden));
    quantized(p + "mlp.down_proj", hidden, shape.intermediateSize, range(shape.intermediateSize));
  }

  Json header = Json::object();
  header["__metadata__"] = {{"format", "mlx"}};
  uint64_t offset = 0;
  Json weightMap = Json::object();
  for (const auto& [name, spec] : specs) {
    header[name] = {{"dtype", spec.dtype}, {"shape", spec.shape}, {"data_offsets", {offset, offset + spec.bytes}}};
    offset += spec.bytes;
    weightMap[name] = "model.safetensors";
  }
  std::string headerText = header.dump();
  headerText.append((8 - headerText.size() % 8) % 8, ' ');
  {
    std::ofstream out(folder / "model.safetensors", std::ios::binary | std::ios::trunc);
    if (!out) return Error("Cannot write model.safetensors");
    uint64_t size = headerText.size();
    char sizeBytes[8];
    for (int i = 0; i < 8; ++i) sizeBytes[i] = static_cast<char>((size >> (8 * i)) & 0xff);
    out.write(sizeBytes, 8);
    out.write(headerText.data(), static_cast<std::streamsize>(headerText.size()));
    for (const auto& [name, spec] : specs) spec.write(out);
    if (!out) return Error("Cannot write model.safetensors");
  }
  Json index = {{"metadata", {{"total_size", offset}}}, {"weight_map", weightMap}};
  VOXLET_TRY_STATUS(writeFileAtomically(folder / "model.safetensors.index.json", index.dump(2)));

  VOXLET_TRY_STATUS(writeFileAtomically(folder / "tokenizer.json", generatedTokenizerJson()));
  Json vocab = Json::object();
  for (int id = 0; id < tables.addedStart; ++id) vocab[tables.vocabulary[id]] = id;
  VOXLET_TRY_STATUS(writeFileAtomically(folder / "vocab.json", vocab.dump()));
  std::string mergesText = "#version: 0.2\n";
  for (const auto& [left, right] : tables.merges) mergesText += left + " " + right + "\n";
  VOXLET_TRY_STATUS(writeFileAtomically(folder / "merges.txt", mergesText));
  Json addedTokens = Json::object();
  for (size_t i = 0; i < kAddedTokens.size(); ++i) addedTokens[kAddedTokens[i]] = tables.addedStart + static_cast<int>(i);
  VOXLET_TRY_STATUS(writeFileAtomically(folder / "added_tokens.json", addedTokens.dump(2)));
  Json specials = {{"eos_token", "<|im_end|>"}, {"pad_token", "<|endoftext|>"}};
  VOXLET_TRY_STATUS(writeFileAtomically(folder / "special_tokens_map.json", specials.dump(2)));
  Json tokenizerConfig = {{"model_max_length", 131072}, {"eos_token", "<|im_end|>"}, {"tokenizer_class", "Qwen2Tokenizer"}};
  VOXLET_TRY_STATUS(writeFileAtomically(folder / "tokenizer_config.json", tokenizerConfig.dump(2)));
  return Status::success();
}

}  // namespace voxlet::testing
