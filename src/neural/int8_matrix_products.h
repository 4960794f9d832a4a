#pragma once
// A model's weight matrices computed as 8-bit products. ggml computes an F16
// or Q8_0 matrix product as one dot product per output (AVX2 at most for
// Q8_0); the speech encoders' linear layers are most of a transcription's
// time. Each given matrix is repacked for Int8Convolution's kernel (AVX-512
// VNNI where the processor has it) and takes the place of ggml's product
// while a graph is built (the ports' matrix-product hook).
//
// Precision: the weights are rounded to 8 bits with one scale per output,
// each input row between its own minimum and maximum (per-channel weights and
// per-token activations, the usual dynamic 8-bit scheme), so the outputs
// differ from ggml's by those two roundings.
//
// Memory: the packed weights (about one byte per weight) sit beside the
// model's own, which the ports keep.
//
// Immutable after pack(); product() may be called from any thread.
//
// Load: packing a large model's matrices is seconds of work; FromFile does it
// from the model file on threads of its own while the model's loader reads
// the same file, so the products are ready about when the model is.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "neural/int8_convolution.h"

struct wsp_ggml_context;
struct wsp_ggml_tensor;

namespace voxlet {

class Int8MatrixProducts {
 public:
  // Whether pack() takes `weight`: a 2-D matrix of a type ggml can widen to
  // floats, or a 1-D convolution's F16 or F32 kernel [K, in, out] (the matrix
  // [K·in, out] that multiplies im2col's columns), in a plain CPU buffer.
  static bool packable(const wsp_ggml_tensor* weight);
  // Packs the packable ones of `weights` on up to `threads` threads; nullptr
  // when there is none.
  static std::unique_ptr<Int8MatrixProducts> pack(std::span<const wsp_ggml_tensor* const> weights, int threads);

  // A matrix as a model file stores it: ggml's layout, its data at `offset`.
  struct StoredMatrix {
    std::string name;
    int type = 0;  // a wsp_ggml_type
    std::array<int64_t, 4> ne{1, 1, 1, 1};
    uint64_t offset = 0;
  };

  // Packs a model file's matrices on threads of its own from construction
  // on. Each is packed from the bytes that a loader copies into the tensor,
  // so it is what pack() would make of that tensor; one the file could not
  // give (or a file replaced or changed since it was opened) is left to pack().
  class FromFile {
   public:
    // The file is opened here, before the loader opens it.
    FromFile(const std::filesystem::path& file, std::vector<StoredMatrix> matrices, int threads);
    ~FromFile();  // stops the threads early
    FromFile(const FromFile&) = delete;
    FromFile& operator=(const FromFile&) = delete;

    // Waits for the threads, then hands over the matrix stored under `name`
    // if it was packed with `weight`'s type and shape; once per name.
    std::optional<Int8Convolution> take(const std::string& name, const wsp_ggml_tensor* weight);

   private:
    void run();
    void finish();

    std::filesystem::path file_;
    int fd_ = -1;
    std::vector<StoredMatrix> matrices_;
    std::vector<std::optional<Int8Convolution>> packed_;
    std::unordered_map<std::string, size_t> byName_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::optional<std::array<int64_t, 5>> opened_;  // the file's identity when opened
    bool finished_ = false;
    bool fileUnchanged_ = false;
  };

  // pack(), taking each weight that `early` packed (named by `nameOf`, empty
  // for none) from it and packing the rest here.
  static std::unique_ptr<Int8MatrixProducts> pack(std::span<const wsp_ggml_tensor* const> weights, int threads,
                                                  FromFile& early,
                                                  const std::function<std::string(const wsp_ggml_tensor*)>& nameOf);

  // A matrix-product hook: the node for weight × input when the weight is
  // one of ours, else nullptr. `self` is an Int8MatrixProducts.
  static wsp_ggml_tensor* product(void* self, wsp_ggml_context* ctx, wsp_ggml_tensor* weight, wsp_ggml_tensor* input);

  size_t matrixCount() const { return matrices_.size(); }

 private:
  std::unordered_map<const wsp_ggml_tensor*, Int8Convolution> matrices_;
};

}  // namespace voxlet
