// The tray popover: its rules as tables, and the view on the offscreen
// platform with a scripted application state, a fake pasteboard, a real
// defaults file and virtual time.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <ctime>

#include "platform/secret_store.h"
#include "platform/user_defaults.h"
#include "support/fake_desktop.h"
#include "support/offscreen_application.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "ui/key_hints.h"
#include "app/transcriber_availability.h"
#include "ui/menu_bar/menu_bar_popover_content.h"
#include "ui/menu_bar/menu_bar_popover_view.h"
#include "ui/theme.h"

namespace voxlet {
namespace {

class ScriptedPopoverModel final : public MenuBarPopoverModel {
 public:
  Published<RecordingState> stateValue;
  Published<double> duration{0};
  Published<TranscriptionRecordList> records;
  Published<bool> loaded{true};
  int starts = 0;
  int stops = 0;
  const Published<RecordingState>& state() const override { return stateValue; }
  const Published<double>& recordingDuration() const override { return duration; }
  const Published<TranscriptionRecordList>& historyRecords() const override { return records; }
  const Published<bool>& isModelLoaded() const override { return loaded; }
  bool isModelLoading() const override { return loading; }
  std::optional<std::string> nothingToTranscribe() const override { return notReady; }
  bool loading = true;
  std::optional<std::string> notReady;
  Published<std::optional<double>> download;
  const Published<std::optional<double>>* speechModelDownload() const override { return &download; }
  Published<DeliveryOutcome> delivered{DeliveryOutcome::copied};
  const Published<DeliveryOutcome>* deliveryOutcome() const override { return &delivered; }
  void startRecording() override { ++starts; }
  void stopRecording() override { ++stops; }
};

TranscriptionRecordPtr record(const std::string& text, WallTime at,
                              TranscriptionStatus status = TranscriptionStatus::completed) {
  TranscriptionRecord r;
  r.id = Uuid::random();
  r.timestamp = at;
  r.correctedText = text;
  r.originalText = text;
  r.status = status;
  return std::make_shared<const TranscriptionRecord>(r);
}

// Noon today, local time: far from the day's edges.
WallTime localNoon() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  parts.tm_hour = 12;
  parts.tm_min = 0;
  parts.tm_sec = 0;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

TEST(MenuBarPopoverContentTest, StatusTitlesSubtitlesAndColours) {
  struct Case {
    RecordingState state;
    bool loaded;
    const char* title;
    std::string subtitle;
    QColor color;
    PopoverRecordAction action;
  };
  const Case cases[] = {
      {RecordingState::idle(), true, "Ready", "Press Right Super to record", Theme::accent(), PopoverRecordAction::start},
      {RecordingState::idle(), false, "Loading...", "Preparing model", Theme::accent(), PopoverRecordAction::start},
      {RecordingState::recording(), true, "Recording", "Listening to you...", Theme::recording(),
       PopoverRecordAction::stop},
      {RecordingState::transcribing(), true, "Transcribing...", "Transcribing audio", Theme::accent(),
       PopoverRecordAction::none},
      {RecordingState::enhancing(), true, "Enhancing...", "Polishing text with AI", Theme::accent(),
       PopoverRecordAction::none},
      {RecordingState::done("x"), true, "Done", "Copied to clipboard", Theme::success(), PopoverRecordAction::start},
      {RecordingState::error("Mic gone"), true, "Error", "Mic gone", Theme::error(), PopoverRecordAction::start},
      // A refusal that says to wait for the download is no error.
      {RecordingState::error(downloadUnderWayReason(0.05)), false, "Downloading...",
       "You can record when the download finishes (5%)", Theme::accent(), PopoverRecordAction::start},
  };
  for (const auto& c : cases) {
    const auto s = popoverStatus(c.state, c.loaded, RecordKey::rightSuper);
    EXPECT_EQ(s.title, c.title) << c.state.statusString();
    EXPECT_EQ(s.subtitle, c.subtitle) << c.state.statusString();
    EXPECT_EQ(s.color, c.color) << c.state.statusString();
    EXPECT_EQ(popoverRecordAction(c.state), c.action) << c.state.statusString();
  }
  // A recording whose microphone went away records nothing until it is back.
  const auto waiting = popoverStatus(RecordingState::recording(), true, RecordKey::rightSuper, true, std::nullopt,
                                     std::nullopt, DeliveryOutcome::copied, RecordKeyReach::everywhere, std::nullopt,
                                     HistoryKept::all, true);
  EXPECT_EQ(waiting.subtitle, kMicrophoneWaitingText);
  EXPECT_EQ(waiting.color, Theme::warning());
}

// "Done" says what became of the text, never "Copied" when it was not.
TEST(MenuBarPopoverContentTest, DoneSaysWhatBecameOfTheText) {
  const std::pair<DeliveryOutcome, const char*> cases[] = {
      {DeliveryOutcome::pasted, "Pasted into the active app"},
      {DeliveryOutcome::copied, "Copied to clipboard"},
      {DeliveryOutcome::pastedAndCopied, "Pasted and copied to clipboard"},
      {DeliveryOutcome::pressPaste, "Copied — press Ctrl+V"},
      {DeliveryOutcome::notOnClipboard, "Could not put the text on the clipboard — it is in History"},
      {DeliveryOutcome::none, "Transcription complete"},
  };
  for (const auto& [outcome, subtitle] : cases) {
    const auto s = popoverStatus(RecordingState::done("x"), true, RecordKey::rightSuper, true, std::nullopt,
                                 std::nullopt, outcome);
    EXPECT_EQ(s.title, "Done");
    EXPECT_EQ(s.subtitle, subtitle);
  }
}

// The idle hint and the toggle hint follow the record key of the settings.
TEST(MenuBarPopoverContentTest, HintsNameTheChosenRecordKey) {
  const std::pair<RecordKey, const char*> cases[] = {
      {RecordKey::rightSuper, "Right Super"}, {RecordKey::rightCtrl, "Right Ctrl"}, {RecordKey::menu, "Menu"}};
  for (const auto& [key, name] : cases) {
    EXPECT_EQ(popoverStatus(RecordingState::idle(), true, key).subtitle, std::string("Press ") + name + " to record");
    EXPECT_EQ(toggleHint(key), std::string(name) + " to toggle");
  }
}

// Where the key's taps cannot be read, the popover never offers the key as
// the way to record.
TEST(MenuBarPopoverContentTest, AKeyThatCannotBeReadIsNotOffered) {
  struct Case {
    RecordKeyReach reach;
    const char* subtitle;
    const char* toggle;
  };
  const Case cases[] = {
      {RecordKeyReach::everywhere, "Press Right Super to record", "Right Super to toggle"},
      {RecordKeyReach::x11WindowsOnly, "Press Right Super to record (X11 windows only)", "Right Super: X11 only"},
      {RecordKeyReach::nowhere, "Right Super cannot be read here: bind voxlet --toggle to a shortcut",
       "Bind voxlet --toggle"},
  };
  for (const Case& c : cases) {
    const auto s = popoverStatus(RecordingState::idle(), true, RecordKey::rightSuper, true, std::nullopt,
                                 std::nullopt, DeliveryOutcome::copied, c.reach);
    EXPECT_EQ(s.subtitle, c.subtitle);
    EXPECT_EQ(toggleHint(RecordKey::rightSuper, c.reach), c.toggle);
  }
}

// A key that would start nothing is not offered beside the Record button:
// with no model, or while the first one downloads, the hint row stays empty.
TEST(MenuBarPopoverContentTest, TheKeyHintWaitsUntilARecordingCanStart) {
  for (const auto reach : {RecordKeyReach::everywhere, RecordKeyReach::x11WindowsOnly, RecordKeyReach::nowhere}) {
    EXPECT_EQ(popoverKeyHint(RecordKey::rightSuper, reach, true), toggleHint(RecordKey::rightSuper, reach));
    EXPECT_EQ(popoverKeyHint(RecordKey::rightSuper, reach, false), "");
  }
}

// Parakeet fetched in place of a missing chosen model: the popover and the
// tray tooltip name the model that comes and the one it stands in for, as
// the window heads the same download; loaded, the popover is ready again.
TEST(MenuBarPopoverContentTest, AStandInDownloadSaysWhichModelComesAndForWhich) {
  const auto idle = RecordingState::idle();
  const std::string notReady = kNoTranscriberAuto;
  struct Case {
    StandInDownload standIn;
    const char* title;
    const char* subtitle;
    const char* tooltipLine;
  };
  const Case cases[] = {
      {{"Parakeet", "Whisper Turbo", 0.18, false}, "Downloading Parakeet",
       "18% \u00b7 Stands in for Whisper Turbo until that model is downloaded",
       "Downloading Parakeet (18%), standing in for Whisper Turbo"},
      {{"Parakeet", "Whisper Large", -1, false}, "Downloading Parakeet",
       "Stands in for Whisper Large until that model is downloaded", "Downloading Parakeet, standing in for Whisper Large"},
      {{"Parakeet", "Whisper Turbo", 0.5, true}, "Converting Parakeet",
       "50% \u00b7 Stands in for Whisper Turbo until that model is downloaded",
       "Converting Parakeet (50%), standing in for Whisper Turbo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    for (const bool loading : {true, false}) {
      const auto s = popoverStatus(idle, false, RecordKey::rightSuper, loading, notReady, std::nullopt,
                                   DeliveryOutcome::copied, RecordKeyReach::everywhere, c.standIn);
      EXPECT_EQ(s.title, c.title);
      EXPECT_EQ(s.subtitle, c.subtitle);
    }
    EXPECT_EQ(trayTooltip("Voxlet: Idle", c.standIn), std::string("Voxlet: Idle\n") + c.tooltipLine);
  }
  EXPECT_EQ(trayTooltip("Voxlet: Idle", std::nullopt), "Voxlet: Idle");
  const StandInDownload standIn{"Parakeet", "Whisper Turbo", 0.18, false};
  EXPECT_EQ(popoverStatus(idle, true, RecordKey::rightSuper, false, std::nullopt, std::nullopt, DeliveryOutcome::copied,
                          RecordKeyReach::everywhere, standIn)
                .title,
            "Ready");
  EXPECT_EQ(popoverStatus(RecordingState::recording(), false, RecordKey::rightSuper, false, std::nullopt,
                          std::nullopt, DeliveryOutcome::copied, RecordKeyReach::everywhere, standIn)
                .title,
            "Recording");
}

// Idle says "Loading..." only while a model loads; with nothing that could
// transcribe it says why instead.
TEST(MenuBarPopoverContentTest, IdleStatusFollowsTheModelAndWhatCanTranscribe) {
  const auto idle = RecordingState::idle();
  EXPECT_EQ(popoverStatus(idle, false, RecordKey::rightSuper, true).title, "Loading...");
  EXPECT_EQ(popoverStatus(idle, false, RecordKey::rightSuper, false).title, "Ready");  // the cloud takes it
  const auto notReady = popoverStatus(idle, false, RecordKey::rightSuper, false, std::string(kNoTranscriberAuto));
  EXPECT_EQ(notReady.title, "Not ready");
  EXPECT_EQ(notReady.subtitle, kNoTranscriberAuto);
  EXPECT_EQ(notReady.color, Theme::warning());
  // The start-up is fetching the speech model: that is the news, with how far it is.
  const auto fetching =
      popoverStatus(idle, false, RecordKey::rightSuper, false, std::string(kNoTranscriberAuto), 0.724);
  EXPECT_EQ(fetching.title, "Downloading...");
  EXPECT_EQ(fetching.subtitle, "Speech model: 72%. You can record as soon as the download finishes.");
  EXPECT_EQ(fetching.color, Theme::accent());
  // With a cloud address recording works already: Ready stays.
  EXPECT_EQ(popoverStatus(idle, false, RecordKey::rightSuper, false, std::nullopt, 0.724).title, "Ready");
}

TEST(MenuBarPopoverContentTest, RelativeTimes) {
  const WallTime now = std::chrono::system_clock::from_time_t(1'800'000'000);
  const std::pair<long, const char*> cases[] = {
      {0, "now"},       {59, "now"},     {60, "1m"},      {3599, "59m"}, {3600, "1h"},
      {86399, "23h"},   {86400, "1d"},   {864000, "10d"}, {-30, "now"},  {-7200, "now"},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(popoverRelativeTime(now - std::chrono::seconds(seconds), now), text) << seconds;
  EXPECT_EQ(popoverVersionText("1.4.0"), "v1.4.0");
  EXPECT_EQ(popoverVersionText(""), "v?");
}

TEST(MenuBarPopoverContentTest, FiveNewestCompletedRecordsAreListedAndCountedAsListed) {
  const WallTime noon = localNoon();
  TranscriptionRecordList records;
  records.push_back(record("still talking", noon, TranscriptionStatus::inProgress));
  for (int i = 7; i >= 1; --i) records.push_back(record("text " + std::to_string(i), noon - std::chrono::minutes(i)));
  records.insert(records.begin() + 3, record("gone", noon, TranscriptionStatus::cancelled));
  records.insert(records.begin() + 5, record("", noon));
  records.push_back(record("yesterday", noon - std::chrono::hours(24)));

  const auto recent = popoverRecentRecords(records);
  std::vector<std::string> texts;
  for (const auto& r : recent) texts.push_back(r->correctedText);
  EXPECT_EQ(texts, (std::vector<std::string>{"text 7", "text 6", "text 5", "text 4", "text 3"}));
  // Counted as listed: not the one in progress, the cancelled one, the one
  // without text, nor (today) yesterday's.
  EXPECT_EQ(popoverTodayCount(records, noon), 7);
  EXPECT_EQ(popoverTotalCount(records), 8);
  EXPECT_EQ(popoverTodayCount({}, noon), 0);
  EXPECT_EQ(popoverTotalCount({}), 0);
}

struct PopoverFixture {
  PopoverFixture() : defaults(home.path() / "defaults.json") { testing::offscreenApplication(); }
  std::unique_ptr<MenuBarPopoverView> makeView(PopoverActions actions = {}) {
    auto view = std::make_unique<MenuBarPopoverView>(main, model, settings, pasteboard, std::move(actions), "1.2.3");
    return view;
  }
  testing::TempDir home;
  testing::VirtualTimeExecutor main;
  UserDefaults defaults;
  MemorySecretStore secrets;
  AppSettings settings{defaults, secrets};
  testing::FakePasteboard pasteboard;
  std::shared_ptr<ScriptedPopoverModel> model = std::make_shared<ScriptedPopoverModel>();
};

void click(QWidget& widget, QPointF at) {
  QMouseEvent press(QEvent::MouseButtonPress, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget.mapToGlobal(at), Qt::LeftButton, Qt::NoButton, {});
  QApplication::sendEvent(&widget, &press);
  QApplication::sendEvent(&widget, &release);
}

TEST(MenuBarPopoverViewTest, CopyingAThenBWithinTheMarkTimeKeepsBMarked) {
  PopoverFixture f;
  const WallTime now = f.main.now();
  auto a = record("alpha", now - std::chrono::minutes(2));
  auto b = record("beta", now - std::chrono::minutes(1));
  f.model->records = TranscriptionRecordList{b, a};
  auto view = f.makeView();
  const auto rows = view->layout().recentRows;
  ASSERT_EQ(rows.size(), 2u);

  click(*view, rows[1].center());  // A
  EXPECT_EQ(f.pasteboard.string(), "alpha");
  EXPECT_EQ(view->copiedId(), a->id);
  f.main.advance(std::chrono::milliseconds(1000));
  click(*view, rows[0].center());  // B
  EXPECT_EQ(f.pasteboard.string(), "beta");
  f.main.advance(std::chrono::milliseconds(600));  // A's reset has run
  EXPECT_EQ(view->copiedId(), b->id);
  f.main.advance(std::chrono::milliseconds(1000));  // B's own reset
  EXPECT_EQ(view->copiedId(), std::nullopt);
}

// A row's copy that the clipboard did not take leaves what was there, and the
// row says so (to a screen reader too) instead of "Copied".
TEST(MenuBarPopoverViewTest, ACopyTheClipboardDidNotTakeSaysSo) {
  PopoverFixture f;
  auto a = record("alpha", f.main.now() - std::chrono::minutes(1));
  f.model->records = TranscriptionRecordList{a};
  auto view = f.makeView();
  auto row = [&](const QString& name) {
    for (auto* b : view->findChildren<QAbstractButton*>())
      if (b->accessibleName() == name) return true;
    return false;
  };
  ASSERT_EQ(f.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  f.pasteboard.dropWrites();
  click(*view, view->layout().recentRows.at(0).center());
  EXPECT_EQ(f.pasteboard.string(), "the user's clipboard");
  EXPECT_EQ(view->lastCopy(), PasteboardWrite::failed);
  EXPECT_TRUE(row("Could not copy to the clipboard: alpha"));
  f.pasteboard.dropWrites(false);
  click(*view, view->layout().recentRows.at(0).center());
  EXPECT_EQ(f.pasteboard.string(), "alpha");
  EXPECT_TRUE(row("Copied: alpha"));
  f.main.advance(kPopoverCopiedMarkDuration);
  EXPECT_TRUE(row("Copy: alpha"));
}

// The popover opens with the keyboard's focus on Record, ringed, also when
// Tab had left it elsewhere the time before.
TEST(MenuBarPopoverViewTest, RecordHasTheFocusAndItsRingWhenThePopoverOpens) {
  PopoverFixture f;
  auto view = f.makeView();
  auto control = [&](const QString& name) -> QAbstractButton* {
    for (auto* b : view->findChildren<QAbstractButton*>())
      if (b->accessibleName() == name) return b;
    return nullptr;
  };
  QAbstractButton* record = control("Record");
  QAbstractButton* quit = control("Quit");
  ASSERT_TRUE(record && quit);
  for (int opening = 0; opening < 2; ++opening) {
    view->show();
    QApplication::setActiveWindow(view.get());
    QApplication::processEvents();
    EXPECT_TRUE(record->hasFocus()) << "opening " << opening;
    EXPECT_TRUE(showsFocusRing(*record)) << "opening " << opening;
    quit->setFocus(Qt::TabFocusReason);
    view->hide();
  }
}

TEST(MenuBarPopoverViewTest, AutoPasteSwitchPersistsInTheDefaultsFile) {
  PopoverFixture f;
  auto view = f.makeView();
  ASSERT_TRUE(f.settings.autoPasteToActiveApp.get());
  click(*view, view->layout().autoPasteSwitch.center());
  EXPECT_FALSE(f.settings.autoPasteToActiveApp.get());
  EXPECT_FALSE(UserDefaults(f.home.path() / "defaults.json").boolForKey("autoPasteToActiveApp"));
  click(*view, view->layout().autoPasteSwitch.center());
  EXPECT_TRUE(UserDefaults(f.home.path() / "defaults.json").boolForKey("autoPasteToActiveApp"));
}

TEST(MenuBarPopoverViewTest, RecordButtonFollowsTheStateAndFooterActionsRunLater) {
  PopoverFixture f;
  int opened = 0, settingsOpened = 0, quits = 0, leaves = 0;
  auto view = f.makeView({[&] { ++opened; }, [&] { ++settingsOpened; }, [&] { ++quits; }});
  view->onLeave = [&] { ++leaves; };
  const auto l = view->layout();
  click(*view, l.recordButton.center());
  EXPECT_EQ(f.model->starts, 1);
  f.model->stateValue = RecordingState::recording();
  click(*view, l.recordButton.center());
  EXPECT_EQ(f.model->stops, 1);
  f.model->stateValue = RecordingState::transcribing();
  click(*view, l.recordButton.center());
  EXPECT_EQ(f.model->starts + f.model->stops, 2);

  click(*view, l.openButton.center());
  click(*view, l.settingsButton.center());
  EXPECT_EQ(opened + settingsOpened, 0);  // posted, not run inside the click
  f.main.runUntilIdle();
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(settingsOpened, 1);
  EXPECT_EQ(leaves, 2);
  click(*view, l.quitButton.center());
  EXPECT_EQ(quits, 1);
}

// The footer: "Quit" reads as a live control (WCAG AA against the band) and
// the version keeps a margin above the popover's bottom edge.
TEST(MenuBarPopoverViewTest, FooterTextsReadAndKeepClearOfTheEdge) {
  PopoverFixture f;
  auto view = f.makeView();
  const auto l = view->layout();
  const QImage shot = view->grab().toImage();
  const QColor band = Theme::surface();
  auto darkest = [&](const QRectF& area) {
    double best = 1;
    const QRect r = area.toAlignedRect().intersected(shot.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) best = std::max(best, contrastRatio(shot.pixelColor(x, y), band));
    return best;
  };
  EXPECT_GE(darkest(l.quitButton), 4.5) << "Quit looks disabled";
  int lowestInk = -1;
  for (int y = shot.height() - 1; y >= static_cast<int>(l.footer.top()) && lowestInk < 0; --y)
    for (int x = 0; x < shot.width(); ++x)
      if (contrastRatio(shot.pixelColor(x, y), band) > 1.2) {
        lowestInk = y;
        break;
      }
  ASSERT_GE(lowestInk, 0) << "no version text";
  EXPECT_GE(shot.height() - 1 - lowestInk, 6) << "the version touches the bottom edge";
  EXPECT_EQ(l.footer.left(), 0);
  EXPECT_EQ(l.footer.width(), view->width());
}

TEST(MenuBarPopoverViewTest, TodayCountFollowsTheNumberOfRecords) {
  PopoverFixture f;
  auto view = f.makeView();
  EXPECT_EQ(view->cachedTodayCount(), 0);
  view->show();  // appearing counts
  EXPECT_EQ(view->cachedTodayCount(), 0);
  f.model->records = TranscriptionRecordList{record("one", f.main.now())};
  EXPECT_EQ(view->cachedTodayCount(), 1);
  // A row that completes counts from then on, the number of rows unchanged.
  const auto talking = record("two", f.main.now(), TranscriptionStatus::inProgress);
  f.model->records = TranscriptionRecordList{talking, record("one", f.main.now())};
  EXPECT_EQ(view->cachedTodayCount(), 1);
  f.model->records = TranscriptionRecordList{record("two", f.main.now()), record("one", f.main.now())};
  EXPECT_EQ(view->cachedTodayCount(), 2);
  view->hide();
}

// The painted hint row left of the automatic-paste switch: the key is named
// once a recording can start, and not before (no model, or its download).
TEST(MenuBarPopoverViewTest, TheHintRowNamesNoKeyWhileNothingCanTranscribe) {
  PopoverFixture f;
  auto view = f.makeView();
  auto hasInk = [&] {
    const auto l = view->layout();  // the status card grows with its reason
    const QImage shot = view->grab().toImage();
    // Clear of the Record button's shadow above.
    const QRect row = QRectF(0, l.autoPasteSwitch.top() + 5, l.autoPasteSwitch.left() - 8,
                             l.autoPasteSwitch.height() - 5)
                          .toAlignedRect()
                          .intersected(shot.rect());
    for (int y = row.top(); y <= row.bottom(); ++y)
      for (int x = row.left(); x <= row.right(); ++x)
        if (contrastRatio(shot.pixelColor(x, y), Theme::background()) > 1.2) return true;
    return false;
  };
  EXPECT_TRUE(hasInk()) << "no key hint once the model is there";
  f.model->notReady = std::string(kNoTranscriberAuto);
  f.model->loaded = false;
  EXPECT_FALSE(hasInk()) << "a key offered with no model";
  f.model->download = 0.3;
  EXPECT_FALSE(hasInk()) << "a key offered while the model downloads";
}

TEST(MenuBarPopoverViewTest, GrabsOfTheStates) {
  PopoverFixture f;
  const WallTime now = f.main.now();
  TranscriptionRecordList records;
  const char* texts[] = {"Schedule the design review for Thursday afternoon", "Buy oat milk",
                         "The quarterly numbers look better than expected, send them to Dana",
                         "Remember to call the dentist", "Ship it", "too old to be listed"};
  for (int i = 0; i < 6; ++i) records.push_back(record(texts[i], now - std::chrono::minutes(i * 47 + 1)));
  f.model->records = records;
  auto view = f.makeView();
  view->show();
  const auto dir = std::filesystem::path(VOXLET_BINARY_DIR);
  EXPECT_TRUE(view->grab().save(QString::fromStdString((dir / "popover_idle.png").string())));
  f.model->stateValue = RecordingState::recording();
  f.model->duration = 75.9;
  view->copyRecord(records[1]);
  EXPECT_TRUE(view->grab().save(QString::fromStdString((dir / "popover_recording.png").string())));
  f.model->stateValue = RecordingState::error("No microphone found; check the sound settings");
  f.settings.autoPasteToActiveApp = false;
  EXPECT_TRUE(view->grab().save(QString::fromStdString((dir / "popover_error.png").string())));
  // A long reason takes the lines it needs; the recent rows make room.
  f.model->stateValue = RecordingState::error(kNoTranscriberAuto);
  view->update();
  EXPECT_TRUE(view->grab().save(QString::fromStdString((dir / "popover_not_ready_error.png").string())));
  f.model->notReady = kNoTranscriberAuto;
  f.model->loaded = false;
  f.model->stateValue = RecordingState::idle();
  EXPECT_TRUE(view->grab().save(QString::fromStdString((dir / "popover_not_ready_idle.png").string())));
  f.model->download = 0.72;
  EXPECT_EQ(view->currentStatus().title, "Downloading...");
  EXPECT_TRUE(view->grab().save(QString::fromStdString((dir / "popover_downloading_idle.png").string())));
  f.model->download = std::nullopt;
  f.model->notReady = std::nullopt;
  f.model->loaded = true;
  f.model->stateValue = RecordingState::done("Buy oat milk");
  for (const auto& [outcome, name] : {std::pair{DeliveryOutcome::pasted, "pasted"},
                                      std::pair{DeliveryOutcome::pressPaste, "press_paste"},
                                      std::pair{DeliveryOutcome::notOnClipboard, "not_on_clipboard"},
                                      std::pair{DeliveryOutcome::pastedAndCopied, "pasted_and_copied"}}) {
    f.model->delivered = outcome;
    EXPECT_EQ(view->currentStatus().subtitle, deliveryStatusText(outcome));
    EXPECT_TRUE(view->grab().save(QString::fromStdString((dir / ("popover_done_" + std::string(name) + ".png")).string())));
  }
  view->hide();
}

}  // namespace
}  // namespace voxlet
