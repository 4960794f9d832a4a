#include "text/transformation_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "platform/secret_store.h"
#include "platform/user_defaults.h"
#include "support/fake_desktop.h"
#include "support/held_executor.h"
#include "support/log_capture.h"
#include "support/virtual_time_executor.h"
#include "platform/graphemes.h"
#include "platform/utf8.h"
#include "text/voxlet_paste_metadata.h"

namespace voxlet {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FakeKeyEvent;
using testing::FakeTextElement;

class FakeHistory final : public RecentDictations {
 public:
  void add(const std::string& text) override { added.push_back(text); }
  std::optional<std::string> formattedContext() const override { return context; }
  std::vector<std::string> added;
  std::optional<std::string> context;
};

class FakeContext final : public FrontmostContext {
 public:
  std::pair<std::optional<std::string>, std::optional<std::string>> frontmostBundleIdAndSite() override {
    ++calls;
    if (queue && !queue->runsTasksOnCurrentThread()) ++callsElsewhere;
    return {bundleId, site};
  }
  std::optional<std::string> bundleId = std::string("org.example.editor");
  std::optional<std::string> site;
  int calls = 0;
  const Executor* queue = nullptr;  // set by a test: calls made elsewhere are counted
  int callsElsewhere = 0;
};

// Answers at once with the scripted result, or (when `hold` is set) waits
// until the test resolves the request.
class FakeRewriter final : public PasteRewriter {
 public:
  Task<Result<std::string>> correct(std::string systemPrompt, std::string userText) override {
    corrections.push_back({std::move(systemPrompt), std::move(userText)});
    { auto awaited = co_await answer(); co_return awaited; }
  }
  Task<Result<std::string>> transform(std::string text, std::optional<std::string> bundleId,
                                      std::optional<std::string> site, CancellationToken cancel) override {
    transforms.push_back({std::move(text), bundleId.value_or("-") + "|" + site.value_or("-")});
    transformTokens.push_back(cancel);
    { auto awaited = co_await answer(); co_return awaited; }
  }
  bool isLocalModelLoaded() const override { return modelLoaded; }

  Task<Result<std::string>> answer() {
    if (!hold) co_return result;
    Completion<Result<std::string>> completion;
    held.push_back(completion);
    { auto awaited = co_await completion; co_return awaited; }
  }
  void release(Result<std::string> value) {
    auto c = held.front();
    held.pop_front();
    c.resolve(std::move(value));
  }

  Result<std::string> result = std::string("Rewritten.");
  bool hold = false;
  bool modelLoaded = false;
  std::deque<Completion<Result<std::string>>> held;
  std::vector<std::pair<std::string, std::string>> corrections;
  std::vector<std::pair<std::string, std::string>> transforms;
  std::vector<CancellationToken> transformTokens;
};

// The keys as the focused field takes them: an arrow or a backspace acts on
// a selection first, and a paste that reached the field puts the
// clipboard's text at the caret. Every key is recorded as before.
class FieldKeys final : public KeySynthesizer {
 public:
  FieldKeys(testing::FakeKeySynthesizer& recorded, testing::FakeAccessibility& accessibility,
            testing::FakePasteboard& pasteboard)
      : recorded_(recorded), accessibility_(accessibility) {
    recorded_.onDelivered = [this, &pasteboard] {
      if (auto* field = focused()) type(*field, pasteboard.string().value_or(""));
    };
  }
  void press(SyntheticKey key, int count, std::chrono::microseconds pauseAfterEach) override {
    recorded_.press(key, count, pauseAfterEach);
    auto* field = focused();
    for (int i = 0; field && i < count; ++i) {
      auto& [at, selected] = field->selection;
      const auto size = static_cast<std::int64_t>(graphemes::count(field->content));
      if (selected > 0) {
        if (key == SyntheticKey::Backspace) type(*field, "");
        else at = key == SyntheticKey::LeftArrow ? at : at + selected;
        selected = 0;
      } else if (key == SyntheticKey::LeftArrow) {
        at = std::max<std::int64_t>(0, at - 1);
      } else if (key == SyntheticKey::RightArrow) {
        at = std::min(size, at + 1);
      } else if (at > 0) {
        field->selection = {at - 1, 1};
        type(*field, "");
      }
    }
  }
  void pressPasteChord(PasteChord chord, ChordCallbacks callbacks) override {
    recorded_.pressPasteChord(chord, std::move(callbacks));
  }

 private:
  FakeTextElement* focused() const { return dynamic_cast<FakeTextElement*>(accessibility_.element.get()); }
  // Replaces the selection by `text`, caret after it.
  // A bounded field keeps what fits.
  static void type(FakeTextElement& field, const std::string& text) {
    const auto [at, selected] = field.selection;
    const auto begin = graphemes::byteOffset(field.content, static_cast<size_t>(at));
    const auto end = graphemes::byteOffset(field.content, static_cast<size_t>(at + selected));
    std::string kept = text;
    if (field.maxLength) {
      const auto room = *field.maxLength - static_cast<std::int64_t>(graphemes::count(field.content)) + selected;
      kept = graphemes::substr(text, 0, static_cast<size_t>(std::max<std::int64_t>(0, room)));
    }
    field.content.replace(begin, end - begin, kept);
    field.selection = {at + static_cast<std::int64_t>(graphemes::count(kept)), 0};
  }

  testing::FakeKeySynthesizer& recorded_;
  testing::FakeAccessibility& accessibility_;
};

class TransformationTrackerTest : public ::testing::Test {
 protected:
  static constexpr const char* kApp = "org.example.editor";

  TransformationTrackerTest() {
    workspace.activate(kApp);
    settings.useLocalLLM = false;
    settings.preTransformWithAPI = false;
  }

  // Pastes `text` into a field at `location` (the field holds filler around it).
  std::shared_ptr<FakeTextElement> pasteInField(const std::string& text, std::int64_t location = 0,
                                                const std::string& app = kApp) {
    auto element = std::make_shared<FakeTextElement>(std::string(static_cast<size_t>(location), '.') + text + "...",
                                                     TextRange{location + static_cast<std::int64_t>(text.size()), 0});
    element->queue = &accessibilityQueue;
    accessibility.element = element;
    tracker.recordPaste(text, location, element, app);
    return element;
  }

  // The dictation's own road into `field`: the insertion point is captured,
  // the paste lands at the caret, and the paste is recorded.
  void dictate(const std::shared_ptr<FakeTextElement>& field, const std::string& text,
               const std::string& app = kApp) {
    accessibility.element = field;
    const auto point = tracker.captureInsertionPoint();
    ASSERT_EQ(point.element, field);
    const auto at = graphemes::byteOffset(field->content, static_cast<size_t>(field->selection.location));
    field->content.insert(at, text);
    field->selection = {point.location + static_cast<std::int64_t>(graphemes::count(text)), 0};
    tracker.recordPaste(text, point.location, point.element, app);
  }

