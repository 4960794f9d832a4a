#include "context/gliner2_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "support/fake_gliner2_backend.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace voxlet {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using voxlet::testing::FakeGLiNER2;
using voxlet::testing::LogCapture;
using voxlet::testing::TempDir;

std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& w : GLiNER2Service::splitWords(text)) out.push_back(w.word);
  return out;
}

std::string numberedWords(int count, const std::string& prefix = "w") {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? " " : "") + prefix + std::to_string(i);
  return text;
}

TEST(GLiNER2SplitWords, KeepsAddressesHandlesAndCompoundsWhole) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Mail John.Doe@Example.com now", {"mail", "john.doe@example.com", "now"}},
      {"see https://x.org/a?b=1, then", {"see", "https://x.org/a?b=1,", "then"}},
      {"visit www.foo.bar today", {"visit", "www.foo.bar", "today"}},
      {"ping @jane_d!", {"ping", "@jane_d", "!"}},
      {"state-of-the-art snake_case", {"state-of-the-art", "snake_case"}},
      {"don't", {"don", "'", "t"}},
      {"Hi, there.", {"hi", ",", "there", "."}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.text), c.expected) << c.text;
}

TEST(GLiNER2SplitWords, OffsetsCountUserPerceivedCharacters) {
  const auto spans = GLiNER2Service::splitWords("Zoë café x");
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0], (WordSpan{"zoë", 0, 3}));
  EXPECT_EQ(spans[1], (WordSpan{"café", 4, 8}));
  EXPECT_EQ(spans[2], (WordSpan{"x", 9, 10}));
}

TEST(GLiNER2SplitWords, ANullCharacterIsOneCharacterAndLaterOffsetsStayInTheText) {
  const std::string text("Ann\0met Bo", 10);
  const auto spans = GLiNER2Service::splitWords(text);
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0], (WordSpan{"ann", 0, 3}));
  EXPECT_EQ(spans[1], (WordSpan{std::string(1, '\0'), 3, 4}));
  EXPECT_EQ(spans[2], (WordSpan{"met", 4, 7}));
  EXPECT_EQ(spans[3], (WordSpan{"bo", 8, 10}));
  // Bytes that are not UTF-8 become one replacement character each and keep the words after them.
  EXPECT_EQ(words("a \xff\xfe zed"), (std::vector<std::string>{"a", "\xEF\xBF\xBD", "\xEF\xBF\xBD", "zed"}));
}

TEST(GLiNER2Normalise, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {"really?", "really?"},
      {"wow!", "wow!"},
      {"hello", "hello."},
      {"one\r\n     two", "one two."},
      {"  a\tb\nc  ", "a b c."},
      {"done.", "done."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(GLiNER2Service::normalizeText(in), out) << in;
}

TEST(GLiNER2Windows, SixtyFourWordsPerWindowAtStrideFiftySix) {
  using Ranges = std::vector<std::pair<size_t, size_t>>;
  EXPECT_EQ(GLiNER2Service::windowRanges(64), (Ranges{{0, 64}, {56, 64}}));
  EXPECT_EQ(GLiNER2Service::windowRanges(65), (Ranges{{0, 64}, {56, 65}}));
  EXPECT_EQ(GLiNER2Service::windowRanges(120), (Ranges{{0, 64}, {56, 120}, {112, 120}}));
}

TEST(GLiNER2SpanIndices, PairsOfStartAndEndZeroPastTheText) {
  const auto table = GLiNER2Service::spanIndices(3);
  ASSERT_EQ(table.size(), 48u);
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[3], 1);                      // (0, 1)
  EXPECT_EQ(table[(1 * 8 + 1) * 2 + 1], 2);    // (1, 2)
  EXPECT_EQ(table[(1 * 8 + 2) * 2 + 1], 0);    // (1, 3) is past the text
  EXPECT_EQ(table[(2 * 8 + 0) * 2], 2);
}

class GLiNER2ServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<GLiNER2Service> load() { return voxlet::testing::loadedFakeService(fake, dir.path() / "gliner2"); }
  FakeGLiNER2 fake;
  TempDir dir;
};

