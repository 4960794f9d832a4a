#include "neural/int8_matrix_products.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "ggml.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "platform/files.h"

namespace voxlet {
namespace {

// A convolution kernel [K, in, out] is the matrix [K·in, out]: im2col's
// columns run over the taps within each input channel, as its rows do.
int64_t rowsOf(const int64_t* ne) { return ne[2] == 1 ? ne[1] : ne[2]; }

struct Layout {
  wsp_ggml_type type = WSP_GGML_TYPE_F32;
  int64_t rows = 0;
  int64_t in = 0;
  size_t stride = 0;  // bytes of a row
};

Layout layoutOf(wsp_ggml_type type, const int64_t* ne) {
  Layout layout;
  layout.type = type;
  layout.rows = rowsOf(ne);
  layout.in = ne[0] * ne[1] * ne[2] * ne[3] / layout.rows;
  layout.stride = wsp_ggml_row_size(type, layout.in);
  return layout;
}

// Row by row through a row's worth of floats: a float copy of a whole
// matrix (Whisper's output head is 265 MB) made the load wait on memory.
// `rowAt(row)` gives the row's bytes as ggml stores them.
Int8Convolution packRows(const Layout& layout, const std::function<const char*(int)>& rowAt) {
  const auto* traits = wsp_ggml_get_type_traits(layout.type);
  const int64_t in = layout.in;
  return Int8Convolution::packLinear(static_cast<int>(layout.rows), static_cast<int>(in), [&](int row, float* values) {
    const char* source = rowAt(row);
    if (layout.type == WSP_GGML_TYPE_F32)
      std::copy_n(reinterpret_cast<const float*>(source), in, values);
    else if (layout.type == WSP_GGML_TYPE_F16)
      wsp_ggml_cpu_fp16_to_fp32(reinterpret_cast<const wsp_ggml_fp16_t*>(source), values, in);  // vector kernels
    else
      traits->to_float(source, values, in);
  });
}

Int8Convolution packMatrix(const wsp_ggml_tensor* weight) {
  const Layout layout = layoutOf(weight->type, weight->ne);
  const char* data = static_cast<const char*>(weight->data);
  return packRows(layout, [&](int row) { return data + static_cast<size_t>(row) * layout.stride; });
}

// The packable() rule by type and shape alone, for a matrix still in its file.
bool storedPackable(const Int8MatrixProducts::StoredMatrix& m) {
  if (m.type < 0 || m.type >= WSP_GGML_TYPE_COUNT || m.ne[1] < 1 || m.ne[3] != 1) return false;
  for (int64_t n : m.ne)
    if (n < 1) return false;
  // Vectors (biases, norms) are never a product's weight.
  if (m.ne[1] == 1 && m.ne[2] == 1) return false;
  const auto type = static_cast<wsp_ggml_type>(m.type);
  if (m.ne[2] != 1 && type != WSP_GGML_TYPE_F16 && type != WSP_GGML_TYPE_F32) return false;
  if (type != WSP_GGML_TYPE_F32 && wsp_ggml_get_type_traits(type)->to_float == nullptr) return false;
  const int64_t block = wsp_ggml_blck_size(type);
  const int64_t rows = rowsOf(m.ne.data());
  const int64_t in = m.ne[0] * m.ne[1] * m.ne[2] / rows;
  return block > 0 && in % block == 0 && rows <= std::numeric_limits<int>::max() &&
         in <= std::numeric_limits<int>::max();
}

// About a megabyte of rows per read.
constexpr size_t kReadBytes = size_t{1} << 20;

// Nothing when the file gives fewer bytes than the matrix needs or `stop`
// is raised on the way.
std::optional<Int8Convolution> packStored(int fd, const Int8MatrixProducts::StoredMatrix& m, std::vector<char>& buffer,
                                          const std::atomic<bool>& stop) {
  const Layout layout = layoutOf(static_cast<wsp_ggml_type>(m.type), m.ne.data());
  const int64_t chunkRows = std::max<int64_t>(1, static_cast<int64_t>(kReadBytes / layout.stride));
  buffer.resize(static_cast<size_t>(chunkRows) * layout.stride);
  int64_t first = 0, count = 0;
  bool failed = false;
  auto packed = packRows(layout, [&](int row) -> const char* {
    if (row >= first + count && !failed) {
      first = row;
      count = std::min(chunkRows, layout.rows - row);
      failed = stop.load(std::memory_order_relaxed) ||
               readAtMost(fd, buffer.data(), static_cast<size_t>(count) * layout.stride,
                          m.offset + static_cast<uint64_t>(row) * layout.stride) !=
                   static_cast<size_t>(count) * layout.stride;
      if (failed) std::fill(buffer.begin(), buffer.end(), 0);  // finish the pass on zeros; thrown away
    }
    return failed ? buffer.data() : buffer.data() + static_cast<size_t>(row - first) * layout.stride;
  });
  if (failed) return std::nullopt;
  return packed;
}

// Device, inode, size and modification time: a file replaced or written to
// since shows a different one.
std::array<int64_t, 5> identityOf(const struct stat& st) {
  return {static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Packs `weights` on up to `threads` threads (the calling one among them).
std::vector<std::optional<Int8Convolution>> packAll(const std::vector<const wsp_ggml_tensor*>& weights, int threads) {
  // Largest first: a big matrix taken last (Whisper's output head) would be
  // packed by one thread while the others wait.
  std::vector<size_t> order(weights.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return wsp_ggml_nelements(weights[a]) > wsp_ggml_nelements(weights[b]);
  });
  std::vector<std::optional<Int8Convolution>> packed(weights.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < order.size(); i = next++) packed[order[i]] = packMatrix(weights[order[i]]);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < std::clamp(threads, 1, 16) && static_cast<size_t>(t) < order.size(); ++t) pool.emplace_back(work);
  work();
  for (auto& thread : pool) thread.join();
  return packed;
}

std::vector<const wsp_ggml_tensor*> packableOf(std::span<const wsp_ggml_tensor* const> all) {
  std::vector<const wsp_ggml_tensor*> weights;
  for (const wsp_ggml_tensor* weight : all)
    if (Int8MatrixProducts::packable(weight) && std::find(weights.begin(), weights.end(), weight) == weights.end())
      weights.push_back(weight);
  return weights;
}

}  // namespace

bool Int8MatrixProducts::packable(const wsp_ggml_tensor* weight) {
  if (weight == nullptr || weight->data == nullptr || weight->ne[3] != 1 || !wsp_ggml_is_contiguous(weight))
    return false;
  // A kernel's rows span its first two axes: whole rows of floats only.
  if (weight->ne[2] != 1 && weight->type != WSP_GGML_TYPE_F16 && weight->type != WSP_GGML_TYPE_F32) return false;
  // Plain CPU memory only: a weight in ggml's repacked buffers (4-bit types)
  // is laid out in interleaved blocks that to_float would misread.
  if (weight->buffer == nullptr || !wsp_ggml_backend_buffer_is_host(weight->buffer) ||
      wsp_ggml_backend_buffer_get_type(weight->buffer) != wsp_ggml_backend_cpu_buffer_type())
    return false;
  return weight->type == WSP_GGML_TYPE_F32 || wsp_ggml_get_type_traits(weight->type)->to_float != nullptr;
}

std::unique_ptr<Int8MatrixProducts> Int8MatrixProducts::pack(std::span<const wsp_ggml_tensor* const> all,
                                                             int threads) {
  const auto weights = packableOf(all);
  if (weights.empty()) return nullptr;
  auto packed = packAll(weights, threads);
  auto products = std::unique_ptr<Int8MatrixProducts>(new Int8MatrixProducts);
  for (size_t i = 0; i < weights.size(); ++i) products->matrices_.emplace(weights[i], std::move(*packed[i]));
  return products;
}

std::unique_ptr<Int8MatrixProducts> Int8MatrixProducts::pack(
    std::span<const wsp_ggml_tensor* const> all, int threads, FromFile& early,
    const std::function<std::string(const wsp_ggml_tensor*)>& nameOf) {
  const auto weights = packableOf(all);
  if (weights.empty()) return nullptr;
  auto products = std::unique_ptr<Int8MatrixProducts>(new Int8MatrixProducts);
  std::vector<const wsp_ggml_tensor*> rest;
  for (const wsp_ggml_tensor* weight : weights) {
    const std::string name = nameOf(weight);
    auto taken = name.empty() ? std::nullopt : early.take(name, weight);
    if (taken)
      products->matrices_.emplace(weight, std::move(*taken));
    else
      rest.push_back(weight);
  }
  auto packed = packAll(rest, threads);
  for (size_t i = 0; i < rest.size(); ++i) products->matrices_.emplace(rest[i], std::move(*packed[i]));
  return products;
}

Int8MatrixProducts::FromFile::FromFile(const std::filesystem::path& file, std::vector<StoredMatrix> matrices,
                                       int threads)
    : file_(file) {
  for (auto& m : matrices)
    if (storedPackable(m) && !byName_.contains(m.name)) {
      byName_.emplace(m.name, matrices_.size());
      matrices_.push_back(std::move(m));
    }
  packed_.resize(matrices_.size());
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0 || matrices_.empty()) return;
  // Largest first, as pack() does.
  std::stable_sort(matrices_.begin(), matrices_.end(), [](const StoredMatrix& a, const StoredMatrix& b) {
    return a.ne[0] * a.ne[1] * a.ne[2] > b.ne[0] * b.ne[1] * b.ne[2];
  });
  for (size_t i = 0; i < matrices_.size(); ++i) byName_[matrices_[i].name] = i;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return;
  opened_ = identityOf(st);
  const int count = std::clamp(threads, 1, 16);
  for (int t = 0; t < count && static_cast<size_t>(t) < matrices_.size(); ++t) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;  // the threads there are do the work; none leaves it to pack()
    }
  }
}

