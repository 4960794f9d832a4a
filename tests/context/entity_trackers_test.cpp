#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "context/entity_tracker.h"
#include "context/screen_text_reader.h"
#include "context/session_entity_tracker.h"
#include "core/sqlite_database.h"
#include "platform/graphemes.h"
#include "support/fake_desktop.h"
#include "support/held_executor.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Names = std::map<std::string, std::vector<std::string>>;

// Tags the words it was told about, in text order.
class ScriptedTagger final : public NameTagger {
 public:
  std::map<std::string, NameTag> known;
  int calls = 0;
  std::vector<TaggedName> names(std::string_view text) override {
    ++calls;
    std::vector<TaggedName> out;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;) {
      while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.back()))) word.pop_back();
      if (auto it = known.find(word); it != known.end()) out.push_back({word, it->second});
    }
    return out;
  }
};

class SessionEntityTrackerTest : public ::testing::Test {
 protected:
  SessionEntityTrackerTest() {
    auto scripted = std::make_unique<ScriptedTagger>();
    tagger = scripted.get();
    tagger->known = {{"Ann", NameTag::personalName}, {"Paris", NameTag::placeName},
                     {"Acme", NameTag::organizationName}, {"X", NameTag::personalName},
                     {"ann", NameTag::personalName}};
    tracker = std::make_unique<SessionEntityTracker>(
        [this] { return enabled; }, std::move(scripted),
        [this](const std::string& text, const std::vector<std::string>&) -> std::optional<Names> {
          extractorTexts.push_back(text);
          if (!loaded) return std::nullopt;
          return answer;
        },
        clock);
  }

  testing::VirtualTimeExecutor clock;
  ScriptedTagger* tagger = nullptr;
  bool enabled = true;
  bool loaded = true;
  Names answer;
  std::vector<std::string> extractorTexts;
  std::unique_ptr<SessionEntityTracker> tracker;
};

TEST_F(SessionEntityTrackerTest, SwitchedOffReturnsNothingAndOpensNoSession) {
  enabled = false;
  const auto [entities, names] = tracker->processText("Ann went to Paris.", "rec-1");
  EXPECT_THAT(entities, IsEmpty());
  EXPECT_THAT(names, IsEmpty());
  EXPECT_THAT(tracker->sessions, IsEmpty());
  EXPECT_EQ(tagger->calls, 0);
}

TEST_F(SessionEntityTrackerTest, UnloadedModelsStillGiveTaggerNamesAndAnEmptySession) {
  loaded = false;
  const auto [entities, names] = tracker->processText("Ann went to Paris. Then home.", "rec-1");
  EXPECT_THAT(entities, IsEmpty());
  EXPECT_EQ(names, (Names{{"person", {"Ann"}}, {"place", {"Paris"}}}));
  ASSERT_EQ(tracker->sessions.count("rec-1"), 1u);
  EXPECT_THAT(tracker->sessions.at("rec-1"), IsEmpty());
  EXPECT_THAT(tracker->recentEntities, IsEmpty());
}

TEST_F(SessionEntityTrackerTest, OnlyNameBearingSentencesReachTheExtractorAtMostFive) {
  tracker->processText("Nothing here. Nor here.", "rec-1");
  EXPECT_THAT(extractorTexts, IsEmpty());
  std::string text;
  for (int i = 0; i < 8; ++i) text += "Ann saw item" + std::to_string(i) + ". ";
  tracker->processText(text, "rec-1");
  ASSERT_EQ(extractorTexts.size(), 1u);
  EXPECT_EQ(extractorTexts[0], "Ann saw item0. Ann saw item1. Ann saw item2. Ann saw item3. Ann saw item4.");
}

