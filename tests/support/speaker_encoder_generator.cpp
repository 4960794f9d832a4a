#include "support/speaker_encoder_generator.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/process.h"
#include "support/safetensors_writer.h"
#include "support/test_paths.h"

namespace voxlet::testing {

namespace {

class Writer {
 public:
  Writer(const SpeakerEncoderShape& shape) : shape_(shape), seed_(shape.seed) {}

  void conv(const std::string& name, int64_t out, int64_t in, int64_t kernel) {
    // He-scaled uniform values keep the activations in range through 36 layers.
    const float scale = std::sqrt(6.0f / static_cast<float>(in * kernel * kernel));
    add(name, {out, in, kernel, kernel}, randomValues(static_cast<size_t>(out * in * kernel * kernel), ++seed_, scale));
  }
  void norm(const std::string& prefix, int64_t channels) {
    add(prefix + ".weight", {channels}, around(1.0f, 0.4f, channels));
    add(prefix + ".bias", {channels}, randomValues(static_cast<size_t>(channels), ++seed_, 0.2f));
    add(prefix + ".running_mean", {channels}, randomValues(static_cast<size_t>(channels), ++seed_, 0.5f));
    add(prefix + ".running_var", {channels}, around(1.0f, 0.5f, channels));
  }
  void linear(const std::string& prefix, int64_t out, int64_t in) {
    add(prefix + ".weight", {out, in}, randomValues(static_cast<size_t>(out * in), ++seed_, std::sqrt(3.0f / static_cast<float>(in))));
    add(prefix + ".bias", {out}, randomValues(static_cast<size_t>(out), ++seed_, 0.1f));
  }
  const std::vector<TensorToWrite>& tensors() const { return tensors_; }

 private:
  std::vector<float> around(float centre, float spread, int64_t count) {
    auto values = randomValues(static_cast<size_t>(count), ++seed_, spread);
    for (float& v : values) v += centre;
    return values;
  }
  void add(const std::string& name, std::vector<int64_t> dims, std::vector<float> values) {
    tensors_.push_back({name, std::move(dims), std::move(values), shape_.dtype});
  }

  const SpeakerEncoderShape& shape_;
  uint32_t seed_;
  std::vector<TensorToWrite> tensors_;
};

}  // namespace

Status writeSpeakerEncoderPackage(const std::filesystem::path& package, const SpeakerEncoderShape& shape) {
  std::error_code ec;
  std::filesystem::create_directories(package, ec);
  if (ec) return Error("Cannot create " + package.string() + ": " + ec.message());

  Writer writer(shape);
  writer.conv("conv1.weight", shape.channels, 1, 3);
  writer.norm("bn1", shape.channels);
  int64_t in = shape.channels;
  int64_t bands = shape.featDim;
  for (size_t layer = 0; layer < shape.numBlocks.size(); ++layer) {
    const int64_t planes = static_cast<int64_t>(shape.channels) << layer;
    if (layer > 0) bands = (bands + 1) / 2;
    for (int b = 0; b < shape.numBlocks[layer]; ++b) {
      const std::string prefix = "layer" + std::to_string(layer + 1) + "." + std::to_string(b) + ".";
      const bool strided = b == 0 && layer > 0;
      writer.conv(prefix + "conv1.weight", planes, in, 3);
      writer.norm(prefix + "bn1", planes);
      writer.conv(prefix + "conv2.weight", planes, planes, 3);
      writer.norm(prefix + "bn2", planes);
      if (strided || in != planes) {
        writer.conv(prefix + "shortcut.0.weight", planes, in, 1);
        writer.norm(prefix + "shortcut.1", planes);
      }
      in = planes;
    }
  }
  writer.linear("seg_1", shape.embedDim, 2 * bands * in);

  std::string blocks;
  for (int n : shape.numBlocks) blocks += (blocks.empty() ? "" : ",") + std::to_string(n);
  const std::map<std::string, std::string> metadata = {
      {"format", "voxlet.speaker-encoder"}, {"architecture", "ResNet"},
      {"num_blocks", blocks},                {"m_channels", std::to_string(shape.channels)},
      {"feat_dim", std::to_string(shape.featDim)}, {"embed_dim", std::to_string(shape.embedDim)},
      {"pooling_func", "TSTP"},              {"two_emb_layer", "false"},
      {"bn_eps", "1e-05"}};
  return writeSafetensors(package / "model.safetensors", writer.tensors(), metadata);
}

Result<SpeakerEncoderReference> runSpeakerEncoderReference(const std::filesystem::path& package,
                                                           const std::string& mode, const std::vector<float>& values,
                                                           const std::filesystem::path& scratch) {
  const auto input = scratch / ("reference-" + mode + ".f32");
  const auto output = scratch / ("reference-" + mode + ".json");
  {
    std::ofstream file(input, std::ios::binary);
    file.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(float)));
    if (!file) return Error("Cannot write " + input.string());
  }
  // Debian's interpreter: python3-numpy is installed for it, not for others on PATH.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const auto script = sourceDir() / "tests/neural/speaker_encoder_reference.py";
  auto run = VOXLET_TRY(Process::run({python, script.string(), package.string(), mode, input.string(), output.string()}));
  if (run.exitCode != 0) return Error("The reference failed: " + run.standardError);
  auto text = VOXLET_TRY(readFile(output));
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return Error("The reference wrote no JSON");
  SpeakerEncoderReference reference;
  reference.output = json["output"].get<std::vector<double>>();
  if (json.contains("features")) reference.features = json["features"].get<std::vector<double>>();
  if (json.contains("embedding")) reference.embedding = json["embedding"].get<std::vector<double>>();
  return reference;
}

}  // namespace voxlet::testing