  // Starts the operation and drives virtual time until it finishes.
  std::optional<bool> start(Task<bool> task) {
    auto result = std::make_shared<std::optional<bool>>();
    spawn(exec, std::move(task), [result](bool r) { *result = r; });
    exec.runUntilIdle();
    results.push_back(result);
    return *result;
  }
  bool finish(Task<bool> task) {
    start(std::move(task));
    return settle();
  }
  bool settle() {
    for (int i = 0; i < 200 && !results.back()->has_value(); ++i) exec.advance(10ms);
    exec.advance(200ms);  // the delayed paste chord
    EXPECT_TRUE(results.back()->has_value()) << "operation did not finish";
    return results.back()->value_or(false);
  }

  testing::LogCapture logs;
  testing::VirtualTimeExecutor exec;
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings settings{defaults, secrets};
  testing::FakePasteboard pasteboard;
  testing::FakeKeySynthesizer keys;
  testing::FakeWorkspace workspace;
  testing::FakeAccessibility accessibility;
  // Runs on the main loop, but tells apart the work handed to it.
  testing::MarkedExecutor accessibilityQueue{exec};
  testing::RecordingSoundPlayer sounds;
  FakeHistory history;
  FakeRewriter rewriter;
  FakeContext context;
  FieldKeys typed{keys, accessibility, pasteboard};
  PasteService pasteService{exec, typed, workspace};
  // Shared with the dictations, which the tests stand in for.
  ClipboardTurn turn{exec};
  TransformationTracker tracker{{exec, settings, pasteboard, pasteService, typed, accessibility, workspace, sounds,
                                 history, rewriter, context, &accessibilityQueue, &turn}};
  std::vector<std::shared_ptr<std::optional<bool>>> results;
};

TEST_F(TransformationTrackerTest, TransformationReplacesThroughAccessibility) {
  auto field = pasteInField("hello world", 4);
  EXPECT_TRUE(logs.contains("[App] TransformationTracker: Recorded paste of 11 chars in org.example.editor (fallback: false)"));
  EXPECT_TRUE(logs.contains("TransformationTracker: Pre-transform disabled, will compute on-demand"));

  EXPECT_TRUE(finish(tracker.transform()));
  EXPECT_EQ(field->content, "....Rewritten....");
  EXPECT_EQ(rewriter.transforms.at(0).second, "org.example.editor|-");
  EXPECT_THAT(sounds.played, ElementsAre("Pop", "Submarine"));
  EXPECT_THAT(sounds.volumes, ElementsAre(0.5f, 0.5f));
  EXPECT_TRUE(keys.events.empty());
  EXPECT_EQ(tracker.pending()->currentText, "Rewritten.");
  EXPECT_EQ(tracker.pending()->currentLength, 10);
  EXPECT_EQ(tracker.pending()->transformIndex, 1);
  EXPECT_TRUE(logs.contains("Pre-compute not ready, computing on-demand..."));
  EXPECT_TRUE(logs.contains("Replaced with sanitized text via accessibility (11 \u2192 10 chars)"));
  EXPECT_FALSE(tracker.isShowingTransformingUI.get());
}

// The user edits the field between the paste and the tap: the accessibility
// road replaces the pasted words where they are now, or nothing at all.
TEST_F(TransformationTrackerTest, AccessibilityReplacesOnlyThePastedTextWhereverItMoved) {
  struct Case {
    const char* name;
    std::string fieldAfterEdit;
    bool correction;
    std::string expectedField;
    const char* sound;
  };
  const Case cases[] = {
      {"untouched", "Dear Ann, Hello world", false, "Dear Ann, Rewritten.", "Submarine"},
      {"typed before it", "Hi! Dear Ann, Hello world", false, "Hi! Dear Ann, Rewritten.", "Submarine"},
      {"typed before it, correction", "Hi! Dear Ann, Hello world", true, "Hi! Dear Ann, Rewritten.", "Submarine"},
      {"deleted before it", "Ann, Hello world", false, "Ann, Rewritten.", "Submarine"},
      {"twice, told by its surroundings", "Hi! Dear Ann, Hello world and Hello world", false,
       "Hi! Dear Ann, Rewritten. and Hello world", "Submarine"},
      {"edited inside", "Dear Ann, Hello there world", false, "Dear Ann, Hello there world", "Basso"},
      {"deleted", "Dear Ann, ", true, "Dear Ann, ", "Basso"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture caseLogs;
    sounds.played.clear();
    auto field = std::make_shared<FakeTextElement>("Dear Ann, ", TextRange{10, 0});
    dictate(field, "Hello world");
    field->content = c.fieldAfterEdit;

    const bool applied = finish(c.correction ? tracker.performContextCorrection() : tracker.transform());
    EXPECT_EQ(applied, std::string(c.sound) == "Submarine");
    EXPECT_EQ(field->content, c.expectedField);
    EXPECT_EQ(sounds.played.back(), c.sound);
    EXPECT_TRUE(keys.events.empty()) << "no keys on either outcome";
    if (!applied) {
      EXPECT_EQ(field->edits, 0);
      EXPECT_FALSE(tracker.pending().has_value());
      EXPECT_TRUE(caseLogs.contains("Pasted text is no longer at its place, aborting"));
    }
    tracker.clear();
  }
}

// Every call of the edit (or every key) goes through, but the field keeps
// other text than the words around the dictation with the answer between
// them (it holds at most 30 characters and cuts the rest, or it ignores the
// edit): it is read back, its text is put back, the user is told and nothing
// sounds like success. A field that takes its text back no more is told as
// such.
TEST_F(TransformationTrackerTest, AnEditTheFieldDidNotKeepIsUndoneAndTold) {
  struct Case {
    const char* name;
    bool correction;
    const char* app;  // a browser goes through keys
    std::function<void(FakeTextElement&)> field;  // what the field does besides
    std::string expectedField;
    const char* told;
  };
  const auto bounded = [](FakeTextElement& f) { f.maxLength = 30; };
  const Case cases[] = {
      {"holds at most 30 characters", false, kApp, bounded, "Dear Ann, Hello world",
       TransformationTracker::kCouldNotReplace},
      {"the same, correction", true, kApp, bounded, "Dear Ann, Hello world", TransformationTracker::kCouldNotReplace},
      {"the same, by keys", false, "firefox", bounded, "Dear Ann, Hello world", TransformationTracker::kCouldNotReplace},
      {"ignores the edit", false, kApp,
       [](FakeTextElement& f) {
         f.afterEdit = [](FakeTextElement& self) {
           self.content = "Dear Ann, Hello world";
           self.selection = {21, 0};
         };
       },
       "Dear Ann, Hello world", TransformationTracker::kCouldNotReplace},
      {"and takes no edit after it", false, kApp,
       [](FakeTextElement& f) {
         f.maxLength = 30;
         f.afterEdit = [](FakeTextElement& self) { self.refuseText = Error("read only", -25205); };
       },
       "Dear Ann, Rewritten by the clo", TransformationTracker::kFieldNotPutBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture caseLogs;
    sounds.played.clear();
    std::vector<std::string> told;
    tracker.onFailure = [&](const std::string& why) { told.push_back(why); };
    rewriter.result = std::string("Rewritten by the cloud.");
    keys.events.clear();
    workspace.activate(c.app);
    auto field = std::make_shared<FakeTextElement>("Dear Ann, ", TextRange{10, 0});
    dictate(field, "Hello world", c.app);
    c.field(*field);

    EXPECT_FALSE(finish(c.correction ? tracker.performContextCorrection() : tracker.transform()));
    EXPECT_EQ(field->content, c.expectedField);
    EXPECT_THAT(told, ElementsAre(c.told));
    EXPECT_EQ(sounds.played.back(), "Basso");
    EXPECT_EQ(std::count(sounds.played.begin(), sounds.played.end(), "Submarine"), 0);
    // Keys would be cut the same as the edit.
    EXPECT_EQ(keys.events.empty(), std::string(c.app) == kApp);
    EXPECT_FALSE(caseLogs.contains("Replaced with sanitized text via accessibility"));
    EXPECT_FALSE(caseLogs.contains("Context correction applied"));
    if (c.told == TransformationTracker::kCouldNotReplace) {
      // The dictation stands where it was, for another try.
      ASSERT_TRUE(tracker.pending().has_value());
      EXPECT_EQ(tracker.pending()->currentText, "Hello world");
      EXPECT_EQ(tracker.pending()->transformIndex, 0);
      EXPECT_EQ(field->selection, (TextRange{21, 0}));
    } else {
      EXPECT_FALSE(tracker.pending().has_value());
    }
    tracker.clear();
  }
  rewriter.result = std::string("Rewritten.");
  workspace.activate(kApp);
}

TEST(LocatePastedTextTest, FindsThePasteOnlyWhereTheUsersWordsCannotBeTakenForIt) {
  struct Case {
    const char* name;
    std::string field;
    std::string pasted;
    std::int64_t location;
    std::optional<std::string> before;  // the field as the paste left it
    std::optional<std::int64_t> found;
  };
  const Case cases[] = {
      {"in place", "ab Hello", "Hello", 3, std::nullopt, 3},
      {"moved right", "xx ab Hello", "Hello", 3, std::nullopt, 6},
      {"moved left", "Hello", "Hello", 3, std::nullopt, 0},
      {"gone", "ab Help", "Hello", 3, std::nullopt, std::nullopt},
      {"counted in characters", "\u00e9\u00e9 Hello", "Hello", 1, std::nullopt, 3},
      {"not inside a character", "e\u0301t\u00e9", "e", 0, std::nullopt, std::nullopt},
      {"past the end", "Hello", "Hello", 9, std::nullopt, 0},
      {"one of several, field unknown", "Hello Hello Hello", "Hello", 6, std::nullopt, std::nullopt},
      {"one of several, field unchanged", "Hello Hello Hello", "Hello", 6, "Hello Hello Hello", 6},
      {"repeated words, a line deleted", "Yes.\nYes.", "Yes.", 5, "Yes.\nYes.\nYes.", std::nullopt},
      {"repeated words, the paste deleted", "Yes. ", "Yes.", 5, "Yes. Yes.", std::nullopt},
      {"typed the same words after it", "Dear Ann, Hi and Hi", "Hi", 10, "Dear Ann, Hi", 10},
      {"typed before it, the same words after", "Oh. Dear Ann, Hi and Hi", "Hi", 10, "Dear Ann, Hi", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(locatePastedText(c.field, c.pasted, c.location, c.before), c.found);
  }
}

TEST_F(TransformationTrackerTest, RefusalsAndTheirSounds) {
  // Nothing pending.
  EXPECT_FALSE(finish(tracker.transform()));
  EXPECT_FALSE(finish(tracker.performContextCorrection()));
  EXPECT_THAT(sounds.played, ElementsAre("Pop", "Basso", "Pop", "Basso"));
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "TransformationTracker: No pending transformation"));
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "TransformationTracker: No pending text for context correction"));

