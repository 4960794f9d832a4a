// The strict pickle reader: the state dicts torch.save writes, and the
// pickles it must refuse without running anything.

#include "models/nemo/torch_pickle.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "support/nemo_checkpoint_writer.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

using testing::NemoTensor;
using testing::PickleWriter;

TEST(TorchPickleTest, ReadsTheStateDictTorchSaveWrites) {
  const std::vector<NemoTensor> tensors = {
      {"encoder.w", "FloatStorage", {3, 2}, std::string(24, '\0')},
      {"encoder.h", "HalfStorage", {4}, std::string(8, '\0')},
      {"encoder.n", "LongStorage", {}, std::string(8, '\0')},
  };
  auto dict = readTorchStateDict(testing::statePickle(tensors));
  ASSERT_TRUE(dict.ok()) << dict.error().message;
  ASSERT_EQ(dict->size(), 3u);
  EXPECT_EQ((*dict)[0].first, "encoder.w");
  EXPECT_EQ((*dict)[0].second.dtype, TorchDType::float32);
  EXPECT_EQ((*dict)[0].second.shape, (std::vector<int64_t>{3, 2}));
  EXPECT_EQ((*dict)[0].second.stride, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ((*dict)[0].second.storageKey, "0");
  EXPECT_TRUE((*dict)[0].second.isContiguous());
  EXPECT_EQ((*dict)[1].second.dtype, TorchDType::float16);
  EXPECT_EQ((*dict)[2].second.dtype, TorchDType::int64);
  EXPECT_TRUE((*dict)[2].second.shape.empty());
  EXPECT_EQ((*dict)[2].second.elementCount(), 1);
}

TEST(TorchPickleTest, ProtocolFourOpcodesAndMemoReuseAreRead) {
  // Two views of one storage, the second reaching it through the memo (as
  // torch.save writes tied weights); FRAME, MEMOIZE and SHORT_BINUNICODE as
  // protocol 4 writes them.
  const std::string rebuild = "ctorch._utils\n_rebuild_tensor_v2\n";
  const std::string hooks = "ccollections\nOrderedDict\n)R";
  const std::string pickle = std::string("\x80\x04\x95") + std::string(8, '\0') + hooks + "\x94" "(" +
                             "\x8c\x01" "a" + rebuild + "((" + "\x8c\x07" "storage" + "ctorch\nFloatStorage\n" +
                             "\x8c\x01" "0" + "\x8c\x03" "cpu" + "K\x08" "t" "\x94" "Q" + std::string("K\x00", 2) + "(K\x04" "t(K\x01" "t\x89" +
                             hooks + "tR" + "\x8c\x01" "b" + rebuild + "(h\x01" "Q" "K\x04" "(K\x04" "t(K\x01" "t\x89" +
                             hooks + "tR" + "u.";
  auto dict = readTorchStateDict(pickle);
  ASSERT_TRUE(dict.ok()) << dict.error().message;
  ASSERT_EQ(dict->size(), 2u);
  EXPECT_EQ((*dict)[0].second.storageOffset, 0);
  EXPECT_EQ((*dict)[1].first, "b");
  EXPECT_EQ((*dict)[1].second.storageKey, "0");
  EXPECT_EQ((*dict)[1].second.storageOffset, 4);
}

// Python's own pickle module (protocol 2, as torch.save uses it) with stand-ins
// named like torch's classes: the reader must take what Python really writes
// (memoized shared storages, TUPLE1-3, the state dict's _metadata).
constexpr const char* kPythonStateDict = R"(
import collections, io, pickle, sys, types
torch = types.ModuleType("torch"); utils = types.ModuleType("torch._utils")
sys.modules["torch"] = torch; sys.modules["torch._utils"] = utils
class FloatStorage: pass
class LongStorage: pass
for c in (FloatStorage, LongStorage):
    c.__module__ = "torch"; setattr(torch, c.__name__, c)
def _rebuild_tensor_v2(*a): pass
_rebuild_tensor_v2.__module__ = "torch._utils"; utils._rebuild_tensor_v2 = _rebuild_tensor_v2
class Storage:
    def __init__(s, kind, key, n): s.kind, s.key, s.n = kind, key, n
class Tensor:
    def __init__(s, storage, offset, shape): s.storage, s.offset, s.shape = storage, offset, shape
    def __reduce_ex__(s, proto):
        stride, acc = [], 1
        for d in reversed(s.shape): stride.insert(0, acc); acc *= d
        return (_rebuild_tensor_v2, (s.storage, s.offset, tuple(s.shape), tuple(stride), False, collections.OrderedDict()))
class Writer(pickle.Pickler):
    def persistent_id(s, obj):
        return ("storage", obj.kind, obj.key, "cpu", obj.n) if isinstance(obj, Storage) else None
shared = Storage(FloatStorage, "0", 12)
sd = collections.OrderedDict()
sd["encoder.a"] = Tensor(shared, 0, [2, 3])
sd["encoder.b"] = Tensor(shared, 6, [6])
sd["encoder.n"] = Tensor(Storage(LongStorage, "1", 1), 0, [])
sd._metadata = collections.OrderedDict([("", {"version": 1}), ("encoder", {"version": 1})])
out = io.BytesIO(); Writer(out, protocol=2).dump(sd)
open(sys.argv[1], "wb").write(out.getvalue())
)";

