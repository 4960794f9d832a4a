#include "models/nemo/torch_pickle.h"

#include <cstring>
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

Error refused(const std::string& what) { return Error("The checkpoint's pickle " + what, kTorchPickleRefused); }

struct Value;
using ValuePtr = std::shared_ptr<Value>;

struct Value {
  enum class Kind { none, boolean, integer, floating, string, bytes, tuple, list, dict, global, storage, tensor };
  Kind kind = Kind::none;
  int depth = 1;
  int64_t integer = 0;
  double floating = 0;
  std::string text;  // string, bytes, a global's "module.name"
  std::vector<ValuePtr> items;
  std::vector<std::pair<ValuePtr, ValuePtr>> entries;
  TorchTensorRef tensor;  // storage: dtype, key, element count; tensor: all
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
  explicit Machine(std::string_view data) : data_(data) {}

  Result<ValuePtr> run() {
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

 private:
  Status step(unsigned char op) {
    switch (op) {
      case 0x80: {  // PROTO
        auto v = VOXLET_TRY(u8());
        if (v < 2 || v > 4) return refused("uses protocol " + std::to_string(v) + " (2 to 4 are read)");
        return Status::success();
      }
      case 0x95:  // FRAME: a length hint only
        return skip(8);
      case '(': marks_.push_back(stack_.size()); return Status::success();
      case ')': return push(make(Value::Kind::tuple));
      case ']': return push(make(Value::Kind::list));
      case '}': return push(make(Value::Kind::dict));
      case 'N': return push(make(Value::Kind::none));
      case 0x88:
      case 0x89: {
        auto v = make(Value::Kind::boolean);
        v->integer = op == 0x88;
        return push(v);
      }
      case 'J': {
        auto raw = VOXLET_TRY(fixed<uint32_t>());
        int32_t signedValue;
        std::memcpy(&signedValue, &raw, 4);
        return pushInteger(signedValue);
      }
      case 'K': return pushInteger(VOXLET_TRY(u8()));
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
        auto v = make(Value::Kind::floating);
        std::memcpy(&v->floating, &raw, 8);
        return push(v);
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
        std::vector<ValuePtr> items(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
        stack_.resize(stack_.size() - n);
        return pushContainer(Value::Kind::tuple, std::move(items));
      }
      case 'a': {
        auto value = VOXLET_TRY(pop());
        auto list = VOXLET_TRY(top(Value::Kind::list, "APPEND"));
        return append(*list, {value});
      }
      case 'e': {
        auto items = VOXLET_TRY(popToMark());
        auto list = VOXLET_TRY(top(Value::Kind::list, "APPENDS"));
        return append(*list, std::move(items));
      }
      case 's': {
        auto value = VOXLET_TRY(pop());
        auto key = VOXLET_TRY(pop());
        auto dict = VOXLET_TRY(top(Value::Kind::dict, "SETITEM"));
        return setItems(*dict, {key, value});
      }
      case 'u': {
        auto items = VOXLET_TRY(popToMark());
        if (items.size() % 2 != 0) return refused("sets dict items from an odd number of values");
        auto dict = VOXLET_TRY(top(Value::Kind::dict, "SETITEMS"));
        return setItems(*dict, std::move(items));
      }
      case 'b': {  // BUILD: only the attributes an OrderedDict state dict carries (_metadata)
        auto state = VOXLET_TRY(pop());
        auto target = VOXLET_TRY(top(Value::Kind::dict, "BUILD"));
        (void)target;
        if (state->kind != Value::Kind::dict && state->kind != Value::Kind::none)
          return refused("sets the state of a dict from " + std::string(kindName(state->kind)));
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

  // --- values and the stack ---
  ValuePtr make(Value::Kind kind) {
    ++made_;
    auto v = std::make_shared<Value>();
    v->kind = kind;
    return v;
  }
  Status push(ValuePtr v) {
    if (made_ > kMaxValues || stack_.size() >= kMaxValues) return refused("builds more values than a state dict has");
    stack_.push_back(std::move(v));
    return Status::success();
  }
  Status pushInteger(int64_t value) {
    auto v = make(Value::Kind::integer);
    v->integer = value;
    return push(v);
  }
  Status pushText(Value::Kind kind, size_t length) {
    auto bytes = VOXLET_TRY(take(length));
    auto v = make(kind);
    v->text.assign(bytes);
    return push(v);
  }
  Status pushContainer(Value::Kind kind, std::vector<ValuePtr> items) {
    auto v = make(kind);
    VOXLET_TRY_STATUS(deepen(*v, items));
    v->items = std::move(items);
    return push(v);
  }
  // Nesting is bounded so that no later walk (or destructor) recurses deep.
  Status deepen(Value& container, const std::vector<ValuePtr>& children) {
    for (const auto& c : children) container.depth = std::max(container.depth, c->depth + 1);
    if (container.depth > kMaxDepth) return refused("nests values deeper than " + std::to_string(kMaxDepth));
    return Status::success();
  }
  size_t markFloor() const { return marks_.empty() ? 0 : marks_.back(); }
  Result<ValuePtr> pop() {
    if (stack_.size() <= markFloor()) return refused("pops from an empty stack at byte " + std::to_string(pos_ - 1));
    auto v = std::move(stack_.back());
    stack_.pop_back();
    return v;
  }
  Result<ValuePtr> top(Value::Kind kind, const char* op) {
    if (stack_.size() <= markFloor()) return refused(std::string("uses ") + op + " on an empty stack");
    if (stack_.back()->kind != kind)
      return refused(std::string("uses ") + op + " on " + kindName(stack_.back()->kind));
    return stack_.back();
  }
  Result<std::vector<ValuePtr>> popToMark() {
    if (marks_.empty()) return refused("closes a MARK that was never set");
    const size_t mark = marks_.back();
    marks_.pop_back();
    std::vector<ValuePtr> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark), stack_.end());
    stack_.resize(mark);
    return items;
  }
  Status append(Value& list, std::vector<ValuePtr> items) {
    VOXLET_TRY_STATUS(deepen(list, items));
    for (auto& i : items) list.items.push_back(std::move(i));
    return Status::success();
  }
  Status setItems(Value& dict, std::vector<ValuePtr> flat) {
    VOXLET_TRY_STATUS(deepen(dict, flat));
    for (size_t i = 0; i + 1 < flat.size(); i += 2) dict.entries.emplace_back(flat[i], flat[i + 1]);
    return Status::success();
  }
  Status memoPut(size_t index) {
    if (stack_.size() <= markFloor()) return refused("memoizes from an empty stack");
    if (index >= kMaxMemo) return refused("uses memo slot " + std::to_string(index));
    if (index >= memo_.size()) memo_.resize(index + 1);
    memo_[index] = stack_.back();
    return Status::success();
  }
  Status memoGet(size_t index) {
    if (index >= memo_.size() || !memo_[index]) return refused("reads memo slot " + std::to_string(index) + ", never set");
    return push(memo_[index]);
  }

  // --- the few calls a state dict makes ---
  Status global() {
    auto module = VOXLET_TRY(line());
    auto name = VOXLET_TRY(line());
    const std::string full = module + "." + name;
    if (!isAllowedGlobal(full)) return refused("refers to " + full + ", which a state dict never needs");
    auto v = make(Value::Kind::global);
    v->text = full;
    return push(v);
  }
  Result<std::string> line() {
    const size_t end = data_.find('\n', pos_);
    if (end == std::string_view::npos) return refused("is cut short inside a GLOBAL");
    if (end - pos_ > kMaxGlobalName) return refused("names a global longer than " + std::to_string(kMaxGlobalName) + " bytes");
    std::string text(data_.substr(pos_, end - pos_));
    pos_ = end + 1;
    return text;
  }

  Status persistentLoad() {
    auto pid = VOXLET_TRY(pop());
    if (pid->kind != Value::Kind::tuple || pid->items.size() != 5 || pid->items[0]->kind != Value::Kind::string ||
        pid->items[0]->text != "storage")
      return refused("loads a persistent object that is not a storage");
    const auto& type = pid->items[1];
    const auto& key = pid->items[2];
    const auto& count = pid->items[4];
    if (type->kind != Value::Kind::global || !storageTypes().count(type->text))
      return refused("loads a storage of an unknown type");
    if (key->kind != Value::Kind::string || key->text.empty() || key->text.size() > 64 ||
        key->text.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_") !=
            std::string::npos)
      return refused("names a storage with an unusable key");
    if (count->kind != Value::Kind::integer || count->integer < 0 || count->integer > kMaxElements)
      return refused("gives a storage an unusable size");
    auto v = make(Value::Kind::storage);
    v->tensor.dtype = storageTypes().at(type->text);
    v->tensor.storageKey = key->text;
    v->tensor.storageElements = count->integer;
    return push(v);
  }

  Status reduce() {
    auto args = VOXLET_TRY(pop());
    auto callable = VOXLET_TRY(pop());
    if (callable->kind != Value::Kind::global) return refused("calls " + std::string(kindName(callable->kind)));
    if (args->kind != Value::Kind::tuple) return refused("calls " + callable->text + " without an argument tuple");
    const auto& a = args->items;
    if (callable->text == "collections.OrderedDict") {
      if (!a.empty()) return refused("calls collections.OrderedDict with arguments");
      return push(make(Value::Kind::dict));
    }
    if (callable->text == "torch._utils._rebuild_parameter") {
      if (a.size() < 1 || a[0]->kind != Value::Kind::tensor) return refused("rebuilds a parameter from no tensor");
      return push(a[0]);
    }
    if (callable->text == "torch._utils._rebuild_tensor_v2") return rebuildTensor(a);
    return refused("calls " + callable->text + ", which a state dict never needs");
  }

  Status rebuildTensor(const std::vector<ValuePtr>& a) {
    // (storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
    if (a.size() < 6 || a.size() > 7 || a[0]->kind != Value::Kind::storage || a[1]->kind != Value::Kind::integer ||
        a[2]->kind != Value::Kind::tuple || a[3]->kind != Value::Kind::tuple)
      return refused("rebuilds a tensor from unexpected arguments");
    TorchTensorRef t = a[0]->tensor;
    t.storageOffset = a[1]->integer;
    if (a[2]->items.size() != a[3]->items.size() || a[2]->items.size() > kMaxRank)
      return refused("rebuilds a tensor of unusable rank");
    for (size_t i = 0; i < a[2]->items.size(); ++i) {
      const auto& d = a[2]->items[i];
      const auto& s = a[3]->items[i];
      if (d->kind != Value::Kind::integer || s->kind != Value::Kind::integer || d->integer < 0 || s->integer < 0 ||
          d->integer > kMaxElements || s->integer > kMaxElements)
        return refused("rebuilds a tensor with an unusable size or stride");
      t.shape.push_back(d->integer);
      t.stride.push_back(s->integer);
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
    auto v = make(Value::Kind::tensor);
    v->tensor = std::move(t);
    return push(v);
  }

  std::string_view data_;
  size_t pos_ = 0;
  size_t made_ = 0;
  std::vector<ValuePtr> stack_;
  std::vector<size_t> marks_;
  std::vector<ValuePtr> memo_;
};

}  // namespace

Result<TorchStateDict> readTorchStateDict(std::string_view pickle) {
  Machine machine(pickle);
  auto root = VOXLET_TRY(machine.run());
  if (root->kind != Value::Kind::dict) return refused("holds " + std::string(kindName(root->kind)) + ", not a state dict");
  const Value* dict = root.get();
  for (const auto& [key, value] : root->entries)
    if (key->kind == Value::Kind::string && key->text == "state_dict" && value->kind == Value::Kind::dict) dict = value.get();

  TorchStateDict out;
  std::map<std::string, size_t> index;
  for (const auto& [key, value] : dict->entries) {
    if (key->kind != Value::Kind::string) return refused("keys the state dict by " + std::string(kindName(key->kind)));
    if (value->kind != Value::Kind::tensor) continue;  // plain extras (versions, counters)
    if (auto found = index.find(key->text); found != index.end()) {
      out[found->second].second = value->tensor;
    } else {
      index.emplace(key->text, out.size());
      out.emplace_back(key->text, value->tensor);
    }
  }
  return out;
}

}  // namespace voxlet
