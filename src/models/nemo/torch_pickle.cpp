#include "models/nemo/torch_pickle.h"

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <optional>

namespace voxlet {

size_t elementSize(TorchDType type) {
  switch (type) {
    case TorchDType::float64:
    case TorchDType::int64: return 8;
    case TorchDType::float32:
    case TorchDType::int32: return 4;
    case TorchDType::float16:
    case TorchDType::bfloat16:
    case TorchDType::int16: return 2;
    case TorchDType::int8:
    case TorchDType::uint8:
    case TorchDType::boolean: return 1;
  }
  return 1;
}

std::string_view dtypeName(TorchDType type) {
  switch (type) {
    case TorchDType::float32: return "float32";
    case TorchDType::float16: return "float16";
    case TorchDType::bfloat16: return "bfloat16";
    case TorchDType::float64: return "float64";
    case TorchDType::int64: return "int64";
    case TorchDType::int32: return "int32";
    case TorchDType::int16: return "int16";
    case TorchDType::int8: return "int8";
    case TorchDType::uint8: return "uint8";
    case TorchDType::boolean: return "bool";
  }
  return "?";
}

int64_t TorchTensorRef::elementCount() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

bool TorchTensorRef::isContiguous() const {
  int64_t expected = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    if (shape[i] != 1 && stride[i] != expected) return false;
    expected *= shape[i];
  }
  return true;
}

namespace {

// Far above what a state dict needs (a 0.6B model's pickle makes about 20,000
// values), far below what would hurt.
constexpr size_t kMaxValues = 2'000'000;
constexpr size_t kMaxMemo = 1'000'000;
constexpr int kMaxDepth = 64;
constexpr size_t kMaxRank = 8;
constexpr int64_t kMaxElements = int64_t{1} << 40;
constexpr size_t kMaxGlobalName = 256;
// What the reader may hold: a fixed allowance plus a small multiple of the
// pickle's own size (a state dict's pickle needs well under 64 bytes of
// values per byte of opcodes).
constexpr size_t kBaseMemory = size_t{1} << 20;
constexpr size_t kMemoryPerByte = 64;

Error refused(const std::string& what) { return Error("The checkpoint's pickle " + what, kTorchPickleRefused); }

// Values live in one arena and refer to each other by index: nothing is freed
// recursively and no reference cycle can keep memory alive. A container takes
// children only until it is put into another one, so the depth recorded when
// it is nested stays true and no value can hold itself.
using ValueId = uint32_t;

struct Value {
  enum class Kind : uint8_t { none, boolean, integer, floating, string, bytes, tuple, list, dict, global, storage, tensor };
  Kind kind = Kind::none;
  bool nested = false;  // inside a container: takes no more children
  uint16_t depth = 1;
  uint32_t ref = 0;      // containers: their child list; storage, tensor: the tensor; global: its name; texts: length
  int64_t integer = 0;   // integer, boolean; texts: offset in the pickle
  double floating = 0;
};

const char* kindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::none: return "None";
    case Value::Kind::boolean: return "a bool";
    case Value::Kind::integer: return "an int";
    case Value::Kind::floating: return "a float";
    case Value::Kind::string: return "a string";
    case Value::Kind::bytes: return "bytes";
    case Value::Kind::tuple: return "a tuple";
    case Value::Kind::list: return "a list";
    case Value::Kind::dict: return "a dict";
    case Value::Kind::global: return "a global";
    case Value::Kind::storage: return "a storage";
    case Value::Kind::tensor: return "a tensor";
  }
  return "?";
}

const std::map<std::string, TorchDType>& storageTypes() {
  static const std::map<std::string, TorchDType> types = {
      {"torch.FloatStorage", TorchDType::float32},   {"torch.HalfStorage", TorchDType::float16},
      {"torch.BFloat16Storage", TorchDType::bfloat16}, {"torch.DoubleStorage", TorchDType::float64},
      {"torch.LongStorage", TorchDType::int64},      {"torch.IntStorage", TorchDType::int32},
      {"torch.ShortStorage", TorchDType::int16},     {"torch.CharStorage", TorchDType::int8},
      {"torch.ByteStorage", TorchDType::uint8},      {"torch.BoolStorage", TorchDType::boolean},
  };
  return types;
}

