#pragma once
// The pieces of a SentencePiece model file (the protobuf ModelProto that
// sentencepiece writes as "tokenizer.model"), in id order. Only the piece
// texts are read; scores, types and the trainer and normaliser specs are
// skipped. Pure function; thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace voxlet {

Result<std::vector<std::string>> readSentencePiecePieces(std::string_view modelProto);

}  // namespace voxlet