TEST_F(SessionEntityTrackerTest, LongSentencesAreCutIntoRunsOfThirtyWords) {
  auto wordsOf = [](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += (i ? " w" : "w") + std::to_string(i);
    return text;
  };
  std::vector<size_t> runs;
  for (const auto& run : SessionEntityTracker::splitSentences(wordsOf(75)))
    runs.push_back(static_cast<size_t>(std::count(run.begin(), run.end(), ' ') + 1));
  EXPECT_THAT(runs, ElementsAre(30u, 30u, 15u));
  EXPECT_EQ(SessionEntityTracker::splitSentences(wordsOf(40)).size(), 1u);
}

TEST_F(SessionEntityTrackerTest, RecentEntitiesMoveToTheFrontAndStayCapped) {
  answer = {{"person", {"ann"}}};
  tracker->processText("Ann.", std::nullopt);
  answer = {{"place", {"paris"}}};
  clock.advance(std::chrono::seconds(5));
  tracker->processText("Paris.", std::nullopt);
  answer = {{"person", {"ann"}}, {"place", {"ann"}}};
  clock.advance(std::chrono::seconds(5));
  tracker->processText("Ann.", std::nullopt);
  ASSERT_EQ(tracker->recentEntities.size(), 3u);
  EXPECT_EQ(tracker->recentEntities[0].label, "place");
  EXPECT_EQ(tracker->recentEntities[1].name, "ann");
  EXPECT_EQ(tracker->recentEntities[1].lastSeen, clock.now());
  EXPECT_EQ(tracker->recentEntities[2].name, "paris");

  tracker->recentEntities.clear();
  for (int i = 0; i <= 100; ++i) {
    answer = {{"person", {"n" + std::to_string(i)}}};
    tracker->processText("Ann.", std::nullopt);
  }
  EXPECT_EQ(tracker->recentEntities.size(), 100u);
  EXPECT_EQ(tracker->recentEntities.front().name, "n100");
  EXPECT_EQ(tracker->recentEntities.back().name, "n1");
}

TEST_F(SessionEntityTrackerTest, ARemovedSessionIsNotRecreatedByALateStepUntilOpenedAgain) {
  answer = {{"person", {"ann"}}};
  tracker->openSession("rec-1");
  tracker->processText("Ann.", "rec-1");
  tracker->removeSession("rec-1");
  tracker->processText("Ann.", "rec-1");
  EXPECT_EQ(tracker->sessions.count("rec-1"), 0u);
  EXPECT_EQ(tracker->recentEntities.size(), 1u);  // the recent list still learns from the late step
  tracker->openSession("rec-1");
  tracker->processText("Ann.", "rec-1");
  EXPECT_EQ(tracker->sessionEntities("rec-1"), (Names{{"person", {"ann"}}}));
}

TEST_F(SessionEntityTrackerTest, TaggerNamesSkipSingleCharactersAndRepeatsButKeepOtherCases) {
  loaded = false;
  const auto names = tracker->processText("Ann met X and Ann and ann.", std::nullopt).second;
  EXPECT_EQ(names, (Names{{"person", {"Ann", "ann"}}}));
}

TEST_F(SessionEntityTrackerTest, SessionEntitiesAreSortedAndLeaveOutEmptyLabels) {
  answer = {{"person", {"bo", "Ann", "ann"}}, {"place", {}}};
  tracker->processText("Ann.", "rec-1");
  EXPECT_EQ(tracker->sessionEntities("rec-1"), (Names{{"person", {"Ann", "ann", "bo"}}}));
  EXPECT_THAT(tracker->sessionEntities("rec-2"), IsEmpty());
  EXPECT_THAT(tracker->sessionEntities(std::nullopt), IsEmpty());
}

class EntityTrackerTest : public ::testing::Test {
 protected:
  EntityTrackerTest() {
    element = std::make_shared<testing::FakeTextElement>();
    accessibility.element = element;
    workspace.frontmost = RunningApplication{"editor", "Editor", 42};
  }

  void select(const std::string& text) {
    element->content = text;
    element->selection = {0, static_cast<int64_t>(graphemes::count(text))};
    accessibility.selectionChanged.notify();
  }
  void settle() {
    exec.advance(EntityTracker::debounceInterval);
    exec.runUntilIdle();
  }

