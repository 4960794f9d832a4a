#include "models/nemo/sentencepiece_model.h"

#include <optional>

#include "models/nemo/archive_reading.h"

namespace voxlet {

namespace {

Error refused(const std::string& text) { return Error("The tokenizer model " + text, kArchiveRefused); }

// Protocol-buffer wire format, as far as reading one message level needs.
class Wire {
 public:
  explicit Wire(std::string_view data) : data_(data) {}
  bool atEnd() const { return pos_ >= data_.size(); }

  Result<uint64_t> varint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return refused("is cut short");
      const auto byte = static_cast<unsigned char>(data_[pos_++]);
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    return refused("holds a malformed number");
  }

  // (field number, wire type); the payload of a length-delimited field in `bytes`.
  Result<std::pair<uint64_t, int>> field(std::string_view& bytes) {
    const uint64_t key = VOXLET_TRY(varint());
    const int type = static_cast<int>(key & 7);
    switch (type) {
      case 0: (void)VOXLET_TRY(varint()); break;
      case 1: VOXLET_TRY_STATUS(skip(8)); break;
      case 5: VOXLET_TRY_STATUS(skip(4)); break;
      case 2: {
        const uint64_t length = VOXLET_TRY(varint());
        if (length > data_.size() - pos_) return refused("is cut short");
        bytes = data_.substr(pos_, static_cast<size_t>(length));
        pos_ += static_cast<size_t>(length);
        break;
      }
      default: return refused("holds an unknown field type " + std::to_string(type));
    }
    return std::make_pair(key >> 3, type);
  }

 private:
  Status skip(size_t n) {
    if (n > data_.size() - pos_) return refused("is cut short");
    pos_ += n;
    return Status::success();
  }
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::vector<std::string>> readSentencePiecePieces(std::string_view modelProto) {
  std::vector<std::string> pieces;
  Wire model(modelProto);
  while (!model.atEnd()) {
    std::string_view payload;
    const auto [number, type] = VOXLET_TRY(model.field(payload));
    if (number != 1 || type != 2) continue;  // ModelProto.pieces = 1
    Wire piece(payload);
    std::optional<std::string> text;
    while (!piece.atEnd()) {
      std::string_view value;
      const auto [n, t] = VOXLET_TRY(piece.field(value));
      if (n == 1 && t == 2) text = std::string(value);  // SentencePiece.piece = 1
    }
    if (!text) return refused("holds a piece without text");
    pieces.push_back(std::move(*text));
  }
  if (pieces.empty()) return refused("holds no pieces");
  return pieces;
}

}  // namespace voxlet
