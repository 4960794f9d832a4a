// NeMo checkpoints of generated Parakeet models, converted into the port's
// ggml file: the conversion must give back the very file (and so the very
// transcription) the weights came from, and refuse checkpoints that do not fit.

#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "models/nemo/parakeet_nemo_converter.h"
#include "models/nemo/torch_pickle.h"
#include "parakeet.h"
#include "ports/parakeet_port_access.h"
#include "support/nemo_checkpoint_writer.h"
#include "support/parakeet_model_generator.h"
#include "support/temp_home.h"
#include "support/whisper_model_generator.h"
#include "transcription/engines/ggml_model_check.h"
#include "transcription/engines/parakeet_decoder.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text and token ids the port's loop gives for a test tone, on the
// engine's features.
std::string transcribe(const fs::path& model) {
  parakeet_context* ctx = parakeet_init_from_file_with_params(model.c_str(), parakeet_context_default_params());
  if (!ctx) return "<no model>";
  const auto audio = testing::makeTestTone(3.0);
  auto params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  params.n_threads = 2;
  std::string out;
  const float* features = nullptr;
  int frames = 0, mels = 0;
  if (voxlet_parakeet_features(ctx, audio.data(), static_cast<int>(audio.size()), 2, &features, &frames, &mels) == 0 &&
      parakeet_full(ctx, params, nullptr, 0) == 0) {
    for (int s = 0; s < parakeet_full_n_segments(ctx); ++s) {
      out += parakeet_full_get_segment_text(ctx, s);
      for (int t = 0; t < parakeet_full_n_tokens(ctx, s); ++t)
        out += "|" + std::to_string(parakeet_full_get_token_id(ctx, s, t));
    }
  } else {
    out = "<failed>";
  }
  parakeet_free(ctx);
  return out;
}

// The same through the port's encoder and our decoding loop.
std::string transcribeWithOurLoop(const fs::path& model) {
  parakeet_context* ctx = parakeet_init_from_file_with_params(model.c_str(), parakeet_context_default_params());
  if (!ctx) return "<no model>";
  const auto audio = testing::makeTestTone(3.0);
  std::string out = "<failed>";
  voxlet_parakeet_decoder_weights weights{};
  std::optional<ParakeetGreedyDecoder> decoder;
  if (voxlet_parakeet_get_decoder_weights(ctx, &weights)) decoder = ParakeetGreedyDecoder::create(weights);
  const float* frames = nullptr;
  int count = 0, width = 0;
  int64_t stride = 0;
  if (decoder && voxlet_parakeet_encode(ctx, audio.data(), static_cast<int>(audio.size()), 2, nullptr, nullptr, nullptr, nullptr, &frames,
                                        &count, &width, &stride) == 0) {
    std::vector<parakeet_token> ids;
    for (const auto& token : decoder->decode(frames, count, stride)) ids.push_back(token.id);
    std::string text(4096, '\0');
    const int size = voxlet_parakeet_tokens_text(ctx, ids.data(), static_cast<int>(ids.size()), text.data(), 4096);
    text.resize(static_cast<size_t>(std::min(size, 4095)));
    out = text;
    for (parakeet_token id : ids) out += "|" + std::to_string(id);
  }
  parakeet_free(ctx);
  return out;
}

class ParakeetNemoConversionTest : public ::testing::Test {
 protected:
  fs::path path(const std::string& name) const { return home.path() / name; }
  testing::TempHome home;
};

struct Variant {
  const char* what;
  int ftype;
  testing::NemoWriteOptions nemo;
  ParakeetConversionOptions::Matrices matrices;
};