  testing::TempHome home;
  testing::VirtualTimeExecutor exec;
  testing::FakeAccessibility accessibility;
  testing::FakeWorkspace workspace;
  std::shared_ptr<testing::FakeTextElement> element;
  bool enabled = true;
  std::vector<std::string> extracted;
  Names answer;
  ScreenTextReader reader{accessibility, nullptr, [this] { return enabled; },
                          [this](const std::string& text, const std::vector<std::string>&) -> std::optional<Names> {
                            extracted.push_back(text);
                            return answer;
                          }};
  EntityStore store{exec, [] { return true; }, home.voxlet() / "entities.db", &exec};
  EntityTracker tracker{exec, exec, workspace, accessibility, reader, store, [this] { return enabled; }};
};

TEST_F(EntityTrackerTest, SelectionsOfFourToSixtyFourCharactersAreHandled) {
  tracker.startDetection();
  for (const std::string& text : std::vector<std::string>{"abc", "abcd", std::string(64, 'y'), std::string(65, 'z'), "é  "}) {
    select(text);
    settle();
  }
  EXPECT_THAT(extracted, ElementsAre("abcd", std::string(64, 'y')));
  const auto& log = tracker.activityLog().get();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].message, "Selection in Editor");
  EXPECT_EQ(log[0].detail, "64 chars");
  EXPECT_EQ(log[0].kind, EntityActivityEntry::Kind::textChange);
}

// Combining marks pile up on one character: a selection of few characters
// can be of any size, and is then not taken.
TEST_F(EntityTrackerTest, SelectionsAreBoundedByBytesAsWellAsCharacters) {
  tracker.startDetection();
  std::string heavy;  // 11 characters, 200 kB
  for (const char letter : std::string("Alice Paris")) {
    heavy += letter;
    for (int i = 0; i < 9'100; ++i) heavy += "\u0301";
  }
  ASSERT_EQ(graphemes::count(heavy), 11u);
  std::string emoji;  // 60 characters, 240 bytes
  for (int i = 0; i < 60; ++i) emoji += "\U0001F600";
  // Characters of 103 bytes: 19 of them fit the bound, 20 do not.
  const auto marked = [](int characters) {
    std::string text;
    for (int i = 0; i < characters; ++i) {
      text += 'x';
      for (int j = 0; j < 51; ++j) text += "\u0301";
    }
    return text;
  };
  ASSERT_LE(marked(19).size(), EntityTracker::kMaxSelectionBytes);
  ASSERT_GT(marked(20).size(), EntityTracker::kMaxSelectionBytes);
  for (const std::string& text : std::vector<std::string>{heavy, emoji, marked(20), marked(19), "Alice Paris"}) {
    select(text);
    settle();
  }
  EXPECT_THAT(extracted, ElementsAre(emoji, marked(19), "Alice Paris"));
  EXPECT_EQ(tracker.activityLog().get().size(), 3u);
}

// PRIMARY answers from its reader's thread: the main loop goes on while it
// is asked, and the selection is handled once it answers.
TEST_F(EntityTrackerTest, ThePrimarySelectionIsAwaitedWithoutHoldingTheMainLoop) {
  testing::FakePrimarySelection primary;
  primary.held = true;
  primary.text = "Alice in Paris";
  ScreenTextReader primaryReader{accessibility, &primary, [this] { return enabled; },
                                 [this](const std::string& text, const std::vector<std::string>&) -> std::optional<Names> {
                                   extracted.push_back(text);
                                   return answer;
                                 }};
  EntityTracker primaryTracker{exec, exec, workspace, accessibility, primaryReader, store, [this] { return enabled; }};
  element->roleName = "push button";
  element->textReadable = false;
  primaryTracker.startDetection();
  accessibility.selectionChanged.notify();
  settle();
  EXPECT_EQ(primary.reads, 1);
  EXPECT_THAT(extracted, IsEmpty());
  std::thread owner([&] { primary.answer(); });
  owner.join();
  exec.runUntilIdle();
  EXPECT_THAT(extracted, ElementsAre("Alice in Paris"));
}

TEST_F(EntityTrackerTest, QuickChangesLeadToOneExtractionTwoSecondsAfterTheLast) {
  tracker.startDetection();
  for (int i = 0; i < 5; ++i) {
    select("text number " + std::to_string(i));
    exec.advance(std::chrono::milliseconds(1500));
  }
  EXPECT_THAT(extracted, IsEmpty());
  exec.advance(std::chrono::milliseconds(500));
  exec.runUntilIdle();
  EXPECT_THAT(extracted, ElementsAre("text number 4"));
}

TEST_F(EntityTrackerTest, TheSameSelectionAgainIsSkippedButAnOlderOneReturns) {
  tracker.startDetection();
  for (const char* text : {"alpha", "alpha", "bravo", "alpha"}) {
    select(text);
    settle();
  }
  EXPECT_THAT(extracted, ElementsAre("alpha", "bravo", "alpha"));
}

TEST_F(EntityTrackerTest, FoundEntitiesAreStoredAndSummarised) {
  answer = {{"person", {"ann lee", "bo"}}, {"place", {"paris"}}, {"unknown", {"zzz"}}};
  tracker.startDetection();
  workspace.frontmost.reset();
  select("Ann Lee in Paris");
  settle();
  const auto& log = tracker.activityLog().get();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].message, "Selection in Unknown");
  EXPECT_EQ(log[0].kind, EntityActivityEntry::Kind::extraction);
  EXPECT_THAT(log[0].message, ::testing::MatchesRegex("Selection: 2 entities \\([0-9]+ms\\)"));
  EXPECT_EQ(log[0].detail, "Person: 1, Place: 1");
  ASSERT_EQ(store.entities().size(), 2u);
  EXPECT_EQ(store.entities()[0]->sourceApp, "Unknown");
}

