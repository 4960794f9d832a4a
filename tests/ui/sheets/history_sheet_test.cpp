// The history sheet on the offscreen platform over a real SQLite history in
// a temporary folder: which area shows, the live search, Delete and Clear All
// (checked by reopening the database), the card texts, and a failed delete.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>

#include <algorithm>
#include <fstream>
#include <functional>

#include "audio/audio_saving_service.h"
#include "core/history_store.h"
#include "core/sqlite_fixture.h"
#include "core/sqlite_database.h"
#include "support/fake_desktop.h"
#include "support/log_capture.h"
#include "support/offscreen_application.h"
#include "support/temp_home.h"
#include "support/text_contrast.h"
#include "support/virtual_time_executor.h"
#include "ui/sheets/history_sheet.h"
#include "ui/sheets/history_sheet_content.h"
#include "ui/relative_date_text.h"
#include "ui/theme.h"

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
  // A badge's label reads on its tinted fill on the card (WCAG AA).
  for (const HistoryBadge& b : {historyModeBadge(TranscriptionMode::local), historyModeBadge(TranscriptionMode::api),
                                historyModeBadge(TranscriptionMode::mixed), *historyLLMBadge(true)})
    EXPECT_GE(contrastRatio(b.ink, composited(withOpacity(b.color, 0.15), Theme::surface())), 4.5) << b.label;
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

// A screen reader takes the list's current card for the focused control: the
// mark leaves with the focus and comes back with it, on the same card.
TEST(HistorySheetTest, OnlyAListWithTheFocusMarksACardFocused) {
  SheetFixture f;
  const WallTime now = f.main.now();
  f.store->addRecord(makeRecord("oldest", "oldest", now - 30s));
  f.store->addRecord(makeRecord("middle", "middle", now - 20s));
  f.store->addRecord(makeRecord("newest", "newest", now - 10s));
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  sheet.resize(480, 620);
  sheet.show();
  QApplication::setActiveWindow(&sheet);
  QListView* list = sheet.listView();
  QAccessibleInterface* cards = QAccessible::queryAccessibleInterface(list);
  ASSERT_NE(cards, nullptr);
  const auto focusedCards = [&] {
    std::vector<std::string> names;
    for (int i = 0; i < cards->childCount(); ++i)
      if (QAccessibleInterface* card = cards->child(i); card && card->state().focused)
        names.push_back(card->text(QAccessible::Name).toStdString());
    return names;
  };
  list->setFocus(Qt::TabFocusReason);
  if (!list->hasFocus()) GTEST_SKIP() << "no window focus on this platform";
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
  QApplication::sendEvent(list, &down);
  ASSERT_EQ(focusedCards().size(), 1u);
  const std::string second = focusedCards().front();
  EXPECT_EQ(second.rfind("middle", 0), 0u) << second;

  auto* search = sheet.findChild<QLineEdit*>();
  ASSERT_NE(search, nullptr);
  search->setFocus(Qt::BacktabFocusReason);
  EXPECT_TRUE(focusedCards().empty()) << focusedCards().front();
  // A click on a card while the list has no focus leaves no mark either, but
  // makes it the place the keyboard comes back to.
  const QPoint card = list->visualRect(list->model()->index(2, 0)).center();
  QMouseEvent press(QEvent::MouseButtonPress, card, list->viewport()->mapToGlobal(card), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &press);
  QMouseEvent release(QEvent::MouseButtonRelease, card, list->viewport()->mapToGlobal(card), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(list->viewport(), &release);
  QApplication::processEvents();
  EXPECT_TRUE(search->hasFocus());
  EXPECT_TRUE(focusedCards().empty()) << focusedCards().front();

  list->setFocus(Qt::TabFocusReason);
  ASSERT_EQ(focusedCards().size(), 1u);
  EXPECT_EQ(focusedCards().front().rfind("oldest", 0), 0u) << focusedCards().front();
}

TEST(HistorySheetTest, EmptyStoreShowsTheEmptyStateWithoutClearAll) {
  SheetFixture f;
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  EXPECT_EQ(sheet.area(), HistorySheet::Area::empty);
  EXPECT_FALSE(sheet.isClearAllShown());
  sheet.resize(480, 420);
  sheet.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/history_sheet_empty.png"));
}

// A history file that is not a database: the sheet says History could not be
// opened and that nothing is kept, names the file, and the file stays.
TEST(HistorySheetTest, ADamagedHistoryFileIsSaidWhereTheListWouldBe) {
  SheetFixture f;
  const auto damaged = f.dir.path() / "damaged.sqlite";
  const std::string garbage(4096, 'x');
  std::ofstream(damaged) << garbage;
  HistoryStore store(f.main, damaged, &f.main);
  HistorySheet sheet(store, f.pasteboard, f.main);
  auto texts = [](const HistorySheet& s) {
    std::string all;
    for (const QLabel* label : s.findChildren<QLabel*>()) all += label->text().toStdString() + "\n";
    return all;
  };
  EXPECT_EQ(sheet.area(), HistorySheet::Area::empty);
  const std::string shown = texts(sheet);
  EXPECT_NE(shown.find("History could not be opened"), std::string::npos) << shown;
  EXPECT_NE(shown.find("New dictations are not being kept"), std::string::npos) << shown;
  EXPECT_NE(shown.find(damaged.string()), std::string::npos) << shown;
  EXPECT_EQ(shown.find("No transcriptions yet"), std::string::npos) << shown;
  std::ifstream in(damaged);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);

  HistorySheet usual(*f.store, f.pasteboard, f.main);
  EXPECT_EQ(texts(usual).find("could not be opened"), std::string::npos);
}

