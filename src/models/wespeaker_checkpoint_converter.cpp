#include "models/wespeaker_checkpoint_converter.h"

#include <yaml-cpp/yaml.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "models/model_replacement.h"
#include "models/nemo/archive_reading.h"
#include "models/nemo/torch_pickle.h"
#include "platform/files.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kMaxConfigBytes = 1 << 20;
constexpr int64_t kMaxPickleBytes = 16 << 20;
constexpr const char* kWeightsFile = "model.safetensors";

Error refused(const std::string& text) { return Error(text, kWeSpeakerCheckpointRefused); }

// What the configuration says about the network and its features.
struct ModelConfig {
  std::vector<int> numBlocks;
  std::optional<int> channels;
  int featDim = 80;
  int embedDim = 0;
};

// A YAML node's value as text; none when absent.
std::optional<std::string> scalar(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return std::nullopt;
  return node.Scalar();
}

// An absent key takes the value WeSpeaker's code defaults it to.
Status expect(const YAML::Node& node, const std::string& key, const std::set<std::string>& accepted) {
  const auto value = scalar(node);
  if (!value) {
    if (node && !node.IsNull()) return refused("config.yaml: \"" + key + "\" is not a single value");
    return Status::success();
  }
  if (!accepted.count(*value)) return refused("config.yaml: \"" + key + "\" is " + *value + ", which this runtime does not support");
  return Status::success();
}

Result<int> integer(const YAML::Node& node, const std::string& key) {
  const auto value = scalar(node);
  if (!value) return refused("config.yaml has no \"" + key + "\"");
  try {
    size_t used = 0;
    const int parsed = std::stoi(*value, &used);
    if (used == value->size() && parsed > 0) return parsed;
  } catch (const std::exception&) {
  }
  return refused("config.yaml: \"" + key + "\" is not a positive integer: " + *value);
}

Result<ModelConfig> readConfig(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return Error("No " + std::string(kWeSpeakerConfigFile) + " beside the checkpoint");
  if (size > kMaxConfigBytes) return refused("config.yaml is too large");
  const std::string text = VOXLET_TRY(readFile(file));
  ModelConfig config;
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return refused("config.yaml is not a mapping");
    const auto model = scalar(root["model"]);
    if (!model) return refused("config.yaml names no \"model\"");
    // The BasicBlock ResNets; the deeper ones use Bottleneck blocks, which the runtime does not build.
    static const std::map<std::string, std::vector<int>> kBlocks = {{"ResNet18", {2, 2, 2, 2}},
                                                                   {"ResNet34", {3, 4, 6, 3}}};
    const auto blocks = kBlocks.find(*model);
    if (blocks == kBlocks.end()) return refused("config.yaml: \"model\" is " + *model + ", which this runtime does not support");
    config.numBlocks = blocks->second;

    const YAML::Node args = root["model_args"];
    if (!args || !args.IsMap()) return refused("config.yaml has no \"model_args\"");
    VOXLET_TRY_STATUS(expect(args["pooling_func"], "model_args.pooling_func", {"TSTP"}));
    VOXLET_TRY_STATUS(expect(args["two_emb_layer"], "model_args.two_emb_layer", {"false", "False", "FALSE"}));
    config.featDim = VOXLET_TRY(integer(args["feat_dim"], "model_args.feat_dim"));
    config.embedDim = VOXLET_TRY(integer(args["embed_dim"], "model_args.embed_dim"));
    if (args["m_channels"]) config.channels = VOXLET_TRY(integer(args["m_channels"], "model_args.m_channels"));
    if (config.featDim != 80) return refused("config.yaml: \"model_args.feat_dim\" is " + std::to_string(config.featDim) + ", not 80");

    // The features it was trained on; dither is a training-time setting (off at inference).
    const YAML::Node dataset = root["dataset_args"];
    if (dataset && dataset.IsMap()) {
      VOXLET_TRY_STATUS(expect(dataset["frontend"], "dataset_args.frontend", {"fbank"}));
      VOXLET_TRY_STATUS(expect(dataset["resample_rate"], "dataset_args.resample_rate", {"16000"}));
      const YAML::Node fbank = dataset["fbank_args"];
      if (fbank && fbank.IsMap()) {
        VOXLET_TRY_STATUS(expect(fbank["num_mel_bins"], "dataset_args.fbank_args.num_mel_bins", {"80"}));
        VOXLET_TRY_STATUS(expect(fbank["frame_length"], "dataset_args.fbank_args.frame_length", {"25", "25.0"}));
        VOXLET_TRY_STATUS(expect(fbank["frame_shift"], "dataset_args.fbank_args.frame_shift", {"10", "10.0"}));
      }
    }
  } catch (const YAML::Exception& e) {
    return refused(std::string("config.yaml cannot be read: ") + e.what());
  }
  return config;
}