bool isAllowedGlobal(const std::string& name) {
  return name == "collections.OrderedDict" || name == "torch._utils._rebuild_tensor_v2" ||
         name == "torch._utils._rebuild_parameter" || storageTypes().count(name) > 0;
}

class Machine {
 public:
  explicit Machine(std::string_view data)
      : data_(data), budget_(kBaseMemory + kMemoryPerByte * std::min(data.size(), size_t{1} << 40)) {
    // None, False and True are shared: a run of them costs only stack slots.
    values_.push_back({});
    values_.push_back({Value::Kind::boolean, false, 1, 0, 0, 0});
    values_.push_back({Value::Kind::boolean, false, 1, 0, 1, 0});
  }

  Result<ValueId> run() {
    for (;;) {
      if (pos_ >= data_.size()) return refused("ends before its STOP opcode");
      const auto op = static_cast<unsigned char>(data_[pos_++]);
      if (op == '.') {
        if (stack_.size() != 1 || !marks_.empty()) return refused("stops with an unbalanced stack");
        return stack_.back();
      }
      VOXLET_TRY_STATUS(step(op));
    }
  }

  const Value& at(ValueId id) const { return values_[id]; }
  std::string_view text(const Value& v) const { return data_.substr(static_cast<size_t>(v.integer), v.ref); }
  const std::vector<ValueId>& children(const Value& v) const { return lists_[v.ref]; }
  const TorchTensorRef& tensor(const Value& v) const { return tensors_[v.ref]; }

 private:
  static constexpr ValueId kNone = 0, kFalse = 1, kTrue = 2;

