#pragma once
// QR codes for phone pairing: text in, the module matrix out (the caller
// draws it). Implementations are thread-safe.

#include <string_view>
#include <vector>

#include "platform/result.h"

namespace voxlet {

enum class QrCorrectionLevel { L, M, Q, H };

struct QrCodeMatrix {
  int size = 0;             // modules per side, without a quiet zone
  std::vector<bool> dark;   // row by row, size × size

  bool isDark(int x, int y) const { return dark[static_cast<size_t>(y) * static_cast<size_t>(size) + static_cast<size_t>(x)]; }
};

class QrCodeGenerator {
 public:
  virtual ~QrCodeGenerator() = default;
  // Encodes the bytes of `text` (8-bit mode). Fails for an empty or too long
  // text.
  virtual Result<QrCodeMatrix> generate(std::string_view text, QrCorrectionLevel level) const = 0;
};

}  // namespace voxlet