TEST(TorchPickleTest, ReadsWhatPythonsPickleWrites) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFileAtomically(dir.path() / "make.py", kPythonStateDict).ok());
  auto ran = Process::run({"python3", (dir.path() / "make.py").string(), (dir.path() / "data.pkl").string()});
  if (!ran.ok() || ran->exitCode != 0) GTEST_SKIP() << "python3 is not available";
  auto pickle = readFile(dir.path() / "data.pkl");
  ASSERT_TRUE(pickle.ok());
  auto dict = readTorchStateDict(*pickle);
  ASSERT_TRUE(dict.ok()) << dict.error().message;
  ASSERT_EQ(dict->size(), 3u);
  EXPECT_EQ((*dict)[0].first, "encoder.a");
  EXPECT_EQ((*dict)[0].second.shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ((*dict)[1].second.storageKey, "0");
  EXPECT_EQ((*dict)[1].second.storageOffset, 6);
  EXPECT_EQ((*dict)[2].second.dtype, TorchDType::int64);
  EXPECT_TRUE((*dict)[2].second.shape.empty());
}

struct Refusal {
  const char* what;
  std::string pickle;
  const char* says;
};

std::string truncatedStateDict() {
  const std::string whole = testing::statePickle({{"w", "FloatStorage", {2}, std::string(8, '\0')}});
  return whole.substr(0, whole.size() / 2);
}

std::vector<Refusal> refusals() {
  return {
      {"a GLOBAL of os.system", PickleWriter().global("os", "system").string("echo hi").op('\x85').reduce().finish(),
       "refers to os.system"},
      {"a GLOBAL of builtins.eval", PickleWriter().global("builtins", "eval").finish(), "refers to builtins.eval"},
      {"a REDUCE of a storage class", PickleWriter().global("torch", "FloatStorage").emptyTuple().reduce().finish(),
       "calls torch.FloatStorage"},
      {"a REDUCE of a string", PickleWriter().string("os.system").emptyTuple().reduce().finish(), "calls a string"},
      {"an OrderedDict called with arguments",
       PickleWriter().global("collections", "OrderedDict").string("x").op('\x85').reduce().finish(), "with arguments"},
      {"an INST opcode", PickleWriter().raw("ios\nsystem\n").finish(), "uses opcode 0x69"},
      {"a persistent id that is no storage", PickleWriter().string("anything").op('Q').finish(), "not a storage"},
      {"a storage key with a path in it",
       PickleWriter()
           .mark()
           .string("storage")
           .global("torch", "FloatStorage")
           .string("../../etc/passwd")
           .string("cpu")
           .integer(4)
           .tuple()
           .op('Q')
           .finish(),
       "unusable key"},
      {"a tensor reaching past its storage",
       PickleWriter().orderedDict().string("w").tensor("FloatStorage", "0", 4, 2, {3}).op('s').finish(),
       "reaches past its storage"},
      {"a tensor of 2^62 elements",
       PickleWriter().orderedDict().string("w").tensor("FloatStorage", "0", 4, 0, {int64_t{1} << 31, int64_t{1} << 31}).op('s').finish(),
       "too many elements"},
      {"truncated data", truncatedStateDict(), "cut short"},
      {"a string longer than the data", PickleWriter().raw("X\xf0\xff\xff\xff" "abc").finish(), "cut short"},
      {"an integer of 200 bytes", PickleWriter().raw("\x8a\xc8").raw(std::string(200, '\x01')).finish(),
       "integer of 200 bytes"},
      {"a memo slot never set", PickleWriter().raw(std::string("j\x00\x00\x00\x10", 5)).finish(), "never set"},
      {"a pop from an empty stack", PickleWriter().op('s').finish(), "empty stack"},
      {"nesting 100 tuples deep", [] {
         PickleWriter p;
         p.emptyTuple();
         for (int i = 0; i < 100; ++i) p.op('\x85');
         return p.finish();
       }(), "deeper than 64"},
      {"no STOP", PickleWriter().orderedDict().bytes(), "before its STOP"},
      {"a list, not a dict", PickleWriter().op(']').finish(), "holds a list"},
      {"protocol 5", std::string("\x80\x05}."), "protocol 5"},
  };
}

TEST(TorchPickleTest, RefusesWhatAStateDictNeverHolds) {
  for (const auto& c : refusals()) {
    SCOPED_TRACE(c.what);
    auto dict = readTorchStateDict(c.pickle);
    ASSERT_FALSE(dict.ok());
    EXPECT_EQ(dict.error().code, kTorchPickleRefused);
    EXPECT_NE(dict.error().message.find(c.says), std::string::npos) << dict.error().message;
  }
}

TEST(TorchPickleTest, EveryPrefixOfAStateDictIsRefusedCleanly) {
  const std::string whole = testing::statePickle({{"a", "FloatStorage", {2, 2}, std::string(16, '\0')},
                                                  {"b", "LongStorage", {}, std::string(8, '\0')}});
  for (size_t n = 0; n < whole.size(); ++n) EXPECT_FALSE(readTorchStateDict(whole.substr(0, n)).ok()) << n;
  EXPECT_TRUE(readTorchStateDict(whole).ok());
}

}  // namespace
}  // namespace voxlet