Int8MatrixProducts::FromFile::~FromFile() {
  stop_ = true;
  for (auto& thread : threads_) thread.join();
  if (fd_ >= 0) ::close(fd_);
}

void Int8MatrixProducts::FromFile::run() {
  std::vector<char> buffer;
  for (size_t i = next_++; i < matrices_.size() && !stop_; i = next_++) {
    // A matrix the file cannot give is packed later from its tensor.
    try {
      packed_[i] = packStored(fd_, matrices_[i], buffer, stop_);
    } catch (const std::exception&) {
      packed_[i].reset();
    }
  }
}

void Int8MatrixProducts::FromFile::finish() {
  if (finished_) return;
  finished_ = true;
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  // The loader read the file by its path: what it read is what was packed
  // only if the path still names the file opened here, unchanged.
  struct stat now {}, path {};
  fileUnchanged_ = opened_ && fd_ >= 0 && ::fstat(fd_, &now) == 0 && ::stat(file_.c_str(), &path) == 0 &&
                   identityOf(now) == *opened_ && identityOf(path) == *opened_;
}

std::optional<Int8Convolution> Int8MatrixProducts::FromFile::take(const std::string& name,
                                                                   const wsp_ggml_tensor* weight) {
  finish();
  if (!fileUnchanged_ || weight == nullptr) return std::nullopt;
  const auto found = byName_.find(name);
  if (found == byName_.end()) return std::nullopt;
  const StoredMatrix& m = matrices_[found->second];
  if (m.type != weight->type || m.ne[0] != weight->ne[0] || m.ne[1] != weight->ne[1] || m.ne[2] != weight->ne[2] ||
      m.ne[3] != weight->ne[3])
    return std::nullopt;
  auto taken = std::move(packed_[found->second]);
  packed_[found->second].reset();
  return taken;
}

wsp_ggml_tensor* Int8MatrixProducts::product(void* self, wsp_ggml_context* ctx, wsp_ggml_tensor* weight,
                                             wsp_ggml_tensor* input) {
  const auto& matrices = static_cast<const Int8MatrixProducts*>(self)->matrices_;
  const auto found = matrices.find(weight);
  if (found == matrices.end() || input->type != WSP_GGML_TYPE_F32 || input->ne[0] != found->second.shape().in)
    return nullptr;
  // Layers that read the same rows (query, key and value) share one
  // quantisation. The graph's context is new for every build, so a name
  // found in it was made in this build.
  char name[WSP_GGML_MAX_NAME];
  std::snprintf(name, sizeof name, "int8 rows %p", static_cast<const void*>(input));
  wsp_ggml_tensor* quantized = wsp_ggml_get_tensor(ctx, name);
  if (quantized == nullptr) {
    quantized = Int8Convolution::quantizeRows(ctx, input);
    wsp_ggml_set_name(quantized, name);
  }
  return found->second.linearOf(ctx, quantized, input);
}

}  // namespace voxlet
