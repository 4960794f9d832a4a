#pragma once
// The process-wide GLiNER2 engine: span extraction of entities, text
// classification, relations and structured records over a text encoder and
// four small heads. The models run through `NeuralModel` with fixed input
// shapes; the loader that builds them from the model folder is injected (the
// ggml backend in production, scripted fakes in tests).
//
// Extraction calls are synchronous and not safe to run concurrently: callers
// check isLoaded() and run them inside runOnInferenceQueue() (the user's own
// extraction) or as work posted on inferenceQueue() (a plugin's request,
// bounded by runYielding()).
//
// Every extraction asks a stop check between its steps (each model call of a
// window, a label or a structure): after stop() it ends at its next step and
// later ones return at once, so quitting never waits for a long text; work
// under runYielding() also ends once its own check says so, and lets the
// user's extraction run first.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/serial_queue.h"
#include "platform/ml/neural_model.h"
#include "platform/result.h"

namespace voxlet {

struct GLiNER2Models {
  std::unique_ptr<NeuralModel> encoder;
  std::unique_ptr<NeuralModel> spanRep;
  std::unique_ptr<NeuralModel> countPred;
  std::vector<std::unique_ptr<NeuralModel>> countEmbeds;  // element k-1 serves k instances, k = 1...5
  std::unique_ptr<NeuralModel> classifier;                // optional
};

// Token ids of a text, without special tokens. Must be thread-safe.
using GLiNER2Encode = std::function<std::vector<int>(std::string_view)>;

class GLiNER2ModelLoader {
 public:
  virtual ~GLiNER2ModelLoader() = default;
  // The file whose presence in the folder decides whether a load is tried.
  virtual std::string markerFile() const = 0;
  virtual Result<GLiNER2Models> loadModels(const std::filesystem::path& directory) = 0;
  virtual Result<GLiNER2Encode> loadTokenizer(const std::filesystem::path& directory) = 0;
};

struct WordSpan {
  std::string word;
  size_t start = 0;  // grapheme offsets in the lower-cased text
  size_t end = 0;
  bool operator==(const WordSpan&) const = default;
};

enum class TaskType { entities, classification, relations, structured };

struct PreparedInput {
  std::vector<int32_t> inputIDs;
  std::vector<int32_t> attentionMask;
  size_t schemaLen = 0;
  std::vector<WordSpan> textTokenWords;
  std::vector<std::string> labels;
  std::string normalizedText;
  TaskType taskType = TaskType::entities;
  int32_t markerTokenID = 0;
};

class GLiNER2Service {
 public:
  using Entities = std::map<std::string, std::vector<std::string>>;
  using Relations = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;
  using Schema = std::map<std::string, std::vector<std::string>>;
  using Structured = std::map<std::string, std::vector<std::map<std::string, std::string>>>;
  struct ClassificationResult {
    std::string label;
    float confidence = 0;
  };

  static constexpr int HIDDEN = 768;
  static constexpr int MAX_WIDTH = 8;
  static constexpr int MAX_COUNT_MODELS = 5;
  static constexpr int FIXED_SEQ_LEN = 128;
  static constexpr int FIXED_TEXT_LEN = 64;
  static constexpr int FIXED_NUM_SPANS = 512;
  static constexpr int FIXED_NUM_FIELDS = 10;
  static constexpr int32_t P_TOKEN_ID = 128003;
  static constexpr int32_t E_TOKEN_ID = 128005;
  static constexpr int32_t L_TOKEN_ID = 128007;
  static constexpr int32_t R_TOKEN_ID = 128006;
  static constexpr int32_t C_TOKEN_ID = 128004;
  static constexpr int32_t SEP_TEXT_ID = 128002;
  static constexpr int32_t OPEN_PAREN_ID = 287;
  static constexpr int32_t CLOSE_PAREN_ID = 1263;
  static constexpr int WINDOW_WORDS = 64;
  static constexpr int WINDOW_STRIDE = 56;

  GLiNER2Service(std::unique_ptr<GLiNER2ModelLoader> loader, std::filesystem::path modelDirectory);
  ~GLiNER2Service();
  GLiNER2Service(const GLiNER2Service&) = delete;
  GLiNER2Service& operator=(const GLiNER2Service&) = delete;

  // The composition root registers the process-wide instance.
  static GLiNER2Service* shared();
  static void setShared(GLiNER2Service* service);
  // ~/.voxlet/models/gliner2
  static std::filesystem::path defaultModelDirectory();
  const std::filesystem::path& modelDirectory() const { return directory_; }

  // Blocks for the whole load; a second call after a success returns at once.
  void loadModels();
  bool isLoaded() const { return loaded_.load(std::memory_order_acquire); }
  // Why the last load failed; empty before any and after a success.
  std::string loadFailure() const;

  SerialQueue& inferenceQueue() { return inferenceQueue_; }
  // Runs `work` on the inference queue and waits for its value; an exception
  // thrown by `work` is thrown again here. Never call it from the inference
  // queue itself. This is the user's own extraction: it goes ahead of work
  // already queued, running between the steps of a yielding one.
  template <typename F>
  auto runOnInferenceQueue(F&& work) -> decltype(work());