  // 59 s still works, 61 s is expired and cleared.
  pasteInField("one");
  exec.advance(59s);
  EXPECT_TRUE(finish(tracker.performContextCorrection()));
  pasteInField("two");
  exec.advance(61s);
  sounds.played.clear();
  EXPECT_FALSE(finish(tracker.transform()));
  EXPECT_THAT(sounds.played, ElementsAre("Pop", "Basso"));
  EXPECT_FALSE(tracker.pending().has_value());
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "TransformationTracker: Pending transformation expired"));

  // Another application frontmost: refused and cleared; a switch back before
  // the tap keeps the paste usable.
  pasteInField("three");
  workspace.activate("org.example.other");
  workspace.activate(kApp);
  EXPECT_TRUE(finish(tracker.transform()));
  pasteInField("four");
  workspace.activate("org.example.other");
  EXPECT_FALSE(finish(tracker.performContextCorrection()));
  EXPECT_FALSE(tracker.pending().has_value());
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "Context changed (different app) for context correction"));
}

TEST_F(TransformationTrackerTest, OneTransformationButRepeatableCorrection) {
  pasteInField("first take");
  EXPECT_TRUE(finish(tracker.transform()));
  sounds.played.clear();
  EXPECT_FALSE(finish(tracker.transform()));
  EXPECT_THAT(sounds.played, ElementsAre("Pop", "Basso"));
  EXPECT_TRUE(logs.contains("TransformationTracker: Already at max transformation index"));
  ASSERT_TRUE(tracker.pending().has_value());

  // Correcting after the transformation works on the transformed text, again and again.
  rewriter.result = std::string("Corrected.");
  EXPECT_TRUE(finish(tracker.performContextCorrection()));
  EXPECT_THAT(rewriter.corrections.at(0).second, HasSubstr("<transcription>\nRewritten.\n</transcription>"));
  rewriter.result = std::string("Corrected again.");
  EXPECT_TRUE(finish(tracker.performContextCorrection()));
  EXPECT_EQ(tracker.pending()->currentText, "Corrected again.");
  EXPECT_TRUE(logs.contains("Context correction applied (10 \u2192 16 chars)"));

  // Correcting first blocks the transformation.
  pasteInField("second take");
  EXPECT_TRUE(finish(tracker.performContextCorrection()));
  EXPECT_FALSE(finish(tracker.transform()));
}

TEST_F(TransformationTrackerTest, CorrectionRequestCarriesInstructionAndContext) {
  pasteInField("cube control");
  EXPECT_TRUE(finish(tracker.performContextCorrection()));
  ASSERT_EQ(rewriter.corrections.size(), 1u);
  EXPECT_EQ(rewriter.corrections[0].first, TransformationTracker::kCorrectionInstruction);
  EXPECT_THAT(rewriter.corrections[0].first, HasSubstr("domain-specific vocabulary. Multi-syllable terms frequently "
                                                       "get split into multiple unrelated words.\nThe message"));
  EXPECT_EQ(rewriter.corrections[0].second, "<transcription>\ncube control\n</transcription>");
  EXPECT_TRUE(logs.contains("TransformationTracker: Context correction \u2014 no prior context"));

  history.context = "[just now]: we use kubectl";
  pasteInField("cube control");
  EXPECT_TRUE(finish(tracker.performContextCorrection()));
  EXPECT_EQ(rewriter.corrections[1].second,
            "<context>\n[just now]: we use kubectl\n</context>\n\n<transcription>\ncube control\n</transcription>");
  EXPECT_TRUE(logs.contains("Context correction with 26-char context"));
}

