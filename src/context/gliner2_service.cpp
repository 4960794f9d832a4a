#include "context/gliner2_service.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "platform/graphemes.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace voxlet {
namespace fs = std::filesystem;

namespace {

GLiNER2Service* gShared = nullptr;

constexpr const char* kWordPattern =
    R"((?:https?://[^\s]+|www\.[^\s]+)|[a-z0-9._%+\-]+@[a-z0-9.\-]+\.[a-z]{2,}|@[a-z0-9_]+|\w+(?:[-_]\w+)*|\S)";

void logLine(LogLevel level, const std::string& text) { log(level, LogCategory::App, "[GLiNER2] " + text); }

std::string lowerCased(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string trimBlanks(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
  while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
  return std::string(text.substr(first, last - first));
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// A NaN compares false both ways, so "below the threshold" would let it pass.
bool reachesThreshold(float score, float threshold) { return std::isfinite(score) && score >= threshold; }

float dot(const float* a, const float* b) {
  float sum = 0;
  for (int i = 0; i < GLiNER2Service::HIDDEN; ++i) sum += a[i] * b[i];
  return sum;
}

// Offsets of the lower-cased text mapped to offsets of the text itself, so
// that windows cut the caller's text where its words are even when
// lower-casing changes the number of characters.
std::vector<size_t> loweredToOriginal(std::string_view text) {
  const auto bounds = graphemes::boundaries(text);
  const size_t originalCount = bounds.size() - 1;
  std::vector<size_t> map;
  for (size_t i = 0; i < originalCount; ++i) {
    const size_t lowered = graphemes::count(lowerCased(text.substr(bounds[i], bounds[i + 1] - bounds[i])));
    for (size_t k = 0; k < std::max<size_t>(lowered, 1); ++k) map.push_back(i);
  }
  map.push_back(originalCount);
  return map;
}

void addMissingKeys(GLiNER2Service::Entities& result, const std::vector<std::string>& labels) {
  for (const auto& label : labels) result.try_emplace(label);
}

}  // namespace

std::vector<std::string> capToFixedFields(const std::vector<std::string>& labels, std::string_view what) {
  if (labels.size() <= static_cast<size_t>(GLiNER2Service::FIXED_NUM_FIELDS)) return labels;
  logLine(LogLevel::WARN, std::string(what) + ": " + std::to_string(labels.size()) + " given, only the first " +
                              std::to_string(GLiNER2Service::FIXED_NUM_FIELDS) + " are used");
  return {labels.begin(), labels.begin() + GLiNER2Service::FIXED_NUM_FIELDS};
}

GLiNER2Service::GLiNER2Service(std::unique_ptr<GLiNER2ModelLoader> loader, fs::path modelDirectory)
    : loader_(std::move(loader)), directory_(std::move(modelDirectory)) {}

GLiNER2Service::~GLiNER2Service() {
  // The queue's thread is joined after this: whatever runs there ends at its next step.
  stop();
}

void GLiNER2Service::stop() { stopped_.store(true, std::memory_order_release); }

void GLiNER2Service::postUrgent(std::function<void()> work) {
  {
    std::lock_guard lock(urgentLock_);
    urgent_.push_back(std::move(work));
  }
  // Whichever comes first runs it: this task, or a yielding job between its steps.
  inferenceQueue_.post([this] { runUrgentWork(); });
}

void GLiNER2Service::runUrgentWork() {
  if (inUrgent_) return;
  inUrgent_ = true;
  // The user's extraction is not bounded by the check of the work it interrupts.
  const auto* interrupted = std::exchange(expired_, nullptr);
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(urgentLock_);
      if (urgent_.empty()) break;
      work = std::move(urgent_.front());
      urgent_.pop_front();
    }
    work();
  }
  expired_ = interrupted;
  inUrgent_ = false;
}

bool GLiNER2Service::shouldStop() {
  if (isStopped()) return true;
  runUrgentWork();
  if (isStopped()) return true;
  if (expired_ && !expiredFired_ && (*expired_)()) expiredFired_ = true;
  return expiredFired_;
}

