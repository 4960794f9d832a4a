#include "models/nemo/parakeet_nemo_checkpoint.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <map>

#include "models/nemo/parakeet_nemo_converter.h"

namespace voxlet {

namespace fs = std::filesystem;

namespace {

Error refused(const std::string& text) { return Error(text, kNemoCheckpointRefused); }

constexpr int64_t kMaxConfigBytes = 1 << 20;
constexpr int64_t kMaxTokenizerBytes = 16 << 20;

std::string baseName(const std::string& name) {
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The tokenizer member the config names ("nemo:<file>"), else the one file
// whose name ends in "tokenizer.model".
std::optional<std::string> tokenizerMemberName(const std::string& config, const std::vector<std::string>& names) {
  try {
    const YAML::Node root = YAML::Load(config);
    const YAML::Node path = root["tokenizer"]["model_path"];
    if (path && path.IsScalar()) {
      std::string value = path.as<std::string>();
      if (value.rfind("nemo:", 0) == 0) value = value.substr(5);
      value = baseName(value);
      for (const auto& n : names)
        if (baseName(n) == value) return n;
    }
  } catch (const YAML::Exception&) {
    // the config is parsed again, with its error reported, later
  }
  std::optional<std::string> found;
  for (const auto& n : names) {
    const std::string base = baseName(n);
    if (base.size() >= 15 && base.compare(base.size() - 15, 15, "tokenizer.model") == 0) {
      if (found) return std::nullopt;
      found = n;
    }
  }
  return found;
}

}  // namespace

Result<NemoParts> openNemo(const fs::path& nemo, const fs::path& scratchFolder) {
  auto file = VOXLET_TRY(FileRegion::open(nemo));
  NemoParts parts;
  if (isGzipFile(file)) {
    // A compressed archive cannot be read in place: the members needed are
    // unpacked under names of our own into a scratch folder.
    std::error_code ec;
    fs::remove_all(scratchFolder, ec);
    fs::create_directories(scratchFolder, ec);
    if (ec) return Error("Cannot create " + scratchFolder.filename().string() + ": " + ec.message());
    parts.scratch = scratchFolder;
    std::map<std::string, std::string> unpacked;  // member → scratch file name
    auto copied = extractGzipTarMembers(nemo, [&](const std::string& name, int64_t size) -> std::optional<fs::path> {
      const std::string base = baseName(name);
      std::string local;
      if (base == "model_config.yaml" && size <= kMaxConfigBytes) local = "config";
      else if (base == "model_weights.ckpt") local = "weights";
      else if (base.size() > 6 && base.compare(base.size() - 6, 6, ".model") == 0 && size <= kMaxTokenizerBytes)
        local = "piece" + std::to_string(unpacked.size());
      else return std::nullopt;
      if (unpacked.count(name)) return std::nullopt;
      unpacked[name] = local;
      return scratchFolder / local;
    });
    if (!copied.ok()) return std::move(copied).error();
    std::vector<std::string> names;
    for (const auto& [member, local] : unpacked) names.push_back(member);
    auto memberFile = [&](const std::string& local) { return scratchFolder / local; };
    std::optional<std::string> configMember, weightsMember;
    for (const auto& [member, local] : unpacked) {
      if (local == "config") configMember = member;
      if (local == "weights") weightsMember = member;
    }
    if (!configMember) return refused("The checkpoint holds no model_config.yaml");
    if (!weightsMember) return refused("The checkpoint holds no model_weights.ckpt");
    auto config = VOXLET_TRY(FileRegion::open(memberFile("config")));
    parts.config = VOXLET_TRY(config.readString(0, static_cast<size_t>(config.size())));
    const auto tokenizer = tokenizerMemberName(parts.config, names);
    if (!tokenizer) return refused("The checkpoint holds no SentencePiece tokenizer model");
    auto piecesFile = VOXLET_TRY(FileRegion::open(memberFile(unpacked[*tokenizer])));
    parts.tokenizer = VOXLET_TRY(piecesFile.readString(0, static_cast<size_t>(piecesFile.size())));
    parts.weights = VOXLET_TRY(FileRegion::open(memberFile("weights")));
    return parts;
  }

  const auto members = VOXLET_TRY(listTarMembers(file));
  auto findMember = [&](const std::string& base) -> std::optional<TarMember> {
    std::optional<TarMember> found;
    for (const auto& m : members)
      if (baseName(m.name) == base) {
        if (found) return std::nullopt;
        found = m;
      }
    return found;
  };
  const auto configMember = findMember("model_config.yaml");
  const auto weightsMember = findMember("model_weights.ckpt");
  if (!configMember) return refused("The checkpoint holds no (single) model_config.yaml");
  if (!weightsMember) return refused("The checkpoint holds no (single) model_weights.ckpt");
  if (configMember->size > kMaxConfigBytes) return refused("The checkpoint's model_config.yaml is too large");
  parts.config = VOXLET_TRY(file.readString(configMember->offset, static_cast<size_t>(configMember->size)));
  std::vector<std::string> names;
  for (const auto& m : members) names.push_back(m.name);
  const auto tokenizer = tokenizerMemberName(parts.config, names);
  if (!tokenizer) return refused("The checkpoint holds no SentencePiece tokenizer model");
  for (const auto& m : members) {
    if (m.name != *tokenizer) continue;
    if (m.size > kMaxTokenizerBytes) return refused("The checkpoint's tokenizer model is too large");
    parts.tokenizer = VOXLET_TRY(file.readString(m.offset, static_cast<size_t>(m.size)));
  }
  parts.weights = file.sub(weightsMember->offset, weightsMember->size);
  return parts;
}

// ----- the config -----

namespace {

// The config's values: a key path from the root of the model config, with
// "${a.b}" interpolations followed. A null comes back as a null node; the
// typed readers give nothing for it, as for an absent key.
class ConfigReader {
 public:
  explicit ConfigReader(YAML::Node root) : root_(std::move(root)) {}

