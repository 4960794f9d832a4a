// Writes the small Q4_0 Qwen3 GGUF file that build-llama-anchor.sh runs a
// freshly built llama-bench on before taking it as the anchor: the same
// tensor types and layout as the benchmark's model, at sizes that load in a
// blink but still go through every matrix road the full model takes.
//
//   anchor_check_model <file.gguf>

#include <cstdio>

#include "support/gguf_anchor_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file.gguf>\n", argv[0]);
    return 2;
  }
  // Widths in 256s, as the full model's are, so no kernel passes them over.
  voxlet::testing::Qwen3ModelShape shape;
  shape.hiddenSize = 512;
  shape.intermediateSize = 1536;
  shape.layerCount = 2;
  shape.headCount = 8;
  shape.keyValueHeadCount = 4;
  shape.headDim = 64;
  shape.vocabularySize = 1024;
  const auto written = voxlet::testing::writeQwen3Q40Gguf(argv[1], shape);
  if (!written.ok()) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }
  return 0;
}
