#pragma once
// Writes a whole GLiNER2 model folder as the loader reads it: the encoder
// package, the heads' packages and tokenizer/tokenizer.json, with random
// weights. The vectors are as wide as the service's (768), so the service
// runs on it end to end; `small()` keeps everything else small (one encoder
// layer, a narrow feed-forward), `base()` has the published model's shapes.
//
// The tokenizer is a Metaspace Unigram that spells the given words whole
// (longer ones in two pieces, as a real vocabulary would) and anything else
// letter by letter, with "(" at 287, ")" at 1263 and the schema tokens at the
// ids the service puts in its prompts.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.h"
#include "support/deberta_encoder_generator.h"
#include "support/gliner2_model_generator.h"

namespace voxlet::testing {

struct GLiNER2FolderShape {
  DebertaEncoderShape encoder;
  GLiNER2HeadShape heads;

  static GLiNER2FolderShape small();
  static GLiNER2FolderShape base();
};

std::string gliner2TokenizerJson(const std::vector<std::string>& words);

Status writeGLiNER2ModelFolder(const std::filesystem::path& directory, const GLiNER2FolderShape& shape,
                               const std::vector<std::string>& words);

}  // namespace voxlet::testing