TEST_F(TransformationTrackerTest, SameTextMarksDoneWithoutEditing) {
  auto field = pasteInField("Fine as is.");
  rewriter.result = std::string("Fine as is.");
  EXPECT_TRUE(finish(tracker.transform()));
  EXPECT_EQ(field->edits, 0);
  EXPECT_EQ(tracker.pending()->transformIndex, 1);
  EXPECT_THAT(sounds.played, ElementsAre("Pop", "Submarine"));
  EXPECT_TRUE(logs.contains("LLM returned same text, no replacement needed"));
}

TEST_F(TransformationTrackerTest, FailuresKeepThePasteAndClearTheFlags) {
  pasteInField("text");
  rewriter.result = Error("The server is unreachable.");
  std::vector<std::string> told;
  tracker.onFailure = [&](const std::string& why) { told.push_back(why); };
  EXPECT_FALSE(finish(tracker.transform()));
  EXPECT_FALSE(finish(tracker.performContextCorrection()));
  EXPECT_THAT(told, ElementsAre("Transformation failed: The server is unreachable.",
                                "Correction failed: The server is unreachable."));
  EXPECT_TRUE(logs.containsAt(LogLevel::ERROR, "TransformationTracker: Transformation failed: The server is unreachable."));
  EXPECT_TRUE(
      logs.containsAt(LogLevel::ERROR, "TransformationTracker: Context correction failed: The server is unreachable."));
  EXPECT_THAT(sounds.played, ElementsAre("Pop", "Basso", "Pop", "Basso"));
  EXPECT_TRUE(tracker.pending().has_value());
  EXPECT_FALSE(tracker.isTransforming());
  EXPECT_FALSE(tracker.isShowingTransformingUI.get());
  EXPECT_DOUBLE_EQ(tracker.lastLLMProcessingTime.get(), 0.0);
}

TEST_F(TransformationTrackerTest, TapWhileInFlightOnlyPops) {
  pasteInField("text");
  rewriter.hold = true;
  start(tracker.performContextCorrection());
  EXPECT_TRUE(tracker.isShowingTransformingUI.get());
  sounds.played.clear();
  EXPECT_EQ(start(tracker.transform()), false);
  EXPECT_EQ(start(tracker.performContextCorrection()), false);
  EXPECT_THAT(sounds.played, ElementsAre("Pop", "Pop"));
  EXPECT_TRUE(logs.contains("Transformation already in progress"));
  exec.advance(2s);
  rewriter.release(std::string("Text."));
  results.erase(results.begin() + 1, results.end());
  EXPECT_TRUE(settle());
  EXPECT_NEAR(tracker.lastLLMProcessingTime.get(), 2.0, 1e-9);
}

TEST_F(TransformationTrackerTest, PrecomputedResultIsUsedWhenItMatches) {
  settings.preTransformWithAPI = true;
  context.site = "github.com";
  auto field = pasteInField("draft");
  EXPECT_EQ(context.calls, 0);
  exec.advance(100ms);
  exec.runUntilIdle();
  ASSERT_TRUE(tracker.hasPrecomputedResult());
  EXPECT_EQ(rewriter.transforms.at(0).second, "org.example.editor|github.com");
  EXPECT_TRUE(logs.contains("Pre-compute complete in 0.00s, ready for instant transformation"));

  EXPECT_TRUE(finish(tracker.transform()));
  EXPECT_EQ(rewriter.transforms.size(), 1u) << "no second request";
  EXPECT_TRUE(logs.contains("TransformationTracker: Using pre-computed transformation"));
  EXPECT_EQ(field->content, "Rewritten....");
}

TEST_F(TransformationTrackerTest, LocalModelMustBeLoadedToPrecompute) {
  settings.useLocalLLM = true;
  pasteInField("draft");
  exec.advance(1s);
  EXPECT_TRUE(rewriter.transforms.empty());
  rewriter.modelLoaded = true;
  pasteInField("draft 2");
  exec.advance(1s);
  EXPECT_EQ(rewriter.transforms.size(), 1u);
}

TEST_F(TransformationTrackerTest, NewPasteCancelsPrecomputeAndFeedsHistory) {
  settings.preTransformWithAPI = true;
  rewriter.hold = true;
  pasteInField("first");
  exec.advance(100ms);
  ASSERT_EQ(rewriter.held.size(), 1u);
  ASSERT_EQ(rewriter.transformTokens.size(), 1u);
  EXPECT_FALSE(rewriter.transformTokens[0].isCancelled());
  pasteInField("second");
  // The stale rewrite is told to stop (a local generation ends at its next
  // token); its failure is no news.
  EXPECT_TRUE(rewriter.transformTokens[0].isCancelled());
  rewriter.release(Error("The rewrite was stopped before it finished."));
  exec.runUntilIdle();
  EXPECT_FALSE(tracker.hasPrecomputedResult());
  EXPECT_FALSE(logs.contains("Background pre-compute failed"));
  EXPECT_THAT(history.added, ElementsAre("first"));

  // A cleared paste never reaches the history.
  tracker.clear();
  pasteInField("third");
  EXPECT_THAT(history.added, ElementsAre("first"));
  exec.advance(1s);
  EXPECT_EQ(rewriter.held.size(), 1u) << "only the live paste is pre-computed";
  while (!rewriter.held.empty()) rewriter.release(std::string("x"));
  exec.runUntilIdle();
  EXPECT_TRUE(tracker.hasPrecomputedResult());
}

TEST(TranscriptionHistoryDictationsTest, ForwardsToTheAppHistory) {
  testing::VirtualTimeExecutor exec;
  TranscriptionHistory real(exec);
  TranscriptionHistoryDictations dictations(real);
  dictations.add("  ");
  EXPECT_FALSE(dictations.formattedContext().has_value());
  dictations.add("kubectl apply");
  EXPECT_EQ(dictations.formattedContext(), "[just now]: kubectl apply");
}

TEST_F(TransformationTrackerTest, AppSwitchBeforeApplyingAbandonsWithFunk) {
  auto field = pasteInField("text");
  rewriter.hold = true;
  start(tracker.transform());
  workspace.activate("org.example.other");
  rewriter.release(std::string("Text."));
  EXPECT_FALSE(settle());
  EXPECT_THAT(sounds.played, ElementsAre("Pop", "Funk"));
  EXPECT_TRUE(keys.events.empty());
  EXPECT_EQ(field->edits, 0);
  EXPECT_FALSE(tracker.pending().has_value());
  EXPECT_TRUE(logs.contains("TransformationTracker: Context changed before paste, aborting"));
}

TEST_F(TransformationTrackerTest, LateResultNeverLandsOnANewerPaste) {
  std::vector<std::string> told;
  tracker.onFailure = [&](const std::string& why) { told.push_back(why); };
  auto first = pasteInField("first");
  rewriter.hold = true;
  start(tracker.performContextCorrection());
  auto second = pasteInField("second");
  rewriter.release(std::string("First."));
  EXPECT_FALSE(settle());
  EXPECT_EQ(first->edits + second->edits, 0);
  EXPECT_TRUE(keys.events.empty());
  EXPECT_EQ(tracker.pending()->currentText, "second");
  EXPECT_EQ(tracker.pending()->transformIndex, 0);
  EXPECT_FALSE(tracker.isShowingTransformingUI.get());

  // Same for an on-demand transformation.
  start(tracker.transform());
  pasteInField("third");
  rewriter.release(std::string("Second."));
  EXPECT_FALSE(settle());
  EXPECT_EQ(tracker.pending()->currentText, "third");
  // Told in words, not by a sound alone.
  EXPECT_THAT(told, ElementsAre(TransformationTracker::kNewerPasteCame, TransformationTracker::kNewerPasteCame));
  EXPECT_TRUE(logs.contains("Newer paste since the request, dropping the result"));
}