  std::optional<YAML::Node> node(const std::string& dotted, int depth = 0) const {
    if (depth > 8) return std::nullopt;
    YAML::Node node = YAML::Clone(root_);
    size_t start = 0;
    std::string path = dotted.rfind("model.", 0) == 0 ? dotted.substr(6) : dotted;
    while (start <= path.size()) {
      const size_t dot = path.find('.', start);
      const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
      if (!node.IsMap()) return std::nullopt;
      node = node[key];
      if (!node) return std::nullopt;
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    if (node.IsScalar()) {
      const std::string text = node.Scalar();
      if (text.size() > 3 && text.rfind("${", 0) == 0 && text.back() == '}')
        return this->node(text.substr(2, text.size() - 3), depth + 1);
    }
    return node;
  }
  std::optional<std::string> text(const std::string& path) const {
    const auto n = node(path);
    if (!n || !n->IsScalar()) return std::nullopt;
    return n->Scalar();
  }
  std::optional<double> number(const std::string& path) const {
    const auto t = text(path);
    if (!t) return std::nullopt;
    try {
      return YAML::Node(*t).as<double>();
    } catch (const YAML::Exception&) {
      return std::nullopt;
    }
  }
  std::optional<int> integer(const std::string& path) const {
    const auto n = node(path);
    if (!n || !n->IsScalar()) return std::nullopt;
    try {
      return n->as<int>();
    } catch (const YAML::Exception&) {
      return std::nullopt;  // "???" and the like: not set
    }
  }
  std::optional<bool> flag(const std::string& path) const {
    const auto n = node(path);
    if (!n || !n->IsScalar()) return std::nullopt;
    try {
      return n->as<bool>();
    } catch (const YAML::Exception&) {
      return std::nullopt;
    }
  }

 private:
  YAML::Node root_;
};

Error unsupported(const std::string& key, const std::string& is, const std::string& expected) {
  return refused("Unsupported Parakeet checkpoint: " + key + " is " + is + ", expected " + expected);
}

std::string numberText(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.10g", v);
  return buffer;
}

// The settings the Parakeet engine hard-codes (its feature front end, its
// attention, its convolution module and joint), each read with NeMo's default
// and refused when it differs. The preprocessor's dither and pad_to are not
// among them: NeMo dithers only in training, and frames past the audio are
// masked whatever their padding.
Status checkEngineSettings(const ConfigReader& c) {
  // An absent key takes NeMo's default; a null one too where NeMo's default is None.
  auto numberIs = [&](const std::string& key, double expected, double fallback, bool nullIsDefault = false) -> Status {
    const auto n = c.node(key);
    if (n && n->IsNull() && !nullIsDefault) return unsupported(key, "null", numberText(expected));
    const auto raw = c.text(key);
    const auto v = raw ? c.number(key) : std::optional<double>(fallback);
    if (!v) return unsupported(key, "\"" + *raw + "\"", numberText(expected));
    if (std::fabs(*v - expected) > 1e-9 * std::max(1.0, std::fabs(expected)))
      return unsupported(key, numberText(*v), numberText(expected));
    return Status::success();
  };
  auto textIs = [&](const std::string& key, const std::string& expected, const std::string& fallback) -> Status {
    if (const auto n = c.node(key); n && n->IsNull()) return unsupported(key, "null", "\"" + expected + "\"");
    const std::string v = c.text(key).value_or(fallback);
    if (v != expected) return unsupported(key, "\"" + v + "\"", "\"" + expected + "\"");
    return Status::success();
  };
  auto flagIs = [&](const std::string& key, bool expected, bool fallback) -> Status {
    if (const auto n = c.node(key); n && n->IsNull()) return unsupported(key, "null", expected ? "true" : "false");
    const auto raw = c.text(key);
    const auto v = raw ? c.flag(key) : std::optional<bool>(fallback);
    if (!v) return unsupported(key, "\"" + *raw + "\"", expected ? "true" : "false");
    if (*v != expected) return unsupported(key, *v ? "true" : "false", expected ? "true" : "false");
    return Status::success();
  };

  VOXLET_TRY_STATUS(numberIs("preprocessor.sample_rate", 16000, 16000));
  // Explicit sample counts win over the durations in seconds, as in NeMo.
  const double rate = c.number("preprocessor.sample_rate").value_or(16000);
  const auto windowSamples = c.integer("preprocessor.n_window_size");
  if (windowSamples) VOXLET_TRY_STATUS(numberIs("preprocessor.n_window_size", 400, 400));
  else VOXLET_TRY_STATUS(numberIs("preprocessor.window_size", 0.025, 0.02));
  if (c.integer("preprocessor.n_window_stride")) VOXLET_TRY_STATUS(numberIs("preprocessor.n_window_stride", 160, 160));
  else VOXLET_TRY_STATUS(numberIs("preprocessor.window_stride", 0.01, 0.01));
  const int window = windowSamples.value_or(static_cast<int>(c.number("preprocessor.window_size").value_or(0.02) * rate));
  VOXLET_TRY_STATUS(numberIs("preprocessor.n_fft", 512, std::pow(2.0, std::ceil(std::log2(std::max(window, 1)))), true));
  VOXLET_TRY_STATUS(numberIs("preprocessor.features", 128, 64));
  VOXLET_TRY_STATUS(textIs("preprocessor.window", "hann", "hann"));
  VOXLET_TRY_STATUS(textIs("preprocessor.normalize", "per_feature", "per_feature"));
  VOXLET_TRY_STATUS(numberIs("preprocessor.preemph", 0.97, 0.97));
  VOXLET_TRY_STATUS(flagIs("preprocessor.log", true, true));
  VOXLET_TRY_STATUS(textIs("preprocessor.log_zero_guard_type", "add", "add"));
  VOXLET_TRY_STATUS(numberIs("preprocessor.log_zero_guard_value", std::ldexp(1.0, -24), std::ldexp(1.0, -24)));
  VOXLET_TRY_STATUS(numberIs("preprocessor.mag_power", 2.0, 2.0));
  VOXLET_TRY_STATUS(numberIs("preprocessor.frame_splicing", 1, 1));
  VOXLET_TRY_STATUS(flagIs("preprocessor.exact_pad", false, false));

  VOXLET_TRY_STATUS(textIs("encoder.conv_norm_type", "batch_norm", "batch_norm"));
  VOXLET_TRY_STATUS(flagIs("encoder.causal_downsampling", false, false));
  if (const auto context = c.node("encoder.att_context_size"); context && !context->IsNull()) {
    bool full = context->IsSequence();
    if (full)
      for (const auto& side : *context) full = full && side.IsScalar() && side.Scalar() == "-1";
    if (!full) return unsupported("encoder.att_context_size", YAML::Dump(*context), "[-1, -1]");
  }
  VOXLET_TRY_STATUS(textIs("joint.jointnet.activation", "relu", "relu"));
  return Status::success();
}

}  // namespace

Result<ParakeetNemoConfig> readParakeetNemoConfig(const std::string& text) {
  ParakeetNemoConfig c;
  try {
    const YAML::Node root = YAML::Load(text);
    if (!root.IsMap()) return refused("The checkpoint's model_config.yaml is not a mapping");
    const ConfigReader config(root["cfg"] ? root["cfg"] : root);  // some exports nest it
    c.heads = config.integer("encoder.n_heads");
    c.layers = config.integer("encoder.n_layers");
    c.subsampling = config.integer("encoder.subsampling_factor");
    c.audioCtx = config.integer("encoder.pos_emb_max_len");
    c.kernel = config.integer("encoder.conv_kernel_size");
    c.maxTokens = config.integer("decoding.greedy.max_symbols");
    c.fft = config.integer("preprocessor.n_fft");
    c.mels = config.integer("preprocessor.features");
    if (auto s = config.text("encoder.subsampling"); s && *s != "dw_striding")
      return refused("The checkpoint's encoder subsamples with \"" + *s + "\"; the Parakeet engine runs dw_striding");
    if (auto s = config.text("encoder.self_attention_model"); s && *s != "rel_pos")
      return refused("The checkpoint's encoder uses \"" + *s + "\" attention; the Parakeet engine runs rel_pos");
    VOXLET_TRY_STATUS(checkEngineSettings(config));
    c.xscaling = config.flag("encoder.xscaling").value_or(true);
    for (const char* path : {"model_defaults.tdt_durations", "decoding.durations", "loss.tdt_kwargs.durations"}) {
      const auto node = config.node(path);
      if (!node || !node->IsSequence() || node->size() == 0) continue;
      for (const auto& d : *node) {
        const int v = d.as<int>();
        if (v < 0 || v > 64) return refused("The checkpoint's TDT durations are out of range");
        c.durations.push_back(static_cast<uint32_t>(v));
      }
      break;
    }
  } catch (const YAML::Exception& e) {
    return refused(std::string("The checkpoint's model_config.yaml cannot be read: ") + e.what());
  }
  if (c.durations.empty()) return refused("The checkpoint's model_config.yaml names no TDT durations");
  if (!c.heads) return refused("The checkpoint's model_config.yaml does not give encoder.n_heads");
  return c;
}

}  // namespace voxlet