TEST_F(GLiNER2ServiceTest, TokenLayoutOfSchemaAndText) {
  auto service = load();
  const auto input = service->prepareInput("Ann met Bo", "entities", {"person", "place"},
                                           GLiNER2Service::E_TOKEN_ID, TaskType::entities);
  using S = GLiNER2Service;
  EXPECT_EQ(input.inputIDs, (std::vector<int32_t>{S::OPEN_PAREN_ID, S::P_TOKEN_ID, 1008, S::OPEN_PAREN_ID,
                                                  S::E_TOKEN_ID, 1006, S::E_TOKEN_ID, 1005, S::CLOSE_PAREN_ID,
                                                  S::CLOSE_PAREN_ID, S::SEP_TEXT_ID, 1003, 1003, 1002, 1001}));
  EXPECT_EQ(input.schemaLen, 10u);
  EXPECT_EQ(input.attentionMask, std::vector<int32_t>(15, 1));
  EXPECT_EQ(input.normalizedText, "ann met bo.");
}

TEST_F(GLiNER2ServiceTest, FindsTheMarkedSpansOncePerLabel) {
  fake.count = 2;
  fake.hits = {{0, 0, 0, 0}, {3, 1, 1, 0}, {0, 0, 0, 1}, {2, 0, 0, 1}};
  auto service = load();
  const auto result = service->extractEntities("Ann met BO Jones in Paris", {"person", "place"}, 0.5f);
  EXPECT_EQ(result.at("person"), (std::vector<std::string>{"ann", "bo"}));
  EXPECT_EQ(result.at("place"), (std::vector<std::string>{"jones in"}));
}

TEST_F(GLiNER2ServiceTest, TextsHoldingANullCharacterAreExtractedWithoutThrowing) {
  fake.hits = {{2, 0, 0, 0}};
  auto service = load();
  const std::string text("Ann\0met Bo and \0 Cy", 19);
  EXPECT_EQ(service->extractEntities(text, {"person"}, 0.5f).at("person"), std::vector<std::string>{"met"});
  EXPECT_EQ(service->extractRelations(text, {"likes"}, 0.5f).size(), 1u);
  EXPECT_EQ(service->extractStructured(text, {{"meeting", {"who"}}}, 0.5f).size(), 1u);
  EXPECT_TRUE(service->classify(text, {"a", "b"}, "intent").has_value());
}

// A score the span head makes NaN (say from an overflowing weight) is no hit,
// neither against the threshold nor against the best span so far.
TEST_F(GLiNER2ServiceTest, NaNScoresNeverCountAsHits) {
  fake.hits = {{0, 0, 0, 0}};
  auto service = load();
  const auto plain = fake.spanRep->respond;
  fake.spanRep->respond = [plain](const NeuralInputs& inputs) {
    auto out = plain(inputs);
    if (out.ok()) (*out)[static_cast<size_t>(2 * 8) * GLiNER2Service::HIDDEN] = std::nanf("");  // span (2, 0)
    return out;
  };
  EXPECT_EQ(service->extractEntities("Ann paid 5 euros", {"person"}, 0.5f).at("person"),
            std::vector<std::string>{"ann"});
  const auto found = service->extractStructured("Ann paid 5 euros", {{"payment", {"payer"}}}, 0.5f);
  EXPECT_EQ(found.at("payment"), (std::vector<std::map<std::string, std::string>>{{{"payer", "ann"}}}));
}

TEST_F(GLiNER2ServiceTest, CountZeroGivesEmptyListsWithoutFurtherCalls) {
  fake.count = 0;
  auto service = load();
  const auto result = service->extractEntities("Ann met Bo", {"person", "place"}, 0.5f);
  EXPECT_EQ(result, (GLiNER2Service::Entities{{"person", {}}, {"place", {}}}));
  EXPECT_EQ(fake.spanRep->calls, 0);
  for (auto* model : fake.countEmbeds) EXPECT_EQ(model->calls, 0);
}

TEST_F(GLiNER2ServiceTest, CountSevenUsesTheFifthModelAndFiveInstances) {
  fake.count = 7;
  fake.hits = {{1, 0, 0, 4}};
  auto service = load();
  const auto result = service->extractEntities("Ann met Bo", {"person"}, 0.5f);
  EXPECT_EQ(fake.countEmbeds[4]->calls, 1);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(fake.countEmbeds[static_cast<size_t>(k)]->calls, 0);
  EXPECT_EQ(result.at("person"), std::vector<std::string>{"met"});
}

