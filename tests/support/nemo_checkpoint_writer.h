#pragma once
// Writes NeMo checkpoints (.nemo) of Parakeet TDT the way NeMo and PyTorch
// lay them out: a tar of model_config.yaml, a SentencePiece tokenizer model
// and model_weights.ckpt, the zip torch.save writes (a protocol-2 pickle of
// an OrderedDict of _rebuild_tensor_v2 calls, one storage member per tensor).
//
// writeParakeetNemo reads a Parakeet ggml file (from writeParakeetModel) and
// writes a checkpoint of the very same weights under NeMo's names and
// layouts (conv kernels with their unit dimensions, LSTM gates in PyTorch's
// order and two biases whose sum is the port's one, batch-norm variances
// without the eps the port folds in, an int64 batch counter, the
// featurizer's filter bank and window), so its conversion can be compared
// with the ggml file byte for byte. It inverts the converter, so it proves
// the containers and the refusals, not the conventions: those rest on the
// PyTorch reference in tests/reference. The pieces are public for tests that
// build damaged checkpoints.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace voxlet::testing {

// A protocol-2 pickle, opcode by opcode.
class PickleWriter {
 public:
  PickleWriter();  // PROTO 2
  PickleWriter& op(char opcode);
  PickleWriter& raw(const std::string& bytes);
  PickleWriter& global(const std::string& module, const std::string& name);
  PickleWriter& string(const std::string& text);  // BINUNICODE
  PickleWriter& integer(int64_t value);           // BININT or LONG1
  PickleWriter& mark() { return op('('); }
  PickleWriter& tuple() { return op('t'); }
  PickleWriter& emptyTuple() { return op(')'); }
  PickleWriter& reduce() { return op('R'); }
  PickleWriter& orderedDict();  // collections.OrderedDict()
  // torch._utils._rebuild_tensor_v2(storage, offset, shape, stride, False, OrderedDict())
  PickleWriter& tensor(const std::string& storageType, const std::string& key, int64_t storageElements,
                       int64_t offset, const std::vector<int64_t>& shape);
  std::string finish();  // STOP
  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

struct NemoTensor {
  std::string name;
  std::string storageType = "FloatStorage";  // torch.<type>
  std::vector<int64_t> shape;
  std::string data;  // little-endian elements
};

// The pickle of an OrderedDict of `tensors`, each in storage "<index>".
std::string statePickle(const std::vector<NemoTensor>& tensors);
// torch.save's zip of a state dict: <archive>/data.pkl, byteorder, data/<i>, version.
std::string torchCheckpointZip(const std::vector<NemoTensor>& tensors, const std::string& archive = "model_weights");
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& members);
// A ustar archive; names as given.
std::string tarArchive(const std::vector<std::pair<std::string, std::string>>& members);
// A SentencePiece ModelProto holding `pieces` (all NORMAL, score 0).
std::string sentencePieceModel(const std::vector<std::string>& pieces);

struct NemoWriteOptions {
  bool halfStorages = false;  // f16 matrices kept as HalfStorage (else widened to FloatStorage)
  bool gzip = false;          // the tar gzip-compressed, as older NeMo releases wrote it
  std::string config;         // model_config.yaml; empty: one derived from the ggml header
  std::vector<NemoTensor> extraTensors;
  std::vector<std::string> dropTensors;  // NeMo names left out
};

// The members of the checkpoint, before they are put in the tar.
struct NemoContents {
  std::string config;
  std::string tokenizer;
  std::vector<NemoTensor> tensors;
};
bool readParakeetGgmlAsNemo(const std::filesystem::path& ggml, NemoContents& out, bool halfStorages);
bool writeNemo(const std::filesystem::path& nemo, const NemoContents& contents, bool gzip);

bool writeParakeetNemo(const std::filesystem::path& ggml, const std::filesystem::path& nemo,
                       const NemoWriteOptions& options = {});

}  // namespace voxlet::testing
