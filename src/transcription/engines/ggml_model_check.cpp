#include "transcription/engines/ggml_model_check.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <system_error>

#include "ggml.h"

namespace voxlet {
namespace {

constexpr uint32_t kGgmlMagic = 0x67676d6c;

// Sequential reader that never reads past the end it measured first.
class Reader {
 public:
  explicit Reader(const std::filesystem::path& path) : in_(path, std::ios::binary) {
    std::error_code ec;
    size_ = std::filesystem::file_size(path, ec);
    if (ec) size_ = 0;
  }
  bool open() const { return in_.is_open(); }
  uint64_t remaining() const { return size_ - offset_; }
  bool atEnd() const { return offset_ == size_; }
  uint64_t offset() const { return offset_; }

  bool readI32(int32_t& out) { return readRaw(&out, sizeof out); }
  bool readU32(uint32_t& out) { return readRaw(&out, sizeof out); }
  bool readString(uint32_t length, std::string& out) {
    if (length > remaining()) return false;
    out.resize(length);
    return length == 0 || readRaw(out.data(), length);
  }
  bool skip(uint64_t bytes) {
    if (bytes > remaining()) return false;
    offset_ += bytes;
    in_.seekg(static_cast<std::streamoff>(offset_));
    return static_cast<bool>(in_);
  }

 private:
  bool readRaw(void* out, size_t bytes) {
    if (bytes > remaining()) return false;
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(bytes));
    if (!in_) return false;
    offset_ += bytes;
    return true;
  }

  std::ifstream in_;
  uint64_t size_ = 0;
  uint64_t offset_ = 0;
};

Error invalid(const std::string& why) { return Error("Invalid model file: " + why); }

bool inRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

Status checkFtype(int32_t ftype) {
  if (ftype < 0) return invalid("bad ftype");
  const int32_t base = ftype % WSP_GGML_QNT_VERSION_FACTOR;
  if (wsp_ggml_ftype_to_wsp_ggml_type(static_cast<wsp_ggml_ftype>(base)) == WSP_GGML_TYPE_COUNT)
    return invalid("bad ftype");
  return Status::success();
}

Status checkFloatTable(Reader& r, int32_t rows, int32_t cols, const char* what) {
  if (rows < 0 || cols < 0) return invalid(std::string("negative size of ") + what);
  const uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * sizeof(float);
  if (!r.skip(bytes)) return invalid(std::string("truncated ") + what);
  return Status::success();
}

// Reads `count` length-prefixed words; reports whether `wanted` was among them.
Status checkVocab(Reader& r, int32_t count, const std::string& wanted, bool& found) {
  found = false;
  std::string word;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t length = 0;
    if (!r.readU32(length)) return invalid("truncated vocabulary");
    if (length > 4096) return invalid("vocabulary entry too long");
    if (!r.readString(length, word)) return invalid("truncated vocabulary");
    if (word == wanted) found = true;
  }
  return Status::success();
}

// Walks every tensor record up to the end of the file; `records`, when given,
// collects them.
Status checkTensors(Reader& r, std::vector<GgmlTensorRecord>* records = nullptr) {
  int tensors = 0;
  while (!r.atEnd()) {
    int32_t dims = 0, nameLength = 0, type = 0;
    if (!r.readI32(dims) || !r.readI32(nameLength) || !r.readI32(type)) return invalid("truncated tensor header");
    if (!inRange(dims, 1, 4)) return invalid("bad tensor rank");
    if (!inRange(nameLength, 1, 512)) return invalid("bad tensor name");
    if (!inRange(type, 0, WSP_GGML_TYPE_COUNT - 1)) return invalid("unknown tensor type");
    const auto ggmlType = static_cast<wsp_ggml_type>(type);
    const int64_t block = wsp_ggml_blck_size(ggmlType);
    const size_t typeSize = wsp_ggml_type_size(ggmlType);
    if (block <= 0 || typeSize == 0) return invalid("unknown tensor type");
    GgmlTensorRecord record;
    record.type = type;
    record.dims = dims;
    int64_t elements = 1;
    for (int32_t i = 0; i < dims; ++i) {
      int32_t ne = 0;
      if (!r.readI32(ne)) return invalid("truncated tensor header");
      if (ne < 1) return invalid("bad tensor shape");
      record.ne[static_cast<size_t>(i)] = ne;
      elements *= ne;
      // The loaders count elements in 32-bit integers.
      if (elements > std::numeric_limits<int32_t>::max()) return invalid("tensor too large");
    }
    if (elements % block != 0) return invalid("bad tensor shape");
    if (records) {
      if (!r.readString(static_cast<uint32_t>(nameLength), record.name)) return invalid("truncated tensor name");
    } else if (!r.skip(static_cast<uint64_t>(nameLength))) {
      return invalid("truncated tensor name");
    }
    record.dataOffset = r.offset();
    const uint64_t bytes = static_cast<uint64_t>(elements / block) * typeSize;
    if (!r.skip(bytes)) return invalid("truncated tensor data");
    if (records) records->push_back(std::move(record));
    ++tensors;
  }
  if (tensors == 0) return invalid("no tensors");
  return Status::success();
}

