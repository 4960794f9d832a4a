// The model file reader: the bytes of the file in order however the reads
// are cut and shared out, a stream's end at the file's end, and a Whisper
// model read through it the same as whisper.cpp's own reading of the file.

#include "transcription/engines/model_file_reader.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "ggml.h"
#include "ports/whisper_port_access.h"
#include "support/temp_home.h"
#include "support/whisper_model_generator.h"
#include "whisper.h"

namespace voxlet {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

std::vector<char> patternOf(size_t bytes) {
  std::vector<char> data(bytes);
  uint32_t x = 12345;
  for (char& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

TEST(ModelFileReaderTest, GivesTheFileInOrderAndStopsAtItsEnd) {
  testing::TempDir scratch;
  const auto file = scratch.path() / "data.bin";
  const auto data = patternOf(5 * kMiB + 123);
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));

  struct Case {
    const char* name;
    int threads;
    std::vector<size_t> reads;  // the last one runs past the end
  };
  const Case cases[] = {
      {"one thread", 1, {4, 3 * kMiB, 100, 2 * kMiB + 17, kMiB}},
      {"shared reads", 3, {4, 3 * kMiB, 100, 2 * kMiB + 17, kMiB}},
      {"one read past the end", 4, {6 * kMiB}},
      {"empty reads", 2, {0, 5 * kMiB + 123, 0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = ModelFileReader::open(file, c.threads);
    ASSERT_NE(reader, nullptr);
    std::vector<char> got;
    for (size_t bytes : c.reads) {
      const size_t expected = std::min(bytes, data.size() - got.size());
      std::vector<char> out(bytes, 'x');
      EXPECT_EQ(reader->read(out.data(), bytes), expected);
      got.insert(got.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(expected));
    }
    EXPECT_EQ(got, data);
    EXPECT_TRUE(reader->atEnd());
    char untouched = 'x';
    EXPECT_EQ(reader->read(&untouched, 1), 0u);
    EXPECT_EQ(untouched, 'x');
  }
  EXPECT_EQ(ModelFileReader::open(scratch.path() / "missing.bin", 2), nullptr);
}

whisper_context* loadThroughReader(const std::filesystem::path& file) {
  auto reader = ModelFileReader::open(file, 3);
  if (!reader) return nullptr;
  whisper_model_loader loader{};
  loader.context = reader.get();
  loader.read = [](void* self, void* out, size_t bytes) { return static_cast<ModelFileReader*>(self)->read(out, bytes); };
  loader.eof = [](void* self) { return static_cast<ModelFileReader*>(self)->atEnd(); };
  loader.close = [](void*) {};
  auto params = whisper_context_default_params();
  return whisper_init_with_params(&loader, params);
}

std::vector<std::vector<char>> weightBytesOf(whisper_context* ctx) {
  std::vector<const wsp_ggml_tensor*> matrices(static_cast<size_t>(voxlet_whisper_weight_matrices(ctx, nullptr, 0)));
  voxlet_whisper_weight_matrices(ctx, matrices.data(), static_cast<int>(matrices.size()));
  std::vector<std::vector<char>> bytes;
  for (const wsp_ggml_tensor* m : matrices) {
    const char* data = static_cast<const char*>(m->data);
    bytes.emplace_back(data, data + wsp_ggml_nbytes(m));
  }
  return bytes;
}

// Its token embedding (6.6 MB) is read in shared chunks.
TEST(ModelFileReaderTest, AWhisperModelReadThroughItIsWhisperCppsOwnLoad) {
  testing::TempDir scratch;
  const auto file = scratch.path() / "model.bin";
  ASSERT_TRUE(testing::writeWhisperModel(file, testing::WhisperModelShape::twoLayerShape()));
  whisper_context* own = whisper_init_from_file_with_params(file.c_str(), whisper_context_default_params());
  ASSERT_NE(own, nullptr);
  whisper_context* ours = loadThroughReader(file);
  ASSERT_NE(ours, nullptr);
  const auto expected = weightBytesOf(own);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(weightBytesOf(ours), expected);
  whisper_free(ours);
  whisper_free(own);

  // Cut inside its last tensor: the load fails, as whisper.cpp's own does.
  const auto cut = scratch.path() / "cut.bin";
  std::filesystem::copy_file(file, cut);
  std::filesystem::resize_file(cut, std::filesystem::file_size(file) - 1000);
  EXPECT_EQ(loadThroughReader(cut), nullptr);
}

}  // namespace
}  // namespace voxlet