// The tensors the runtime loads, by name: the stem, the residual layers and
// the embedding layer, each under WeSpeaker's module names.
bool isEncoderTensor(const std::string& name) {
  for (const char* prefix : {"conv1.", "bn1.", "layer", "seg_1."})
    if (name.rfind(prefix, 0) == 0) return true;
  return false;
}

bool isPlainName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  return true;
}

class Checkpoint {
 public:
  static Result<Checkpoint> open(const fs::path& file) {
    auto region = VOXLET_TRY(FileRegion::open(file));
    auto zip = VOXLET_TRY(StoredZip::open(region));
    auto state = VOXLET_TRY(readTorchZipStateDict(zip, kMaxPickleBytes, kWeSpeakerCheckpointRefused));
    return Checkpoint(std::move(zip), std::move(state.prefix), std::move(state.dict));
  }

  const TorchStateDict& tensors() const { return dict_; }

  Result<std::vector<float>> floats(const std::string& name, const TorchTensorRef& t) const {
    if (!t.isContiguous()) return refused("The checkpoint's tensor " + name + " is not contiguous");
    auto region = VOXLET_TRY(zip_.member(prefix_ + "/data/" + t.storageKey));
    const auto es = static_cast<int64_t>(elementSize(t.dtype));
    if (region.size() < t.storageElements * es || t.storageOffset + t.elementCount() > t.storageElements)
      return refused("The checkpoint's storage " + t.storageKey + " is shorter than its tensors");
    std::vector<unsigned char> raw(static_cast<size_t>(t.elementCount() * es));
    VOXLET_TRY_STATUS(region.read(t.storageOffset * es, raw.data(), raw.size()));
    std::vector<float> out(static_cast<size_t>(t.elementCount()));
    if (t.dtype == TorchDType::float32) {
      std::memcpy(out.data(), raw.data(), raw.size());
    } else if (t.dtype == TorchDType::float64) {
      for (size_t i = 0; i < out.size(); ++i) {
        double v;
        std::memcpy(&v, raw.data() + i * 8, 8);
        out[i] = static_cast<float>(v);
      }
    } else {
      return refused("The checkpoint's tensor " + name + " holds " + std::string(dtypeName(t.dtype)) + ", not float32");
    }
    return out;
  }

 private:
  Checkpoint(StoredZip zip, std::string prefix, TorchStateDict dict)
      : zip_(std::move(zip)), prefix_(std::move(prefix)), dict_(std::move(dict)) {}
  StoredZip zip_;
  std::string prefix_;
  TorchStateDict dict_;
};

std::vector<int64_t> shapeOf(const std::map<std::string, TorchTensorRef>& tensors, const std::string& name) {
  const auto found = tensors.find(name);
  return found == tensors.end() ? std::vector<int64_t>{} : found->second.shape;
}