bool GLiNER2Service::runYielding(const std::function<bool()>& expired, const std::function<void()>& work) {
  const auto* outer = std::exchange(expired_, &expired);
  const bool outerFired = std::exchange(expiredFired_, false);
  work();
  const bool fired = expiredFired_;
  expired_ = outer;
  expiredFired_ = outerFired;
  return fired;
}

GLiNER2Service* GLiNER2Service::shared() { return gShared; }
void GLiNER2Service::setShared(GLiNER2Service* service) { gShared = service; }
fs::path GLiNER2Service::defaultModelDirectory() { return paths::homeDirectory() / ".voxlet" / "models" / "gliner2"; }

void GLiNER2Service::loadModels() {
  std::lock_guard lock(loadLock_);
  if (isLoaded()) return;
  std::error_code ec;
  if (!loader_ || !fs::exists(directory_ / loader_->markerFile(), ec)) {
    loadFailure_ = "Models not found at " + directory_.string();
    logLine(LogLevel::WARN, loadFailure_);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  auto models = loader_->loadModels(directory_);
  if (!models.ok()) {
    loadFailure_ = models.error().message;
    logLine(LogLevel::ERROR, "Failed to load models: " + loadFailure_);
    return;
  }
  models_ = std::move(models).value();
  auto tokenizer = loader_->loadTokenizer(directory_);
  if (!tokenizer.ok()) {
    loadFailure_ = tokenizer.error().message;
    logLine(LogLevel::ERROR, "Failed to load models: " + loadFailure_);
    return;
  }
  tokenizer_ = std::move(tokenizer).value();
  loadFailure_.clear();
  loaded_.store(true, std::memory_order_release);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char line[64];
  std::snprintf(line, sizeof line, "Models loaded in %.1fs", seconds);
  logLine(LogLevel::INFO, line);
}

std::string GLiNER2Service::loadFailure() const {
  std::lock_guard lock(loadLock_);
  return loadFailure_;
}

// ---- text pipeline ----

std::vector<WordSpan> GLiNER2Service::splitWords(std::string_view text) {
  const std::string lowered = lowerCased(text);
  // The UTF-16 text is built here, not by fromUTF8, so that each UTF-16 index
  // maps to the byte it came from whatever the text holds (U+0000, bytes that
  // are not UTF-8): a recomputed byte length would drift past the string.
  icu::UnicodeString u;
  std::vector<size_t> byteAt;  // UTF-16 index -> UTF-8 byte offset of the lower-cased text
  {
    const auto* bytes = reinterpret_cast<const uint8_t*>(lowered.data());
    const auto length = static_cast<int32_t>(lowered.size());
    for (int32_t i = 0; i < length;) {
      const auto start = static_cast<size_t>(i);
      UChar32 c = 0;
      U8_NEXT(bytes, i, length, c);
      if (c < 0) c = 0xFFFD;
      u.append(c);
      byteAt.resize(static_cast<size_t>(u.length()), start);
    }
    byteAt.push_back(lowered.size());
  }
  const auto bounds = graphemes::boundaries(lowered);
  auto clusterAt = [&](size_t byte, bool isEnd) {
    const auto it = std::lower_bound(bounds.begin(), bounds.end(), byte);
    if (it != bounds.end() && *it == byte) return static_cast<size_t>(it - bounds.begin());
    return static_cast<size_t>(it - bounds.begin()) - (isEnd ? 0 : 1);
  };

  UErrorCode status = U_ZERO_ERROR;
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode s = U_ZERO_ERROR;
    return std::unique_ptr<icu::RegexPattern>(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(kWordPattern), 0, s));
  }();
  std::vector<WordSpan> words;
  if (!pattern) return words;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(u, status));
  if (U_FAILURE(status) || !matcher) return words;
  while (matcher->find(status) && U_SUCCESS(status)) {
    const auto from = static_cast<size_t>(matcher->start(status));
    const auto to = static_cast<size_t>(matcher->end(status));
    const size_t fromByte = byteAt[from], toByte = byteAt[to];
    words.push_back({lowered.substr(fromByte, toByte - fromByte), clusterAt(fromByte, false), clusterAt(toByte, true)});
  }
  return words;
}