TEST_F(GLiNER2ServiceTest, EncoderFailureGivesNoKeysAndAnError) {
  fake.encoderFails = [](int) { return true; };
  auto service = load();
  LogCapture logs;
  EXPECT_THAT(service->extractEntities("Ann met Bo", {"person"}, 0.5f), IsEmpty());
  EXPECT_TRUE(logs.contains("[GLiNER2] Entity extraction failed: encoder exploded"));
}

TEST_F(GLiNER2ServiceTest, TwelveLabelsAreCappedAtTenWithAWarning) {
  std::vector<std::string> labels;
  for (int i = 0; i < 12; ++i) labels.push_back("l" + std::to_string(i));
  fake.hits = {{0, 0, 9, 0}};
  auto service = load();
  LogCapture logs;
  const auto result = service->extractEntities("Ann met Bo", labels, 0.5f);
  EXPECT_TRUE(logs.contains("[GLiNER2] Entity labels: 12 given, only the first 10 are used"));
  EXPECT_EQ(result.size(), 12u);
  EXPECT_EQ(result.at("l9"), std::vector<std::string>{"ann"});
  EXPECT_THAT(result.at("l11"), IsEmpty());
  const auto& fed = fake.countEmbeds[0]->lastInputs.at("schema_embedding");
  EXPECT_EQ(fed.shape, (std::vector<int64_t>{10, 768}));
  EXPECT_EQ(fed.floats.size(), 10u * 768u);
}

TEST_F(GLiNER2ServiceTest, LongTextsRunInOverlappingWindowsMappedToTheCallersText) {
  fake.hits = {{8, 0, 0, 0}};
  auto service = load();
  const auto result = service->extractEntities(numberedWords(65, "W"), {"person"}, 0.5f);
  EXPECT_EQ(fake.encoder->calls, 2);
  EXPECT_THAT(result.at("person"), UnorderedElementsAre("w8", "w64"));
}

TEST_F(GLiNER2ServiceTest, AFailedWindowIsLoggedAndTheOthersStillCount) {
  fake.hits = {{8, 0, 0, 0}};
  fake.encoderFails = [](int call) { return call == 1; };
  auto service = load();
  LogCapture logs;
  const auto result = service->extractEntities(numberedWords(120), {"person"}, 0.5f);
  EXPECT_EQ(fake.encoder->calls, 3);
  EXPECT_THAT(result.at("person"), UnorderedElementsAre("w64", "."));  // the last window ends in its added full stop
  EXPECT_TRUE(logs.contains("[GLiNER2] Entity extraction (chunk) failed: encoder exploded"));
}

TEST_F(GLiNER2ServiceTest, EncoderSeesTheFirst128TokensAndWordsPastThemGoUnscored) {
  // A label of 80 tokens puts the separator at 87, so words 0 to 39 get the last rows.
  std::string longLabel = "x";
  for (int i = 1; i < 80; ++i) longLabel += " x";
  fake.hits = {{39, 0, 0, 0}, {40, 0, 0, 0}};
  auto service = load();
  const auto result = service->extractEntities(numberedWords(64), {longLabel}, 0.5f);
  const auto& ids = fake.encoder->lastInputs.at("input_ids");
  EXPECT_EQ(ids.shape, (std::vector<int64_t>{1, 128}));
  EXPECT_EQ(ids.ints.size(), 128u);
  EXPECT_EQ(fake.encoder->lastInputs.at("attention_mask").ints, std::vector<int32_t>(128, 1));
  EXPECT_EQ(result.at(longLabel), std::vector<std::string>{"w39"});

  service->extractEntities("Ann met Bo", {"person"}, 0.5f);
  const auto& mask = fake.encoder->lastInputs.at("attention_mask").ints;
  EXPECT_EQ(std::count(mask.begin(), mask.end(), 1), 13);
  EXPECT_EQ(mask[13], 0);
}

TEST_F(GLiNER2ServiceTest, EqualClassifierScoresPickTheFirstLabelAtOneThird) {
  fake.classifierScores = {2.0f, 2.0f, 2.0f};
  auto service = load();
  const auto result = service->classify("Book a flight", {"travel", "work", "food"}, "intent");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->label, "travel");
  EXPECT_NEAR(result->confidence, 1.0f / 3.0f, 1e-6);
}