// The shapes must be the configured network's; the metadata comes from both.
Result<std::map<std::string, std::string>> describe(const std::map<std::string, TorchTensorRef>& tensors,
                                                    const ModelConfig& config) {
  const auto stem = shapeOf(tensors, "conv1.weight");
  if (stem.size() != 4 || stem[1] != 1 || stem[2] != 3 || stem[3] != 3)
    return refused("The checkpoint has no ResNet stem (conv1.weight [C, 1, 3, 3])");
  const int64_t channels = stem[0];
  if (config.channels && *config.channels != channels)
    return refused("config.yaml: \"model_args.m_channels\" is " + std::to_string(*config.channels) +
                   " but the checkpoint's stem has " + std::to_string(channels) + " channels");
  for (size_t layer = 0; layer < config.numBlocks.size(); ++layer) {
    const std::string prefix = "layer" + std::to_string(layer + 1) + ".";
    const std::string last = prefix + std::to_string(config.numBlocks[layer] - 1) + ".conv1.weight";
    const std::string beyond = prefix + std::to_string(config.numBlocks[layer]) + ".conv1.weight";
    if (!tensors.count(last) || tensors.count(beyond))
      return refused("The checkpoint's " + prefix + "* blocks do not match the configured model");
  }
  if (tensors.count("layer" + std::to_string(config.numBlocks.size() + 1) + ".0.conv1.weight"))
    return refused("The checkpoint has more residual layers than the configured model");
  const int64_t finalChannels = channels << (config.numBlocks.size() - 1);
  const int64_t bands = config.featDim / 8;
  const auto embedding = shapeOf(tensors, "seg_1.weight");
  if (embedding.size() != 2 || embedding[0] != config.embedDim || embedding[1] != 2 * bands * finalChannels)
    return refused("The checkpoint's seg_1.weight is not [" + std::to_string(config.embedDim) + ", " +
                   std::to_string(2 * bands * finalChannels) + "]");
  std::string blocks;
  for (int n : config.numBlocks) blocks += (blocks.empty() ? "" : ",") + std::to_string(n);
  return std::map<std::string, std::string>{{"format", "voxlet.speaker-encoder"},
                                            {"architecture", "ResNet"},
                                            {"num_blocks", blocks},
                                            {"m_channels", std::to_string(channels)},
                                            {"feat_dim", std::to_string(config.featDim)},
                                            {"embed_dim", std::to_string(config.embedDim)},
                                            {"pooling_func", "TSTP"},
                                            {"two_emb_layer", "false"},
                                            {"bn_eps", "1e-05"},
                                            {"frontend", "kaldi-fbank-cmn"}};
}

Status writeWeights(const fs::path& file, const Checkpoint& checkpoint, const std::map<std::string, TorchTensorRef>& kept,
                    const std::map<std::string, std::string>& metadata) {
  nlohmann::json header = nlohmann::json::object();
  header["__metadata__"] = metadata;
  std::string data;
  for (const auto& [name, ref] : kept) {
    const auto values = VOXLET_TRY(checkpoint.floats(name, ref));
    const size_t begin = data.size();
    data.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    header[name] = {{"dtype", "F32"}, {"shape", ref.shape}, {"data_offsets", {begin, data.size()}}};
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string bytes(8, '\0');
  uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
  bytes += text;
  bytes += data;
  return writeFileAtomically(file, bytes);
}

}  // namespace

Status convertWeSpeakerCheckpoint(const fs::path& downloaded, const fs::path& package) {
  const auto config = VOXLET_TRY(readConfig(downloaded / kWeSpeakerConfigFile));
  const auto checkpoint = VOXLET_TRY(Checkpoint::open(downloaded / kWeSpeakerCheckpointFile));

  std::map<std::string, TorchTensorRef> kept;
  for (const auto& [name, ref] : checkpoint.tensors()) {
    // Training-only: the margin head and the batch counters (averaging turns those into floats).
    if (name.rfind("projection.", 0) == 0 || name.ends_with(".num_batches_tracked")) continue;
    if (!isPlainName(name) || !isEncoderTensor(name)) return refused("The checkpoint holds an unexpected tensor " + name);
    if (!kept.emplace(name, ref).second) return refused("The checkpoint holds " + name + " twice");
  }
  const auto metadata = VOXLET_TRY(describe(kept, config));

  const fs::path temporary = package.parent_path() / ("." + package.filename().string() + ".converting");
  std::error_code ec;
  fs::remove_all(temporary, ec);
  auto run = [&]() -> Status {
    VOXLET_TRY_STATUS(ensureDirectory(temporary));
    VOXLET_TRY_STATUS(writeWeights(temporary / kWeightsFile, checkpoint, kept, metadata));
    return replaceModel(temporary, package);
  };
  Status status = run();
  if (!status.ok()) fs::remove_all(temporary, ec);
  return status;
}

}  // namespace voxlet