// A blank answer (a safety-blocked one is empty) changes nothing in the
// field on either road, from an on-demand request, a pre-computed one or a
// correction: the failure sound, the reason in words, and the paste stays
// for another try.
TEST_F(TransformationTrackerTest, ABlankAnswerLeavesTheFieldAsItWasAndIsTold) {
  struct Case {
    const char* name;
    std::string answer;
    const char* app;  // a browser goes through keys
    enum { onDemand, precomputed, correction } how;
  };
  const Case cases[] = {
      {"empty, accessibility", "", kApp, Case::onDemand},
      {"blanks, accessibility", " \n\t ", kApp, Case::onDemand},
      {"empty, keys", "", "firefox", Case::onDemand},
      {"blanks, keys", "  ", "firefox", Case::onDemand},
      {"empty, pre-computed", "", kApp, Case::precomputed},
      {"empty, correction", "", kApp, Case::correction},
      {"blanks, correction by keys", "\n", "firefox", Case::correction},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture caseLogs;
    sounds.played.clear();
    keys.events.clear();
    pasteboard.writes = 0;
    std::vector<std::string> told;
    tracker.onFailure = [&](const std::string& why) { told.push_back(why); };
    settings.preTransformWithAPI = c.how == Case::precomputed;
    rewriter.result = c.answer;
    workspace.activate(c.app);
    auto field = std::make_shared<FakeTextElement>("Dear Ann, ", TextRange{10, 0});
    dictate(field, "Hello world", c.app);
    if (c.how == Case::precomputed) {
      exec.advance(100ms);
      exec.runUntilIdle();
      ASSERT_TRUE(tracker.hasPrecomputedResult());
    }

    EXPECT_FALSE(finish(c.how == Case::correction ? tracker.performContextCorrection() : tracker.transform()));
    EXPECT_EQ(field->content, "Dear Ann, Hello world");
    EXPECT_EQ(field->edits, 0);
    EXPECT_TRUE(keys.events.empty());
    EXPECT_EQ(pasteboard.writes, 0);
    EXPECT_EQ(sounds.played.back(), "Basso");
    EXPECT_THAT(told, ElementsAre(TransformationTracker::kRewriteCameBackEmpty));
    EXPECT_TRUE(caseLogs.containsAt(LogLevel::ERROR, "TransformationTracker: The answer is empty, nothing replaced"));
    ASSERT_TRUE(tracker.pending().has_value());
    EXPECT_EQ(tracker.pending()->transformIndex, 0);
    EXPECT_FALSE(tracker.hasPrecomputedResult());

    // Another try, with an answer this time.
    rewriter.result = std::string("Rewritten.");
    EXPECT_TRUE(finish(tracker.transform()));
    EXPECT_EQ(field->content, "Dear Ann, Rewritten.");
    tracker.clear();
  }
  settings.preTransformWithAPI = false;
}

// An answer with bytes that are no text (a character cut short, a stray
// byte) or with a NUL reaches neither the field nor the clipboard as it
// came: repaired, and counted as what went in.
TEST_F(TransformationTrackerTest, OnlyValidTextReachesTheFieldOrTheClipboard) {
  struct Case {
    const char* name;
    std::string answer;
    std::string inserted;
  };
  const Case cases[] = {
      {"a character cut short", "Hello w\xC3", "Hello w\uFFFD"},
      {"a stray byte", "Hello \xFFworld", "Hello \uFFFDworld"},
      {"an overlong form", "Hello\xC0\xAF", "Hello\uFFFD\uFFFD"},
      {"a NUL", std::string("Hello") + '\0' + " world.", "Hello world."},
  };
  for (const char* app : {kApp, "firefox"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(app) + ": " + c.name);
      rewriter.result = c.answer;
      workspace.activate(app);
      auto field = std::make_shared<FakeTextElement>("Dear Ann, ", TextRange{10, 0});
      dictate(field, "Hello world", app);
      EXPECT_TRUE(finish(tracker.performContextCorrection()));
      EXPECT_EQ(field->content, "Dear Ann, " + c.inserted);
      EXPECT_TRUE(isValidUtf8(field->content));
      if (std::string(app) == "firefox") {
        EXPECT_EQ(pasteboard.string(), c.inserted);
      }
      EXPECT_EQ(tracker.pending()->currentText, c.inserted);
      EXPECT_EQ(tracker.pending()->currentLength, static_cast<std::int64_t>(graphemes::count(c.inserted)));
      tracker.clear();
    }
  }
}

// A transformation waits for the clipboard while a dictation pastes; the
// dictation lands after the transformed one. When the turn comes, the
// backspaces would go where the caret is now: over the newer words. Nothing
// is deleted, and the user is told.
TEST_F(TransformationTrackerTest, ADictationLandingDuringTheTurnsWaitIsNeverDeleted) {
  struct Case {
    const char* name;
    bool readable;  // a terminal's text cannot be read
  };
  for (const auto c : {Case{"a browser's field", true}, Case{"a terminal", false}}) {
    SCOPED_TRACE(c.name);
    sounds.played.clear();
    keys.events.clear();
    std::vector<std::string> told;
    tracker.onFailure = [&](const std::string& why) { told.push_back(why); };
    const char* app = c.readable ? "firefox" : "xterm";
    workspace.activate(app);
    auto field = std::make_shared<FakeTextElement>("Dear Ann, ", TextRange{10, 0});
    accessibility.element = field;
    if (c.readable) {
      dictate(field, "Hello world", app);
    } else {
      field->content = "Dear Ann, Hello world";
      field->selection = {21, 0};
      tracker.recordPaste("Hello world", 0, nullptr, app);
    }
    // The next dictation holds the clipboard's turn.
    spawn(exec, turn.take(1s), [](bool) {});
    exec.runUntilIdle();
    ASSERT_TRUE(turn.isTaken());

    start(tracker.transform());
    ASSERT_FALSE(results.back()->has_value()) << "waits for the turn";
    // It pastes and is recorded, then its turn ends.
    if (c.readable) {
      dictate(field, " Newer words.", app);
    } else {
      field->content += " Newer words.";
      field->selection = {34, 0};
      tracker.recordPaste(" Newer words.", 0, nullptr, app);
    }
    turn.end();
    EXPECT_FALSE(settle());
    EXPECT_EQ(field->content, "Dear Ann, Hello world Newer words.");
    EXPECT_EQ(keys.pressesOf(SyntheticKey::Backspace), 0);
    EXPECT_EQ(keys.pasteChords(), 0);
    EXPECT_THAT(told, ElementsAre(TransformationTracker::kNewerPasteCame));
    EXPECT_EQ(tracker.pending()->currentText, " Newer words.");
    EXPECT_FALSE(turn.isTaken()) << "the turn is given back";
    tracker.clear();
  }
}

