#pragma once
// Convolutions and linear layers with int8 weights and int8 activations, as
// two ggml graph operations: the input is quantised per pixel (per row for a
// linear layer), then one integer matrix product per output tile reads the
// quantised pixels in place (no im2col copy) and writes floats.
//
// Images are channels-innermost: a ggml tensor [C, W, H] (ne0 = C). A linear
// layer is a 1×1 convolution over a one-row image whose pixels are the rows.
//
// Precision: weights are rounded to 8 bits with one scale per output channel;
// each input pixel's channel vector to 8 bits between its own minimum and
// maximum. The product accumulates in 32-bit integers (exact) per kernel tap
// and in floats across taps, so the error is that of the two roundings.
//
// Thread-safety: Int8Convolution is immutable after pack() and may be read by
// every graph thread; the graph nodes keep a pointer to it, so it must
// outlive every graph built with it.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

struct wsp_ggml_context;
struct wsp_ggml_tensor;

namespace voxlet {

// gelu: x·Φ(x) with the exact (erf) normal distribution, as DeBERTa's
// feed-forward layers use.
enum class Int8Activation { none, relu, gelu };

// Which inner loops run the integer product and quantise the input: the
// AVX-512 VNNI ones where the processor has them, else the AVX2 ones (with
// FMA), else portable C++. All give the same bits; tests force one to check.
// A forced kernel the processor lacks runs the portable loops.
enum class Int8Kernel { automatic, portable, avx2 };
bool int8KernelAvailable(Int8Kernel kernel);

// Whether the automatic kernel is the processor's own integer product. On
// AVX2 alone it measured no faster than Whisper's F16 kernel at the
// encoder's shapes, and would need the weights packed at load, so a model
// that can run either way takes ggml's products there.
bool int8ProductsRunNatively();

class Int8Convolution {
 public:
  struct Shape {
    int out = 0;
    int in = 0;
    int kernel = 1;  // square kernels, padding kernel / 2
    int stride = 1;
  };
  // `weights` [out][in][kernel][kernel] (PyTorch's order); `bias` `out` values
  // or empty. With `swapKernelAxes` the kernel's two axes are exchanged, for
  // an image stored transposed against the one the weights were trained on.
  static Int8Convolution pack(const Shape& shape, std::span<const float> weights, std::span<const float> bias,
                              Int8Activation activation, bool swapKernelAxes = false);

  // A linear layer (`in` → `out`, no bias) whose weights `rowOf(o, values)`
  // writes one output's row at a time: a model's matrices need no float copy
  // of the whole matrix.
  static Int8Convolution packLinear(int out, int in, const std::function<void(int, float*)>& rowOf);

  const Shape& shape() const { return shape_; }
  int paddedIn() const { return paddedIn_; }

  // The input quantised, one node that every convolution of the same input
  // may share (3×3 and 1×1 kernels alike). `image` F32 [in, W, H].
  static wsp_ggml_tensor* quantize(wsp_ggml_context* ctx, wsp_ggml_tensor* image);
  // The convolution of a quantize()d image of W × H pixels. Output F32
  // [out, W', H']; `residual` (of that shape), when given, is added before
  // the activation.
  wsp_ggml_tensor* apply(wsp_ggml_context* ctx, wsp_ggml_tensor* quantized, int imageWidth, int imageHeight,
                         wsp_ggml_tensor* residual = nullptr) const;
  // A linear layer: `rows` F32 [in, n, …] → F32 [out, n, …] (a 1×1
  // convolution), plus `residual` [out, n, …] when given.
  wsp_ggml_tensor* linear(wsp_ggml_context* ctx, wsp_ggml_tensor* rows, wsp_ggml_tensor* residual = nullptr) const;
  // The same in two steps, so that layers reading the same rows quantise
  // them once: quantizeRows(rows) is shared, linearOf() takes it and `rows`
  // (for its shape only).
  static wsp_ggml_tensor* quantizeRows(wsp_ggml_context* ctx, wsp_ggml_tensor* rows);
  wsp_ggml_tensor* linearOf(wsp_ggml_context* ctx, wsp_ggml_tensor* quantized, const wsp_ggml_tensor* rows,
                            wsp_ggml_tensor* residual = nullptr) const;

  // Direct access for tests: the same two steps on plain buffers, with the
  // given kernel for both.
  std::vector<float> run(std::span<const float> image, int width, int height, Int8Kernel kernel,
                         std::span<const float> residual = {}) const;

  // Not for callers: what the graph nodes read.
  struct Geometry;
  void computeTile(const Geometry& geometry, int64_t firstPixel, int64_t endPixel, int panel, Int8Kernel kernel) const;

 private:
  static Int8Convolution sized(const Shape& shape, Int8Activation activation);
  template <typename Rows>
  static void packLinearRows(Int8Convolution& result, std::span<const float> bias, Rows rowOf);

  Shape shape_;
  int paddedIn_ = 0;   // in rounded up to 4 (the pad channels are zero)
  int panels_ = 0;     // groups of 32 output channels
  Int8Activation activation_ = Int8Activation::none;
  std::vector<int8_t> packed_;   // [panel][tap][in/4][32 outputs][4 channels]
  std::vector<float> tapSums_;   // [panel][tap][32]: Σ over channels of the integer weights
  std::vector<float> scales_;    // [panel·32]: per output channel
  std::vector<float> bias_;      // [panel·32]
};

// The byte layout of a quantised image: pixels of paddedIn bytes followed by
// their float scale and minimum, a border of zero pixels (scale 0) around.
struct Int8Convolution::Geometry {
  const uint8_t* pixels = nullptr;
  int64_t pixelBytes = 0;
  int64_t paddedWidth = 0;
  int64_t border = 0;
  int64_t outWidth = 0;
  int64_t outHeight = 0;
  float* out = nullptr;
  const float* residual = nullptr;
};

// Quantises one image into `out` (the layout above) for rows [firstRow, endRow)
// of the padded image. `image` holds width × height pixels of `channels` floats.
// Levels are rounded to nearest, ties to even, whichever loop runs.
void quantizeImageRows(const float* image, int64_t channels, int64_t width, int64_t height, int64_t border,
                       uint8_t* out, int64_t firstRow, int64_t endRow, Int8Kernel kernel = Int8Kernel::automatic);

}  // namespace voxlet
