#include "platform/ml/safetensors.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

std::string safetensors(const std::string& header, const std::string& data, uint64_t declaredSize = 0) {
  const uint64_t size = declaredSize ? declaredSize : header.size();
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((size >> (8 * i)) & 0xff);
  return bytes + header + data;
}

TEST(SafetensorsFile, ReadsTensorsInPlace) {
  testing::TempDir dir;
  const std::string data("\x00\x3c\x00\xc0\x80\x3f\x00\x00", 8);  // f16 1, f16 -2, bf16 1, 0
  ASSERT_TRUE(writeFileAtomically(dir.path() / "w.safetensors",
                                  safetensors(R"({"__metadata__": {"format": "mlx"},
                                                  "a": {"dtype": "F16", "shape": [2], "data_offsets": [0, 4]},
                                                  "b": {"dtype": "BF16", "shape": [1, 2], "data_offsets": [4, 8]}})",
                                              data))
                  .ok());
  auto file = SafetensorsFile::open(dir.path() / "w.safetensors");
  ASSERT_TRUE(file.ok()) << file.error().message;
  ASSERT_EQ((*file)->tensors().size(), 2u);
  const TensorView* a = (*file)->find("a");
  const TensorView* b = (*file)->find("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(readFloat(*a, 0), 1.0f);
  EXPECT_EQ(readFloat(*a, 1), -2.0f);
  EXPECT_EQ(b->shape, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(readFloat(*b, 0), 1.0f);
  EXPECT_EQ((*file)->find("c"), nullptr);
}

TEST(SafetensorsFile, RejectsCorruptFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* expected;
  };
  const std::string eight(8, '\0');
  const Case cases[] = {
      {"empty", "", "truncated"},
      {"header longer than file", safetensors("{}", "", 1000), "truncated"},
      {"header not json", safetensors("{nope", ""), "malformed header"},
      {"data past the end", safetensors(R"({"a": {"dtype": "F32", "shape": [4], "data_offsets": [0, 16]}})", eight),
       "truncated"},
      {"size disagrees with shape",
       safetensors(R"({"a": {"dtype": "F32", "shape": [3], "data_offsets": [0, 8]}})", eight), "shape"},
      {"offsets reversed", safetensors(R"({"a": {"dtype": "F32", "shape": [0], "data_offsets": [8, 0]}})", eight),
       "truncated"},
      {"overflowing shape",
       safetensors(R"({"a": {"dtype": "F32", "shape": [4294967296, 4294967296], "data_offsets": [0, 8]}})", eight),
       "shape"},
      {"unknown type", safetensors(R"({"a": {"dtype": "F8", "shape": [8], "data_offsets": [0, 8]}})", eight),
       "unsupported"},
      {"negative dimension", safetensors(R"({"a": {"dtype": "U8", "shape": [-8], "data_offsets": [0, 8]}})", eight),
       "malformed"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeFileAtomically(dir.path() / "w.safetensors", c.bytes).ok());
    auto file = SafetensorsFile::open(dir.path() / "w.safetensors");
    ASSERT_FALSE(file.ok());
    EXPECT_NE(file.error().message.find(c.expected), std::string::npos) << file.error().message;
  }
  EXPECT_FALSE(SafetensorsFile::open(dir.path() / "missing.safetensors").ok());
}

}  // namespace
}  // namespace voxlet
