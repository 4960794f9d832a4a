// Parakeet TDT checkpoints written by PyTorch in the published .nemo layout,
// from a model that computes as NeMo's own modules do (tests/reference): the
// converted file, run by the engine, must decode exactly what PyTorch
// decodes — the same token ids, at the same frames, with the same durations —
// from features that are NeMo's within rounding, over NeMo's frame counts.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include <gtest/gtest.h>

#include "models/nemo/parakeet_nemo_converter.h"
#include "parakeet.h"
#include "platform/process.h"
#include "ports/parakeet_port_access.h"
#include "support/temp_home.h"
#include "support/test_paths.h"
#include "transcription/engines/parakeet_decoder.h"
#include "neural/int8_matrix_products.h"
#include "transcription/engines/parakeet_engine.h"

namespace voxlet {
namespace {

namespace fs = std::filesystem;

struct Decoded {
  std::vector<int> tokens, frames, durations;
  int encoderFrames = 0;
};

std::vector<int> ints(const nlohmann::json& value) { return value.get<std::vector<int>>(); }

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One checkpoint variant written by the PyTorch reference, made once per run.
struct Reference {
  fs::path dir;
  nlohmann::json expected;
};

const Reference& reference(const std::string& flag) {
  static testing::TempDir scratch;
  static std::map<std::string, Reference> made;
  if (auto found = made.find(flag); found != made.end()) return found->second;
  Reference r;
  r.dir = scratch.path() / (flag.empty() ? "plain" : flag.substr(2));
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   (testing::sourceDir() / "tests/reference/make_parakeet_fixture.py").string(),
                                   r.dir.string()};
  if (!flag.empty()) argv.push_back(flag);
  // Debian's interpreter: python3-torch is installed for it, not for others on PATH.
  auto run = Process::run(argv);
  EXPECT_TRUE(run.ok());
  if (run.ok()) {
    EXPECT_EQ(run->exitCode, 0) << run->standardError;
    std::ifstream in(r.dir / "reference.json");
    if (in) r.expected = nlohmann::json::parse(in);
  }
  return made.emplace(flag, std::move(r)).first->second;
}

using Context = std::unique_ptr<parakeet_context, decltype(&parakeet_free)>;

Context load(const fs::path& model) {
  return Context(parakeet_init_from_file_with_params(model.c_str(), parakeet_context_default_params()), &parakeet_free);
}

std::vector<float> samplesOf(const fs::path& raw) {
  const std::string bytes = fileBytes(raw);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

// The port's decoding loop over the features in the context.
Decoded portDecoding(parakeet_context* ctx) {
  Decoded out;
  auto params = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  params.n_threads = 2;
  EXPECT_EQ(parakeet_full(ctx, params, nullptr, 0), 0);
  for (int s = 0; s < parakeet_full_n_segments(ctx); ++s)
    for (int t = 0; t < parakeet_full_n_tokens(ctx, s); ++t) {
      const parakeet_token_data data = parakeet_full_get_token_data(ctx, s, t);
      out.tokens.push_back(data.id);
      out.frames.push_back(data.frame_index);
      out.durations.push_back(data.duration_value);
    }
  return out;
}

// The engine's own road: the encoder over `samples` (none: the features in
// the context), then our decoding loop over its frames.
Decoded ourDecoding(parakeet_context* ctx, const std::vector<float>& samples,
                    voxlet_matrix_product product = nullptr, void* productData = nullptr) {
  Decoded out;
  voxlet_parakeet_decoder_weights weights{};
  EXPECT_TRUE(voxlet_parakeet_get_decoder_weights(ctx, &weights));
  auto decoder = ParakeetGreedyDecoder::create(weights);
  if (!decoder) {
    ADD_FAILURE() << "our decoding loop does not read the model";
    return out;
  }
  const float* frames = nullptr;
  int count = 0, width = 0;
  int64_t stride = 0;
  EXPECT_EQ(voxlet_parakeet_encode(ctx, samples.empty() ? nullptr : samples.data(), static_cast<int>(samples.size()),
                                   2, nullptr, nullptr, product, productData, &frames, &count, &width, &stride),
            0);
  out.encoderFrames = count;
  for (const auto& token : decoder->decode(frames, count, stride)) {
    out.tokens.push_back(token.id);
    out.frames.push_back(token.frame);
    out.durations.push_back(token.duration);
  }
  return out;
}

void expectNemosDecoding(const Decoded& got, const Reference& ref) {
  EXPECT_EQ(got.tokens, ints(ref.expected["tokens"]));
  EXPECT_EQ(got.frames, ints(ref.expected["frames"]));
  EXPECT_EQ(got.durations, ints(ref.expected["durations"]));
}

// The reference checkpoint converted with `matrices` into `model`.
Status convertReference(const Reference& ref, ParakeetConversionOptions::Matrices matrices, const fs::path& model) {
  ParakeetConversionOptions options;
  options.matrices = matrices;
  return convertParakeetNemo(ref.dir / "model.nemo", model, options);
}

struct Variant {
  const char* name;
  const char* generatorFlag;  // a config choice of the checkpoint
  ParakeetConversionOptions::Matrices matrices;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class ParakeetTorchReference : public ::testing::TestWithParam<Variant> {
 protected:
  testing::TempDir scratch;
};

// Both decoding loops, the port's and ours (what the engine runs), on NeMo's
// features.
TEST_P(ParakeetTorchReference, EngineDecodesWhatNeMoDecodesFromTheSameFeatures) {
  const Reference& ref = reference(GetParam().generatorFlag);
  ASSERT_FALSE(ref.expected.is_null());
  const fs::path model = scratch.path() / "parakeet.bin";
  Status converted = convertReference(ref, GetParam().matrices, model);
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  Context ctx = load(model);
  ASSERT_NE(ctx, nullptr);

  ASSERT_GE(ints(ref.expected["tokens"]).size(), 8u) << "the reference decodes something worth comparing";
  const auto features = ref.expected["features"].get<std::vector<float>>();
  ASSERT_EQ(parakeet_set_mel(ctx.get(), features.data(), ref.expected["feature_frames"].get<int>(), 128), 0);
  {
    SCOPED_TRACE("the port's loop");
    expectNemosDecoding(portDecoding(ctx.get()), ref);
  }
  {
    SCOPED_TRACE("our loop");
    expectNemosDecoding(ourDecoding(ctx.get(), {}), ref);
  }
}

// The engine's features of the first `n` samples, left in the context.
struct Features {
  int status = -1;
  const float* data = nullptr;
  int frames = -1, mels = 0;
};

Features featuresOf(parakeet_context* ctx, const std::vector<float>& samples, size_t n) {
  Features f;
  f.status = voxlet_parakeet_features(ctx, samples.data(), static_cast<int>(n), 2, &f.data, &f.frames, &f.mels);
  return f;
}

// The plain reference checkpoint, converted and loaded.
class ParakeetTorchReferenceAudio : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(ref.expected.is_null()); }

  Context converted(ParakeetConversionOptions::Matrices matrices) {
    const fs::path model = scratch.path() / "parakeet.bin";
    const Status status = convertReference(ref, matrices, model);
    EXPECT_TRUE(status.ok()) << status.error().message;
    return load(model);
  }

  const Reference& ref = reference("");
  testing::TempDir scratch;
};

// The whole road from the samples, the engine's own feature front end
// included: our loop over the encoder, and the port's loop on the same
// features (the engine's road for a decoder ours cannot read).
TEST_F(ParakeetTorchReferenceAudio, EngineDecodesWhatNeMoDecodesFromTheSameAudio) {
  ASSERT_EQ(ref.expected["feature_frames"].get<int>() % 8, 0) << "the fixture no longer ends on a multiple of 8";
  Context ctx = converted(ParakeetConversionOptions::Matrices::f32);
  ASSERT_NE(ctx, nullptr);
  const auto samples = samplesOf(ref.dir / "speech.f32");
  {
    SCOPED_TRACE("our loop");
    const Decoded got = ourDecoding(ctx.get(), samples);
    EXPECT_EQ(got.encoderFrames, ref.expected["encoder_frames"].get<int>());
    expectNemosDecoding(got, ref);
  }
  ASSERT_EQ(featuresOf(ctx.get(), samples, samples.size()).status, 0);
  SCOPED_TRACE("the port's loop");
  expectNemosDecoding(portDecoding(ctx.get()), ref);
}

// NeMo's frame counts for every length: the features hold n / hop frames
// (the port's front end makes one more) and the encoder calc_length's
// ceil(frames / 8), so no frame past NeMo's end is decoded. The lengths sit
// on both sides of each multiple of 8 and at both ends of a hop; a clip
// shorter than a hop has no frames, and one frame normalises to 0.
TEST_F(ParakeetTorchReferenceAudio, FeatureAndEncoderFramesAreNeMosForEveryLength) {
  Context ctx = converted(ParakeetConversionOptions::Matrices::f32);
  ASSERT_NE(ctx, nullptr);
  const auto speech = samplesOf(ref.dir / "speech.f32");
  const auto& rows = ref.expected["lengths"];
  ASSERT_GE(rows.size(), 30u);
  for (const auto& row : rows) {
    const int n = row["samples"].get<int>();
    SCOPED_TRACE(std::to_string(n) + " samples");
    ASSERT_LE(n, static_cast<int>(speech.size()));
    const Features f = featuresOf(ctx.get(), speech, static_cast<size_t>(n));
    ASSERT_EQ(f.status, 0);
    EXPECT_EQ(f.frames, row["feature_frames"].get<int>());
    if (row.contains("features") && f.frames == row["feature_frames"].get<int>()) {
      const auto expected = row["features"].get<std::vector<float>>();
      EXPECT_EQ(static_cast<size_t>(f.frames) * static_cast<size_t>(f.mels), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(f.data[i], expected[i], 1e-3) << i;
    }
    const float* encoded = nullptr;
    int count = -1, width = 0;
    int64_t stride = 0;
    ASSERT_EQ(voxlet_parakeet_encode(ctx.get(), speech.data(), n, 2, nullptr, nullptr, nullptr, nullptr, &encoded,
                                     &count, &width, &stride),
              0);
    EXPECT_EQ(count, row["encoder_frames"].get<int>());
  }
}

// Our log-mel features against NeMo's preprocessor (dither off, per-feature
// normalisation over NeMo's frames) on speech, and on silence around speech
// clipped at full scale. The features are normalised (unit deviation per
// band); float rounding of the two FFTs and sums stays far below 1e-3 of a
// deviation, a changed convention (no pre-emphasis, a biased deviation,
// another frame count, another log guard) moves them by far more.
TEST_F(ParakeetTorchReferenceAudio, FeaturesAreNeMosPreprocessorsWithinRounding) {
  Context ctx = converted(ParakeetConversionOptions::Matrices::f32);
  ASSERT_NE(ctx, nullptr);
  struct Clip {
    const char* name;
    const char* file;
    const char* frames;
    const char* features;
  };
  for (const Clip& clip : {Clip{"speech", "speech.f32", "feature_frames", "features"},
                           Clip{"silence and clipping", "clipped.f32", "clipped_feature_frames", "clipped_features"}}) {
    SCOPED_TRACE(clip.name);
    const auto samples = samplesOf(ref.dir / clip.file);
    const auto expected = ref.expected[clip.features].get<std::vector<float>>();
    const Features f = featuresOf(ctx.get(), samples, samples.size());
    ASSERT_EQ(f.status, 0);
    ASSERT_EQ(f.frames, ref.expected[clip.frames].get<int>());
    ASSERT_EQ(static_cast<size_t>(f.frames) * static_cast<size_t>(f.mels), expected.size());
    float worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < expected.size(); ++i)
      if (const float d = std::fabs(f.data[i] - expected[i]); !(d <= worst)) {
        worst = d;
        at = i;
      }
    EXPECT_LT(worst, 1e-3f) << "frame " << at / f.mels << ", band " << at % f.mels << ": " << f.data[at]
                            << " against " << expected[at];
  }
}

// The app's road on the 8-bit conversion: the port's features and encoder with
// our 8-bit products, then our decoding loop.
TEST_F(ParakeetTorchReferenceAudio, EightBitProductsDecodeWhatNeMoDecodes) {
  Context ctx = converted(ParakeetConversionOptions::Matrices::q8_0);
  ASSERT_NE(ctx, nullptr);
  voxlet_parakeet_decoder_weights weights{};
  ASSERT_TRUE(voxlet_parakeet_get_decoder_weights(ctx.get(), &weights));
  auto decoder = ParakeetGreedyDecoder::create(weights);
  ASSERT_TRUE(decoder.has_value());
  auto products = packParakeetEncoderProducts(ctx.get(), 2);
  ASSERT_NE(products, nullptr);
  EXPECT_GE(products->matrixCount(), 10u);

  const auto samples = samplesOf(ref.dir / "speech.f32");
  auto encode = [&](bool eightBit) {
    const float* frames = nullptr;
    int count = 0, width = 0;
    int64_t stride = 0;
    EXPECT_EQ(voxlet_parakeet_encode(ctx.get(), samples.data(), static_cast<int>(samples.size()), 2, nullptr, nullptr,
                                     eightBit ? &Int8MatrixProducts::product : nullptr, products.get(), &frames,
                                     &count, &width, &stride),
              0);
    std::vector<float> copy;
    for (int f = 0; f < count; ++f) copy.insert(copy.end(), frames + f * stride, frames + f * stride + width);
    return copy;
  };
  const auto ggmlFrames = encode(false);
  const auto int8Frames = encode(true);

  // The encoder's frames stay within the two roundings of ggml's 8-bit ones.
  ASSERT_EQ(int8Frames.size(), ggmlFrames.size());
  double error = 0, norm = 0;
  for (size_t i = 0; i < ggmlFrames.size(); ++i) {
    error += (int8Frames[i] - ggmlFrames[i]) * (int8Frames[i] - ggmlFrames[i]);
    norm += ggmlFrames[i] * ggmlFrames[i];
  }
  EXPECT_GT(error, 0) << "the 8-bit products did not run";
  EXPECT_LT(std::sqrt(error / norm), 0.05) << "relative error of the encoder's frames";

  // The fixture's closest decision is a few hundredths of a logit apart,
  // within reach of the roundings: a change of rounding may flip it, and then
  // this fails first.
  expectNemosDecoding(ourDecoding(ctx.get(), samples, &Int8MatrixProducts::product, products.get()), ref);
}

INSTANTIATE_TEST_SUITE_P(
    Checkpoints, ParakeetTorchReference,
    ::testing::Values(Variant{"published_config_f32", "", ParakeetConversionOptions::Matrices::f32},
                      Variant{"published_config_f16", "", ParakeetConversionOptions::Matrices::f16},
                      Variant{"xscaling_on", "--xscaling", ParakeetConversionOptions::Matrices::f32},
                      Variant{"joint_without_dropout", "--no-joint-dropout", ParakeetConversionOptions::Matrices::f32},
                      // tokens of duration 0 up to max_symbols on a frame, durations unlike their indices
                      Variant{"zero_durations_and_symbol_limit", "--zero-durations",
                              ParakeetConversionOptions::Matrices::f32}),
    [](const ::testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace voxlet