  // Ends every extraction at its next step, now and later (the application
  // quits). Any thread.
  void stop();
  bool isStopped() const { return stopped_.load(std::memory_order_acquire); }

  // On the inference queue: runs `work` (extraction calls) asking `expired`
  // between their steps; once it answers true they end early with what they
  // found. Answers whether `expired` ended it.
  bool runYielding(const std::function<bool()>& expired, const std::function<void()>& work);
  // Whether a call of runOnInferenceQueue waits for its turn. Any thread.
  bool hasUserWorkWaiting() const {
    std::lock_guard lock(urgentLock_);
    return !urgent_.empty();
  }

  Entities extractEntities(const std::string& text, const std::vector<std::string>& labels, float threshold);
  std::optional<ClassificationResult> classify(const std::string& text, const std::vector<std::string>& labels,
                                               const std::string& task);
  Relations extractRelations(const std::string& text, const std::vector<std::string>& labels, float threshold);
  Structured extractStructured(const std::string& text, const Schema& schema, float threshold);

  // The shared text pipeline.
  static std::vector<WordSpan> splitWords(std::string_view text);
  static std::string normalizeText(std::string_view text);
  static std::vector<int32_t> spanIndices(size_t wordCount);
  // Word ranges [first, last) of the windows of a text of `wordCount` words.
  static std::vector<std::pair<size_t, size_t>> windowRanges(size_t wordCount);
  PreparedInput prepareInput(const std::string& text, const std::string& task, const std::vector<std::string>& labels,
                             int32_t markerTokenID, TaskType taskType) const;
  std::pair<std::vector<std::vector<float>>, std::vector<std::vector<float>>> splitEmbeddings(
      const std::vector<float>& encoderOutput, const std::vector<int32_t>& inputIDs, size_t schemaLen,
      const std::vector<WordSpan>& words) const;
  static std::string spanText(const PreparedInput& input, size_t first, size_t last);

 private:
  struct PassOutput;
  Result<std::vector<float>> runEncoder(const std::vector<int32_t>& inputIDs, const std::vector<int32_t>& mask);
  Result<int> predictCount(const std::vector<float>& promptVector);
  Result<std::vector<float>> embedCounts(NeuralModel& model, const std::vector<std::vector<float>>& fieldVectors);
  Result<std::vector<float>> representSpans(const std::vector<std::vector<float>>& wordVectors, size_t wordCount,
                                            const std::vector<int32_t>& spanIndices);
  Result<std::vector<float>> runClassifier(NeuralModel& model, const std::vector<std::vector<float>>& labelVectors);

  Result<Entities> extractEntitiesInWindow(const std::string& text, const std::vector<std::string>& labels,
                                           float threshold);
  Entities extractEntitiesInWindows(const std::string& text, const std::vector<WordSpan>& words,
                                    const std::vector<std::string>& labels, float threshold);
  // The pass shared by relations and structures: per instance, the best text of each field ("" when none).
  Result<std::optional<std::vector<std::vector<std::string>>>> bestFieldTexts(
      const std::string& text, const std::string& name, const std::vector<std::string>& fields, int32_t marker,
      TaskType taskType, float threshold);
  std::vector<int32_t> encode(std::string_view text) const;
  // Between two steps of an extraction, on the inference queue: runs the
  // user's waiting extraction first, then answers whether to end this one.
  bool shouldStop();
  void runUrgentWork();
  void postUrgent(std::function<void()> work);
  bool ready() const { return models_.encoder != nullptr && static_cast<bool>(tokenizer_); }

  std::unique_ptr<GLiNER2ModelLoader> loader_;
  std::filesystem::path directory_;
  std::atomic<bool> loaded_{false};
  GLiNER2Models models_;
  GLiNER2Encode tokenizer_;
  mutable std::mutex loadLock_;
  std::string loadFailure_;  // guarded by loadLock_
  std::atomic<bool> stopped_{false};
  mutable std::mutex urgentLock_;
  std::deque<std::function<void()>> urgent_;  // guarded by urgentLock_
  // Inference queue only: the check of the running yielding work, whether it
  // fired, and whether the user's work runs now.
  const std::function<bool()>* expired_ = nullptr;
  bool expiredFired_ = false;
  bool inUrgent_ = false;
  SerialQueue inferenceQueue_{"com.voxlet.gliner2.inference"};
};

// More labels or fields than the fixed inputs hold are cut to the first ten.
std::vector<std::string> capToFixedFields(const std::vector<std::string>& labels, std::string_view what);

template <typename F>
auto GLiNER2Service::runOnInferenceQueue(F&& work) -> decltype(work()) {
  using R = decltype(work());
  std::mutex mutex;
  std::condition_variable done;
  std::optional<R> value;
  std::exception_ptr failure;
  bool finished = false;
  postUrgent([&] {
    std::optional<R> result;
    std::exception_ptr error;
    try {
      result.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(mutex);
    value = std::move(result);
    failure = error;
    finished = true;
    done.notify_one();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
  if (failure) std::rethrow_exception(failure);
  return std::move(*value);
}

}  // namespace voxlet
