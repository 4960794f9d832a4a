#include "llm/qwen3_config.h"

#include <nlohmann/json.hpp>

namespace voxlet {
namespace {

Result<int> positiveInt(const nlohmann::json& config, const char* key) {
  if (!config.contains(key) || !config[key].is_number_integer() || config[key].get<long long>() <= 0 ||
      config[key].get<long long>() > (1LL << 30))
    return Error(std::string("config.json: \"") + key + "\" is missing or not a positive integer");
  return static_cast<int>(config[key].get<long long>());
}

}  // namespace

Result<Qwen3Config> Qwen3Config::parse(std::string_view json) {
  nlohmann::json config = nlohmann::json::parse(json, nullptr, false);
  if (config.is_discarded() || !config.is_object()) return Error("config.json is not valid JSON");

  std::string modelType = config.value("model_type", std::string());
  if (modelType.empty() && config.contains("architectures") && config["architectures"].is_array() &&
      !config["architectures"].empty() && config["architectures"][0].is_string())
    modelType = config["architectures"][0].get<std::string>() == "Qwen3ForCausalLM" ? "qwen3" : "";
  if (modelType != "qwen3") {
    const std::string named = config.value("model_type", std::string("(none)"));
    return Error("Unsupported model type \"" + named + "\": only qwen3 models can be loaded");
  }

  Qwen3Config result;
  result.hiddenSize = VOXLET_TRY(positiveInt(config, "hidden_size"));
  result.intermediateSize = VOXLET_TRY(positiveInt(config, "intermediate_size"));
  result.layerCount = VOXLET_TRY(positiveInt(config, "num_hidden_layers"));
  result.headCount = VOXLET_TRY(positiveInt(config, "num_attention_heads"));
  result.vocabularySize = VOXLET_TRY(positiveInt(config, "vocab_size"));
  result.keyValueHeadCount = config.contains("num_key_value_heads")
                                 ? VOXLET_TRY(positiveInt(config, "num_key_value_heads"))
                                 : result.headCount;
  result.headDim = config.contains("head_dim") ? VOXLET_TRY(positiveInt(config, "head_dim"))
                                               : result.hiddenSize / result.headCount;
  if (result.headCount % result.keyValueHeadCount != 0)
    return Error("config.json: num_attention_heads is not a multiple of num_key_value_heads");
  if (result.headDim % 2 != 0) return Error("config.json: head_dim must be even");
  if (config.contains("rms_norm_eps") && config["rms_norm_eps"].is_number())
    result.rmsNormEps = config["rms_norm_eps"].get<float>();
  if (config.contains("rope_theta") && config["rope_theta"].is_number())
    result.ropeTheta = config["rope_theta"].get<float>();
  if (config.contains("rope_scaling") && !config["rope_scaling"].is_null())
    return Error("config.json: rope_scaling is not supported");
  result.tieWordEmbeddings = config.value("tie_word_embeddings", false);

  const char* quantKey = config.contains("quantization") ? "quantization"
                         : config.contains("quantization_config") ? "quantization_config" : nullptr;
  if (quantKey != nullptr && !config[quantKey].is_null()) {
    const auto& quant = config[quantKey];
    if (!quant.is_object()) return Error("config.json: malformed quantization entry");
    result.quantizationBits = VOXLET_TRY(positiveInt(quant, "bits"));
    result.quantizationGroupSize = VOXLET_TRY(positiveInt(quant, "group_size"));
    const std::string mode = quant.value("mode", std::string("affine"));
    if (mode != "affine") return Error("config.json: quantization mode \"" + mode + "\" is not supported");
    if (result.quantizationBits != 4)
      return Error("config.json: only 4-bit quantization is supported, not " +
                   std::to_string(result.quantizationBits) + "-bit");
    // The 4-bit kernels work on groups of 64; larger groups split exactly.
    if (*result.quantizationGroupSize % 64 != 0)
      return Error("config.json: quantization group size must be a multiple of 64");
  }

  if (config.contains("eos_token_id")) {
    const auto& eos = config["eos_token_id"];
    if (eos.is_number_integer()) result.eosTokenIds.push_back(eos.get<int>());
    if (eos.is_array())
      for (const auto& id : eos)
        if (id.is_number_integer()) result.eosTokenIds.push_back(id.get<int>());
  }
  return result;
}

}  // namespace voxlet
