// The history sheet on the offscreen platform over a real SQLite history in
// a temporary folder: which area shows, the live search, Delete and Clear All
// (checked by reopening the database), the card texts, and a failed delete.

#include <gtest/gtest.h>

#include <QMenu>

#include <algorithm>
#include <functional>

#include "core/history_store.h"
#include "core/sqlite_database.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "support/offscreen_application.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "ui/history_sheet.h"
#include "ui/history_sheet_content.h"
#include "ui/relative_date_text.h"

namespace voxlet {
namespace {

TranscriptionRecord makeRecord(const std::string& corrected, const std::string& original, WallTime at,
                               double duration = 1.5, std::string app = "", TranscriptionMode mode = TranscriptionMode::local,
                               bool llm = false) {
  TranscriptionRecord r;
  r.id = Uuid::random();
  r.timestamp = at;
  r.duration = duration;
  r.correctedText = corrected;
  r.originalText = original;
  r.appContext = std::move(app);
  r.mode = mode;
  r.wasLLMApplied = llm;
  return r;
}

struct SheetFixture {
  SheetFixture() { testing::offscreenApplication(); }
  std::filesystem::path db() const { return dir.path() / "history.sqlite"; }
  size_t rowsOnDisk() {
    testing::VirtualTimeExecutor other;
    HistoryStore reopened(other, db(), &other);
    return reopened.records().get().size();
  }
  std::vector<std::string> listed(const HistorySheet& sheet) {
    std::vector<std::string> texts;
    for (const auto& r : sheet.filteredRecords()) texts.push_back(r->correctedText);
    return texts;
  }
  testing::TempDir dir;
  testing::VirtualTimeExecutor main;
  std::unique_ptr<HistoryStore> store = std::make_unique<HistoryStore>(main, db(), &main);
  testing::FakePasteboard pasteboard;
};

TEST(HistorySheetContentTest, WordCountsDurationsAndBadges) {
  const std::pair<const char*, int64_t> words[] = {
      {"", 0}, {"one", 1}, {"one  two", 2}, {"a\nb", 1}, {"  lead and trail  ", 3}, {"tab\tseparated words", 2},
  };
  for (const auto& [text, count] : words) EXPECT_EQ(historyWordCount(text), count) << text;
  EXPECT_EQ(historyWordsText("word"), "1 words");
  const std::pair<double, const char*> durations[] = {{0, "0.0s"}, {12.34, "12.3s"}, {12.36, "12.4s"}, {61, "61.0s"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(historyDurationText(seconds), text) << seconds;
  EXPECT_EQ(historyNoResultsText("x"), "No results for \"x\"");
  EXPECT_EQ(historyModeBadge(TranscriptionMode::local).label, "Local");
  EXPECT_EQ(historyModeBadge(TranscriptionMode::api).label, "API");
  EXPECT_EQ(historyModeBadge(TranscriptionMode::mixed).label, "Mixed");
  EXPECT_FALSE(historyLLMBadge(false).has_value());
  EXPECT_EQ(historyLLMBadge(true)->label, "LLM");
}

TEST(HistorySheetContentTest, AbbreviatedRelativeTimes) {
  const WallTime now = std::chrono::system_clock::from_time_t(1'800'000'000);
  const std::pair<long, const char*> cases[] = {
      {0, "0 sec. ago"},      {12, "12 sec. ago"},   {300, "5 min. ago"}, {7200, "2 hr. ago"},
      {86400, "1 day ago"},   {3 * 86400, "3 days ago"}, {14 * 86400, "2 wk. ago"}, {400 * 86400, "1 yr. ago"},
      {-300, "in 5 min."},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(abbreviatedRelativeTime(now - std::chrono::seconds(seconds), now), text) << seconds;
}

TEST(HistorySheetTest, EmptyStoreShowsTheEmptyStateWithoutClearAll) {
  SheetFixture f;
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  EXPECT_EQ(sheet.area(), HistorySheet::Area::empty);
  EXPECT_FALSE(sheet.isClearAllShown());
  sheet.resize(480, 420);
  sheet.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/history_sheet_empty.png"));
}

TEST(HistorySheetTest, SearchLooksAtTheCorrectedTextOnlyIgnoringCase) {
  SheetFixture f;
  const WallTime now = f.main.now();
  f.store->addRecord(makeRecord("the other one", "no match here", now - 30s));
  f.store->addRecord(makeRecord("fixed text", "hello in the original only", now - 20s));
  f.store->addRecord(makeRecord("well hello there", "well hello there", now - 10s));
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  EXPECT_EQ(sheet.area(), HistorySheet::Area::list);
  EXPECT_TRUE(sheet.isClearAllShown());
  EXPECT_EQ(f.listed(sheet).size(), 3u);

  sheet.setSearchText("HELLO");
  EXPECT_EQ(f.listed(sheet), std::vector<std::string>{"well hello there"});
  sheet.setSearchText("zq");
  EXPECT_EQ(sheet.area(), HistorySheet::Area::noResults);
  EXPECT_EQ(sheet.noResultsText(), "No results for \"zq\"");
  EXPECT_TRUE(sheet.isClearAllShown());
  sheet.setSearchText(" ");  // blanks are a real query
  EXPECT_EQ(f.listed(sheet).size(), 3u);
  sheet.setSearchText("  ");
  EXPECT_EQ(sheet.area(), HistorySheet::Area::noResults);
  sheet.setSearchText("");
  EXPECT_EQ(f.listed(sheet).size(), 3u);
}

TEST(HistorySheetTest, DeleteRemovesExactlyOneRowAndCopyWritesTheTextAlone) {
  SheetFixture f;
  const WallTime now = f.main.now();
  for (int i = 0; i < 3; ++i) f.store->addRecord(makeRecord("text " + std::to_string(i), "", now - std::chrono::seconds(i)));
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  ASSERT_EQ(f.listed(sheet), (std::vector<std::string>{"text 2", "text 1", "text 0"}));
  sheet.toggleExpanded(0);
  const Uuid expanded = sheet.filteredRecords()[0]->id;

  sheet.copyRecord(1);
  EXPECT_EQ(f.pasteboard.string(), "text 1");
  EXPECT_EQ(f.pasteboard.types(), std::vector<std::string>{"text/plain"});
  sheet.deleteRecord(1);
  EXPECT_EQ(f.listed(sheet), (std::vector<std::string>{"text 2", "text 0"}));
  EXPECT_TRUE(sheet.isExpanded(expanded));  // the rows around keep their state
  EXPECT_EQ(f.rowsOnDisk(), 2u);

  sheet.setSearchText("text");
  sheet.clearAll();
  EXPECT_EQ(sheet.area(), HistorySheet::Area::noResults);  // the search text stays
  EXPECT_FALSE(sheet.isClearAllShown());
  sheet.setSearchText("");
  EXPECT_EQ(sheet.area(), HistorySheet::Area::empty);
  EXPECT_EQ(f.rowsOnDisk(), 0u);
}

// The menu opens on a row; before an action is chosen a recording adds a row
// on top or the search changes what is listed. The actions still act on the
// record the menu was opened on.
TEST(HistorySheetTest, ContextMenuActionsActOnTheRecordTheMenuOpenedOn) {
  struct Case {
    const char* name;
    std::function<void(SheetFixture&, HistorySheet&)> meanwhile;
  };
  const std::vector<Case> cases = {
      {"a recording starts",
       [](SheetFixture& f, HistorySheet&) {
         f.store->addRecord(makeRecord("", "", f.main.now() + std::chrono::seconds(5)));
         f.main.runUntilIdle();
       }},
      {"the search changes", [](SheetFixture&, HistorySheet& sheet) { sheet.setSearchText("odd"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SheetFixture f;
    const WallTime now = f.main.now();
    for (const char* text : {"odd 2", "even 1", "odd 0"})  // each added on top
      f.store->addRecord(makeRecord(text, "", now));
    HistorySheet sheet(*f.store, f.pasteboard, f.main);
    ASSERT_EQ(f.listed(sheet), (std::vector<std::string>{"odd 0", "even 1", "odd 2"}));
    QMenu menu;
    sheet.fillContextMenu(menu, 1);
    c.meanwhile(f, sheet);
    ASSERT_NE(sheet.filteredRecords()[1]->correctedText, "even 1");
    const auto actions = menu.actions();
    const auto action = [&](const QString& text) {
      for (QAction* a : actions)
        if (a->text() == text) return a;
      return static_cast<QAction*>(nullptr);
    };
    ASSERT_TRUE(action("Copy") && action("Delete"));
    action("Copy")->trigger();
    EXPECT_EQ(f.pasteboard.string(), "even 1");
    action("Delete")->trigger();
    f.main.runUntilIdle();
    std::vector<std::string> left;
    for (const auto& r : f.store->records().get()) left.push_back(r->correctedText);
    EXPECT_EQ(std::count(left.begin(), left.end(), "even 1"), 0);
    EXPECT_EQ(left.size(), c.name[0] == 'a' ? 3u : 2u);
  }
}

TEST(HistorySheetTest, ARecordingInProgressUpdatesItsRowInPlace) {
  SheetFixture f;
  TranscriptionRecord running = makeRecord("", "", f.main.now());
  running.status = TranscriptionStatus::inProgress;
  f.store->addRecord(running);
  f.store->addRecord(makeRecord("newer", "", f.main.now() + 1s));
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  sheet.resize(480, 420);
  sheet.show();
  QApplication::processEvents();
  const QModelIndex row = sheet.listView()->model()->index(1, 0);
  const int emptyHeight = sheet.listView()->visualRect(row).height();
  f.store->updateStatus(running.id, TranscriptionStatus::completed, std::string("now it has words"));
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(f.listed(sheet), (std::vector<std::string>{"newer", "now it has words"}));
  EXPECT_GT(sheet.listView()->visualRect(sheet.listView()->model()->index(1, 0)).height(), emptyHeight);
  sheet.hide();
}

TEST(HistorySheetTest, FailedDeleteIsLoggedAndTheRowStays) {
  SheetFixture f;
  f.store->addRecord(makeRecord("keep me", "", f.main.now()));
  {
    // Another writer of the file refuses deletions.
    auto db = std::move(SqliteDatabase::open(f.db())).value();
    ASSERT_TRUE(db->exec("CREATE TRIGGER no_delete BEFORE DELETE ON transcriptions "
                         "BEGIN SELECT RAISE(ABORT, 'deletion refused'); END;")
                    .ok());
  }
  testing::LogCapture logs;
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  sheet.deleteRecord(0);
  EXPECT_EQ(f.listed(sheet), std::vector<std::string>{"keep me"});
  EXPECT_EQ(f.rowsOnDisk(), 1u);
  bool logged = false;
  for (const auto& line : logs.lines())
    logged |= line.find("[History] Delete error: ") == 0 && line.find("deletion refused") != std::string::npos;
  EXPECT_TRUE(logged) << ::testing::PrintToString(logs.lines());
}

TEST(HistorySheetTest, GrabOfTheList) {
  SheetFixture f;
  const WallTime now = f.main.now();
  f.store->addRecord(makeRecord("Ship the release notes before the review on Thursday.", "ship the release notes before the review on thursday",
                                now - 3h, 6.42, "org.gnome.TextEditor", TranscriptionMode::local, true));
  f.store->addRecord(makeRecord("A longer dictation that runs over more than two lines in the card so that the collapsed row "
                                "shows only the first two lines and cuts the rest of this sentence off at the end.",
                                "A longer dictation that runs over more than two lines in the card so that the collapsed row "
                                "shows only the first two lines and cuts the rest of this sentence off at the end.",
                                now - 26h, 12.34, "", TranscriptionMode::api));
  f.store->addRecord(makeRecord("Call Dana about the budget", "call dana about the budget", now - 5min, 2.0,
                                "firefox", TranscriptionMode::mixed));
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  sheet.resize(480, 420);
  sheet.show();
  sheet.toggleExpanded(0);
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  sheet.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/history_sheet_list.png"));
  sheet.hide();
}

}  // namespace
}  // namespace voxlet