// A newer selection supersedes an older one: one still waiting for the
// extraction never reaches the models, and the entities of one running when
// the newer came are not stored.
TEST_F(EntityTrackerTest, ANewerSelectionSupersedesOneWaitingOrRunning) {
  testing::HeldExecutor utility;
  std::vector<std::string> seen;
  std::function<void()> whileRunning;
  ScreenTextReader slowReader{accessibility, nullptr, [] { return true; },
                              [&](const std::string& text, const std::vector<std::string>&) -> std::optional<Names> {
                                seen.push_back(text);
                                if (auto during = std::exchange(whileRunning, nullptr)) during();
                                return Names{{"person", {text + " person"}}};
                              }};
  EntityTracker slow{exec, utility, workspace, accessibility, slowReader, store, [] { return true; }};
  slow.startDetection();
  select("first selection");
  settle();
  ASSERT_EQ(utility.held.size(), 1u);
  whileRunning = [&] {
    for (const char* text : {"second selection", "third selection"}) {
      select(text);
      settle();
    }
    // Both reach the extraction while the first still runs.
    auto arrived = std::move(utility.held);
    utility.held.clear();
    for (auto& work : arrived) work();
  };
  utility.runAll();
  exec.runUntilIdle();
  EXPECT_THAT(seen, ElementsAre("first selection", "third selection"));
  ASSERT_EQ(store.entities().size(), 1u);
  EXPECT_EQ(store.entities()[0]->name, "third selection person");
}

TEST_F(EntityTrackerTest, SwitchedOffNothingIsLogged) {
  enabled = false;
  tracker.startDetection();
  select("some text");
  settle();
  EXPECT_THAT(tracker.activityLog().get(), IsEmpty());
}