TEST_F(TransformationTrackerTest, FallbackMovesCaretThenDeletesExactlyThePaste) {
  struct Case {
    std::int64_t caret;
    std::vector<FakeKeyEvent> keys;
    const char* log;
  };
  using K = FakeKeyEvent;
  const auto arrows = [](SyntheticKey k, int n) { return K{K::Kind::Key, k, n, std::chrono::microseconds(500)}; };
  const K backspaces{K::Kind::Key, SyntheticKey::Backspace, 12, std::chrono::microseconds(1000)};
  const K paste{K::Kind::Paste, SyntheticKey::Backspace, 0, {}, PasteChord::ControlV};
  const std::vector<Case> cases = {
      {52, {backspaces, paste}, nullptr},
      {49, {arrows(SyntheticKey::RightArrow, 3), backspaces, paste}, "Moving cursor right by 3"},
      {55, {arrows(SyntheticKey::LeftArrow, 3), backspaces, paste}, "Moving cursor left by 3"},
  };
  for (const auto& c : cases) {
    keys.events.clear();
    auto field = pasteInField("twelve chars", 40, "firefox");  // a clipboard-fallback application
    workspace.activate("firefox");
    field->selection = {c.caret, 0};
    ASSERT_TRUE(tracker.pending()->usesFallback);
    EXPECT_TRUE(finish(tracker.transform())) << c.caret;
    EXPECT_EQ(keys.events, c.keys) << c.caret;
    if (c.log) {
      EXPECT_TRUE(logs.contains(std::string("TransformationTracker: ") + c.log));
    }
    EXPECT_EQ(field->edits, 0) << "the fallback never edits through accessibility";
    EXPECT_EQ(pasteboard.string(), "Rewritten.");
    const auto record = VoxletPasteMetadata::fromJson(*pasteboard.data(VoxletPasteMetadata::pasteboardType()));
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->t, "x");
    EXPECT_FALSE(record->d.has_value());
    EXPECT_EQ(tracker.pending()->currentText, "Rewritten.");
  }
  EXPECT_TRUE(logs.contains("TransformationTracker: Deleting 12 characters with backspaces"));
  EXPECT_TRUE(logs.contains("TransformationTracker: Replaced via fallback (12 \u2192 10 chars)"));
}

TEST_F(TransformationTrackerTest, FallbackWithoutElementDeletesAtTheCaret) {
  accessibility.element = nullptr;
  tracker.recordPaste("héllo wörld", 0, nullptr, kApp);
  EXPECT_TRUE(tracker.pending()->usesFallback);
  EXPECT_TRUE(finish(tracker.transform()));
  EXPECT_EQ(keys.pressesOf(SyntheticKey::Backspace), 11) << "counted in characters, not bytes";
  EXPECT_EQ(keys.pressesOf(SyntheticKey::RightArrow) + keys.pressesOf(SyntheticKey::LeftArrow), 0);
  EXPECT_EQ(keys.pasteChords(), 1);
}

TEST_F(TransformationTrackerTest, FallbackRefusesWhenThePasteIsNoLongerThere) {
  auto field = pasteInField("my paste", 3, "firefox");
  workspace.activate("firefox");
  field->content = "...my pastry...";  // the user edited it meanwhile
  EXPECT_FALSE(finish(tracker.transform()));
  EXPECT_TRUE(keys.events.empty());
  EXPECT_EQ(pasteboard.writes, 0);
  EXPECT_FALSE(tracker.pending().has_value());

  // An unreadable field cannot be checked; the fallback goes ahead.
  field = pasteInField("my paste", 3, "firefox");
  field->textReadable = false;
  EXPECT_TRUE(finish(tracker.transform()));
  EXPECT_EQ(keys.pressesOf(SyntheticKey::Backspace), 8);
}

TEST_F(TransformationTrackerTest, RefusedAccessibilityFallsBackToKeys) {
  auto field = pasteInField("some text", 2);
  field->refuseRange = Error("not editable", -25200);
  EXPECT_TRUE(finish(tracker.transform()));
  EXPECT_TRUE(logs.contains("[App] TransformationTracker: Failed to set selection range (error: -25200)"));
  EXPECT_TRUE(logs.contains("TransformationTracker: Accessibility replacement failed, trying fallback"));
  EXPECT_EQ(keys.pressesOf(SyntheticKey::Backspace), 9);
  EXPECT_EQ(keys.pasteChords(), 1);

  field = pasteInField("some text", 2);
  field->refuseText = Error("read only", -25205);
  EXPECT_TRUE(finish(tracker.performContextCorrection()));
  EXPECT_TRUE(logs.contains("Failed to set selected text (error: -25205)"));
}

TEST_F(TransformationTrackerTest, FallbackAbandonsWhenFocusMovedAway) {
  auto field = pasteInField("text", 0, "firefox");
  workspace.activate("firefox");
  rewriter.hold = true;
  start(tracker.performContextCorrection());
  workspace.activate("org.example.other");
  rewriter.release(std::string("Text."));
  EXPECT_FALSE(settle());
  EXPECT_TRUE(keys.events.empty());
  EXPECT_THAT(sounds.played, ElementsAre("Pop", "Funk"));
  EXPECT_FALSE(tracker.pending().has_value());
}

TEST_F(TransformationTrackerTest, CaptureInsertionPoint) {
  accessibility.application.reset();
  auto none = tracker.captureInsertionPoint();
  EXPECT_EQ(none.element, nullptr);
  EXPECT_EQ(none.location, 0);
  EXPECT_TRUE(logs.contains("TransformationTracker: Could not get focused application"));

  accessibility.application = AccessibleApplication{"App", 1};
  auto field = std::make_shared<FakeTextElement>("abc", TextRange{2, 1});
  accessibility.element = field;
  auto point = tracker.captureInsertionPoint();
  EXPECT_EQ(point.element, field);
  EXPECT_EQ(point.location, 2);
  EXPECT_TRUE(logs.contains("TransformationTracker: Focused element role: text"));
  EXPECT_TRUE(logs.contains("TransformationTracker: Captured insertion point at location 2"));

  field->rangeReadable = false;
  EXPECT_EQ(tracker.captureInsertionPoint().element, nullptr);
  EXPECT_TRUE(logs.contains("Could not get selected text range"));
}

// An application that stops answering must hold the accessibility queue,
// never the main thread: every call into a field or the accessibility layer
// is made there, on the accessibility road, the key road and the capture.
TEST_F(TransformationTrackerTest, AccessibilityIsOnlyCalledOnItsQueue) {
  accessibility.queue = &accessibilityQueue;
  struct Case {
    const char* name;
    const char* app;  // the fallback applications go through keys
  };
  for (auto c : {Case{"accessibility", kApp}, Case{"keys", "firefox"}}) {
    SCOPED_TRACE(c.name);
    workspace.activate(c.app);
    auto field = pasteInField("hello world", 4, c.app);
    EXPECT_TRUE(finish(tracker.transform()));
    EXPECT_EQ(field->callsElsewhere, 0);
    EXPECT_GT(field->callsOnQueue, 0);
  }

  accessibility.callsOnQueue = 0;
  auto field = std::make_shared<FakeTextElement>("abc", TextRange{2, 1});
  field->queue = &accessibilityQueue;
  accessibility.element = field;
  auto point = std::make_shared<std::optional<TransformationTracker::InsertionPoint>>();
  spawn(exec, tracker.captureInsertionPointOffMain(), [point](TransformationTracker::InsertionPoint p) {
    *point = std::move(p);
  });
  exec.runUntilIdle();
  ASSERT_TRUE(point->has_value());
  EXPECT_EQ((*point)->element, field);
  EXPECT_EQ((*point)->location, 2);
  EXPECT_EQ(accessibility.callsElsewhere, 0);
  EXPECT_EQ(accessibility.callsOnQueue, 2);
  EXPECT_EQ(field->callsElsewhere, 0);
}

