#pragma once
// A reader of Hugging Face "tokenizer.json" files with encode and decode, for
// the two model kinds the app loads: byte-level BPE (GPT-2 style, as Qwen3
// uses: a split pattern run as an ICU regex, byte-to-character mapping, ranked
// merges) and Unigram with the Metaspace pre-tokenizer (SentencePiece style,
// Viterbi over piece scores, optional byte fallback). Added tokens (such as
// "<|im_start|>") are recognised in the text before anything else.
//
// `encode` adds no begin/end tokens: callers put in what their prompt format
// wants. `decode` turns every id back into text, added tokens included.
//
// Thread-safety: immutable after creation; encode/decode are safe from any
// thread. Ownership: owns its tables.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace voxlet {

class Tokenizer {
 public:
  static Result<std::unique_ptr<Tokenizer>> fromFile(const std::filesystem::path& path);
  static Result<std::unique_ptr<Tokenizer>> fromJson(std::string_view json);
  virtual ~Tokenizer() = default;

  virtual std::vector<int> encode(std::string_view text) const = 0;
  virtual std::string decode(std::span<const int> ids) const = 0;
  // The id of a vocabulary entry or added token written exactly so.
  virtual std::optional<int> tokenId(std::string_view token) const = 0;
  // One more than the largest id.
  virtual int vocabularySize() const = 0;
};

}  // namespace voxlet