std::string GLiNER2Service::normalizeText(std::string_view text) {
  std::string out(text);
  replaceAll(out, "\r\n", " ");
  replaceAll(out, "\n", " ");
  replaceAll(out, "\t", " ");
  while (out.find("  ") != std::string::npos) replaceAll(out, "  ", " ");
  out = trimBlanks(out);
  if (out.empty() || (out.back() != '.' && out.back() != '!' && out.back() != '?')) out += '.';
  return out;
}

std::vector<int32_t> GLiNER2Service::spanIndices(size_t wordCount) {
  std::vector<int32_t> table(wordCount * MAX_WIDTH * 2, 0);
  for (size_t s = 0; s < wordCount; ++s)
    for (size_t w = 0; w < static_cast<size_t>(MAX_WIDTH); ++w)
      if (s + w < wordCount) {
        table[(s * MAX_WIDTH + w) * 2] = static_cast<int32_t>(s);
        table[(s * MAX_WIDTH + w) * 2 + 1] = static_cast<int32_t>(s + w);
      }
  return table;
}

std::vector<std::pair<size_t, size_t>> GLiNER2Service::windowRanges(size_t wordCount) {
  std::vector<std::pair<size_t, size_t>> ranges;
  for (size_t k = 0; k < wordCount; k += WINDOW_STRIDE) ranges.emplace_back(k, std::min(k + WINDOW_WORDS, wordCount));
  return ranges;
}

std::vector<int32_t> GLiNER2Service::encode(std::string_view text) const {
  std::vector<int32_t> ids;
  for (int id : tokenizer_(text)) ids.push_back(static_cast<int32_t>(id));
  return ids;
}

PreparedInput GLiNER2Service::prepareInput(const std::string& text, const std::string& task,
                                           const std::vector<std::string>& labels, int32_t markerTokenID,
                                           TaskType taskType) const {
  PreparedInput input;
  const std::string normalized = normalizeText(text);
  auto append = [&](const std::vector<int32_t>& ids) { input.inputIDs.insert(input.inputIDs.end(), ids.begin(), ids.end()); };
  input.inputIDs = {OPEN_PAREN_ID, P_TOKEN_ID};
  append(encode(task));
  input.inputIDs.push_back(OPEN_PAREN_ID);
  for (const auto& label : labels) {
    input.inputIDs.push_back(markerTokenID);
    append(encode(label));
  }
  input.inputIDs.insert(input.inputIDs.end(), {CLOSE_PAREN_ID, CLOSE_PAREN_ID});
  input.schemaLen = input.inputIDs.size();
  input.inputIDs.push_back(SEP_TEXT_ID);
  input.textTokenWords = splitWords(normalized);
  for (const auto& word : input.textTokenWords) append(encode(word.word));
  input.attentionMask.assign(input.inputIDs.size(), 1);
  input.labels = labels;
  input.normalizedText = lowerCased(normalized);
  input.taskType = taskType;
  input.markerTokenID = markerTokenID;
  return input;
}

std::pair<std::vector<std::vector<float>>, std::vector<std::vector<float>>> GLiNER2Service::splitEmbeddings(
    const std::vector<float>& encoderOutput, const std::vector<int32_t>& inputIDs, size_t schemaLen,
    const std::vector<WordSpan>& words) const {
  const size_t rows = encoderOutput.size() / HIDDEN;
  auto row = [&](size_t i) {
    return std::vector<float>(encoderOutput.begin() + static_cast<ptrdiff_t>(i * HIDDEN),
                              encoderOutput.begin() + static_cast<ptrdiff_t>((i + 1) * HIDDEN));
  };
  std::vector<std::vector<float>> wordVectors, schemaVectors;
  for (size_t i = 0; i < std::min(rows, schemaLen) && i < inputIDs.size(); ++i) {
    const int32_t id = inputIDs[i];
    if (id == P_TOKEN_ID || id == E_TOKEN_ID || id == C_TOKEN_ID || id == R_TOKEN_ID || id == L_TOKEN_ID)
      schemaVectors.push_back(row(i));
  }
  size_t p = schemaLen + 1;
  for (const auto& word : words) {
    if (p < rows) wordVectors.push_back(row(p));
    else break;
    p += encode(word.word).size();
  }
  return {std::move(wordVectors), std::move(schemaVectors)};
}