// The frontmost application and its site are read from the display server,
// which may be slow to answer: every read on the correction and
// transformation roads (and the pre-computation) is made on the
// accessibility queue, and what the roads decide from it stays the same.
TEST_F(TransformationTrackerTest, FrontmostReadsAreMadeOnTheAccessibilityQueue) {
  workspace.queue = &accessibilityQueue;
  context.queue = &accessibilityQueue;
  settings.preTransformWithAPI = true;
  struct Case {
    const char* name;
    const char* app;  // the fallback applications go through keys
    bool correction;
  };
  for (auto c : {Case{"transform", kApp, false}, Case{"transform by keys", "firefox", false},
                 Case{"correct", kApp, true}, Case{"correct by keys", "firefox", true}}) {
    SCOPED_TRACE(c.name);
    workspace.activate(c.app);
    pasteInField("hello world", 4, c.app);
    exec.advance(200ms);  // the pre-computation reads the site first
    EXPECT_TRUE(finish(c.correction ? tracker.performContextCorrection() : tracker.transform()));
  }
  EXPECT_GT(workspace.readsOnQueue, 0);
  EXPECT_EQ(workspace.readsElsewhere, 0);
  EXPECT_GT(context.calls, 0);
  EXPECT_EQ(context.callsElsewhere, 0);

  // Another application in front: refused as before, from a read made there.
  pasteInField("hello world", 4);
  workspace.activate("org.example.other");
  EXPECT_FALSE(finish(tracker.transform()));
  EXPECT_TRUE(logs.contains("Context changed (different app)"));
  EXPECT_EQ(workspace.readsElsewhere, 0);
}

// While the first request waits for the frontmost application, a second one
// is refused as busy, and a paste recorded meanwhile is the one worked on.
TEST_F(TransformationTrackerTest, RequestsWaitingForTheFrontmostReadKeepTheirOrder) {
  testing::HeldExecutor held;
  TransformationTracker slow{{exec, settings, pasteboard, pasteService, keys, accessibility, workspace, sounds,
                              history, rewriter, context, &held}};
  auto element = std::make_shared<FakeTextElement>("hello world", TextRange{11, 0});
  accessibility.element = element;
  slow.recordPaste("hello world", 0, element, kApp);

  auto first = std::make_shared<std::optional<bool>>();
  spawn(exec, slow.transform(), [first](bool r) { *first = r; });
  exec.runUntilIdle();
  auto second = std::make_shared<std::optional<bool>>();
  spawn(exec, slow.transform(), [second](bool r) { *second = r; });
  exec.runUntilIdle();
  EXPECT_EQ(*second, false);
  EXPECT_TRUE(logs.contains("Transformation already in progress"));

  auto newer = std::make_shared<FakeTextElement>("hello world. again", TextRange{18, 0});
  accessibility.element = newer;
  slow.recordPaste("again", 13, newer, kApp);
  for (int i = 0; i < 200 && !first->has_value(); ++i) {
    held.runAll();
    exec.advance(10ms);
  }
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(**first);
  ASSERT_EQ(rewriter.transforms.size(), 1u);
  EXPECT_EQ(rewriter.transforms[0].first, "again");
  EXPECT_EQ(newer->text().valueOr(""), "hello world. Rewritten.");
}

// The key road into a browser's field, where "Hello world" was dictated
// between the user's words. The clipboard takes the text before any key,
// the keys go only where they may, and success is told only once the paste
// reached the field.
TEST_F(TransformationTrackerTest, FallbackWritesFirstAndTellsWhatThePasteDid) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string field;  // after the tap
    bool backspaces;
    const char* told;   // nothing: it worked
  };
  const Case cases[] = {
      {"the clipboard takes no write", [&] { pasteboard.dropWrites(); }, "Dear Ann, Hello world and more", false,
       "Not replaced: the clipboard did not take the text."},
      {"the keys would land in Voxlet",
       [&] { pasteService.setFocusCheck([] { return std::optional<std::string>("a window of ours"); }); },
       "Dear Ann, Hello world and more", false, "Not replaced: the keys would have gone to Voxlet's own window."},
      {"the chord is dropped", [&] { keys.delivery = testing::FakeKeySynthesizer::Delivery::refused; },
       "Dear Ann,  and more", true,
       "The dictated text was deleted but its replacement was not pasted. It is on the clipboard: press Ctrl+V."},
      {"the chord arrives late",
       [&] {
         keys.delivery = testing::FakeKeySynthesizer::Delivery::late;
         keys.executor = &exec;
         keys.lateBy = 700ms;
       },
       "Dear Ann, Rewritten. and more", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture caseLogs;
    pasteboard.dropWrites(false);
    ASSERT_EQ(pasteboard.setString("what the user copied"), PasteboardWrite::took);
    keys.events.clear();
    keys.delivery = testing::FakeKeySynthesizer::Delivery::atOnce;
    pasteService.setFocusCheck({});
    sounds.played.clear();
    std::vector<std::string> told;
    tracker.onFailure = [&](const std::string& why) { told.push_back(why); };
    auto field = std::make_shared<FakeTextElement>("Dear Ann,  and more", TextRange{10, 0});
    dictate(field, "Hello world", "firefox");
    workspace.activate("firefox");
    c.script();

    start(tracker.transform());
    exec.advance(300ms);
    EXPECT_EQ(results.back()->has_value(), c.told != nullptr) << "told before the paste was done";
    const bool done = settle();
    EXPECT_EQ(done, c.told == nullptr);
    EXPECT_EQ(field->content, c.field);
    EXPECT_EQ(keys.pressesOf(SyntheticKey::Backspace), c.backspaces ? 11 : 0);
    EXPECT_EQ(sounds.played.back(), c.told ? "Basso" : "Submarine");
    EXPECT_EQ(caseLogs.contains("Replaced via fallback"), c.told == nullptr);
    if (c.told) {
      EXPECT_THAT(told, ElementsAre(c.told));
    } else {
      EXPECT_TRUE(told.empty());
    }
    tracker.clear();
  }
}