  Status step(unsigned char op) {
    switch (op) {
      case 0x80: {  // PROTO
        auto v = VOXLET_TRY(u8());
        if (v < 2 || v > 4) return refused("uses protocol " + std::to_string(v) + " (2 to 4 are read)");
        return Status::success();
      }
      case 0x95:  // FRAME: a length hint only
        return skip(8);
      case '(': {
        VOXLET_TRY_STATUS(charge(sizeof(size_t)));
        marks_.push_back(stack_.size());
        return Status::success();
      }
      case ')': return pushContainer(Value::Kind::tuple, {});
      case ']': return pushContainer(Value::Kind::list, {});
      case '}': return pushContainer(Value::Kind::dict, {});
      case 'N': return push(kNone);
      case 0x88: return push(kTrue);
      case 0x89: return push(kFalse);
      case 'J': {
        auto raw = VOXLET_TRY(fixed<uint32_t>());
        int32_t signedValue;
        std::memcpy(&signedValue, &raw, 4);
        return pushInteger(signedValue);
      }
      case 'K': return pushInteger(static_cast<int64_t>(VOXLET_TRY(u8())));
      case 'M': return pushInteger(VOXLET_TRY(fixed<uint16_t>()));
      case 0x8a: {  // LONG1
        const auto n = VOXLET_TRY(u8());
        if (n > 8) return refused("holds an integer of " + std::to_string(n) + " bytes");
        auto bytes = VOXLET_TRY(take(n));
        uint64_t raw = 0;
        for (size_t i = 0; i < n; ++i) raw |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
        if (n > 0 && n < 8 && (static_cast<unsigned char>(bytes[n - 1]) & 0x80)) raw |= ~uint64_t{0} << (8 * n);
        int64_t value;
        std::memcpy(&value, &raw, 8);
        return pushInteger(value);
      }
      case 'G': {  // BINFLOAT, big-endian
        auto bytes = VOXLET_TRY(take(8));
        uint64_t raw = 0;
        for (size_t i = 0; i < 8; ++i) raw = (raw << 8) | static_cast<unsigned char>(bytes[i]);
        Value v{Value::Kind::floating};
        std::memcpy(&v.floating, &raw, 8);
        return pushNew(v);
      }
      case 'X': return pushText(Value::Kind::string, VOXLET_TRY(fixed<uint32_t>()));
      case 0x8c: return pushText(Value::Kind::string, VOXLET_TRY(u8()));
      case 'B': return pushText(Value::Kind::bytes, VOXLET_TRY(fixed<uint32_t>()));
      case 'C': return pushText(Value::Kind::bytes, VOXLET_TRY(u8()));
      case 'q': return memoPut(VOXLET_TRY(u8()));
      case 'r': return memoPut(VOXLET_TRY(fixed<uint32_t>()));
      case 0x94: return memoPut(memo_.size());
      case 'h': return memoGet(VOXLET_TRY(u8()));
      case 'j': return memoGet(VOXLET_TRY(fixed<uint32_t>()));
      case 'c': return global();
      case 't': {
        auto items = VOXLET_TRY(popToMark());
        return pushContainer(Value::Kind::tuple, std::move(items));
      }
      case 0x85:
      case 0x86:
      case 0x87: {
        const size_t n = op - 0x84u;
        if (stack_.size() < n + markFloor()) return refused("builds a tuple from too few values");
        std::vector<ValueId> items(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
        stack_.resize(stack_.size() - n);
        return pushContainer(Value::Kind::tuple, std::move(items));
      }
      case 'a': {
        auto value = VOXLET_TRY(pop());
        auto list = VOXLET_TRY(top(Value::Kind::list, "APPEND"));
        return adopt(list, {value});
      }
      case 'e': {
        auto items = VOXLET_TRY(popToMark());
        auto list = VOXLET_TRY(top(Value::Kind::list, "APPENDS"));
        return adopt(list, items);
      }
      case 's': {
        auto value = VOXLET_TRY(pop());
        auto key = VOXLET_TRY(pop());
        auto dict = VOXLET_TRY(top(Value::Kind::dict, "SETITEM"));
        return adopt(dict, {key, value});
      }
      case 'u': {
        auto items = VOXLET_TRY(popToMark());
        if (items.size() % 2 != 0) return refused("sets dict items from an odd number of values");
        auto dict = VOXLET_TRY(top(Value::Kind::dict, "SETITEMS"));
        return adopt(dict, items);
      }
      case 'b': {  // BUILD: only the attributes an OrderedDict state dict carries (_metadata)
        auto state = VOXLET_TRY(pop());
        auto target = VOXLET_TRY(top(Value::Kind::dict, "BUILD"));
        (void)target;
        const Value::Kind kind = values_[state].kind;
        if (kind != Value::Kind::dict && kind != Value::Kind::none)
          return refused("sets the state of a dict from " + std::string(kindName(kind)));
        return Status::success();
      }
      case 'Q': return persistentLoad();
      case 'R': return reduce();
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", op);
        return refused("uses opcode " + std::string(hex) + " at byte " + std::to_string(pos_ - 1) +
                       ", which a state dict never needs");
      }
    }
  }

  // --- reading ---
  Result<std::string_view> take(size_t n) {
    if (n > data_.size() - pos_) return refused("is cut short at byte " + std::to_string(pos_));
    auto out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  Status skip(size_t n) {
    auto taken = take(n);
    if (!taken.ok()) return taken.error();
    return Status::success();
  }
  Result<size_t> u8() {
    auto b = VOXLET_TRY(take(1));
    return static_cast<size_t>(static_cast<unsigned char>(b[0]));
  }
  template <typename T>
  Result<T> fixed() {
    auto b = VOXLET_TRY(take(sizeof(T)));
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(static_cast<unsigned char>(b[i])) << (8 * i));
    return value;
  }

