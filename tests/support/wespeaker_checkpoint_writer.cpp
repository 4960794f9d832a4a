#include "support/wespeaker_checkpoint_writer.h"

#include <cstring>

#include "platform/ml/safetensors.h"

namespace voxlet::testing {

namespace {

std::string floatBytes(const std::vector<float>& values) {
  std::string data(values.size() * sizeof(float), '\0');
  std::memcpy(data.data(), values.data(), data.size());
  return data;
}

}  // namespace

Result<WeSpeakerFiles> weSpeakerFilesFromPackage(const std::filesystem::path& package) {
  auto file = VOXLET_TRY(SafetensorsFile::open(package / "model.safetensors"));
  WeSpeakerFiles files;
  int64_t embedDim = 0;
  for (const auto& [name, view] : file->tensors()) {
    std::vector<float> values(static_cast<size_t>(view.elementCount()));
    for (size_t i = 0; i < values.size(); ++i) values[i] = readFloat(view, static_cast<int64_t>(i));
    files.tensors.push_back({name, "FloatStorage", view.shape, floatBytes(values)});
    const std::string suffix = ".running_var";
    if (name.size() > suffix.size() && name.ends_with(suffix))
      files.tensors.push_back({name.substr(0, name.size() - suffix.size()) + ".num_batches_tracked", "FloatStorage", {},
                               floatBytes({1234.0f})});
    if (name == "seg_1.bias") embedDim = view.shape.at(0);
  }
  std::vector<float> head(static_cast<size_t>(12 * embedDim));
  for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<float>(i % 7) * 0.1f;
  files.tensors.push_back({"projection.weight", "FloatStorage", {12, embedDim}, floatBytes(head)});
  files.config = weSpeakerConfig(static_cast<int>(embedDim));
  return files;
}

std::string weSpeakerConfig(int embedDim) {
  return "exp_dir: exp/ResNet34-TSTP-emb256-fbank80\n"
         "dataset_args:\n"
         "  resample_rate: 16000\n"
         "  fbank_args:\n"
         "    num_mel_bins: 80\n"
         "    frame_shift: 10\n"
         "    frame_length: 25\n"
         "    dither: 1.0\n"
         "model: ResNet34\n"
         "model_args:\n"
         "  feat_dim: 80\n"
         "  embed_dim: " + std::to_string(embedDim) + "\n"
         "  pooling_func: TSTP\n"
         "  two_emb_layer: false\n"
         "projection_args:\n"
         "  project_type: arc_margin\n"
         "  scale: 32.0\n";
}

}  // namespace voxlet::testing
