#include "neural/ggml_network.h"

#include <algorithm>
#include <cstring>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "platform/ml/safetensors.h"

namespace voxlet {

namespace {

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

Result<std::shared_ptr<const GgmlWeights>> GgmlWeights::load(const std::filesystem::path& file) {
  auto opened = SafetensorsFile::open(file);
  if (!opened.ok()) return Error(opened.error().message);
  const SafetensorsFile& source = **opened;
  std::shared_ptr<GgmlWeights> weights(new GgmlWeights());
  weights->metadata_ = source.metadata();

  const size_t count = source.tensors().size();
  wsp_ggml_init_params params{(count + 1) * wsp_ggml_tensor_overhead(), nullptr, true};
  weights->context_ = wsp_ggml_init(params);
  if (weights->context_ == nullptr) return Error("Cannot allocate the weights of " + file.filename().string());

  for (const auto& [name, view] : source.tensors()) {
    wsp_ggml_type type;
    switch (view.dtype) {
      case TensorDType::F32:
      case TensorDType::BF16: type = WSP_GGML_TYPE_F32; break;
      case TensorDType::F16: type = WSP_GGML_TYPE_F16; break;
      default:
        return Error(file.filename().string() + ": tensor \"" + name + "\" has the unsupported type " +
                     std::string(dtypeName(view.dtype)));
    }
    if (view.shape.empty() || view.shape.size() > 4)
      return Error(file.filename().string() + ": tensor \"" + name + "\" has " + std::to_string(view.shape.size()) +
                   " dimensions");
    int64_t ne[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < view.shape.size(); ++i) ne[i] = view.shape[view.shape.size() - 1 - i];
    wsp_ggml_tensor* tensor =
        wsp_ggml_new_tensor(weights->context_, type, static_cast<int>(view.shape.size()), ne);
    wsp_ggml_set_name(tensor, name.substr(0, WSP_GGML_MAX_NAME - 1).c_str());
    weights->tensors_[name] = tensor;
    weights->shapes_[name] = view.shape;
  }
  if (!weights->tensors_.empty()) {
    weights->buffer_ = wsp_ggml_backend_alloc_ctx_tensors_from_buft(weights->context_, wsp_ggml_backend_cpu_buffer_type());
    if (weights->buffer_ == nullptr) return Error("Not enough memory for " + file.filename().string());
    wsp_ggml_backend_buffer_set_usage(weights->buffer_, WSP_GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  }
  for (const auto& [name, view] : source.tensors()) {
    wsp_ggml_tensor* tensor = weights->tensors_[name];
    if (view.dtype == TensorDType::BF16) {
      auto* out = static_cast<float*>(tensor->data);
      const int64_t n = view.elementCount();
      for (int64_t i = 0; i < n; ++i) out[i] = readFloat(view, i);
    } else {
      std::memcpy(tensor->data, view.bytes.data(), view.bytes.size());
    }
    source.release(view);
  }
  return std::shared_ptr<const GgmlWeights>(std::move(weights));
}

GgmlWeights::~GgmlWeights() {
  if (buffer_ != nullptr) wsp_ggml_backend_buffer_free(buffer_);
  if (context_ != nullptr) wsp_ggml_free(context_);
}

Result<wsp_ggml_tensor*> GgmlWeights::tensor(const std::string& name, std::vector<int64_t> shape) const {
  const auto found = tensors_.find(name);
  if (found == tensors_.end()) return Error("The weights have no tensor \"" + name + "\"");
  const auto& actual = shapes_.at(name);
  if (actual != shape)
    return Error("Tensor \"" + name + "\" has shape " + shapeText(actual) + ", expected " + shapeText(shape));
  return found->second;
}

std::vector<int64_t> GgmlWeights::shape(const std::string& name) const {
  const auto found = shapes_.find(name);
  return found == shapes_.end() ? std::vector<int64_t>{} : found->second;
}

std::vector<std::string> GgmlWeights::names() const {
  std::vector<std::string> result;
  result.reserve(shapes_.size());
  for (const auto& entry : shapes_) result.push_back(entry.first);
  return result;
}

size_t GgmlWeights::bytes() const { return buffer_ != nullptr ? wsp_ggml_backend_buffer_get_size(buffer_) : 0; }

std::vector<float> tensorValues(const wsp_ggml_tensor* tensor) {
  const auto count = static_cast<size_t>(wsp_ggml_nelements(tensor));
  std::vector<float> values(count);
  if (tensor->type == WSP_GGML_TYPE_F16)
    wsp_ggml_fp16_to_fp32_row(static_cast<const wsp_ggml_fp16_t*>(tensor->data), values.data(),
                              static_cast<int64_t>(count));
  else
    std::memcpy(values.data(), tensor->data, count * sizeof(float));
  return values;
}

Result<std::unique_ptr<GgmlConstants>> GgmlConstants::create(std::vector<Tensor> tensors) {
  std::unique_ptr<GgmlConstants> constants(new GgmlConstants());
  wsp_ggml_init_params params{(tensors.size() + 1) * wsp_ggml_tensor_overhead(), nullptr, true};
  constants->context_ = wsp_ggml_init(params);
  if (constants->context_ == nullptr) return Error("Cannot allocate the network's constants");
  for (const auto& source : tensors) {
    int64_t ne[4] = {1, 1, 1, 1};
    int64_t count = 1;
    const int dims = static_cast<int>(std::min<size_t>(source.ne.size(), 4));
    for (int i = 0; i < dims; ++i) count *= ne[i] = source.ne[static_cast<size_t>(i)];
    if (dims == 0 || count != static_cast<int64_t>(source.values.size()))
      return Error("Constant \"" + source.name + "\" does not match its shape");
    wsp_ggml_tensor* tensor =
        wsp_ggml_new_tensor(constants->context_, source.half ? WSP_GGML_TYPE_F16 : WSP_GGML_TYPE_F32, dims, ne);
    wsp_ggml_set_name(tensor, source.name.substr(0, WSP_GGML_MAX_NAME - 1).c_str());
    constants->tensors_[source.name] = tensor;
  }
  if (!tensors.empty()) {
    constants->buffer_ =
        wsp_ggml_backend_alloc_ctx_tensors_from_buft(constants->context_, wsp_ggml_backend_cpu_buffer_type());
    if (constants->buffer_ == nullptr) return Error("Not enough memory for the network's constants");
    wsp_ggml_backend_buffer_set_usage(constants->buffer_, WSP_GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  }
  for (auto& source : tensors) {
    wsp_ggml_tensor* tensor = constants->tensors_[source.name];
    if (source.half) {
      wsp_ggml_fp32_to_fp16_row(source.values.data(), static_cast<wsp_ggml_fp16_t*>(tensor->data),
                                static_cast<int64_t>(source.values.size()));
    } else {
      std::memcpy(tensor->data, source.values.data(), source.values.size() * sizeof(float));
    }
    std::vector<float>().swap(source.values);
  }
  return constants;
}

GgmlConstants::~GgmlConstants() {
  if (buffer_ != nullptr) wsp_ggml_backend_buffer_free(buffer_);
  if (context_ != nullptr) wsp_ggml_free(context_);
}

wsp_ggml_tensor* GgmlConstants::tensor(const std::string& name) const {
  const auto found = tensors_.find(name);
  return found == tensors_.end() ? nullptr : found->second;
}

size_t GgmlConstants::bytes() const {
  return buffer_ != nullptr ? wsp_ggml_backend_buffer_get_size(buffer_) : 0;
}

wsp_ggml_tensor* GraphInputs::declare(int type, const void* data, size_t bytes, const std::vector<int64_t>& ne) {
  int64_t dims[4] = {1, 1, 1, 1};
  const int n = static_cast<int>(std::min<size_t>(ne.size(), 4));
  for (int i = 0; i < n; ++i) dims[i] = ne[static_cast<size_t>(i)];
  wsp_ggml_tensor* tensor = wsp_ggml_new_tensor(context_, static_cast<wsp_ggml_type>(type), std::max(1, n), dims);
  wsp_ggml_set_input(tensor);
  pending_.push_back({tensor, data, bytes});
  return tensor;
}

wsp_ggml_tensor* GraphInputs::floats(std::span<const float> values, std::vector<int64_t> ne) {
  return declare(WSP_GGML_TYPE_F32, values.data(), values.size_bytes(), ne);
}

wsp_ggml_tensor* GraphInputs::ints(std::span<const int32_t> values, std::vector<int64_t> ne) {
  return declare(WSP_GGML_TYPE_I32, values.data(), values.size_bytes(), ne);
}

GgmlCompute::GgmlCompute(int threads) : threads_(std::max(1, threads)) {
  backend_ = wsp_ggml_backend_cpu_init();
  if (backend_ != nullptr) wsp_ggml_backend_cpu_set_n_threads(backend_, threads_);
  allocator_ = wsp_ggml_gallocr_new(wsp_ggml_backend_cpu_buffer_type());
}

GgmlCompute::~GgmlCompute() {
  if (allocator_ != nullptr) wsp_ggml_gallocr_free(allocator_);
  if (backend_ != nullptr) wsp_ggml_backend_free(backend_);
}

void GgmlCompute::setThreads(int threads) {
  threads_ = std::max(1, threads);
  if (backend_ != nullptr) wsp_ggml_backend_cpu_set_n_threads(backend_, threads_);
}

Result<std::vector<float>> GgmlCompute::run(const Build& build, size_t maxNodes) {
  if (backend_ == nullptr || allocator_ == nullptr) return Error("Cannot start the CPU backend");
  const size_t metadata = wsp_ggml_tensor_overhead() * maxNodes + wsp_ggml_graph_overhead_custom(maxNodes, false);
  std::vector<uint8_t> metadataBuffer(metadata);
  wsp_ggml_init_params params{metadata, metadataBuffer.data(), true};
  wsp_ggml_context* context = wsp_ggml_init(params);
  if (context == nullptr) return Error("Cannot build the compute graph");
  struct ContextFree {
    wsp_ggml_context* c;
    ~ContextFree() { wsp_ggml_free(c); }
  } contextGuard{context};

  GraphInputs inputs(context);
  wsp_ggml_tensor* output = VOXLET_TRY(build(context, inputs));
  if (output == nullptr) return Error("The network built no output");
  if (output->type != WSP_GGML_TYPE_F32) output = wsp_ggml_cast(context, output, WSP_GGML_TYPE_F32);
  if (!wsp_ggml_is_contiguous(output)) output = wsp_ggml_cont(context, output);
  wsp_ggml_set_output(output);
  wsp_ggml_cgraph* graph = wsp_ggml_new_graph_custom(context, maxNodes, false);
  wsp_ggml_build_forward_expand(graph, output);
  if (!wsp_ggml_gallocr_alloc_graph(allocator_, graph)) return Error("Not enough memory to run the network");
  for (const auto& input : inputs.pending_) {
    if (input.tensor->buffer == nullptr) continue;  // declared, but the graph does not read it
    if (input.bytes != wsp_ggml_nbytes(input.tensor)) return Error("An input does not match its declared shape");
    wsp_ggml_backend_tensor_set(input.tensor, input.data, 0, input.bytes);
  }
  if (wsp_ggml_backend_graph_compute(backend_, graph) != WSP_GGML_STATUS_SUCCESS)
    return Error("The network computation failed");
  std::vector<float> result(static_cast<size_t>(wsp_ggml_nelements(output)));
  wsp_ggml_backend_tensor_get(output, result.data(), 0, result.size() * sizeof(float));
  return result;
}

}  // namespace voxlet