// A history file SQLite reads only in part: the rows it could read are
// listed, and over them the sheet says, in the damaged file's words, that
// nothing new is kept and the file is left as it is.
TEST(HistorySheetTest, AFileDamagedPartWayIsListedUnderTheDamagedFileNotice) {
  SheetFixture f;
  for (int i = 0; i < 40; ++i)
    f.store->addRecord(makeRecord(std::string(900, static_cast<char>('a' + i % 26)), "", f.main.now() + std::chrono::seconds(i)));
  f.store.reset();
  ASSERT_TRUE(testing::damageMiddleLeafPage(f.db()));
  HistoryStore store(f.main, f.db(), &f.main);
  HistorySheet sheet(store, f.pasteboard, f.main);
  EXPECT_EQ(sheet.area(), HistorySheet::Area::list);
  EXPECT_FALSE(f.listed(sheet).empty());
  const auto* notice = sheet.findChild<QWidget*>("historyUnavailable");
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisibleTo(&sheet));
  std::string said;
  for (const QLabel* label : notice->findChildren<QLabel*>()) said += label->text().toStdString() + "\n";
  EXPECT_NE(said.find("History could not be opened"), std::string::npos) << said;
  EXPECT_NE(said.find(historyUnavailableText(f.db().string(), "database disk image is malformed")), std::string::npos)
      << said;

  // A sound history with rows shows no such notice.
  HistoryStore sound(f.main, f.dir.path() / "sound.sqlite", &f.main);
  sound.addRecord(makeRecord("kept", "kept", f.main.now()));
  HistorySheet usual(sound, f.pasteboard, f.main);
  EXPECT_EQ(usual.area(), HistorySheet::Area::list);
  EXPECT_FALSE(usual.findChild<QWidget*>("historyUnavailable")->isVisibleTo(&usual));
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

  EXPECT_FALSE(sheet.isCopiedShown());
  sheet.copyRecord(1);
  EXPECT_TRUE(sheet.isCopiedShown());
  EXPECT_EQ(f.pasteboard.string(), "text 1");
  EXPECT_EQ(f.pasteboard.types(), std::vector<std::string>{"text/plain"});
  sheet.deleteRecord(1);
  EXPECT_EQ(f.listed(sheet), (std::vector<std::string>{"text 2", "text 0"}));
  EXPECT_TRUE(sheet.isExpanded(expanded));  // the rows around keep their state
  f.main.advance(kHistoryUndoWindow);
  EXPECT_EQ(f.rowsOnDisk(), 2u);

  sheet.setSearchText("text");
  sheet.clearAll();
  EXPECT_EQ(sheet.area(), HistorySheet::Area::noResults);  // the search text stays
  EXPECT_FALSE(sheet.isClearAllShown());
  sheet.setSearchText("");
  EXPECT_EQ(sheet.area(), HistorySheet::Area::empty);
  EXPECT_EQ(f.rowsOnDisk(), 0u);
}