std::string GLiNER2Service::spanText(const PreparedInput& input, size_t first, size_t last) {
  const auto& words = input.textTokenWords;
  const size_t count = graphemes::count(input.normalizedText);
  if (last >= words.size() || words[first].start >= count || count < words[last].end) return {};
  if (words[last].end < words[first].start) return {};
  return trimBlanks(graphemes::substr(input.normalizedText, words[first].start, words[last].end - words[first].start));
}

// ---- model calls ----

Result<std::vector<float>> GLiNER2Service::runEncoder(const std::vector<int32_t>& inputIDs,
                                                      const std::vector<int32_t>& mask) {
  std::vector<int32_t> ids(FIXED_SEQ_LEN, 0), attention(FIXED_SEQ_LEN, 0);
  const size_t n = std::min<size_t>({inputIDs.size(), mask.size(), static_cast<size_t>(FIXED_SEQ_LEN)});
  std::copy_n(inputIDs.begin(), n, ids.begin());
  std::copy_n(mask.begin(), n, attention.begin());
  return models_.encoder->predict({{"input_ids", NeuralInput::intTensor({1, FIXED_SEQ_LEN}, std::move(ids))},
                                   {"attention_mask", NeuralInput::intTensor({1, FIXED_SEQ_LEN}, std::move(attention))}});
}

Result<int> GLiNER2Service::predictCount(const std::vector<float>& promptVector) {
  std::vector<float> embedding(HIDDEN, 0.0f);
  std::copy_n(promptVector.begin(), std::min<size_t>(promptVector.size(), HIDDEN), embedding.begin());
  auto out = VOXLET_TRY(models_.countPred->predict({{"embedding", NeuralInput::floatTensor({1, HIDDEN}, std::move(embedding))}}));
  int best = 0;
  float bestValue = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < out.size(); ++i)
    if (out[i] > bestValue) {
      bestValue = out[i];
      best = static_cast<int>(i);
    }
  return best;
}

namespace {
NeuralInput fieldRows(const std::vector<std::vector<float>>& vectors) {
  std::vector<float> rows(static_cast<size_t>(GLiNER2Service::FIXED_NUM_FIELDS) * GLiNER2Service::HIDDEN, 0.0f);
  for (size_t i = 0; i < std::min<size_t>(vectors.size(), GLiNER2Service::FIXED_NUM_FIELDS); ++i)
    std::copy_n(vectors[i].begin(), std::min<size_t>(vectors[i].size(), GLiNER2Service::HIDDEN),
                rows.begin() + static_cast<ptrdiff_t>(i * GLiNER2Service::HIDDEN));
  return NeuralInput::floatTensor({GLiNER2Service::FIXED_NUM_FIELDS, GLiNER2Service::HIDDEN}, std::move(rows));
}
}  // namespace

Result<std::vector<float>> GLiNER2Service::embedCounts(NeuralModel& model,
                                                       const std::vector<std::vector<float>>& fieldVectors) {
  // Only the fields themselves: a count layer that attends across the fields
  // would mix padding rows into them. The rows come back spread to the
  // fixed layout (instance j's field i at j·FIXED_NUM_FIELDS + i).
  const size_t m = std::min<size_t>(fieldVectors.size(), FIXED_NUM_FIELDS);
  if (m == 0) return std::vector<float>{};
  NeuralInput rows = fieldRows(fieldVectors);
  rows.shape[0] = static_cast<int64_t>(m);
  rows.floats.resize(m * HIDDEN);
  const auto out = VOXLET_TRY(model.predict({{"schema_embedding", std::move(rows)}}));
  const size_t instances = out.size() / (m * HIDDEN);
  std::vector<float> laid(instances * FIXED_NUM_FIELDS * HIDDEN, 0.0f);
  for (size_t j = 0; j < instances; ++j)
    std::copy_n(out.begin() + static_cast<ptrdiff_t>(j * m * HIDDEN), m * HIDDEN,
                laid.begin() + static_cast<ptrdiff_t>(j * FIXED_NUM_FIELDS * HIDDEN));
  return laid;
}