TEST_F(ParakeetNemoConversionTest, ConvertedCheckpointIsTheGeneratedModelByteForByte) {
  testing::NemoWriteOptions half;
  half.halfStorages = true;
  testing::NemoWriteOptions gzip;
  gzip.gzip = true;
  const Variant variants[] = {
      {"f32 weights", 0, {}, ParakeetConversionOptions::Matrices::f32},
      {"f16 matrices widened to float storages", 1, {}, ParakeetConversionOptions::Matrices::f16},
      {"f16 matrices in half storages", 1, half, ParakeetConversionOptions::Matrices::f16},
      {"a gzip-compressed checkpoint", 1, gzip, ParakeetConversionOptions::Matrices::f16},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    testing::ParakeetModelShape shape;
    shape.ftype = v.ftype;
    shape.predLayers = 2;
    ASSERT_TRUE(testing::writeParakeetModel(path("generated.bin"), shape));
    ASSERT_TRUE(testing::writeParakeetNemo(path("generated.bin"), path("model.nemo"), v.nemo));
    ParakeetConversionOptions options;
    options.matrices = v.matrices;
    double lastProgress = 0;
    options.progress = [&](double f) { lastProgress = f; };
    Status converted = convertParakeetNemo(path("model.nemo"), path("converted.bin"), options);
    ASSERT_TRUE(converted.ok()) << converted.error().message;
    EXPECT_DOUBLE_EQ(lastProgress, 1.0);
    EXPECT_TRUE(fileBytes(path("converted.bin")) == fileBytes(path("generated.bin")));
    ASSERT_TRUE(checkParakeetModelFile(path("converted.bin")).ok());
    const std::string direct = transcribe(path("generated.bin"));
    EXPECT_NE(direct.find('|'), std::string::npos) << "the generated model emits tokens";
    EXPECT_EQ(transcribe(path("converted.bin")), direct);
    // Nothing is left beside the result.
    for (const auto& entry : fs::directory_iterator(home.path()))
      EXPECT_TRUE(entry.path().filename().string()[0] != '.') << entry.path();
  }
}

// 8-bit matrices: every large matrix in ggml's q8_0 blocks (the port gives
// them one type, the header's ftype says which), the rest as before; the
// tone's tokens are the f16 file's.
TEST_F(ParakeetNemoConversionTest, EightBitMatricesAreGgmlBlocksAndTranscribeLikeHalfFloats) {
  testing::ParakeetModelShape shape;
  shape.ftype = 1;
  shape.predLayers = 2;
  ASSERT_TRUE(testing::writeParakeetModel(path("generated.bin"), shape));
  ASSERT_TRUE(testing::writeParakeetNemo(path("generated.bin"), path("model.nemo"), {}));
  ParakeetConversionOptions options;
  options.matrices = ParakeetConversionOptions::Matrices::q8_0;
  Status converted = convertParakeetNemo(path("model.nemo"), path("q8.bin"), options);
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  ASSERT_TRUE(checkParakeetModelFile(path("q8.bin")).ok());

  const std::string half = fileBytes(path("generated.bin"));
  const std::string eight = fileBytes(path("q8.bin"));
  int32_t ftype = 0;
  std::memcpy(&ftype, eight.data() + 4 + 6 * 4, 4);
  EXPECT_EQ(ftype, 7);
  // 34 bytes per 32 values instead of 64 (the small model is mostly f32).
  EXPECT_LT(eight.size(), half.size());

  parakeet_context* ctx = parakeet_init_from_file_with_params(path("q8.bin").c_str(), parakeet_context_default_params());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(parakeet_model_ftype(ctx), 7);
  parakeet_free(ctx);

  const std::string direct = transcribe(path("generated.bin"));
  ASSERT_NE(direct.find('|'), std::string::npos);
  const std::string eightBit = transcribe(path("q8.bin"));
  EXPECT_EQ(eightBit, direct);
  // Our decoding loop reads the 8-bit matrices in place, as the port does.
  EXPECT_EQ(transcribeWithOurLoop(path("q8.bin")), eightBit);
}

TEST_F(ParakeetNemoConversionTest, EightBitMatricesNeedRowsOfWholeBlocks) {
  testing::ParakeetModelShape shape;
  shape.predDim = 48;  // 48-value rows: one and a half blocks
  ASSERT_TRUE(testing::writeParakeetModel(path("generated.bin"), shape));
  ASSERT_TRUE(testing::writeParakeetNemo(path("generated.bin"), path("model.nemo"), {}));
  ParakeetConversionOptions options;
  options.matrices = ParakeetConversionOptions::Matrices::q8_0;
  Status converted = convertParakeetNemo(path("model.nemo"), path("q8.bin"), options);
  ASSERT_FALSE(converted.ok());
  EXPECT_TRUE(isCheckpointContentError(converted.error()));
  EXPECT_NE(converted.error().message.find("blocks of 32"), std::string::npos) << converted.error().message;
  EXPECT_FALSE(fs::exists(path("q8.bin")));
}