  // --- memory, values and the stack ---
  // Every allocation is paid for first, so the total stays within the budget.
  Status charge(size_t bytes) {
    if (bytes > budget_ - used_) return refused("needs more memory than a pickle of its size can");
    used_ += bytes;
    return Status::success();
  }
  Result<ValueId> make(const Value& v) {
    if (values_.size() >= kMaxValues) return refused("builds more values than a state dict has");
    VOXLET_TRY_STATUS(charge(sizeof(Value)));
    values_.push_back(v);
    return static_cast<ValueId>(values_.size() - 1);
  }
  Status push(ValueId id) {
    if (stack_.size() >= kMaxValues) return refused("builds more values than a state dict has");
    VOXLET_TRY_STATUS(charge(sizeof(ValueId)));
    stack_.push_back(id);
    return Status::success();
  }
  Status pushNew(const Value& v) { return push(VOXLET_TRY(make(v))); }
  Status pushInteger(int64_t value) {
    Value v{Value::Kind::integer};
    v.integer = value;
    return pushNew(v);
  }
  Status pushText(Value::Kind kind, size_t length) {
    const size_t offset = pos_;
    VOXLET_TRY_STATUS(skip(length));
    Value v{kind};
    v.integer = static_cast<int64_t>(offset);
    v.ref = static_cast<uint32_t>(length);  // at most 2^32 - 1 by the opcode's own field
    return pushNew(v);
  }
  Status pushContainer(Value::Kind kind, const std::vector<ValueId>& items) {
    VOXLET_TRY_STATUS(charge(sizeof(std::vector<ValueId>)));
    Value v{kind};
    v.ref = static_cast<uint32_t>(lists_.size());
    lists_.emplace_back();
    const ValueId id = VOXLET_TRY(make(v));
    VOXLET_TRY_STATUS(adopt(id, items));
    return push(id);
  }
  // `container` takes `children`: it must not be inside another container
  // yet, and each child becomes nested (its depth fixed from then on).
  Status adopt(ValueId container, const std::vector<ValueId>& children) {
    if (values_[container].nested) return refused("fills a container after putting it inside another");
    VOXLET_TRY_STATUS(charge(children.size() * sizeof(ValueId)));
    int depth = values_[container].depth;
    for (ValueId c : children) {
      if (c == container) return refused("puts a container inside itself");
      depth = std::max(depth, values_[c].depth + 1);
    }
    if (depth > kMaxDepth) return refused("nests values deeper than " + std::to_string(kMaxDepth));
    values_[container].depth = static_cast<uint16_t>(depth);
    auto& list = lists_[values_[container].ref];
    for (ValueId c : children) {
      values_[c].nested = true;
      list.push_back(c);
    }
    return Status::success();
  }
  size_t markFloor() const { return marks_.empty() ? 0 : marks_.back(); }
  Result<ValueId> pop() {
    if (stack_.size() <= markFloor()) return refused("pops from an empty stack at byte " + std::to_string(pos_ - 1));
    const ValueId v = stack_.back();
    stack_.pop_back();
    return v;
  }
  Result<ValueId> top(Value::Kind kind, const char* op) {
    if (stack_.size() <= markFloor()) return refused(std::string("uses ") + op + " on an empty stack");
    if (values_[stack_.back()].kind != kind)
      return refused(std::string("uses ") + op + " on " + kindName(values_[stack_.back()].kind));
    return stack_.back();
  }
  Result<std::vector<ValueId>> popToMark() {
    if (marks_.empty()) return refused("closes a MARK that was never set");
    const size_t mark = marks_.back();
    marks_.pop_back();
    std::vector<ValueId> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
    stack_.resize(mark);
    return items;
  }
  Status memoPut(size_t index) {
    if (stack_.size() <= markFloor()) return refused("memoizes from an empty stack");
    if (index >= kMaxMemo) return refused("uses memo slot " + std::to_string(index));
    if (index >= memo_.size()) {
      VOXLET_TRY_STATUS(charge((index + 1 - memo_.size()) * sizeof(ValueId)));
      memo_.resize(index + 1, kUnset);
    }
    memo_[index] = stack_.back();
    return Status::success();
  }
  Status memoGet(size_t index) {
    if (index >= memo_.size() || memo_[index] == kUnset)
      return refused("reads memo slot " + std::to_string(index) + ", never set");
    return push(memo_[index]);
  }

