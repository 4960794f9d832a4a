#include "models/gliner2_checkpoint_converter.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "models/file_digest.h"
#include "models/model_replacement.h"
#include "platform/files.h"
#include "platform/ml/safetensors.h"

namespace voxlet {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

Error refused(const std::string& text) { return Error(text, kGliner2CheckpointRefused); }

constexpr int64_t kMaxConfigBytes = 1 << 20;
constexpr int64_t kMaxTokenizerBytes = 64 << 20;
// Instances the runtime embeds (count_embed_1 … 5) and the span width its
// pipeline is built for.
constexpr int kCountPackages = 5;
constexpr int kMaxWidth = 8;
// GLiNER2's processor adds these after DeBERTa-v3's vocabulary; the runtime
// writes its prompts with these ids.
const std::map<std::string, int> kSpecialTokens = {{"[SEP_TEXT]", 128002}, {"[P]", 128003}, {"[C]", 128004},
                                                   {"[E]", 128005},        {"[R]", 128006}, {"[L]", 128007}};

Result<Json> readJson(const fs::path& file, int64_t limit) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return refused("The checkpoint has no " + file.filename().string());
  const auto size = fs::file_size(file, ec);
  if (ec || size > static_cast<uintmax_t>(limit))
    return refused(file.filename().string() + " is larger than " + std::to_string(limit) + " bytes");
  auto text = readFile(file);
  if (!text.ok()) return text.error();
  Json json = Json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return refused(file.filename().string() + " is not a JSON object");
  return json;
}

// A number from a config, or `fallback` when absent or null.
template <typename T>
Result<T> number(const Json& config, const std::string& key, T fallback, const std::string& what) {
  if (!config.contains(key) || config[key].is_null()) return fallback;
  if (!config[key].is_number()) return refused(what + " \"" + key + "\" is not a number");
  return config[key].get<T>();
}

// A text or a flag from a config, or `fallback` when absent or null; another
// type is a refusal (never a JSON exception).
Result<std::string> text(const Json& config, const std::string& key, const std::string& fallback, const std::string& what) {
  if (!config.contains(key) || config[key].is_null()) return fallback;
  if (!config[key].is_string()) return refused(what + " \"" + key + "\" is not a text");
  return config[key].get<std::string>();
}

Result<bool> flag(const Json& config, const std::string& key, bool fallback, const std::string& what) {
  if (!config.contains(key) || config[key].is_null()) return fallback;
  if (!config[key].is_boolean()) return refused(what + " \"" + key + "\" is not true or false");
  return config[key].get<bool>();
}

bool isFloat(TensorDType type) {
  return type == TensorDType::F32 || type == TensorDType::F16 || type == TensorDType::BF16;
}

struct Package {
  std::string name;
  std::map<std::string, std::string> metadata;
  std::map<std::string, const TensorView*> tensors;  // name in the package
};

// The float tensors under `prefix`, named without it. Integer buffers (such
// as the encoder's position ids) are not weights and stay behind.
std::map<std::string, const TensorView*> module(const SafetensorsFile& weights, const std::string& prefix) {
  std::map<std::string, const TensorView*> found;
  for (const auto& [name, view] : weights.tensors())
    if (name.compare(0, prefix.size(), prefix) == 0 && isFloat(view.dtype)) found[name.substr(prefix.size())] = &view;
  return found;
}