TEST_F(EntityTrackerTest, ActivityLogKeepsTheNewestFifty) {
  for (int i = 0; i < 51; ++i) tracker.log("entry " + std::to_string(i), std::nullopt, EntityActivityEntry::Kind::info);
  EXPECT_THAT(tracker.activityLog().get(), IsEmpty());  // handed over to the main loop
  exec.runUntilIdle();
  const auto& log = tracker.activityLog().get();
  ASSERT_EQ(log.size(), 50u);
  EXPECT_EQ(log.front().message, "entry 50");
  EXPECT_EQ(log.back().message, "entry 1");
  tracker.clearActivityLog();
  EXPECT_EQ(tracker.activityLog().get().size(), 50u);
  exec.runUntilIdle();
  EXPECT_THAT(tracker.activityLog().get(), IsEmpty());
}

// The extraction switch starts and stops the watching: selections are
// extracted only while it is on, from the moment it is turned on.
TEST_F(EntityTrackerTest, TheSwitchStartsAndStopsDetection) {
  Published<bool> extraction{false};
  tracker.followSwitch(extraction);
  EXPECT_FALSE(tracker.isObserving());
  select("while off");
  settle();
  EXPECT_THAT(extracted, IsEmpty());

  extraction.set(true);
  EXPECT_TRUE(tracker.isObserving());
  EXPECT_EQ(tracker.currentPid(), 42);
  select("while on");
  settle();
  EXPECT_THAT(extracted, ElementsAre("while on"));

  extraction.set(false);
  EXPECT_FALSE(tracker.isObserving());
  select("off again");
  settle();
  EXPECT_THAT(extracted, ElementsAre("while on"));

  Published<bool> onAtStart{true};
  tracker.followSwitch(onAtStart);
  EXPECT_TRUE(tracker.isObserving());
  extraction.set(false);  // the earlier switch no longer counts
  EXPECT_TRUE(tracker.isObserving());
}

TEST_F(EntityTrackerTest, FollowsTheFrontmostApplication) {
  tracker.startDetection();
  EXPECT_EQ(tracker.currentPid(), 42);
  workspace.activate(RunningApplication{"editor", "Editor", 42});
  EXPECT_EQ(tracker.currentPid(), 42);
  workspace.activate(RunningApplication{"term", "Term", 7});
  EXPECT_EQ(tracker.currentPid(), 7);
}

// The reader's answer when it came at once.
std::optional<std::string> readNow(const ScreenTextReader& reader) {
  std::optional<std::optional<std::string>> answer;
  reader.selectedText([&](std::optional<std::string> text) { answer = std::move(text); });
  EXPECT_TRUE(answer.has_value()) << "the reader answers at once here";
  return answer.value_or(std::nullopt);
}

TEST(ScreenTextReader, ReadsTrimmedSelectionsAndFallsBackToThePrimarySelection) {
  testing::FakeAccessibility accessibility;
  auto element = std::make_shared<testing::FakeTextElement>("  hello  ", TextRange{0, 9});
  accessibility.element = element;
  testing::FakePrimarySelection primary;
  primary.text = " from primary\n";
  ScreenTextReader reader{accessibility, &primary, [] { return true; },
                          [](const std::string&, const std::vector<std::string>&) { return std::optional<Names>(); }};
  EXPECT_EQ(readNow(reader), "hello");
  EXPECT_EQ(primary.reads, 0);
  element->content = " \n ";
  EXPECT_EQ(readNow(reader), "from primary");
  accessibility.trusted = false;
  primary.text = "   ";
  EXPECT_EQ(readNow(reader), std::nullopt);
}

// A password field is read by neither road: its selection may as well sit
// in PRIMARY, which is then not asked.
TEST(ScreenTextReader, APasswordFieldIsNeverReadNorIsThePrimarySelection) {
  testing::FakeAccessibility accessibility;
  auto element = std::make_shared<testing::FakeTextElement>("hunter2 secret", TextRange{0, 14});
  element->roleName = "password text";
  accessibility.element = element;
  testing::FakePrimarySelection primary;
  primary.text = "hunter2 secret";
  ScreenTextReader reader{accessibility, &primary, [] { return true; },
                          [](const std::string&, const std::vector<std::string>&) { return std::optional<Names>(); }};
  EXPECT_EQ(readNow(reader), std::nullopt);
  element->content = "";
  EXPECT_EQ(readNow(reader), std::nullopt);
  EXPECT_EQ(primary.reads, 0);
  element->roleName = "text";
  EXPECT_EQ(readNow(reader), "hunter2 secret") << "an ordinary field with nothing selected falls back to PRIMARY";
}