  // --- the few calls a state dict makes ---
  Status global() {
    auto module = VOXLET_TRY(line());
    auto name = VOXLET_TRY(line());
    const std::string full = module + "." + name;
    if (!isAllowedGlobal(full)) return refused("refers to " + full + ", which a state dict never needs");
    VOXLET_TRY_STATUS(charge(sizeof(std::string) + full.size()));
    Value v{Value::Kind::global};
    v.ref = static_cast<uint32_t>(names_.size());
    names_.push_back(full);
    return pushNew(v);
  }
  const std::string& name(const Value& v) const { return names_[v.ref]; }
  Result<std::string> line() {
    const size_t end = data_.find('\n', pos_);
    if (end == std::string_view::npos) return refused("is cut short inside a GLOBAL");
    if (end - pos_ > kMaxGlobalName) return refused("names a global longer than " + std::to_string(kMaxGlobalName) + " bytes");
    std::string text(data_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return text;
  }
  const Value& item(const Value& container, size_t i) const { return values_[children(container)[i]]; }

  Status persistentLoad() {
    const Value& pid = values_[VOXLET_TRY(pop())];
    if (pid.kind != Value::Kind::tuple || children(pid).size() != 5 || item(pid, 0).kind != Value::Kind::string ||
        text(item(pid, 0)) != "storage")
      return refused("loads a persistent object that is not a storage");
    const Value& type = item(pid, 1);
    const Value& key = item(pid, 2);
    const Value& count = item(pid, 4);
    if (type.kind != Value::Kind::global || !storageTypes().count(name(type)))
      return refused("loads a storage of an unknown type");
    const std::string_view keyText = key.kind == Value::Kind::string ? text(key) : std::string_view();
    if (keyText.empty() || keyText.size() > 64 ||
        keyText.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_") !=
            std::string_view::npos)
      return refused("names a storage with an unusable key");
    if (count.kind != Value::Kind::integer || count.integer < 0 || count.integer > kMaxElements)
      return refused("gives a storage an unusable size");
    TorchTensorRef t;
    t.dtype = storageTypes().at(name(type));
    t.storageKey = std::string(keyText);
    t.storageElements = count.integer;
    return pushTensor(Value::Kind::storage, std::move(t));
  }
  Status pushTensor(Value::Kind kind, TorchTensorRef t) {
    VOXLET_TRY_STATUS(charge(sizeof(TorchTensorRef) + t.storageKey.size() + 2 * kMaxRank * sizeof(int64_t)));
    Value v{kind};
    v.ref = static_cast<uint32_t>(tensors_.size());
    tensors_.push_back(std::move(t));
    return pushNew(v);
  }

  Status reduce() {
    const ValueId argsId = VOXLET_TRY(pop());
    const ValueId callableId = VOXLET_TRY(pop());
    const Value& callable = values_[callableId];
    const Value& args = values_[argsId];
    if (callable.kind != Value::Kind::global) return refused("calls " + std::string(kindName(callable.kind)));
    const std::string function = name(callable);
    if (args.kind != Value::Kind::tuple) return refused("calls " + function + " without an argument tuple");
    const std::vector<ValueId> a = children(args);
    if (function == "collections.OrderedDict") {
      if (!a.empty()) return refused("calls collections.OrderedDict with arguments");
      return pushContainer(Value::Kind::dict, {});
    }
    if (function == "torch._utils._rebuild_parameter") {
      if (a.size() < 1 || values_[a[0]].kind != Value::Kind::tensor) return refused("rebuilds a parameter from no tensor");
      return push(a[0]);
    }
    if (function == "torch._utils._rebuild_tensor_v2") return rebuildTensor(a);
    return refused("calls " + function + ", which a state dict never needs");
  }

  Status rebuildTensor(const std::vector<ValueId>& ids) {
    // (storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
    if (ids.size() < 6 || ids.size() > 7 || values_[ids[0]].kind != Value::Kind::storage ||
        values_[ids[1]].kind != Value::Kind::integer || values_[ids[2]].kind != Value::Kind::tuple ||
        values_[ids[3]].kind != Value::Kind::tuple)
      return refused("rebuilds a tensor from unexpected arguments");
    TorchTensorRef t = tensor(values_[ids[0]]);
    t.storageOffset = values_[ids[1]].integer;
    const auto& sizes = children(values_[ids[2]]);
    const auto& strides = children(values_[ids[3]]);
    if (sizes.size() != strides.size() || sizes.size() > kMaxRank) return refused("rebuilds a tensor of unusable rank");
    for (size_t i = 0; i < sizes.size(); ++i) {
      const Value& d = values_[sizes[i]];
      const Value& s = values_[strides[i]];
      if (d.kind != Value::Kind::integer || s.kind != Value::Kind::integer || d.integer < 0 || s.integer < 0 ||
          d.integer > kMaxElements || s.integer > kMaxElements)
        return refused("rebuilds a tensor with an unusable size or stride");
      t.shape.push_back(d.integer);
      t.stride.push_back(s.integer);
    }
    // The view must lie inside its storage.
    int64_t elements = 1;
    int64_t lastIndex = t.storageOffset;
    for (size_t i = 0; i < t.shape.size(); ++i) {
      if (__builtin_mul_overflow(elements, t.shape[i], &elements) || elements > kMaxElements)
        return refused("rebuilds a tensor of too many elements");
      int64_t reach = 0;
      if (t.shape[i] > 0 && (__builtin_mul_overflow(t.shape[i] - 1, t.stride[i], &reach) ||
                             __builtin_add_overflow(lastIndex, reach, &lastIndex)))
        return refused("rebuilds a tensor that reaches past its storage");
    }
    if (t.storageOffset < 0 || (elements > 0 && lastIndex >= t.storageElements))
      return refused("rebuilds a tensor that reaches past its storage");
    return pushTensor(Value::Kind::tensor, std::move(t));
  }

  static constexpr ValueId kUnset = std::numeric_limits<ValueId>::max();

  std::string_view data_;
  size_t pos_ = 0;
  const size_t budget_;
  size_t used_ = 0;
  std::vector<Value> values_;
  std::vector<std::vector<ValueId>> lists_;
  std::vector<TorchTensorRef> tensors_;
  std::vector<std::string> names_;
  std::vector<ValueId> stack_;
  std::vector<size_t> marks_;
  std::vector<ValueId> memo_;
};

}  // namespace