// Copy never costs the user their clipboard: a row without text (a failed or
// cancelled dictation) offers no Copy and writes nothing, and a copy the
// clipboard did not take leaves what was there and says it was not copied.
TEST(HistorySheetTest, CopyIsOfferedOnlyWithTextAndSaysWhetherItTook) {
  SheetFixture f;
  const WallTime now = f.main.now();
  for (const auto status : {TranscriptionStatus::failed, TranscriptionStatus::cancelled}) {
    auto r = makeRecord("", "", now);
    r.status = status;
    f.store->addRecord(r);
  }
  f.store->addRecord(makeRecord("the words", "", now));
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  ASSERT_EQ(f.listed(sheet), (std::vector<std::string>{"the words", "", ""}));
  ASSERT_EQ(f.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
  const int writes = f.pasteboard.writes;
  for (int row : {1, 2}) {
    SCOPED_TRACE(row);
    QMenu menu;
    sheet.fillContextMenu(menu, row);
    for (QAction* action : menu.actions()) EXPECT_NE(action->text(), "Copy");
    sheet.copyRecord(row);
    EXPECT_EQ(f.pasteboard.writes, writes);
    EXPECT_EQ(f.pasteboard.string(), "the user's clipboard");
    EXPECT_EQ(sheet.copyNote(), "");
  }

  f.pasteboard.dropWrites();
  sheet.copyRecord(0);
  EXPECT_EQ(f.pasteboard.string(), "the user's clipboard");
  EXPECT_EQ(sheet.copyNote(), "Could not copy to the clipboard");
  f.pasteboard.dropWrites(false);
  sheet.copyRecord(0);
  EXPECT_EQ(f.pasteboard.string(), "the words");
  EXPECT_EQ(sheet.copyNote(), "Copied");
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
    f.main.advance(kHistoryUndoWindow);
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
  (void)f.store->updateStatus(running.id, TranscriptionStatus::completed, std::string("now it has words"));
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  EXPECT_EQ(f.listed(sheet), (std::vector<std::string>{"newer", "now it has words"}));
  EXPECT_GT(sheet.listView()->visualRect(sheet.listView()->model()->index(1, 0)).height(), emptyHeight);
  sheet.hide();
}

// A deleted row takes its recorded audio with it and leaves the other
// recordings' audio; Clear All asks first, does nothing when refused, and
// once confirmed removes every recording.
TEST(HistorySheetTest, DeletingARowDeletesItsAudioAndClearAllAsksFirst) {
  SheetFixture f;
  const auto mic = f.dir.path() / "mic";
  std::filesystem::create_directories(mic);
  const WallTime start = std::chrono::system_clock::from_time_t(1'800'000'000);
  auto audioAt = [&](int seconds) {
    const auto path = mic / (AudioSavingService::fileStem(start + std::chrono::seconds(seconds)) + ".wav");
    std::ofstream(path) << "RIFF";
    return path;
  };
  f.store->addRecord(makeRecord("first", "", start, 4));
  f.store->addRecord(makeRecord("second", "", start + std::chrono::seconds(60), 4));
  const auto firstAudio = audioAt(6), secondAudio = audioAt(61);
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  sheet.audioFolders = {mic, f.dir.path() / "system"};
  int asked = 0;
  bool answer = false;
  sheet.confirmClearAll = [&] { return ++asked, answer; };

  sheet.deleteRecord(1);  // "first", the older
  EXPECT_EQ(f.listed(sheet), std::vector<std::string>{"second"});
  f.main.advance(kHistoryUndoWindow);
  EXPECT_FALSE(std::filesystem::exists(firstAudio));
  EXPECT_TRUE(std::filesystem::exists(secondAudio));

  sheet.requestClearAll();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(f.rowsOnDisk(), 1u);
  EXPECT_TRUE(std::filesystem::exists(secondAudio));
  answer = true;
  const auto older = audioAt(-3600);  // a recording no row lists any more
  sheet.requestClearAll();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(f.rowsOnDisk(), 0u);
  EXPECT_FALSE(std::filesystem::exists(secondAudio));
  EXPECT_FALSE(std::filesystem::exists(older));
  EXPECT_EQ(sheet.area(), HistorySheet::Area::empty);
}

// Delete (key or menu) takes the card away at once but deletes nothing yet:
// Undo brings it back for a few seconds; the record and its audio go when
// that time is up, when another card is deleted, or when the sheet closes.
TEST(HistorySheetTest, ADeletedRowCanBeUndoneUntilItsTimeIsUp) {
  SheetFixture f;
  const auto mic = f.dir.path() / "mic";
  std::filesystem::create_directories(mic);
  const WallTime start = std::chrono::system_clock::from_time_t(1'800'000'000);
  std::vector<std::filesystem::path> audio;
  for (int i = 0; i < 3; ++i) {
    f.store->addRecord(makeRecord("text " + std::to_string(i), "", start + std::chrono::seconds(60 * i), 4));
    audio.push_back(mic / (AudioSavingService::fileStem(start + std::chrono::seconds(60 * i + 1)) + ".wav"));
    std::ofstream(audio.back()) << "RIFF";
  }
  auto sheet = std::make_unique<HistorySheet>(*f.store, f.pasteboard, f.main);
  sheet->audioFolders = {mic};
  sheet->resize(480, 420);
  sheet->show();
  ASSERT_EQ(f.listed(*sheet), (std::vector<std::string>{"text 2", "text 1", "text 0"}));
  EXPECT_FALSE(sheet->isUndoShown());

  // The Delete key on the focused card.
  sheet->listView()->setCurrentIndex(sheet->listView()->model()->index(1, 0));
  QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
  QApplication::sendEvent(sheet->listView(), &del);
  EXPECT_EQ(f.listed(*sheet), (std::vector<std::string>{"text 2", "text 0"}));
  EXPECT_TRUE(sheet->isUndoShown());
  for (const QSize size : {QSize(480, 420), QSize(900, 800)}) {
    sheet->resize(size);
    QApplication::processEvents();
    sheet->grab().save(QString::fromStdString(std::string(VOXLET_BINARY_DIR "/history_sheet_undo_") +
                                              std::to_string(size.width()) + ".png"));
  }
  f.main.advance(kHistoryUndoWindow - 1s);
  EXPECT_EQ(f.rowsOnDisk(), 3u);
  EXPECT_TRUE(std::filesystem::exists(audio[1]));
  sheet->undoButton()->click();
  EXPECT_EQ(f.listed(*sheet), (std::vector<std::string>{"text 2", "text 1", "text 0"}));
  EXPECT_FALSE(sheet->isUndoShown());
  EXPECT_EQ(sheet->listView()->currentIndex().row(), 1);
  f.main.advance(kHistoryUndoWindow * 2);
  EXPECT_EQ(f.rowsOnDisk(), 3u) << "an undone delete never happens";

  // Not undone: gone with its audio once the time is up, the others kept.
  sheet->deleteRecord(1);
  f.main.advance(kHistoryUndoWindow);
  EXPECT_FALSE(sheet->isUndoShown());
  EXPECT_EQ(f.rowsOnDisk(), 2u);
  EXPECT_FALSE(std::filesystem::exists(audio[1]));
  EXPECT_TRUE(std::filesystem::exists(audio[0]) && std::filesystem::exists(audio[2]));

  // A second delete makes the first final; closing the sheet makes the second final.
  sheet->deleteRecord(0);  // "text 2"
  sheet->deleteRecord(0);  // "text 0", now the first listed
  EXPECT_EQ(f.rowsOnDisk(), 1u);
  EXPECT_FALSE(sheet->isClearAllShown()) << "nothing left to clear once the last is gone";
  EXPECT_EQ(sheet->area(), HistorySheet::Area::empty);
  sheet->undoDelete();
  EXPECT_EQ(f.listed(*sheet), std::vector<std::string>{"text 0"});
  sheet->deleteRecord(0);
  sheet.reset();
  EXPECT_EQ(f.rowsOnDisk(), 0u);
  f.main.advance(kHistoryUndoWindow);  // the closed sheet's timer does nothing
}

// The sheet opens with the focus in the search field, whose own undo would
// take Ctrl+Z: while a deleted card can come back, Ctrl+Z there brings it
// back; with nothing of the sheet's to undo it is the field's again.
TEST(HistorySheetTest, CtrlZInTheSearchFieldBringsBackTheDeletedCard) {
  SheetFixture f;
  const WallTime start = std::chrono::system_clock::from_time_t(1'800'000'000);
  f.store->addRecord(makeRecord("alpha", "", start, 3));
  f.store->addRecord(makeRecord("beta", "", start + 60s, 3));
  HistorySheet* sheet = showHistorySheet(nullptr, *f.store, f.pasteboard, f.main);
  QWidget* window = sheet->window();
  QApplication::setActiveWindow(window);
  auto* search = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(search, nullptr) << "the sheet does not open in the search field";
  auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(search, &down);
    QApplication::sendEvent(search, &up);
  };
  press(Qt::Key_A, Qt::NoModifier, "a");
  ASSERT_EQ(search->text(), "a");
  sheet->deleteRecord(0);
  ASSERT_EQ(f.listed(*sheet), std::vector<std::string>{"alpha"});
  press(Qt::Key_Z, Qt::ControlModifier, QString());
  EXPECT_EQ(f.listed(*sheet), (std::vector<std::string>{"beta", "alpha"}));
  EXPECT_FALSE(sheet->isUndoShown());
  EXPECT_EQ(search->text(), "a") << "the field's text is left alone";
  press(Qt::Key_Z, Qt::ControlModifier, QString());
  EXPECT_EQ(search->text(), "") << "nothing of the sheet's to undo: the field's own undo";
  window->close();
  QApplication::processEvents();
}

// Relative times ("26 sec. ago") are painted afresh as they age while the
// sheet is open.
TEST(HistorySheetTest, RelativeTimesAreRepaintedWhileTheSheetIsOpen) {
  SheetFixture f;
  f.store->addRecord(makeRecord("hello", "", f.main.now()));
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  sheet.resize(480, 420);
  sheet.show();
  QApplication::processEvents();
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  sheet.listView()->viewport()->installEventFilter(&counter);
  QApplication::processEvents();
  counter.paints = 0;
  f.main.advance(kHistoryTimeRefresh);
  QApplication::processEvents();
  EXPECT_GT(counter.paints, 0);
}

// History grows with its window; what it opens at is its smallest.
TEST(HistorySheetTest, TheHistoryWindowCanBeEnlarged) {
  SheetFixture f;
  HistorySheet* sheet = showHistorySheet(nullptr, *f.store, f.pasteboard, f.main);
  QWidget* window = sheet->window();
  EXPECT_EQ(window->size(), QSize(480, 420));
  EXPECT_EQ(window->minimumSize(), QSize(480, 420));
  EXPECT_GT(window->maximumWidth(), 480);
  EXPECT_GT(window->maximumHeight(), 420);
  window->close();
  QApplication::processEvents();
}

TEST(HistorySheetContentTest, ARecordingsAudioSpanEndsWhereTheNextRecordingStarts) {
  const WallTime t = std::chrono::system_clock::from_time_t(1'800'000'000);
  const auto a = makeRecord("a", "", t, 3), b = makeRecord("b", "", t + std::chrono::seconds(20), 2),
             c = makeRecord("c", "", t + std::chrono::seconds(9), 1);
  // Newest first in the list, but the span looks at the times, not the order.
  const TranscriptionRecordList list = {std::make_shared<const TranscriptionRecord>(b),
                                        std::make_shared<const TranscriptionRecord>(a),
                                        std::make_shared<const TranscriptionRecord>(c)};
  const auto spanA = historyRecordingSpan(list, a.id);
  ASSERT_TRUE(spanA);
  EXPECT_EQ(spanA->start, t);
  EXPECT_EQ(spanA->duration, 3);
  EXPECT_EQ(spanA->nextStart, c.timestamp);
  EXPECT_EQ(historyRecordingSpan(list, b.id)->nextStart, std::nullopt);
  EXPECT_FALSE(historyRecordingSpan(list, Uuid::random()));
}

TEST(HistorySheetTest, FailedDeleteIsLoggedAndTheRowStays) {
  SheetFixture f;
  f.store->addRecord(makeRecord("keep me", "", f.main.now()));
  const auto mic = f.dir.path() / "mic";
  std::filesystem::create_directories(mic);
  const auto audio = mic / (AudioSavingService::fileStem(f.main.now()) + ".wav");
  std::ofstream(audio) << "RIFF";
  {
    // Another writer of the file refuses deletions.
    auto db = std::move(SqliteDatabase::open(f.db())).value();
    ASSERT_TRUE(db->exec("CREATE TRIGGER no_delete BEFORE DELETE ON transcriptions "
                         "BEGIN SELECT RAISE(ABORT, 'deletion refused'); END;")
                    .ok());
  }
  testing::LogCapture logs;
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  sheet.audioFolders = {mic};
  sheet.deleteRecord(0);
  f.main.advance(kHistoryUndoWindow);
  EXPECT_EQ(f.listed(sheet), std::vector<std::string>{"keep me"});
  EXPECT_EQ(f.rowsOnDisk(), 1u);
  EXPECT_TRUE(std::filesystem::exists(audio));  // the row stays, and so does its audio
  bool logged = false;
  for (const auto& line : logs.lines())
    logged |= line.find("[History] Delete error: ") == 0 && line.find("deletion refused") != std::string::npos;
  EXPECT_TRUE(logged) << ::testing::PrintToString(logs.lines());
}

// The list's words and the search field's placeholder, while nothing is
// typed, read on their grounds.
TEST(HistorySheetTest, EveryTextReadsOnItsGroundThePlaceholderIncluded) {
  SheetFixture f;
  f.store->addRecord(makeRecord("Call Dana about the budget", "call dana about the budget", f.main.now() - 5min));
  HistorySheet sheet(*f.store, f.pasteboard, f.main);
  sheet.resize(480, 420);
  sheet.show();
  auto* search = sheet.findChild<QLineEdit*>();
  ASSERT_NE(search, nullptr);
  ASSERT_EQ(search->placeholderText(), kHistorySearchPlaceholder);
  EXPECT_EQ(testing::faintTexts(&sheet), std::vector<std::string>{});
  sheet.hide();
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
  sheet.copyRecord(0);
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  sheet.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/history_sheet_copied.png"));
  sheet.hide();
}

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

// A row's text summary: words once completed, its standing otherwise.
TEST(HistorySheetContentTest, UnfinishedRowsSayWhereTheyStandInsteadOfZeroWords) {
  const struct {
    TranscriptionStatus status;
    const char* text;
    const char* reason;
    const char* summary;
    bool unfinished;
  } cases[] = {
      {TranscriptionStatus::completed, "two words", "", "2 words", false},
      {TranscriptionStatus::completed, "", "", "0 words", false},
      {TranscriptionStatus::cancelled, "", "", "Cancelled", true},
      {TranscriptionStatus::cancelled, "partial text", "", "Cancelled", true},
      // A recording with no speech in it: what the window said, not a cancel.
      {TranscriptionStatus::cancelled, "", "No speech detected", "No speech detected", true},
      // The microphone went away: what it heard was delivered, and why it ended is said.
      {TranscriptionStatus::completed, "two words", "Recording stopped: the microphone went away",
       "2 words · Recording stopped: the microphone went away", false},
      {TranscriptionStatus::cancelled, "", "Recording stopped: the microphone went away",
       "Recording stopped: the microphone went away", true},
      {TranscriptionStatus::failed, "", "", "Failed", true},
      {TranscriptionStatus::inProgress, "so far", "", "In progress", false},
  };
  for (const auto& c : cases) {
    TranscriptionRecord r;
    r.status = c.status;
    r.correctedText = c.text;
    r.failureReason = c.reason;
    EXPECT_EQ(historyTextSummary(r), c.summary) << c.summary << " " << c.text;
    EXPECT_EQ(historyRowUnfinished(c.status), c.unfinished) << c.summary;
  }
}

// A card is named as it reads: its text, or the failure it shows, then the
// summary and the time.
TEST(HistorySheetContentTest, ACardIsNamedByItsTextOrFailureItsSummaryAndItsTime) {
  const WallTime now = std::chrono::system_clock::now();
  const struct {
    TranscriptionStatus status;
    const char* text;
    std::optional<std::string> failure;
    std::string name;
  } cases[] = {
      {TranscriptionStatus::completed, "two words", std::nullopt, "two words, 2 words, 5 min. ago"},
      {TranscriptionStatus::failed, "", "No speech model is loaded.", "No speech model is loaded., Failed, 5 min. ago"},
      {TranscriptionStatus::failed, "", std::nullopt, "Failed, 5 min. ago"},
      {TranscriptionStatus::cancelled, "partial text", std::nullopt, "partial text, Cancelled, 5 min. ago"},
  };
  for (const auto& c : cases) {
    TranscriptionRecord r;
    r.status = c.status;
    r.correctedText = c.text;
    r.timestamp = now - std::chrono::minutes(5);
    EXPECT_EQ(historyRowAccessibleName(r, c.failure, now), c.name);
  }
}

// Rows whose transcription never finished and whose audio is kept offer
// Transcribe again on the card and in the menu; a click on the button runs
// it once for that row (the card shows it under way), a failure shows on the
// card, and a click beside the button still expands the card.
struct TranscribeAgainSheet : SheetFixture {
  TranscribeAgainSheet() {
    std::filesystem::create_directories(mic());
    cancelled = add("", TranscriptionStatus::cancelled, 0, true);
    failed = add("", TranscriptionStatus::failed, 100, true);
    gone = add("", TranscriptionStatus::cancelled, 200, false);
    completed = add("done text", TranscriptionStatus::completed, 300, true);
    sheet.audioFolders = {mic()};
    sheet.runTranscribeAgain = [this](const Uuid& id, std::function<void(const Status&)> done) {
      runs.push_back(id);
      finish = std::move(done);
    };
    sheet.resize(480, 620);
    sheet.show();
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
  }
  std::filesystem::path mic() const { return dir.path() / "mic"; }
  Uuid add(const std::string& text, TranscriptionStatus status, int at, bool keepAudio) {
    TranscriptionRecord r = makeRecord(text, text, start + std::chrono::seconds(at), 3);
    r.status = status;
    store->addRecord(r);
    if (keepAudio) std::ofstream(mic() / (AudioSavingService::fileStem(r.timestamp + std::chrono::seconds(4)) + ".wav")) << "RIFF";
    return r.id;
  }
  int rowOf(const Uuid& id) const {
    for (size_t i = 0; i < sheet.filteredRecords().size(); ++i)
      if (sheet.filteredRecords()[i]->id == id) return static_cast<int>(i);
    return -1;
  }
  const TranscriptionRecord& record(const Uuid& id) const { return *sheet.filteredRecords()[static_cast<size_t>(rowOf(id))]; }
  void click(QPoint at) {
    QWidget* viewport = sheet.listView()->viewport();
    QMouseEvent press(QEvent::MouseButtonPress, at, viewport->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, viewport->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(viewport, &press);
    QApplication::sendEvent(viewport, &release);
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
  }
  QRectF button(const Uuid& id) const {
    const QModelIndex index = sheet.listView()->model()->index(rowOf(id), 0);
    auto* delegate = static_cast<HistoryRowDelegate*>(sheet.listView()->itemDelegate());
    return delegate->transcribeAgainButton(sheet.listView()->visualRect(index), record(id));
  }
  QStringList menuOf(const Uuid& id) {
    QMenu menu;
    sheet.fillContextMenu(menu, rowOf(id));
    QStringList texts;
    for (QAction* a : menu.actions()) texts << a->text();
    return texts;
  }

  const WallTime start = std::chrono::system_clock::from_time_t(1'800'000'000);
  HistorySheet sheet{*store, pasteboard, main};
  Uuid cancelled, failed, gone, completed;
  std::vector<Uuid> runs;
  std::function<void(const Status&)> finish;
};

TEST(HistorySheetTest, UnfinishedRowsWithKeptAudioOfferTranscribeAgain) {
  TranscribeAgainSheet f;
  for (const Uuid& id : {f.cancelled, f.failed}) {
    EXPECT_TRUE(f.sheet.offersTranscribeAgain(f.record(id)));
    EXPECT_FALSE(f.button(id).isEmpty());
    EXPECT_TRUE(f.menuOf(id).contains(kHistoryTranscribeAgain));
  }
  for (const Uuid& id : {f.gone, f.completed}) {
    EXPECT_FALSE(f.sheet.offersTranscribeAgain(f.record(id)));
    EXPECT_TRUE(f.button(id).isEmpty());
    EXPECT_FALSE(f.menuOf(id).contains(kHistoryTranscribeAgain));
  }
  // Without a way to run it, nothing is offered.
  HistorySheet bare(*f.store, f.pasteboard, f.main);
  bare.audioFolders = {f.mic()};
  EXPECT_FALSE(bare.offersTranscribeAgain(f.record(f.cancelled)));
  f.sheet.hide();
}

TEST(HistorySheetTest, TheButtonRunsTranscribeAgainOnceAndShowsAFailure) {
  TranscribeAgainSheet f;
  const QRectF button = f.button(f.failed);
  ASSERT_FALSE(button.isEmpty());
  const int heightBefore = f.sheet.listView()->visualRect(f.sheet.listView()->model()->index(f.rowOf(f.failed), 0)).height();
  f.click(button.center().toPoint());
  EXPECT_EQ(f.runs, std::vector<Uuid>{f.failed});
  EXPECT_FALSE(f.sheet.isExpanded(f.failed));
  EXPECT_TRUE(f.sheet.isTranscribingAgain(f.failed));
  EXPECT_TRUE(f.button(f.failed).isEmpty());  // under way: no button to press twice
  f.click(button.center().toPoint());
  f.sheet.transcribeAgain(f.failed);
  EXPECT_EQ(f.runs.size(), 1u);

  f.finish(Error("Could not read 2027-01-15_08-00-04.wav: the file is cut short"));
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
  EXPECT_FALSE(f.sheet.isTranscribingAgain(f.failed));
  EXPECT_EQ(f.sheet.transcribeAgainError(f.failed), "Could not read 2027-01-15_08-00-04.wav: the file is cut short");
  EXPECT_GT(f.sheet.listView()->visualRect(f.sheet.listView()->model()->index(f.rowOf(f.failed), 0)).height(),
            heightBefore);
  f.sheet.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/history_sheet_transcribe_again.png"));

  // A click beside the button is the card's own: it expands.
  const QRectF again = f.button(f.failed);
  ASSERT_FALSE(again.isEmpty());
  f.click(QPoint(static_cast<int>(again.right()) + 80, static_cast<int>(again.center().y())));
  EXPECT_TRUE(f.sheet.isExpanded(f.failed));
  EXPECT_EQ(f.runs.size(), 1u);

  // A retry clears the old error; success leaves none.
  f.click(again.center().toPoint());
  EXPECT_EQ(f.runs.size(), 2u);
  EXPECT_FALSE(f.sheet.transcribeAgainError(f.failed));
  f.finish(Status::success());
  EXPECT_FALSE(f.sheet.transcribeAgainError(f.failed));
  f.sheet.hide();
}

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

// Opened as the application opens it (shown first, Transcribe again wired
// after), every card is as tall as what it draws: the button and the reason
// of a failed card push the next card down rather than cover it.
TEST(HistorySheetTest, CardsHoldTheirButtonAndReasonWhenWiredAfterShowing) {
  SheetFixture f;
  const WallTime start = std::chrono::system_clock::from_time_t(1'800'000'000);
  const auto mic = f.dir.path() / "mic";
  std::filesystem::create_directories(mic);
  TranscriptionRecord failed = makeRecord("", "", start, 5.8, "", TranscriptionMode::api);
  failed.status = TranscriptionStatus::failed;
  failed.failureReason = "Connection failed: Connection refused";
  f.store->addRecord(failed);
  std::ofstream(mic / (AudioSavingService::fileStem(start + std::chrono::seconds(2)) + ".wav")) << "RIFF";
  f.store->addRecord(makeRecord("after the failure", "after the failure", start + std::chrono::minutes(1)));

  HistorySheet* sheet = showHistorySheet(nullptr, *f.store, f.pasteboard, f.main);
  sheet->audioFolders = {mic};
  sheet->runTranscribeAgain = [](const Uuid&, std::function<void(const Status&)>) {};
  for (int i = 0; i < 5; ++i) QApplication::processEvents();

  QListView* list = sheet->listView();
  auto* delegate = static_cast<HistoryRowDelegate*>(list->itemDelegate());
  ASSERT_EQ(list->model()->rowCount(), 2);
  const QModelIndex failedRow = list->model()->index(1, 0);
  EXPECT_FALSE(delegate->transcribeAgainButton(list->visualRect(failedRow), *sheet->filteredRecords()[1]).isEmpty());
  EXPECT_EQ(sheet->failureShown(*sheet->filteredRecords()[1]), "Connection failed: Connection refused");
  // A screen reader hears the card's reason and time, not only "Failed".
  EXPECT_EQ(failedRow.data(Qt::AccessibleTextRole).toString().toStdString(),
            "Connection failed: Connection refused, Failed, " + abbreviatedRelativeTime(start, sheet->clock().now()));
  QStyleOptionViewItem option;
  for (int row = 0; row < 2; ++row) {
    const QModelIndex index = list->model()->index(row, 0);
    EXPECT_EQ(list->visualRect(index).height(), delegate->sizeHint(option, index).height()) << "row " << row;
  }
  sheet->window()->grab().save(QStringLiteral(VOXLET_BINARY_DIR "/history_sheet_failed_row.png"));
  sheet->window()->close();
}

}  // namespace
}  // namespace voxlet