// Every entity carries its text as context, cut to the byte bound between
// two characters (never inside a character of several code points).
TEST(ScreenTextReader, ContextsAreCutToTheByteBoundOnACharacterBoundary) {
  testing::FakeAccessibility accessibility;
  ScreenTextReader reader{accessibility, nullptr, [] { return true; },
                          [](const std::string&, const std::vector<std::string>&) -> std::optional<Names> {
                            return Names{{"person", {"ann"}}};
                          }};
  const size_t bound = ScreenTextReader::kMaxContextBytes;
  const std::string acute = "e\u0301";  // one character, three bytes
  struct Case {
    std::string text;
    std::string context;
  };
  const std::vector<Case> cases = {
      {"Ann in Paris", "Ann in Paris"},
      {std::string(bound, 'a'), std::string(bound, 'a')},
      {std::string(bound - 2, 'a') + acute + "tail", std::string(bound - 2, 'a')},
      {"Ann " + std::string(100'000, 'x'), "Ann " + std::string(bound - 4, 'x')},
  };
  for (const auto& c : cases) {
    const auto entities = reader.extractEntities(c.text);
    ASSERT_EQ(entities.size(), 1u);
    EXPECT_EQ(entities[0].context, c.context) << c.text.size() << " bytes";
  }
}

TEST(ScreenTextReader, DropsShortTextsAndUnknownLabels) {
  testing::FakeAccessibility accessibility;
  bool enabled = true;
  int calls = 0;
  ScreenTextReader reader{accessibility, nullptr, [&] { return enabled; },
                          [&](const std::string&, const std::vector<std::string>& labels) -> std::optional<Names> {
                            ++calls;
                            EXPECT_EQ(labels, ScreenTextReader::entityLabels());
                            return Names{{"person", {"bo", "ann"}}, {"dateTime", {"today"}}};
                          }};
  const auto entities = reader.extractEntities("Ann and Bo");
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0], (ExtractedEntity{"ann", EntityType::person, std::nullopt, "Ann and Bo"}));
  enabled = false;
  EXPECT_THAT(reader.extractEntities("Ann and Bo"), IsEmpty());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

// Fails the test when two calls use it at the same time.
class ExclusiveTagger final : public NameTagger {
 public:
  std::atomic<int> inUse{0};
  std::atomic<bool> overlapped{false};
  std::vector<TaggedName> names(std::string_view text) override {
    if (inUse.fetch_add(1) != 0) overlapped = true;
    std::this_thread::yield();
    std::vector<TaggedName> out;
    if (text.find("Ann") != std::string_view::npos) out.push_back({"Ann", NameTag::personalName});
    inUse.fetch_sub(1);
    return out;
  }
};

TEST(SessionEntityTrackerConcurrency, OverlappingCallsNeverShareTheTagger) {
  auto tagger = std::make_unique<ExclusiveTagger>();
  auto* raw = tagger.get();
  SystemClock clock;
  SessionEntityTracker tracker([] { return true; }, std::move(tagger),
                               [](const std::string&, const std::vector<std::string>&) {
                                 return std::optional<Names>(Names{{"person", {"ann"}}});
                               },
                               clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) tracker.processText("Ann spoke. Then Ann left.", "rec-" + std::to_string(t));
    });
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(raw->overlapped);
  EXPECT_EQ(tracker.recentEntities.size(), 1u);
  EXPECT_EQ(tracker.sessions.size(), 4u);
}

}  // namespace
}  // namespace voxlet
