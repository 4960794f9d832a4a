#pragma once
// The greedy search of Parakeet's TDT transducer over the encoder's frames,
// run on the loaded model's weights with ggml's own row kernels: per frame
// the joint network picks a piece (or the blank) and how many frames to move
// on, per emitted piece the LSTM prediction network takes one step. It is the
// port's decoding loop without a ggml graph per step (each of which the port
// builds, allocates and runs on freshly started threads): one thread, a few
// hundred microseconds a step. The arithmetic is the port's, operation for
// operation, so the pieces and their frames are the port's too; only the
// greedy choice reads the joint's logits where the port reads their log
// softmax (the same order, bar exact ties after rounding).
//
// Not thread-safe (scratch buffers); borrows the weights, which live in the
// port's context.

#include <cstdint>
#include <optional>
#include <vector>

#include "ports/parakeet_port_access.h"

namespace voxlet {

struct ParakeetDecodedToken {
  int32_t id = 0;
  int32_t frame = 0;     // encoder frame it was emitted at
  int32_t duration = 0;  // frames it advanced time by (0: another piece may follow on the same frame)
  int64_t t0 = 0;        // mel frames (10 ms): frame x subsampling
  int64_t t1 = 0;        // (frame + duration) x subsampling
};

class ParakeetGreedyDecoder {
 public:
  // nullopt when a weight is not one the row kernels can read in place
  // (another type, layout or buffer): then the port's own loop has to run.
  static std::optional<ParakeetGreedyDecoder> create(const voxlet_parakeet_decoder_weights& weights);

  int encoderWidth() const { return static_cast<int>(jointEnc_.cols); }
  // `frames`: `count` rows of encoderWidth() floats, `stride` floats apart.
  // With `threads` > 1 the rows of each product are shared among that many
  // threads for the call (the joint's 8k-row product per frame reads
  // megabytes of weights: one thread waits on memory); every row is computed
  // as on one thread, so the tokens are the same.
  std::vector<ParakeetDecodedToken> decode(const float* frames, int count, int64_t stride, int threads = 1);

  struct Matrix {
    const char* data = nullptr;
    int64_t cols = 0, rows = 0;
    size_t rowBytes = 0;
    int type = 0;     // wsp_ggml_type of the weights
    int dotType = 0;  // the type the input is converted to before the row dot products
  };

 private:
  ParakeetGreedyDecoder() = default;
  void multiply(const Matrix& m, const float* in, const float* bias, float* out);
  struct Team;
  void predict(int32_t token);
  void joint(const float* frame, int frameIndex, std::vector<float>& encCache, std::vector<char>& encDone);

  Matrix embed_;
  std::vector<Matrix> ih_, hh_;
  std::vector<const float*> lstmBias_;
  Matrix jointPred_, jointEnc_, jointNet_;
  const float* jointPredBias_ = nullptr;
  const float* jointEncBias_ = nullptr;
  const float* jointNetBias_ = nullptr;
  std::vector<uint32_t> durations_;
  int blank_ = 0;
  int maxSymbols_ = 0;
  int subsampling_ = 0;

  // State and scratch.
  std::vector<std::vector<float>> h_, c_;
  std::vector<float> x_, gatesIn_, gatesHidden_, pred_, hidden_, logits_;
  std::vector<char> converted_;
  Team* team_ = nullptr;  // during decode() with threads > 1
};

}  // namespace voxlet