Result<std::vector<float>> GLiNER2Service::representSpans(const std::vector<std::vector<float>>& wordVectors,
                                                          size_t wordCount, const std::vector<int32_t>& spans) {
  std::vector<float> tokens(static_cast<size_t>(FIXED_TEXT_LEN) * HIDDEN, 0.0f);
  size_t at = 0;
  for (size_t i = 0; i < wordVectors.size() && at < tokens.size() && i < wordCount; ++i)
    for (size_t k = 0; k < wordVectors[i].size() && at < tokens.size(); ++k) tokens[at++] = wordVectors[i][k];
  std::vector<int32_t> indices(static_cast<size_t>(FIXED_NUM_SPANS) * 2, 0);
  std::copy_n(spans.begin(), std::min({spans.size(), wordCount * 16, indices.size()}), indices.begin());
  return models_.spanRep->predict(
      {{"token_embeddings", NeuralInput::floatTensor({1, FIXED_TEXT_LEN, HIDDEN}, std::move(tokens))},
       {"span_indices", NeuralInput::intTensor({1, FIXED_NUM_SPANS, 2}, std::move(indices))}});
}

Result<std::vector<float>> GLiNER2Service::runClassifier(NeuralModel& model,
                                                         const std::vector<std::vector<float>>& labelVectors) {
  auto out = VOXLET_TRY(model.predict({{"embeddings", fieldRows(labelVectors)}}));
  out.resize(std::min(out.size(), std::min<size_t>(labelVectors.size(), FIXED_NUM_FIELDS)));
  return out;
}

// ---- entities ----

Result<GLiNER2Service::Entities> GLiNER2Service::extractEntitiesInWindow(const std::string& text,
                                                                        const std::vector<std::string>& labels,
                                                                        float threshold) {
  const PreparedInput input = prepareInput(text, "entities", labels, E_TOKEN_ID, TaskType::entities);
  const auto encoded = VOXLET_TRY(runEncoder(input.inputIDs, input.attentionMask));
  const auto [wordVectors, schemaVectors] = splitEmbeddings(encoded, input.inputIDs, input.schemaLen, input.textTokenWords);
  Entities result;
  addMissingKeys(result, labels);
  if (wordVectors.empty() || schemaVectors.empty() || shouldStop()) return result;
  const int count = VOXLET_TRY(predictCount(schemaVectors.front()));
  if (count == 0) return result;
  const int instances = std::min(count, MAX_COUNT_MODELS);
  if (models_.countEmbeds.size() < static_cast<size_t>(instances)) return Error("count-embedding model missing");
  const std::vector<std::vector<float>> labelVectors(schemaVectors.begin() + 1, schemaVectors.end());
  const auto embedded = VOXLET_TRY(embedCounts(*models_.countEmbeds[static_cast<size_t>(instances - 1)], labelVectors));
  const size_t m = std::min<size_t>(wordVectors.size(), FIXED_TEXT_LEN);
  const auto spans = VOXLET_TRY(representSpans(wordVectors, m, spanIndices(m)));
  const size_t embeddedRows = embedded.size() / HIDDEN, spanRows = spans.size() / HIDDEN;
  for (int j = 0; j < instances; ++j)
    for (size_t i = 0; i < std::min(labels.size(), labelVectors.size()); ++i) {
      const size_t labelRow = static_cast<size_t>(j) * FIXED_NUM_FIELDS + i;
      if (labelRow >= embeddedRows) continue;
      auto& found = result[labels[i]];
      for (size_t s = 0; s < m; ++s)
        for (size_t w = 0; w < static_cast<size_t>(MAX_WIDTH) && s + w < m; ++w) {
          const size_t spanRow = s * MAX_WIDTH + w;
          if (spanRow >= spanRows) continue;
          if (!reachesThreshold(sigmoid(dot(&spans[spanRow * HIDDEN], &embedded[labelRow * HIDDEN])), threshold))
            continue;
          std::string span = spanText(input, s, s + w);
          if (!span.empty() && std::find(found.begin(), found.end(), span) == found.end()) found.push_back(std::move(span));
        }
    }
  return result;
}