Status require(const std::map<std::string, const TensorView*>& tensors, const std::vector<std::string>& names,
               const std::string& what) {
  std::string missing;
  for (const auto& name : names)
    if (!tensors.count(name)) missing += (missing.empty() ? "" : ", ") + name;
  if (!missing.empty()) return refused(what + " lacks " + missing);
  return Status::success();
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

Result<std::map<std::string, std::string>> encoderMetadata(const std::map<std::string, const TensorView*>& encoder,
                                                           const Json& config) {
  const std::string what = "The encoder's config";
  VOXLET_TRY_STATUS(require(encoder, {"embeddings.word_embeddings.weight", "encoder.rel_embeddings.weight"},
                            "The checkpoint's DeBERTa encoder"));
  const auto& words = encoder.at("embeddings.word_embeddings.weight")->shape;
  const auto& relative = encoder.at("encoder.rel_embeddings.weight")->shape;
  if (words.size() != 2 || relative.size() != 2 || relative[1] != words[1])
    return refused("The encoder's embeddings have the shapes " + shapeText(words) + " and " + shapeText(relative));
  std::set<int> layers;
  for (const auto& [name, view] : encoder) {
    if (name.rfind("encoder.layer.", 0) != 0) continue;
    layers.insert(std::atoi(name.c_str() + std::strlen("encoder.layer.")));
  }
  if (layers.empty() || *layers.begin() != 0 || *layers.rbegin() != static_cast<int>(layers.size()) - 1)
    return refused("The encoder's layers are not numbered 0 … n-1");
  if (!VOXLET_TRY(flag(config, "relative_attention", true, what))) return refused("The encoder has no relative attention");
  if (VOXLET_TRY(flag(config, "position_biased_input", false, what)) || encoder.count("embeddings.position_embeddings.weight"))
    return refused("The encoder adds absolute positions (position_biased_input), which the runtime does not");
  if (config.contains("hidden_act") && config["hidden_act"] != "gelu")
    return refused("The encoder's activation is " + config["hidden_act"].dump() + ", not gelu");
  if (config.contains("share_att_key") && config["share_att_key"] != true)
    return refused("The encoder does not share its attention keys (share_att_key)");
  if (config.contains("norm_rel_ebd") && config["norm_rel_ebd"] != "layer_norm")
    return refused("The encoder's relative embeddings are not layer-normed (norm_rel_ebd)");
  std::vector<std::string> attention = {"c2p", "p2c"};
  if (config.contains("pos_att_type")) {
    const Json& types = config["pos_att_type"];
    attention.clear();
    if (types.is_string()) {
      std::string text = types.get<std::string>();
      for (size_t at = 0; at <= text.size();) {
        const size_t bar = std::min(text.find('|', at), text.size());
        attention.push_back(text.substr(at, bar - at));
        at = bar + 1;
      }
    } else if (types.is_array()) {
      for (const auto& type : types)
        if (type.is_string()) attention.push_back(type.get<std::string>());
    }
    std::sort(attention.begin(), attention.end());
  }
  if (attention != std::vector<std::string>{"c2p", "p2c"})
    return refused("The encoder's attention types are not c2p and p2c");

  const int64_t hidden = words[1];
  const int64_t buckets = VOXLET_TRY(number<int64_t>(config, "position_buckets", relative[0] / 2, what));
  int64_t maxRelative = VOXLET_TRY(number<int64_t>(config, "max_relative_positions", -1, what));
  if (maxRelative < 1) maxRelative = VOXLET_TRY(number<int64_t>(config, "max_position_embeddings", 512, what));
  if (buckets > 0 && relative[0] != 2 * buckets)
    return refused("rel_embeddings has " + std::to_string(relative[0]) + " rows, expected " + std::to_string(2 * buckets));
  const auto up = encoder.find("encoder.layer.0.intermediate.dense.weight");
  const int64_t intermediate = VOXLET_TRY(number<int64_t>(
      config, "intermediate_size", up != encoder.end() && !up->second->shape.empty() ? up->second->shape[0] : 4 * hidden,
      what));
  const double eps = VOXLET_TRY(number<double>(config, "layer_norm_eps", 1e-7, what));
  char epsText[32];
  std::snprintf(epsText, sizeof epsText, "%.9g", eps);
  return std::map<std::string, std::string>{
      {"module", "encoder"},
      {"hidden_size", std::to_string(hidden)},
      {"num_hidden_layers", std::to_string(layers.size())},
      {"num_attention_heads", std::to_string(VOXLET_TRY(number<int64_t>(config, "num_attention_heads", hidden / 64, what)))},
      {"intermediate_size", std::to_string(intermediate)},
      {"vocab_size", std::to_string(words[0])},
      {"position_buckets", std::to_string(buckets)},
      {"max_relative_positions", std::to_string(maxRelative)},
      {"layer_norm_eps", epsText}};
}

Result<std::vector<Package>> plan(const SafetensorsFile& weights, const Json& config, const Json& encoderConfig) {
  const std::string architecture = VOXLET_TRY(text(config, "architecture", "span", "config.json"));
  if (architecture != "span")
    return refused("The checkpoint is of the \"" + architecture + "\" architecture; only the span architecture runs here");
  std::vector<Package> packages;
  const auto encoder = module(weights, "encoder.");
  auto metadata = VOXLET_TRY(encoderMetadata(encoder, encoderConfig));
  const std::string hidden = metadata.at("hidden_size");
  const int64_t d = std::stoll(hidden);
  packages.push_back({"encoder", std::move(metadata), encoder});

  // max_width sits at the top of older configs and in span_head of newer ones.
  int64_t maxWidth = VOXLET_TRY(number<int64_t>(config, "max_width", kMaxWidth, "config.json"));
  if (config.contains("span_head") && config["span_head"].is_object()) {
    maxWidth = VOXLET_TRY(number<int64_t>(config["span_head"], "max_width", maxWidth, "config.json span_head"));
    if (VOXLET_TRY(text(config["span_head"], "span_mode", "markerV0", "config.json span_head")) != "markerV0")
      return refused("The span layer is not markerV0");
  }
  if (maxWidth != kMaxWidth)
    return refused("The checkpoint's spans are up to " + std::to_string(maxWidth) + " words wide; the runtime takes " +
                   std::to_string(kMaxWidth));
  const auto span = module(weights, "span_rep.");
  VOXLET_TRY_STATUS(require(span,
                            {"span_rep_layer.project_start.0.weight", "span_rep_layer.project_end.0.weight",
                             "span_rep_layer.out_project.0.weight"},
                            "The span layer (span_rep)"));
  packages.push_back({"span_rep", {{"module", "span_rep"}, {"hidden_size", hidden}, {"max_width", std::to_string(maxWidth)}}, span});

  const auto countPred = module(weights, "count_pred.");
  VOXLET_TRY_STATUS(require(countPred, {"0.weight", "0.bias"}, "The count head (count_pred)"));
  packages.push_back({"count_pred", {{"module", "count_pred"}, {"hidden_size", hidden}}, countPred});

  const std::string layer = VOXLET_TRY(text(config, "counting_layer", "count_lstm", "config.json"));
  const auto embed = module(weights, "count_embed.");
  const std::vector<std::string> gru = {"pos_embedding.weight", "gru.weight_ih_l0", "gru.weight_hh_l0", "gru.bias_ih_l0",
                                        "gru.bias_hh_l0"};
  VOXLET_TRY_STATUS(require(embed, gru, "The count embedding (count_embed, " + layer + ")"));
  std::map<std::string, std::string> embedMetadata = {{"module", "count_embed"}, {"hidden_size", hidden}, {"counting_layer", layer}};
  const bool hasTransformer = std::any_of(embed.begin(), embed.end(), [](const auto& t) { return t.first.rfind("transformer.", 0) == 0; });
  if (layer == "count_lstm") {
    VOXLET_TRY_STATUS(require(embed, {"projector.0.weight"}, "The count embedding (count_embed, count_lstm)"));
    if (hasTransformer) return refused("config.json says count_lstm, but the count embedding holds a transformer");
  } else if (layer == "count_lstm_v2") {
    VOXLET_TRY_STATUS(require(embed,
                              {"transformer.in_projector.weight", "transformer.transformer.layers.0.self_attn.in_proj_weight",
                               "transformer.out_projector.0.weight"},
                              "The count embedding (count_embed, count_lstm_v2)"));
    // GLiNER2's v2 layer builds its transformer with four heads.
    const auto& inShape = embed.at("transformer.in_projector.weight")->shape;
    const int64_t width = inShape.size() == 2 ? inShape[0] : 0;
    if (width < 4 || width % 4 != 0) return refused("The count transformer's width " + std::to_string(width) + " is not a multiple of 4");
    embedMetadata["transformer_heads"] = "4";
  } else {
    return refused("The counting layer \"" + layer + "\" is not implemented here (count_lstm and count_lstm_v2 are)");
  }
  const auto& positions = embed.at("pos_embedding.weight")->shape;
  if (positions.size() != 2 || positions[1] != d || positions[0] < kCountPackages)
    return refused("The count embedding's positions have the shape " + shapeText(positions));
  for (int k = 1; k <= kCountPackages; ++k) {
    auto withCount = embedMetadata;
    withCount["count"] = std::to_string(k);
    packages.push_back({"count_embed_" + std::to_string(k), std::move(withCount), embed});
  }

  const auto classifier = module(weights, "classifier.");
  if (!classifier.empty()) {
    VOXLET_TRY_STATUS(require(classifier, {"0.weight", "0.bias"}, "The classifier"));
    packages.push_back({"classifier", {{"module", "classifier"}, {"hidden_size", hidden}}, classifier});
  }
  return packages;
}

// A safetensors file: matrices in the chosen type, everything else F32,
// written one tensor at a time.
Status writePackage(const fs::path& file, const Package& package, Gliner2ConversionOptions::Matrices matrices) {
  const auto stored = [&](const TensorView& view) {
    return view.shape.size() >= 2 && matrices == Gliner2ConversionOptions::Matrices::f16 ? TensorDType::F16
                                                                                        : TensorDType::F32;
  };
  Json header = Json::object();
  header["__metadata__"] = package.metadata;
  size_t offset = 0;
  for (const auto& [name, view] : package.tensors) {
    const TensorDType type = stored(*view);
    const size_t bytes = static_cast<size_t>(view->elementCount()) * dtypeSize(type);
    header[name] = {{"dtype", std::string(dtypeName(type))}, {"shape", view->shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  VOXLET_TRY_STATUS(ensureDirectory(file.parent_path()));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const uint64_t length = text.size();
  char prefix[8];
  std::memcpy(prefix, &length, 8);
  out.write(prefix, 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  constexpr int64_t kBlock = 1 << 18;  // elements converted at a time
  std::vector<char> block;
  for (const auto& [name, view] : package.tensors) {
    const TensorDType type = stored(*view);
    if (view->dtype == type) {  // already as stored: the bytes as they are
      out.write(reinterpret_cast<const char*>(view->bytes.data()), static_cast<std::streamsize>(view->bytes.size()));
      continue;
    }
    const int64_t count = view->elementCount();
    const size_t width = dtypeSize(type);
    for (int64_t at = 0; at < count && out; at += kBlock) {
      const int64_t n = std::min(kBlock, count - at);
      block.resize(static_cast<size_t>(n) * width);
      for (int64_t i = 0; i < n; ++i) {
        const float value = readFloat(*view, at + i);
        if (type == TensorDType::F16) {
          const uint16_t h = floatToHalf(value);
          std::memcpy(block.data() + i * 2, &h, 2);
        } else {
          std::memcpy(block.data() + i * 4, &value, 4);
        }
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  out.close();
  if (!out) return Error("Cannot write " + file.string());
  return Status::success();
}

Status checkTokenizer(const Json& tokenizer) {
  if (!tokenizer.contains("model") || !tokenizer["model"].is_object() || !tokenizer["model"].contains("type") ||
      tokenizer["model"]["type"] != "Unigram")
    return refused("tokenizer.json is not the Unigram tokenizer of DeBERTa-v3");
  std::map<std::string, int> ids;
  if (tokenizer.contains("added_tokens") && tokenizer["added_tokens"].is_array())
    for (const auto& token : tokenizer["added_tokens"])
      if (token.is_object() && token.contains("content") && token["content"].is_string() && token.contains("id") &&
          token["id"].is_number_integer())
        ids[token["content"].get<std::string>()] = token["id"].get<int>();
  for (const auto& [token, expected] : kSpecialTokens) {
    const auto found = ids.find(token);
    if (found == ids.end()) return refused("tokenizer.json has no added token " + token);
    if (found->second != expected)
      return refused("tokenizer.json gives " + token + " the id " + std::to_string(found->second) + "; the runtime uses " +
                     std::to_string(expected));
  }
  return Status::success();
}

Status convertInto(const fs::path& downloaded, const fs::path& scratch, const Gliner2ConversionOptions& options) {
  const Json config = VOXLET_TRY(readJson(downloaded / std::string(kGliner2ConfigFile), kMaxConfigBytes));
  const Json encoderConfig = VOXLET_TRY(readJson(downloaded / std::string(kGliner2EncoderConfigFile), kMaxConfigBytes));
  const Json tokenizer = VOXLET_TRY(readJson(downloaded / std::string(kGliner2TokenizerFile), kMaxTokenizerBytes));
  VOXLET_TRY_STATUS(checkTokenizer(tokenizer));
  const fs::path weightsFile = downloaded / std::string(kGliner2WeightsFile);
  std::error_code ec;
  if (!fs::is_regular_file(weightsFile, ec)) return refused("The checkpoint has no " + std::string(kGliner2WeightsFile));
  auto opened = SafetensorsFile::open(weightsFile);
  if (!opened.ok()) return refused(std::string(kGliner2WeightsFile) + ": " + opened.error().message);
  const auto weights = std::move(opened).value();
  const auto packages = VOXLET_TRY(plan(*weights, config, encoderConfig));

  std::vector<std::string> written;
  for (const auto& package : packages) {
    const std::string relative = package.name + ".mlpackage/model.safetensors";
    VOXLET_TRY_STATUS(writePackage(scratch / relative, package, options.matrices));
    written.push_back(relative);
    for (const auto& [name, view] : package.tensors) weights->release(*view);
  }
  const std::string tokenizerFile = "tokenizer/tokenizer.json";
  VOXLET_TRY_STATUS(ensureDirectory(scratch / "tokenizer"));
  fs::copy_file(downloaded / std::string(kGliner2TokenizerFile), scratch / tokenizerFile, ec);
  if (ec) return Error("Cannot copy the tokenizer: " + ec.message());
  written.push_back(tokenizerFile);

  Json manifest = {{"format", "voxlet-gliner2"}, {"files", Json::object()}};
  for (const auto& relative : written) {
    const std::string digest = VOXLET_TRY(sha256OfFile(scratch / relative));
    manifest["files"][relative] = {{"size", fs::file_size(scratch / relative, ec)}, {"sha256", digest}};
  }
  return writeFileAtomically(scratch / "manifest.json", manifest.dump(2));
}

}  // namespace

Status convertGliner2Checkpoint(const fs::path& downloaded, const fs::path& outputFolder,
                                const Gliner2ConversionOptions& options) {
  const fs::path scratch = outputFolder.parent_path() / ("." + outputFolder.filename().string() + ".converting");
  std::error_code ec;
  fs::remove_all(scratch, ec);
  VOXLET_TRY_STATUS(ensureDirectory(scratch));
  Status result = convertInto(downloaded, scratch, options);
  if (result.ok()) result = replaceModel(scratch, outputFolder);
  if (!result.ok()) fs::remove_all(scratch, ec);
  return result;
}

}  // namespace voxlet