TEST_F(ParakeetNemoConversionTest, UnusableCheckpointsAreRefusedAndLeaveNoModel) {
  ASSERT_TRUE(testing::writeParakeetModel(path("generated.bin")));
  testing::NemoContents good;
  ASSERT_TRUE(testing::readParakeetGgmlAsNemo(path("generated.bin"), good, false));

  struct Case {
    const char* what;
    std::function<void(testing::NemoContents&)> change;
    const char* says;
  };
  auto replaceConfig = [](std::string from, std::string to) {
    return [from, to](testing::NemoContents& c) { c.config.replace(c.config.find(from), from.size(), to); };
  };
  auto drop = [](std::string name) {
    return [name](testing::NemoContents& c) {
      std::erase_if(c.tensors, [&](const testing::NemoTensor& t) { return t.name == name; });
    };
  };
  const Case cases[] = {
      {"a missing weight", drop("joint.enc.weight"), "has no tensor joint.enc.weight"},
      {"a missing LSTM bias", drop("decoder.prediction.dec_rnn.lstm.bias_hh_l0"), "bias_hh_l0"},
      {"a weight of another shape",
       [](testing::NemoContents& c) {
         for (auto& t : c.tensors)
           if (t.name == "joint.pred.weight") t.shape = {32, 128};
       },
       "joint.pred.weight has the shape [32, 128]"},
      {"a linear bias the engine cannot apply",
       [](testing::NemoContents& c) {
         c.tensors.push_back({"encoder.layers.0.self_attn.linear_q.bias", "FloatStorage", {64}, std::string(256, '\0')});
       },
       "no place for"},
      {"a tokenizer of another size",
       [](testing::NemoContents& c) { c.tokenizer = testing::sentencePieceModel({"<unk>", "a"}); }, "2 pieces"},
      {"no TDT durations", replaceConfig("model_defaults:", "other_defaults:"), "no TDT durations"},
      {"another subsampling", replaceConfig("dw_striding", "striding"), "dw_striding"},
      {"a config that is not YAML", [](testing::NemoContents& c) { c.config = "encoder: [unclosed"; }, "cannot be read"},
      // Settings the engine hard-codes, read with NeMo's defaults and through interpolations.
      {"another FFT size", replaceConfig("n_fft: 512", "n_fft: 400"),
       "Unsupported Parakeet checkpoint: preprocessor.n_fft is 400, expected 512"},
      {"another sample rate, through an interpolation", replaceConfig("sample_rate: 16000", "sample_rate: 8000"),
       "preprocessor.sample_rate is 8000, expected 16000"},
      {"NeMo's default window of 20 ms", replaceConfig("  window_size: 0.025\n", ""),
       "preprocessor.window_size is 0.02, expected 0.025"},
      {"another hop", replaceConfig("window: hann", "window: hann\n  window_stride: 0.02"),
       "preprocessor.window_stride is 0.02, expected 0.01"},
      {"features normalised over all bands", replaceConfig("window: hann", "window: hann\n  normalize: all_features"),
       "preprocessor.normalize is \"all_features\", expected \"per_feature\""},
      {"no pre-emphasis", replaceConfig("window: hann", "window: hann\n  preemph: null\n  dither: 0.0"),
       "preprocessor.preemph is null, expected 0.97"},
      {"another log guard", replaceConfig("window: hann", "window: hann\n  log_zero_guard_type: clamp"),
       "preprocessor.log_zero_guard_type is \"clamp\", expected \"add\""},
      {"another log guard value", replaceConfig("window: hann", "window: hann\n  log_zero_guard_value: 1.0e-05"),
       "preprocessor.log_zero_guard_value is 1e-05, expected 5.960464478e-08"},
      {"a Hamming window", replaceConfig("window: hann", "window: hamming"),
       "preprocessor.window is \"hamming\", expected \"hann\""},
      {"a magnitude spectrum", replaceConfig("window: hann", "window: hann\n  mag_power: 1.0"),
       "preprocessor.mag_power is 1, expected 2"},
      {"spliced frames", replaceConfig("window: hann", "window: hann\n  frame_splicing: 3"),
       "preprocessor.frame_splicing is 3, expected 1"},
      {"exact padding", replaceConfig("window: hann", "window: hann\n  exact_pad: true"),
       "preprocessor.exact_pad is true, expected false"},
      {"a layer-normalised convolution module", replaceConfig("xscaling: false", "xscaling: false\n  conv_norm_type: layer_norm"),
       "encoder.conv_norm_type is \"layer_norm\", expected \"batch_norm\""},
      {"limited attention context", replaceConfig("xscaling: false", "xscaling: false\n  att_context_size: [70, 13]"),
       "encoder.att_context_size"},
      {"a tanh joint", replaceConfig("decoder:", "joint:\n  jointnet:\n    activation: tanh\ndecoder:"),
       "joint.jointnet.activation is \"tanh\", expected \"relu\""},
      {"weights in integers",
       [](testing::NemoContents& c) {
         for (auto& t : c.tensors)
           if (t.name == "joint.pred.bias") {
             t.storageType = "LongStorage";
             t.data.resize(t.data.size() * 2);
           }
       },
       "not floats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::NemoContents contents = good;
    c.change(contents);
    ASSERT_TRUE(testing::writeNemo(path("bad.nemo"), contents, false));
    Status converted = convertParakeetNemo(path("bad.nemo"), path("converted.bin"));
    ASSERT_FALSE(converted.ok());
    EXPECT_TRUE(isCheckpointContentError(converted.error())) << converted.error().message;
    EXPECT_NE(converted.error().message.find(c.says), std::string::npos) << converted.error().message;
    EXPECT_FALSE(fs::exists(path("converted.bin")));
    EXPECT_FALSE(fs::exists(path(".converted.bin.converting")));
  }
}

TEST_F(ParakeetNemoConversionTest, DamagedContainersAreRefused) {
  ASSERT_TRUE(testing::writeParakeetModel(path("generated.bin")));
  ASSERT_TRUE(testing::writeParakeetNemo(path("generated.bin"), path("good.nemo")));
  const std::string good = fileBytes(path("good.nemo"));
  testing::NemoContents contents;
  ASSERT_TRUE(testing::readParakeetGgmlAsNemo(path("generated.bin"), contents, false));
  const std::string zip = testing::torchCheckpointZip(contents.tensors);

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string badChecksum = good;
  badChecksum[10] ^= 1;
  const Case cases[] = {
      {"an empty file", ""},
      {"not a tar", std::string(4096, 'x')},
      {"a tar header with a wrong checksum", badChecksum},
      {"a tar cut in the middle", good.substr(0, good.size() / 2)},
      {"a tar without a checkpoint", testing::tarArchive({{"model_config.yaml", contents.config}})},
      {"a checkpoint that is no zip",
       testing::tarArchive({{"model_config.yaml", contents.config},
                            {"x_tokenizer.model", contents.tokenizer},
                            {"model_weights.ckpt", std::string(1000, 'z')}})},
      {"a zip cut short",
       testing::tarArchive({{"model_config.yaml", contents.config},
                            {"x_tokenizer.model", contents.tokenizer},
                            {"model_weights.ckpt", zip.substr(0, zip.size() - 30)}})},
      {"a zip whose pickle calls os.system",
       testing::tarArchive({{"model_config.yaml", contents.config},
                            {"x_tokenizer.model", contents.tokenizer},
                            {"model_weights.ckpt",
                             testing::storedZip({{"archive/data.pkl",
                                                  testing::PickleWriter().global("os", "system").finish()}})}})},
      {"a gzip stream cut short", [&] {
         testing::NemoWriteOptions gzip;
         gzip.gzip = true;
         EXPECT_TRUE(testing::writeParakeetNemo(path("generated.bin"), path("gz.nemo"), gzip));
         const std::string gz = fileBytes(path("gz.nemo"));
         return gz.substr(0, gz.size() / 2);
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path("bad.nemo"), std::ios::binary | std::ios::trunc) << c.bytes;
    Status converted = convertParakeetNemo(path("bad.nemo"), path("converted.bin"));
    ASSERT_FALSE(converted.ok());
    EXPECT_TRUE(isCheckpointContentError(converted.error())) << converted.error().message;
    EXPECT_FALSE(fs::exists(path("converted.bin")));
    EXPECT_FALSE(fs::exists(path(".converted.bin.unpacked")));
  }
}

}  // namespace
}  // namespace voxlet