GLiNER2Service::Entities GLiNER2Service::extractEntitiesInWindows(const std::string& text,
                                                                  const std::vector<WordSpan>& words,
                                                                  const std::vector<std::string>& labels,
                                                                  float threshold) {
  std::map<std::string, std::set<std::string>> collected;
  for (const auto& label : labels) collected[label];
  const auto toOriginal = loweredToOriginal(text);
  const size_t textCount = graphemes::count(text);
  auto original = [&](size_t lowered) { return toOriginal[std::min(lowered, toOriginal.size() - 1)]; };
  for (const auto& [first, last] : windowRanges(words.size())) {
    if (shouldStop()) break;
    const size_t from = original(words[first].start);
    const size_t to = std::max(from, std::min(textCount, original(words[last - 1].end)));
    auto window = extractEntitiesInWindow(graphemes::substr(text, from, to - from), labels, threshold);
    if (!window.ok()) {
      logLine(LogLevel::ERROR, "Entity extraction (chunk) failed: " + window.error().message);
      continue;
    }
    for (const auto& [label, texts] : *window) collected[label].insert(texts.begin(), texts.end());
  }
  Entities result;
  for (const auto& [label, texts] : collected) result[label] = {texts.begin(), texts.end()};
  return result;
}

GLiNER2Service::Entities GLiNER2Service::extractEntities(const std::string& text,
                                                         const std::vector<std::string>& labels, float threshold) {
  if (!ready()) return {};
  const auto used = capToFixedFields(labels, "Entity labels");
  Entities result;
  if (shouldStop()) {
    addMissingKeys(result, labels);
    return result;
  }
  const auto words = splitWords(text);
  if (words.size() <= static_cast<size_t>(FIXED_TEXT_LEN)) {
    auto single = extractEntitiesInWindow(text, used, threshold);
    if (!single.ok()) {
      logLine(LogLevel::ERROR, "Entity extraction failed: " + single.error().message);
      return {};
    }
    result = std::move(single).value();
  } else {
    result = extractEntitiesInWindows(text, words, used, threshold);
  }
  addMissingKeys(result, labels);
  return result;
}

// ---- classification, relations, structures ----

std::optional<GLiNER2Service::ClassificationResult> GLiNER2Service::classify(const std::string& text,
                                                                             const std::vector<std::string>& labels,
                                                                             const std::string& task) {
  if (!ready() || !models_.classifier || shouldStop()) return std::nullopt;
  const auto used = capToFixedFields(labels, "Classification labels");
  const PreparedInput input = prepareInput(text, task, used, L_TOKEN_ID, TaskType::classification);
  auto encoded = runEncoder(input.inputIDs, input.attentionMask);
  if (!encoded.ok()) {
    logLine(LogLevel::ERROR, "Classification failed: " + encoded.error().message);
    return std::nullopt;
  }
  const auto schemaVectors = splitEmbeddings(*encoded, input.inputIDs, input.schemaLen, input.textTokenWords).second;
  if (schemaVectors.size() < 2) return std::nullopt;
  const std::vector<std::vector<float>> labelVectors(schemaVectors.begin() + 1, schemaVectors.end());
  auto scores = runClassifier(*models_.classifier, labelVectors);
  if (!scores.ok()) {
    logLine(LogLevel::ERROR, "Classification failed: " + scores.error().message);
    return std::nullopt;
  }
  std::vector<float> probabilities = *scores;
  if (!probabilities.empty()) {
    const float top = *std::max_element(probabilities.begin(), probabilities.end());
    float sum = 0;
    for (auto& p : probabilities) sum += (p = std::exp(p - top));
    for (auto& p : probabilities) p /= sum;
  }
  int best = -1;
  float bestValue = -1;
  for (size_t i = 0; i < std::min(used.size(), probabilities.size()); ++i)
    if (probabilities[i] > bestValue) {
      bestValue = probabilities[i];
      best = static_cast<int>(i);
    }
  if (best < 0) return std::nullopt;
  return ClassificationResult{used[static_cast<size_t>(best)], bestValue};
}