Status openAndCheckMagic(Reader& r, const std::filesystem::path& path) {
  if (!r.open()) return Error("Cannot open model file: " + path.string());
  uint32_t magic = 0;
  if (!r.readU32(magic) || magic != kGgmlMagic) return invalid("not a ggml model");
  return Status::success();
}

}  // namespace

Status checkWhisperModelFile(const std::filesystem::path& path, std::vector<GgmlTensorRecord>* tensors) {
  Reader r(path);
  VOXLET_TRY_STATUS(openAndCheckMagic(r, path));
  std::array<int32_t, 11> h{};
  for (auto& v : h)
    if (!r.readI32(v)) return invalid("truncated header");
  const auto [vocab, audioCtx, audioState, audioHead, audioLayer, textCtx, textState, textHead, textLayer, mels, ftype] = h;
  // Special token ids are fixed in whisper.cpp (the timestamp base is 50363),
  // so a smaller vocabulary makes it index past its tables.
  if (!inRange(vocab, 50364, 1 << 20)) return invalid("bad vocabulary size");
  if (!inRange(audioCtx, 1, 1 << 16) || !inRange(textCtx, 1, 1 << 16)) return invalid("bad context size");
  if (!inRange(audioState, 1, 1 << 14) || textState != audioState) return invalid("bad state size");
  if (!inRange(audioHead, 1, 1024) || audioState % audioHead != 0) return invalid("bad head count");
  if (!inRange(textHead, 1, 1024) || textState % textHead != 0) return invalid("bad head count");
  if (!inRange(audioLayer, 1, 256) || !inRange(textLayer, 1, 256)) return invalid("bad layer count");
  if (!inRange(mels, 1, 512)) return invalid("bad mel count");
  VOXLET_TRY_STATUS(checkFtype(ftype));

  int32_t filterMels = 0, filterFft = 0;
  if (!r.readI32(filterMels) || !r.readI32(filterFft)) return invalid("truncated mel filters");
  if (!inRange(filterMels, 1, 512) || !inRange(filterFft, 1, 8192)) return invalid("bad mel filters");
  VOXLET_TRY_STATUS(checkFloatTable(r, filterMels, filterFft, "mel filters"));

  int32_t words = 0;
  if (!r.readI32(words)) return invalid("truncated vocabulary");
  if (!inRange(words, 0, vocab)) return invalid("bad vocabulary count");
  bool hasBlank = false;
  VOXLET_TRY_STATUS(checkVocab(r, words, " ", hasBlank));
  // whisper_full looks the blank token up unconditionally.
  if (!hasBlank) return invalid("vocabulary lacks the blank token");
  std::vector<GgmlTensorRecord> records;
  VOXLET_TRY_STATUS(checkTensors(r, tensors ? &records : nullptr));
  if (tensors) *tensors = std::move(records);
  return Status::success();
}

Status checkParakeetModelFile(const std::filesystem::path& path) {
  Reader r(path);
  VOXLET_TRY_STATUS(openAndCheckMagic(r, path));
  // Order in the file: n_vocab, n_audio_ctx, n_audio_state, n_audio_head,
  // n_audio_layer, n_mels, ftype, n_fft, subsampling_factor,
  // n_subsampling_channels, n_conv_kernel, n_pred_dim, n_pred_layers,
  // n_tdt_durations, n_max_tokens; each at most the 0.6B model's value.
  constexpr std::array<int32_t, 15> kMax = {8192, 5000, 1024, 8, 24, 128, 0, 512, 8, 256, 9, 640, 2, 5, 10};
  std::array<int32_t, 15> h{};
  for (size_t i = 0; i < h.size(); ++i) {
    if (!r.readI32(h[i])) return invalid("truncated header");
    if (i == 6) continue;
    if (!inRange(h[i], 1, kMax[i])) return invalid("bad hyper-parameter");
  }
  VOXLET_TRY_STATUS(checkFtype(h[6]));
  // Three stride-2 convolutions: the feature count is n_mels / 8 channels.
  if (h[5] != 128 || h[8] != 8) return invalid("unsupported mel layout");
  if (h[2] % h[3] != 0) return invalid("bad head count");

  int32_t filterMels = 0, filterBins = 0;
  if (!r.readI32(filterMels) || !r.readI32(filterBins)) return invalid("truncated mel filters");
  if (!inRange(filterMels, 1, 512) || !inRange(filterBins, 1, 8192)) return invalid("bad mel filters");
  VOXLET_TRY_STATUS(checkFloatTable(r, filterMels, filterBins, "mel filters"));

  int32_t window = 0;
  if (!r.readI32(window)) return invalid("truncated window");
  if (!inRange(window, 1, 8192)) return invalid("bad window");
  VOXLET_TRY_STATUS(checkFloatTable(r, 1, window, "window"));
  if (!r.skip(static_cast<uint64_t>(h[13]) * sizeof(uint32_t))) return invalid("truncated durations");

  int32_t words = 0;
  if (!r.readI32(words)) return invalid("truncated vocabulary");
  // The blank token takes the id after the last word and must match the
  // prediction network's last embedding row.
  if (words != h[0]) return invalid("bad vocabulary count");
  bool unused = false;
  VOXLET_TRY_STATUS(checkVocab(r, words, "", unused));
  return checkTensors(r);
}

}  // namespace voxlet