TEST_F(GLiNER2ServiceTest, ClassificationWithoutAClassifierIsNone) {
  fake.withClassifier = false;
  auto service = load();
  LogCapture logs;
  EXPECT_FALSE(service->classify("Book a flight", {"travel"}, "intent").has_value());
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(GLiNER2ServiceTest, ARelationPairFoundTwiceIsListedOnce) {
  fake.count = 2;
  fake.hits = {{0, 0, 0, 0}, {2, 0, 1, 0}, {0, 0, 0, 1}, {2, 0, 1, 1}};
  auto service = load();
  const auto result = service->extractRelations("Ann likes Bo", {"likes", "hates"}, 0.5f);
  EXPECT_EQ(result.at("likes"), (std::vector<std::pair<std::string, std::string>>{{"ann", "bo"}}));
  EXPECT_EQ(result.at("hates"), (std::vector<std::pair<std::string, std::string>>{{"ann", "bo"}}));
}

TEST_F(GLiNER2ServiceTest, AHeadWithoutATailAddsNoPair) {
  fake.hits = {{0, 0, 0, 0}};
  auto service = load();
  EXPECT_THAT(service->extractRelations("Ann likes Bo", {"likes"}, 0.5f).at("likes"), IsEmpty());
}

TEST_F(GLiNER2ServiceTest, AnEncoderFailureKeepsTheEarlierRelations) {
  fake.hits = {{0, 0, 0, 0}, {2, 0, 1, 0}};
  fake.encoderFails = [](int call) { return call == 2; };
  auto service = load();
  const auto result = service->extractRelations("Ann likes Bo", {"a", "b", "c"}, 0.5f);
  EXPECT_EQ(result.at("a").size(), 1u);
  EXPECT_THAT(result.at("b"), IsEmpty());
  EXPECT_THAT(result.at("c"), IsEmpty());
}

TEST_F(GLiNER2ServiceTest, StructuresWithCountZeroAreAbsentAndEmptyOnesPresent) {
  auto service = load();
  fake.count = 0;
  EXPECT_THAT(service->extractStructured("Ann paid 5", {{"payment", {"payer", "amount"}}}, 0.5f), IsEmpty());
  fake.count = 1;
  const auto empty = service->extractStructured("Ann paid 5", {{"payment", {"payer", "amount"}}}, 0.5f);
  ASSERT_EQ(empty.count("payment"), 1u);
  EXPECT_THAT(empty.at("payment"), IsEmpty());
  fake.hits = {{0, 0, 0, 0}, {2, 0, 1, 0}, {2, 1, 1, 0}};
  const auto found = service->extractStructured("Ann paid 5 euros", {{"payment", {"payer", "amount"}}}, 0.5f);
  EXPECT_EQ(found.at("payment"), (std::vector<std::map<std::string, std::string>>{{{"payer", "ann"}, {"amount", "5"}}}));
}

TEST_F(GLiNER2ServiceTest, TwelveClassificationLabelsOrStructureFieldsAreCappedAtTen) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("n" + std::to_string(i));
  fake.classifierScores = {0, 0, 0, 0, 0, 0, 0, 0, 0, 5.0f};
  fake.hits = {{0, 0, 9, 0}};
  auto service = load();
  LogCapture logs;

  const auto classified = service->classify("Ann met Bo", names, "intent");
  ASSERT_TRUE(classified.has_value());
  EXPECT_EQ(classified->label, "n9");
  EXPECT_TRUE(logs.contains("[GLiNER2] Classification labels: 12 given, only the first 10 are used"));
  EXPECT_EQ(fake.classifier->lastInputs.at("embeddings").shape, (std::vector<int64_t>{10, 768}));

  const auto structured = service->extractStructured("Ann met Bo", {{"meeting", names}}, 0.5f);
  EXPECT_EQ(structured.at("meeting"), (std::vector<std::map<std::string, std::string>>{{{"n9", "ann"}}}));
  EXPECT_TRUE(logs.contains("[GLiNER2] Structure fields: 12 given, only the first 10 are used"));
  EXPECT_EQ(fake.countEmbeds[0]->lastInputs.at("schema_embedding").shape, (std::vector<int64_t>{10, 768}));
}