Result<std::optional<std::vector<std::vector<std::string>>>> GLiNER2Service::bestFieldTexts(
    const std::string& text, const std::string& name, const std::vector<std::string>& fields, int32_t marker,
    TaskType taskType, float threshold) {
  using Texts = std::optional<std::vector<std::vector<std::string>>>;
  const PreparedInput input = prepareInput(text, name, fields, marker, taskType);
  const auto encoded = VOXLET_TRY(runEncoder(input.inputIDs, input.attentionMask));
  const auto [wordVectors, schemaVectors] = splitEmbeddings(encoded, input.inputIDs, input.schemaLen, input.textTokenWords);
  if (wordVectors.empty() || schemaVectors.empty() || shouldStop()) return Texts{};
  const size_t m = std::min<size_t>(wordVectors.size(), FIXED_TEXT_LEN);
  const int count = VOXLET_TRY(predictCount(schemaVectors.front()));
  if (count == 0) return Texts{};
  const int instances = std::min(count, MAX_COUNT_MODELS);
  if (models_.countEmbeds.size() < static_cast<size_t>(instances)) return Error("count-embedding model missing");
  const std::vector<std::vector<float>> fieldVectors(schemaVectors.begin() + 1, schemaVectors.end());
  const auto embedded = VOXLET_TRY(embedCounts(*models_.countEmbeds[static_cast<size_t>(instances - 1)], fieldVectors));
  const auto spans = VOXLET_TRY(representSpans(wordVectors, m, spanIndices(m)));
  const size_t embeddedRows = embedded.size() / HIDDEN, spanRows = spans.size() / HIDDEN;
  std::vector<std::vector<std::string>> perInstance;
  for (int j = 0; j < instances; ++j) {
    std::vector<std::string> best(std::min(fields.size(), fieldVectors.size()));
    for (size_t i = 0; i < best.size(); ++i) {
      const size_t fieldRow = static_cast<size_t>(j) * FIXED_NUM_FIELDS + i;
      if (fieldRow >= embeddedRows) continue;
      float bestScore = -1;
      for (size_t s = 0; s < m; ++s)
        for (size_t w = 0; w < static_cast<size_t>(MAX_WIDTH) && s + w < m; ++w) {
          const size_t spanRow = s * MAX_WIDTH + w;
          if (spanRow >= spanRows) continue;
          const float score = sigmoid(dot(&spans[spanRow * HIDDEN], &embedded[fieldRow * HIDDEN]));
          if (!reachesThreshold(score, threshold) || score <= bestScore) continue;
          std::string span = spanText(input, s, s + w);
          if (span.empty()) continue;
          bestScore = score;
          best[i] = std::move(span);
        }
    }
    perInstance.push_back(std::move(best));
  }
  return Texts{std::move(perInstance)};
}

GLiNER2Service::Relations GLiNER2Service::extractRelations(const std::string& text,
                                                           const std::vector<std::string>& labels, float threshold) {
  if (!ready()) return {};
  Relations result;
  for (const auto& name : labels) result[name];
  for (const auto& name : labels) {
    if (shouldStop()) break;
    auto texts = bestFieldTexts(text, name, {"head", "tail"}, R_TOKEN_ID, TaskType::relations, threshold);
    if (!texts.ok()) {
      logLine(LogLevel::ERROR, "Relation extraction failed: " + texts.error().message);
      return result;
    }
    if (!texts->has_value()) continue;
    auto& pairs = result[name];
    for (const auto& instance : **texts) {
      if (instance.size() < 2 || instance[0].empty() || instance[1].empty()) continue;
      std::pair<std::string, std::string> pair{instance[0], instance[1]};
      if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(std::move(pair));
    }
  }
  return result;
}

GLiNER2Service::Structured GLiNER2Service::extractStructured(const std::string& text, const Schema& schema,
                                                             float threshold) {
  if (!ready()) return {};
  Structured result;
  for (const auto& [name, allFields] : schema) {
    if (shouldStop()) break;
    const auto fields = capToFixedFields(allFields, "Structure fields");
    auto texts = bestFieldTexts(text, name, fields, C_TOKEN_ID, TaskType::structured, threshold);
    if (!texts.ok()) {
      logLine(LogLevel::ERROR, "Structured extraction failed: " + texts.error().message);
      return result;
    }
    if (!texts->has_value()) continue;
    std::vector<std::map<std::string, std::string>> records;
    for (const auto& instance : **texts) {
      std::map<std::string, std::string> record;
      for (size_t i = 0; i < instance.size(); ++i)
        if (!instance[i].empty()) record[fields[i]] = instance[i];
      if (!record.empty()) records.push_back(std::move(record));
    }
    result[name] = std::move(records);
  }
  return result;
}

}  // namespace voxlet
