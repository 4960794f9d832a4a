#pragma once
// The pieces every network of ours on ggml needs: weights read from a
// safetensors file into one CPU buffer (names and shapes checked at load), and
// a compute context that builds a graph per call and runs it on a persistent
// CPU backend.
//
// Shapes: `tensor()` takes the shape as written in the file (outermost first,
// PyTorch's order); the ggml tensor it returns has them reversed (ne[0] is the
// innermost axis).
//
// Thread-safety: GgmlWeights is immutable after load and may be shared;
// GgmlCompute runs one graph at a time (callers serialise).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

struct wsp_ggml_context;
struct wsp_ggml_tensor;
struct wsp_ggml_backend;
struct wsp_ggml_backend_buffer;
struct wsp_ggml_gallocr;

namespace voxlet {

class GgmlWeights {
 public:
  // F32 and F16 tensors keep their type; BF16 becomes F32. Any other type, or
  // a file that is not safetensors, fails with a description.
  static Result<std::shared_ptr<const GgmlWeights>> load(const std::filesystem::path& file);
  ~GgmlWeights();
  GgmlWeights(const GgmlWeights&) = delete;
  GgmlWeights& operator=(const GgmlWeights&) = delete;

  // The named tensor, which must have exactly `shape` (file order).
  Result<wsp_ggml_tensor*> tensor(const std::string& name, std::vector<int64_t> shape) const;
  bool has(const std::string& name) const { return tensors_.count(name) != 0; }
  // The shape of a tensor as written in the file (empty when there is none).
  std::vector<int64_t> shape(const std::string& name) const;
  std::vector<std::string> names() const;
  // The file's "__metadata__" strings.
  const std::map<std::string, std::string>& metadata() const { return metadata_; }
  size_t bytes() const;

 private:
  GgmlWeights() = default;
  wsp_ggml_context* context_ = nullptr;
  wsp_ggml_backend_buffer* buffer_ = nullptr;
  std::map<std::string, wsp_ggml_tensor*> tensors_;
  std::map<std::string, std::vector<int64_t>> shapes_;
  std::map<std::string, std::string> metadata_;
};

// The values of an F32 or F16 tensor in host memory, as floats.
std::vector<float> tensorValues(const wsp_ggml_tensor* tensor);

// Tensors a network derives from its weights once, at load (values that do
// not depend on the input), kept in one CPU buffer like the weights.
// Immutable after create; may be read from any thread.
class GgmlConstants {
 public:
  struct Tensor {
    std::string name;
    std::vector<int64_t> ne;  // innermost first, as ggml counts
    bool half = false;        // stored as F16
    std::vector<float> values;
  };
  static Result<std::unique_ptr<GgmlConstants>> create(std::vector<Tensor> tensors);
  ~GgmlConstants();
  GgmlConstants(const GgmlConstants&) = delete;
  GgmlConstants& operator=(const GgmlConstants&) = delete;

  // nullptr when there is no such constant.
  wsp_ggml_tensor* tensor(const std::string& name) const;
  size_t bytes() const;

 private:
  GgmlConstants() = default;
  wsp_ggml_context* context_ = nullptr;
  wsp_ggml_backend_buffer* buffer_ = nullptr;
  std::map<std::string, wsp_ggml_tensor*> tensors_;
};

// Inputs of one graph: declared while building, copied in after allocation.
class GraphInputs {
 public:
  explicit GraphInputs(wsp_ggml_context* context) : context_(context) {}
  // `ne` innermost first, as ggml counts.
  wsp_ggml_tensor* floats(std::span<const float> values, std::vector<int64_t> ne);
  wsp_ggml_tensor* ints(std::span<const int32_t> values, std::vector<int64_t> ne);

 private:
  friend class GgmlCompute;
  wsp_ggml_tensor* declare(int type, const void* data, size_t bytes, const std::vector<int64_t>& ne);
  struct Pending {
    wsp_ggml_tensor* tensor;
    const void* data;
    size_t bytes;
  };
  wsp_ggml_context* context_;
  std::vector<Pending> pending_;
};

class GgmlCompute {
 public:
  explicit GgmlCompute(int threads);
  ~GgmlCompute();
  GgmlCompute(const GgmlCompute&) = delete;
  GgmlCompute& operator=(const GgmlCompute&) = delete;

  using Build = std::function<Result<wsp_ggml_tensor*>(wsp_ggml_context*, GraphInputs&)>;
  // Builds the graph, runs it and returns the output tensor's values as
  // floats (an F32 output, contiguous). The input spans must outlive the call.
  Result<std::vector<float>> run(const Build& build, size_t maxNodes = 8192);

  void setThreads(int threads);
  int threads() const { return threads_; }

 private:
  wsp_ggml_backend* backend_ = nullptr;
  wsp_ggml_gallocr* allocator_ = nullptr;
  int threads_ = 1;
};

}  // namespace voxlet
