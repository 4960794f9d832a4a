#pragma once
// A strict reader of the pickle that a PyTorch checkpoint keeps its state dict
// in (torch.save's "data.pkl"). Pickle is a small program for a stack machine
// whose GLOBAL and REDUCE opcodes can call anything Python can import; this
// reader runs none of it. It understands only the opcodes a state dict is
// written with (protocols 2 to 4) and only these callables:
//   collections.OrderedDict()                        an empty dict
//   torch._utils._rebuild_tensor_v2(storage, ...)    a tensor view of a storage
//   torch._utils._rebuild_parameter(tensor, ...)     the same tensor
// and the storage classes torch.<Type>Storage through persistent ids. Any
// other global, opcode or shape is refused with an error that names it.
// Sizes are bounded (memo, stack, nesting, tensor rank and element counts)
// and every allocation is counted against a budget of a small multiple of the
// pickle's size, so a hostile file costs at most that much memory. Values
// refer to each other by index in one arena: no recursion on the way out, and
// no value can contain itself.
// Pure functions; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace voxlet {

enum class TorchDType { float32, float16, bfloat16, float64, int64, int32, int16, int8, uint8, boolean };
size_t elementSize(TorchDType type);
std::string_view dtypeName(TorchDType type);

// A tensor as the pickle describes it: a view (offset and strides in
// elements) of a storage kept beside the pickle under `storageKey`.
struct TorchTensorRef {
  TorchDType dtype = TorchDType::float32;
  std::string storageKey;
  int64_t storageElements = 0;
  int64_t storageOffset = 0;
  std::vector<int64_t> shape;
  std::vector<int64_t> stride;

  int64_t elementCount() const;
  // Row-major with no gaps: the view is one run of bytes in its storage.
  bool isContiguous() const;
};

using TorchStateDict = std::vector<std::pair<std::string, TorchTensorRef>>;

// Error code of a pickle this reader refuses.
inline constexpr int kTorchPickleRefused = 2701;

// The name → tensor entries of the pickled state dict, in file order. A dict
// holding the state dict under "state_dict" (a training checkpoint) is
// looked into.
Result<TorchStateDict> readTorchStateDict(std::string_view pickle);

}  // namespace voxlet