Result<TorchStateDict> readTorchStateDict(std::string_view pickle) {
  Machine machine(pickle);
  const ValueId rootId = VOXLET_TRY(machine.run());
  const Value& root = machine.at(rootId);
  if (root.kind != Value::Kind::dict) return refused("holds " + std::string(kindName(root.kind)) + ", not a state dict");
  // Dict entries are kept as key, value, key, value.
  const Value* dict = &root;
  const auto& rootEntries = machine.children(root);
  for (size_t i = 0; i + 1 < rootEntries.size(); i += 2) {
    const Value& key = machine.at(rootEntries[i]);
    const Value& value = machine.at(rootEntries[i + 1]);
    if (key.kind == Value::Kind::string && machine.text(key) == "state_dict" && value.kind == Value::Kind::dict)
      dict = &value;
  }

  TorchStateDict out;
  std::map<std::string, size_t, std::less<>> index;
  const auto& entries = machine.children(*dict);
  for (size_t i = 0; i + 1 < entries.size(); i += 2) {
    const Value& key = machine.at(entries[i]);
    const Value& value = machine.at(entries[i + 1]);
    if (key.kind != Value::Kind::string) return refused("keys the state dict by " + std::string(kindName(key.kind)));
    if (value.kind != Value::Kind::tensor) continue;  // plain extras (versions, counters)
    const std::string_view name = machine.text(key);
    if (auto found = index.find(name); found != index.end()) {
      out[found->second].second = machine.tensor(value);
    } else {
      index.emplace(std::string(name), out.size());
      out.emplace_back(std::string(name), machine.tensor(value));
    }
  }
  return out;
}

}  // namespace voxlet