// The user selects the dictation, or words after it, before the tap: the
// selection is cleared first, since an arrow or a backspace would act on it.
TEST_F(TransformationTrackerTest, FallbackClearsASelectionBeforeAnyKey) {
  struct Case {
    const char* name;
    TextRange selection;
    bool fieldRefusesTheCaret;
    std::string expected;
  };
  const Case cases[] = {
      {"the dictation selected", {10, 11}, false, "Dear Ann, Rewritten. and more"},
      {"the words after it selected", {21, 4}, false, "Dear Ann, Rewritten. and more"},
      {"a selection the field keeps", {10, 11}, true, "Dear Ann, Hello world and more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sounds.played.clear();
    std::vector<std::string> told;
    tracker.onFailure = [&](const std::string& why) { told.push_back(why); };
    auto field = std::make_shared<FakeTextElement>("Dear Ann,  and more", TextRange{10, 0});
    dictate(field, "Hello world", "firefox");
    workspace.activate("firefox");
    field->selection = c.selection;
    if (c.fieldRefusesTheCaret) field->refuseRange = Error("no", -1);

    EXPECT_EQ(finish(tracker.transform()), !c.fieldRefusesTheCaret);
    EXPECT_EQ(field->content, c.expected);
    if (c.fieldRefusesTheCaret) {
      EXPECT_EQ(sounds.played.back(), "Basso");
      EXPECT_THAT(told, ElementsAre("Not replaced: text is selected in the field. Click into the dictated text and "
                                    "try again."));
    }
    tracker.clear();
  }
}

// The user typed before the dictation: the key road goes to where it is now.
TEST_F(TransformationTrackerTest, FallbackFollowsTheDictationWhereItMoved) {
  auto field = std::make_shared<FakeTextElement>("Dear Ann, ", TextRange{10, 0});
  dictate(field, "Hello world", "firefox");
  workspace.activate("firefox");
  field->content = "Hi! Dear Ann, Hello world and more";
  field->selection = {34, 0};
  EXPECT_TRUE(finish(tracker.transform()));
  EXPECT_EQ(field->content, "Hi! Dear Ann, Rewritten. and more");
  EXPECT_EQ(keys.pressesOf(SyntheticKey::LeftArrow), 9);
}

// The focus moved to another field of the same browser: its keys would edit
// that field, so nothing is typed anywhere.
TEST_F(TransformationTrackerTest, FallbackTypesOnlyIntoTheDictatedField) {
  auto dictated = std::make_shared<FakeTextElement>("Notes: ", TextRange{7, 0});
  dictate(dictated, "Hello world", "firefox");
  workspace.activate("firefox");
  auto other = std::make_shared<FakeTextElement>("Notes: budget approved", TextRange{22, 0});
  accessibility.element = other;
  std::vector<std::string> told;
  tracker.onFailure = [&](const std::string& why) { told.push_back(why); };

  EXPECT_FALSE(finish(tracker.performContextCorrection()));
  EXPECT_EQ(other->content, "Notes: budget approved");
  EXPECT_EQ(dictated->content, "Notes: Hello world");
  EXPECT_TRUE(keys.events.empty());
  EXPECT_THAT(sounds.played, ElementsAre("Pop", "Basso"));
  EXPECT_THAT(told, ElementsAre("Not replaced: another text field has the focus. Click into the dictated text and "
                                "try again."));
  EXPECT_TRUE(tracker.pending().has_value()) << "a retry once the focus is back";

  accessibility.element = dictated;
  EXPECT_TRUE(finish(tracker.performContextCorrection()));
  EXPECT_EQ(dictated->content, "Notes: Rewritten.");
}

// One edit at a time: a tap while a pre-computed result is being put in
// (here during the pause between selecting and setting the text) is refused.
TEST_F(TransformationTrackerTest, ATapDuringAnEditIsRefused) {
  settings.preTransformWithAPI = true;
  auto field = pasteInField("hello world and more text", 4);
  exec.advance(100ms);
  exec.runUntilIdle();
  ASSERT_TRUE(tracker.hasPrecomputedResult());

  start(tracker.transform());
  ASSERT_FALSE(results.back()->has_value()) << "the edit pauses between its two steps";
  EXPECT_EQ(start(tracker.transform()), false);
  EXPECT_EQ(start(tracker.performContextCorrection()), false);
  EXPECT_TRUE(logs.contains("A replacement is under way; the tap is ignored"));
  results.erase(results.begin() + 1, results.end());
  EXPECT_TRUE(settle());
  EXPECT_EQ(field->content, "....Rewritten....");
  EXPECT_EQ(field->edits, 1);
  EXPECT_THAT(sounds.played, ElementsAre("Pop", "Pop", "Pop", "Submarine"));
}

// "Yes." dictated between two lines of the same words; the user then
// deletes the first line. Their third line now stands at the paste's place:
// neither road may take it for the dictation.
TEST_F(TransformationTrackerTest, TheUsersSameWordsAreNeverTakenForTheDictation) {
  struct Case {
    const char* name;
    const char* app;  // a browser goes through keys
    bool firstLineDeleted;
    std::string expected;
  };
  const Case cases[] = {
      {"accessibility, untouched", kApp, false, "Yes.\nYes!\nYes."},
      {"accessibility, a line deleted", kApp, true, "Yes.\nYes."},
      {"keys, untouched", "firefox", false, "Yes.\nYes!\nYes."},
      {"keys, a line deleted", "firefox", true, "Yes.\nYes."},
  };
  rewriter.result = std::string("Yes!");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sounds.played.clear();
    keys.events.clear();
    std::vector<std::string> told;
    tracker.onFailure = [&](const std::string& why) { told.push_back(why); };
    workspace.activate(c.app);
    auto field = std::make_shared<FakeTextElement>("Yes.\n\nYes.", TextRange{5, 0});
    dictate(field, "Yes.", c.app);
    ASSERT_EQ(field->content, "Yes.\nYes.\nYes.");
    if (c.firstLineDeleted) {
      field->content.erase(0, 5);
      field->selection = {4, 0};
    }

    EXPECT_EQ(finish(tracker.transform()), !c.firstLineDeleted);
    EXPECT_EQ(field->content, c.expected);
    if (c.firstLineDeleted) {
      EXPECT_TRUE(keys.events.empty());
      EXPECT_EQ(field->edits, 0);
      EXPECT_EQ(sounds.played.back(), "Basso");
      EXPECT_THAT(told, ElementsAre("Not replaced: the same words stand elsewhere in the field, and the dictation "
                                    "cannot be told from them."));
    }
    tracker.clear();
  }
}

// With auto-copy off the clipboard is the user's: the key road's paste
// gives it back once the field had time to read ours, and keeps ours when
// the paste did not go out (the user pastes it by hand).
TEST_F(TransformationTrackerTest, FallbackGivesTheUsersClipboardBack) {
  settings.autoCopyToClipboard = false;
  for (const bool delivered : {true, false}) {
    SCOPED_TRACE(delivered ? "pasted" : "chord dropped");
    ASSERT_EQ(pasteboard.setString("what the user copied"), PasteboardWrite::took);
    keys.delivery = delivered ? testing::FakeKeySynthesizer::Delivery::atOnce
                              : testing::FakeKeySynthesizer::Delivery::refused;
    auto field = std::make_shared<FakeTextElement>("Dear Ann, ", TextRange{10, 0});
    dictate(field, "Hello world", "firefox");
    workspace.activate("firefox");
    EXPECT_EQ(finish(tracker.transform()), delivered);
    EXPECT_EQ(pasteboard.string(), "Rewritten.") << "the field may still be reading it";
    exec.advance(TransformationTracker::kTargetReadTime);
    EXPECT_EQ(pasteboard.string(), delivered ? "what the user copied" : "Rewritten.");
  }
}

}  // namespace
}  // namespace voxlet
