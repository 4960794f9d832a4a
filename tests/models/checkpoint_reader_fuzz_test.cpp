// The checkpoint readers against hostile input: hand-made pickles and tars
// that once crashed the reader or made it hold far more memory than the file
// (each refused with its reason), then a bounded fuzz loop that mutates those
// and real state dicts and tars. Run under the sanitizers, nothing may crash,
// overflow or leak.

#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>

#include "models/nemo/archive_reading.h"
#include "models/nemo/torch_pickle.h"
#include "platform/files.h"
#include "support/nemo_checkpoint_writer.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;
using testing::PickleWriter;

std::string u32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// A dict filled through the memo after it was put into its parent, link after
// link: a chain as deep as the file is long.
std::string dictChain(int links) {
  PickleWriter p;
  p.raw("}").raw("r" + u32(0));
  for (int i = 1; i <= links; ++i) p.raw("j" + u32(static_cast<uint32_t>(i - 1))).raw("K\x01").raw("}").raw("r" + u32(static_cast<uint32_t>(i))).raw("s");
  return p.finish();
}

struct CraftedPickle {
  const char* what;
  std::string pickle;
  const char* says;
};

std::vector<CraftedPickle> craftedPickles() {
  return {
      {"a dict chain of 200,000 links", dictChain(200'000), "fills a container after putting it inside another"},
      {"2 MB of None", PickleWriter().raw(std::string(2'000'000, 'N')).finish(), "unbalanced stack"},
      {"a list appended to itself", PickleWriter().raw("]").raw("r" + u32(0)).raw("j" + u32(0)).raw("a").finish(),
       "puts a container inside itself"},
      {"a list put in a tuple, then appended to", PickleWriter().raw("]q\x01h\x01\x85h\x01K\x01" "a").finish(),
       "fills a container after putting it inside another"},
      {"a memo slot a million places out", PickleWriter().raw("}").raw("r" + u32(999'990)).finish(),
       "needs more memory than a pickle of its size can"},
  };
}

TEST(CheckpointReaderHostileInput, CraftedPicklesAreRefusedWithTheirReason) {
  for (const auto& c : craftedPickles()) {
    SCOPED_TRACE(c.what);
    auto dict = readTorchStateDict(c.pickle);
    ASSERT_FALSE(dict.ok());
    EXPECT_EQ(dict.error().code, kTorchPickleRefused);
    EXPECT_NE(dict.error().message.find(c.says), std::string::npos) << dict.error().message;
  }
}

// A ustar header for a regular member whose size field is written raw.
std::string tarHeader(const std::string& name, const std::string& sizeField) {
  std::string header(512, '\0');
  std::memcpy(header.data(), name.data(), name.size());
  std::snprintf(header.data() + 100, 8, "%07o", 0644);
  std::memcpy(header.data() + 124, sizeField.data(), 12);
  header[156] = '0';
  std::memcpy(header.data() + 257, "ustar\0" "00", 8);
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  header[155] = ' ';
  return header;
}

std::string base256(uint64_t value) {
  std::string field(12, '\0');
  field[0] = static_cast<char>(0x80);
  for (int i = 11; i >= 4; --i, value >>= 8) field[static_cast<size_t>(i)] = static_cast<char>(value & 0xff);
  return field;
}

bool writeGzip(const fs::path& path, const std::string& bytes) {
  gzFile file = gzopen(path.c_str(), "wb9");
  if (!file) return false;
  bool ok = true;
  for (size_t at = 0; ok && at < bytes.size(); at += 1u << 20) {
    const auto n = static_cast<unsigned>(std::min<size_t>(bytes.size() - at, 1u << 20));
    ok = gzwrite(file, bytes.data() + at, n) == static_cast<int>(n);
  }
  return gzclose(file) == Z_OK && ok;
}

TEST(CheckpointReaderHostileInput, CraftedTarsAreRefusedWithTheirReason) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    std::string tar;
    const char* says;
  };
  const std::string zeros(1024, '\0');
  const std::vector<Case> cases = {
      {"a base-256 size just under 2^63", tarHeader("model_weights.ckpt", base256(0x7ffffffffffffff0ull)) + zeros,
       "larger than any checkpoint holds"},
      {"a base-256 size of 2^40 + 1", tarHeader("model_weights.ckpt", base256((uint64_t{1} << 40) + 1)) + zeros,
       "larger than any checkpoint holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path plain = dir.path() / "plain.nemo";
    ASSERT_TRUE(writeFileAtomically(plain, c.tar).ok());
    auto file = FileRegion::open(plain);
    ASSERT_TRUE(file.ok());
    auto members = listTarMembers(*file);
    ASSERT_FALSE(members.ok());
    EXPECT_NE(members.error().message.find(c.says), std::string::npos) << members.error().message;

    const fs::path packed = dir.path() / "packed.nemo";
    ASSERT_TRUE(writeGzip(packed, c.tar));
    auto copied = extractGzipTarMembers(packed, [](const std::string&, int64_t) { return std::nullopt; });
    ASSERT_FALSE(copied.ok());
    EXPECT_NE(copied.error().message.find(c.says), std::string::npos) << copied.error().message;
  }
}

// 40 MB of zeros pack into some 40 kB: far more than any checkpoint expands.
TEST(CheckpointReaderHostileInput, AGzipBombIsStoppedBeforeItFillsTheDisk) {
  testing::TempDir dir;
  const size_t size = size_t{40} << 20;
  const std::string tar = testing::tarArchive({{"model_weights.ckpt", std::string(size, '\0')}});
  const fs::path packed = dir.path() / "bomb.nemo";
  ASSERT_TRUE(writeGzip(packed, tar));
  const fs::path target = dir.path() / "weights";
  auto copied = extractGzipTarMembers(packed, [&](const std::string&, int64_t) { return std::optional(target); });
  ASSERT_FALSE(copied.ok());
  EXPECT_NE(copied.error().message.find("unpacks to far more than its own size"), std::string::npos)
      << copied.error().message;
  EXPECT_FALSE(fs::exists(target));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir.path(), ec))
    EXPECT_LT(entry.file_size(ec), size) << entry.path();
}

class Mutator {
 public:
  explicit Mutator(uint64_t seed) : rng_(seed) {}
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Byte flips, opcode-like insertions, copied slices and cuts.
  std::string mutate(std::string s, const std::string& alphabet) {
    for (size_t k = 1 + below(4); k > 0; --k) {
      switch (below(5)) {
        case 0:
          if (!s.empty()) s[below(s.size())] = static_cast<char>(below(256));
          break;
        case 1: s.insert(below(s.size() + 1), 1, alphabet[below(alphabet.size())]); break;
        case 2:
          if (!s.empty()) {
            const size_t from = below(s.size());
            const size_t n = std::min(s.size() - from, 1 + below(64));
            s.insert(below(s.size() + 1), s.substr(from, n));
          }
          break;
        case 3:
          if (!s.empty()) s.erase(below(s.size()), 1 + below(8));
          break;
        default:
          if (!s.empty()) s.resize(below(s.size()));
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

TEST(CheckpointReaderFuzz, MutatedPicklesAreReadOrRefusedNeverMore) {
  std::vector<std::string> seeds = {
      testing::statePickle({{"a", "FloatStorage", {2, 3}, std::string(24, '\0')},
                            {"b", "HalfStorage", {4}, std::string(8, '\0')},
                            {"c", "LongStorage", {}, std::string(8, '\0')}}),
      dictChain(40),
      PickleWriter().raw("]q\x01h\x01" "a").finish(),
      PickleWriter().raw(std::string(64, 'N')).finish(),
  };
  // Opcodes the reader knows, and some it refuses.
  const std::string opcodes = "()]}N\x88\x89JKM\x8aGX\x8c" "BCqr\x94hjct\x85\x86\x87" "aesubQR.\x80\x95iopd";
  Mutator mutator(20240611);
  size_t read = 0;
  for (int i = 0; i < 20'000; ++i) {
    const std::string input = mutator.mutate(seeds[mutator.below(seeds.size())], opcodes);
    auto dict = readTorchStateDict(input);
    if (!dict.ok()) {
      EXPECT_EQ(dict.error().code, kTorchPickleRefused) << dict.error().message;
      continue;
    }
    ++read;
    for (const auto& [name, tensor] : *dict) {
      ASSERT_EQ(tensor.shape.size(), tensor.stride.size()) << name;
      ASSERT_GE(tensor.storageOffset, 0) << name;
    }
  }
  EXPECT_GT(read, 0u);  // the loop reaches past the first refusal
}

TEST(CheckpointReaderFuzz, MutatedTarsAreListedOrRefusedNeverMore) {
  testing::TempDir dir;
  const std::vector<std::string> seeds = {
      testing::tarArchive({{"./", ""}, {"./model_config.yaml", "a: 1\n"}, {"./model_weights.ckpt", std::string(700, 'w')}}),
      tarHeader("model_weights.ckpt", base256(0x7ffffffffffffff0ull)) + std::string(1024, '\0'),
  };
  const std::string alphabet = std::string("0123456789 \0\x80\xff" "xgL57", 19);
  Mutator mutator(7);
  const fs::path plain = dir.path() / "fuzz.nemo";
  const fs::path packed = dir.path() / "fuzz.nemo.gz";
  for (int i = 0; i < 1'000; ++i) {
    const std::string tar = mutator.mutate(seeds[mutator.below(seeds.size())], alphabet);
    {
      std::ofstream out(plain, std::ios::binary | std::ios::trunc);
      out << tar;
    }
    auto file = FileRegion::open(plain);
    ASSERT_TRUE(file.ok());
    if (auto members = listTarMembers(*file); members.ok()) {
      for (const auto& m : *members) {
        ASSERT_GE(m.offset, 0);
        ASSERT_LE(m.size, file->size() - m.offset) << m.name;
      }
    }
    if (i % 10 != 0) continue;
    ASSERT_TRUE(writeGzip(packed, tar));
    const fs::path target = dir.path() / "member";
    auto copied = extractGzipTarMembers(packed, [&](const std::string&, int64_t) { return std::optional(target); });
    if (copied.ok() && !copied->empty()) {
      EXPECT_TRUE(fs::exists(target));
    }
  }
}

}  // namespace
}  // namespace voxlet
