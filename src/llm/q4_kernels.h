#pragma once
// Matrix products on mlx affine 4-bit weights, exact: each group of 64 input
// weights of a row is w = scale * code + bias with a 4-bit code and a 16-bit
// scale and bias, as the model folder stores them.
//
// At load a matrix is repacked into tiles of 8 rows: per group, the 8 scales,
// the 8 biases, then the codes interleaved so that one 32-byte load holds 4
// neighbouring codes of each of the 8 rows in its low nibbles and the next 4
// in its high nibbles. A kernel multiplies all 8 rows with one broadcast of 4
// activations, and 16 rows (two tiles) on AVX-512. Activations are quantised
// per 32 values to int8 with a float scale (as ggml's Q8_1), and per group the
// sum of the quantised activations carries the bias:
//   w . x = sum over groups of scale * sum(code * x) + bias * sum(x).
//
// Pure functions on caller-owned memory; thread-safe for disjoint outputs.

#include <cstddef>
#include <cstdint>

namespace voxlet::q4 {

inline constexpr int kGroupSize = 64;
inline constexpr int kTileRows = 8;
// Per tile and group: 8 fp16 scales, 8 fp16 biases, 8 x 64 codes.
inline constexpr size_t kGroupTileBytes = 16 + 16 + kTileRows * kGroupSize / 2;

enum class Isa { Scalar, Avx2, AvxVnni, Avx512Vnni };
// The fastest kernel this processor runs.
Isa bestIsa();
const char* isaName(Isa isa);

inline int64_t tileCount(int64_t rows) { return (rows + kTileRows - 1) / kTileRows; }
inline size_t tileBytes(int64_t columns) { return static_cast<size_t>(columns / kGroupSize) * kGroupTileBytes; }
inline size_t packedBytes(int64_t rows, int64_t columns) {
  return static_cast<size_t>(tileCount(rows)) * tileBytes(columns);
}

// Repacks rows [0, rows) of an mlx matrix: `codes` row-major, 8 codes per
// little-endian 32-bit word, lowest nibble first; `scales` and `biases` fp16,
// one per group, row-major. `columns` is a multiple of kGroupSize. Rows of the
// last tile past `rows` get zero codes, scales and biases.
void pack(uint8_t* out, const uint8_t* codes, const uint16_t* scales, const uint16_t* biases, int64_t rows,
          int64_t columns);

// One row of `columns` weights back as floats.
void dequantizeRow(const uint8_t* packed, int64_t row, int64_t columns, float* out);

// Quantised activations of one token: int8 codes, a float scale per 32 and
// the sum of the quantised values per group.
inline size_t quantizedRowBytes(int64_t columns) {
  return static_cast<size_t>(columns) + static_cast<size_t>(columns / 32) * 4 +
         static_cast<size_t>(columns / kGroupSize) * 4;
}
void quantizeRow(const float* x, int64_t columns, uint8_t* out);

// out[t * outStride + row] = packed row `row` . token t, for the tokens
// [0, tokens) of `activations` (quantizedRowBytes apart) and the rows of
// tiles [firstTile, endTile) below `rows`.
void multiply(Isa isa, const uint8_t* packed, int64_t rows, int64_t columns, const uint8_t* activations,
              int64_t tokens, float* out, int64_t outStride, int64_t firstTile, int64_t endTile);

}  // namespace voxlet::q4