// Quitting during a long extraction ends it within one step: the stop is
// seen before the next window, label or structure (whatever the text or the
// number of labels), and every later call returns at once with its keys.
TEST_F(GLiNER2ServiceTest, AStopEndsALongExtractionAtItsNextStep) {
  std::vector<std::string> labels;
  GLiNER2Service::Schema schema;
  for (int i = 0; i < 3000; ++i) labels.push_back("rel" + std::to_string(i));
  for (int i = 0; i < 60; ++i) schema["s" + std::to_string(i)] = {"a", "b"};
  const std::string longText = numberedWords(5000);  // some ninety windows
  const std::vector<std::pair<const char*, std::function<void(GLiNER2Service&)>>> cases = {
      {"entities", [&](GLiNER2Service& s) { EXPECT_EQ(s.extractEntities(longText, {"person"}, 0.5f).size(), 1u); }},
      {"relations", [&](GLiNER2Service& s) { EXPECT_EQ(s.extractRelations("Ann likes Bo", labels, 0.5f).size(), 3000u); }},
      {"structures", [&](GLiNER2Service& s) { s.extractStructured("Ann met Bo", schema, 0.5f); }},
  };
  for (const auto& [name, run] : cases) {
    FakeGLiNER2 model;
    std::unique_ptr<GLiNER2Service> service;
    model.encoderFails = [&service](int call) {
      if (call == 3) service->stop();  // the user quits during the third pass
      return false;
    };
    service = voxlet::testing::loadedFakeService(model, dir.path() / name);
    run(*service);
    EXPECT_EQ(model.encoder->calls, 3) << name;
    run(*service);
    EXPECT_EQ(model.encoder->calls, 3) << name << ": a later call runs no model";
    EXPECT_FALSE(service->classify("Ann", {"a", "b"}, "intent").has_value());
    EXPECT_EQ(model.classifier->calls, 0);
  }
}

// A plugin's request yields to the user's own extraction between its steps,
// and ends once its budget says so.
TEST_F(GLiNER2ServiceTest, TheUsersExtractionRunsBetweenTheStepsOfABoundedRequest) {
  auto service = load();
  std::vector<std::string> labels;
  for (int i = 0; i < 200; ++i) labels.push_back("rel" + std::to_string(i));
  std::atomic<int> userStartedAfter{-1};
  std::thread user;
  fake.encoderFails = [&](int call) {
    if (call == 2) {
      user = std::thread([&] {
        service->runOnInferenceQueue([&] {
          userStartedAfter = fake.encoder->calls;
          return service->extractEntities("Ann met Bo", {"person"}, 0.5f);
        });
      });
      while (!service->hasUserWorkWaiting()) std::this_thread::yield();
    }
    return false;
  };
  std::promise<bool> ended;
  service->inferenceQueue().post([&] {
    ended.set_value(service->runYielding([] { return false; },
                                         [&] { service->extractRelations("Ann likes Bo", labels, 0.5f); }));
  });
  EXPECT_FALSE(ended.get_future().get());
  user.join();
  EXPECT_EQ(userStartedAfter, 2) << "the user's extraction waited for the plugin's whole request";
  EXPECT_EQ(fake.encoder->calls, 201);

  // The budget: asked between steps, it ends the request where it is.
  fake.encoderFails = [](int) { return false; };
  int asked = 0;
  const int before = fake.encoder->calls;
  EXPECT_TRUE(service->runYielding([&] { return ++asked == 5; },
                                   [&] { service->extractRelations("Ann likes Bo", labels, 0.5f); }));
  EXPECT_LE(fake.encoder->calls - before, 5);
  EXPECT_FALSE(service->runYielding([] { return false; }, [&] { service->extractRelations("Ann likes Bo", {"x"}, 0.5f); }));
}

TEST(GLiNER2Loading, MissingMarkerWarnsAndASecondLoadReturnsAtOnce) {
  FakeGLiNER2 fake;
  TempDir dir;
  {
    GLiNER2Service service(std::make_unique<voxlet::testing::FakeGLiNER2Loader>(fake), dir.path() / "none");
    LogCapture logs;
    service.loadModels();
    EXPECT_FALSE(service.isLoaded());
    EXPECT_TRUE(logs.contains("[GLiNER2] Models not found at " + (dir.path() / "none").string()));
    EXPECT_THAT(service.extractEntities("Ann", {"person"}, 0.5f), IsEmpty());
  }
  auto service = voxlet::testing::loadedFakeService(fake, dir.path() / "g");
  EXPECT_TRUE(service->isLoaded());
  LogCapture logs;
  service->loadModels();
  EXPECT_THAT(logs.lines(), IsEmpty());
  const auto ids = service->runOnInferenceQueue([&] { return service->extractEntities("Ann", {"person"}, 0.5f); });
  EXPECT_EQ(ids.size(), 1u);
}

}  // namespace
}  // namespace voxlet
