// The entity sheet on the offscreen platform over a real entity store in a
// temporary folder and a scripted activity log: hidden types, count order
// with ties, pills, the two modes, clearing, and the log copied as text.

#include <gtest/gtest.h>

#include <QListView>
#include <QMenu>
#include <functional>

#include <ctime>

#include "support/fake_desktop.h"
#include "support/offscreen_application.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "ui/sheets/entity_list_sheet.h"

namespace voxlet {
namespace {

class ScriptedTracker final : public EntityTrackerModel {
 public:
  ScriptedTracker(MainExecutor& main, EntityStore& store) : main_(main), store_(store) {}
  EntityStore& store() override { return store_; }
  const Published<std::vector<EntityActivityEntry>>& activityLog() const override { return log; }
  void clearActivityLog() override {
    main_.post([this] { log = std::vector<EntityActivityEntry>{}; });
  }
  Setting<bool>* extractionSwitch() override { return withSwitch ? &extraction : nullptr; }
  const Published<ModelBootstrapService::EntityModelState>* entityModel() override {
    return withSwitch ? &model : nullptr;
  }
  Published<std::vector<EntityActivityEntry>> log;
  bool withSwitch = false;
  Setting<bool> extraction{[](const bool&) {}, false};
  Published<ModelBootstrapService::EntityModelState> model;

 private:
  MainExecutor& main_;
  EntityStore& store_;
};

struct EntityFixture {
  EntityFixture() { testing::offscreenApplication(); }
  // `times` sightings of one entity, each in a new context.
  void add(const std::string& name, EntityType type, int times = 1, const std::string& app = "") {
    for (int i = 0; i < times; ++i)
      store.addEntities({{name, type, std::nullopt, name + " seen " + std::to_string(i)}}, app);
    main.runUntilIdle();
  }
  std::vector<std::string> names(const EntityListSheet& sheet) {
    std::vector<std::string> out;
    for (const auto& r : sheet.rows()) out.push_back(r->name);
    return out;
  }
  testing::TempHome home;
  testing::VirtualTimeExecutor main;
  EntityStore store{main, [] { return false; }, home.voxlet() / "entities.db", &main};
  ScriptedTracker tracker{main, store};
  testing::FakePasteboard pasteboard;
};

WallTime localTime(int hour, int minute, int second) {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return std::chrono::system_clock::from_time_t(std::mktime(&parts));
}

TEST(EntityListSheetTest, EmptyStoreShowsTheEmptyStateAndAnAllPillOfZero) {
  EntityFixture f;
  EntityListSheet sheet(f.tracker, f.pasteboard, f.main);
  EXPECT_EQ(sheet.body(), EntityListSheet::Body::empty);
  EXPECT_FALSE(sheet.isClearShown());
  const auto pills = sheet.pills();
  ASSERT_EQ(pills.size(), 1u);
  EXPECT_EQ(pills[0].title, "All");
  EXPECT_EQ(pills[0].count, 0);
  EXPECT_TRUE(pills[0].isSelected);
  sheet.resize(600, 520);
  sheet.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/entity_sheet_empty.png"));
}

// While extraction is on and the entity model is not ready, the empty state
// says what its bring-up does or why it stopped, not that selecting works.
TEST(EntityListSheetTest, EmptyHintSaysWhereTheEntityModelStands) {
  using State = ModelBootstrapService::EntityModelState;
  using Kind = State::Kind;
  EntityFixture f;
  f.tracker.withSwitch = true;
  f.tracker.extraction = true;
  EntityListSheet sheet(f.tracker, f.pasteboard, f.main);
  auto hint = [&] { return sheet.findChild<QLabel*>("emptyHint")->text().toStdString(); };
  const std::string truncated = "encoder.mlpackage/model.safetensors: tensor data truncated";
  struct Case {
    State state;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{Kind::downloading, 0.42, {}}, "Downloading the entity model\u2026 42%"},
      {{Kind::loading, 0, {}}, "Loading the entity model\u2026"},
      {{Kind::downloading, 0.5, truncated},
       "The entity model did not load (" + truncated + "):\ndownloading it again\u2026 50%"},
      {{Kind::loading, 1, truncated},
       "The entity model did not load (" + truncated + "):\nloading the copy downloaded again\u2026"},
      {{Kind::failed, 0, "it could not be downloaded (The network connection was lost.)"},
       "The entity model is not available: it could not be downloaded (The network connection was lost.).\nTurn the "
       "switch off and on to try again"},
      {{Kind::loaded, 1, {}}, entityEmptyHint(true)},
  };
  for (const auto& c : cases) {
    f.tracker.model = c.state;
    EXPECT_EQ(hint(), c.says);
    EXPECT_EQ(hint().find("Select text") == std::string::npos, c.state.kind != Kind::loaded) << hint();
  }
  f.tracker.model = State{Kind::failed, 0, "it did not load (" + truncated + ")"};
  f.tracker.extraction = false;
  EXPECT_EQ(hint(), entityEmptyHint(false)) << "switched off, the hint says how to turn it on";
}

// The empty state says where entities come from, and how to turn extraction
// on when it is off; the sheet's switch is the setting itself.
TEST(EntityListSheetTest, EmptyHintFollowsTheExtractionSwitch) {
  EntityFixture f;
  f.tracker.withSwitch = true;
  EntityListSheet sheet(f.tracker, f.pasteboard, f.main);
  auto hint = [&] { return sheet.findChild<QLabel*>("emptyHint")->text().toStdString(); };
  EXPECT_EQ(hint(), entityEmptyHint(false));
  EXPECT_NE(hint().find("Collect entities from selected text"), std::string::npos);
  auto* toggle = sheet.findChild<QAbstractButton*>("entityExtraction");
  ASSERT_TRUE(toggle);
  toggle->click();
  EXPECT_TRUE(f.tracker.extraction.get());
  EXPECT_EQ(hint(), entityEmptyHint(true));
  EXPECT_NE(hint().find("Select text in any application"), std::string::npos);
  f.tracker.extraction = false;  // changed elsewhere
  EXPECT_EQ(hint(), entityEmptyHint(false));
  sheet.resize(600, 520);
  sheet.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/entity_sheet_switch_off.png"));

  // Without a switch (no tracker to drive) the hint still names no key.
  EntityFixture g;
  EntityListSheet bare(g.tracker, g.pasteboard, g.main);
  EXPECT_FALSE(bare.findChild<QAbstractButton*>("entityExtraction"));
  EXPECT_EQ(bare.findChild<QLabel*>("emptyHint")->text().toStdString().find("Right Alt"), std::string::npos);
}

TEST(EntityListSheetTest, HiddenTypesAreStoredButNeverListedOrCounted) {
  EntityFixture f;
  f.add("tomorrow 9am", EntityType::dateTime);
  f.add("May 3", EntityType::date);
  f.add("https://example.org", EntityType::url, 3);
  EntityListSheet sheet(f.tracker, f.pasteboard, f.main);
  EXPECT_TRUE(sheet.isClearShown());
  EXPECT_EQ(sheet.body(), EntityListSheet::Body::entities);  // an empty list, not the empty state
  EXPECT_TRUE(sheet.rows().empty());
  const auto pills = sheet.pills();
  ASSERT_EQ(pills.size(), 1u);
  EXPECT_EQ(pills[0].count, 0);
}

TEST(EntityListSheetTest, CountOrderKeepsTiesInStoreOrderInEveryFilter) {
  EntityFixture f;
  f.add("Ada", EntityType::person, 2);
  f.add("Acme", EntityType::organization, 3);
  f.add("Bob", EntityType::person, 2);
  f.add("Cleo", EntityType::person, 2);
  f.add("Dora", EntityType::person, 1, "Firefox");
  EntityListSheet sheet(f.tracker, f.pasteboard, f.main);

  std::vector<std::string> tiedInStore;
  for (const auto& r : f.store.entities())
    if (r->count == 2) tiedInStore.push_back(r->name);
  ASSERT_EQ(tiedInStore.size(), 3u);
  auto all = f.names(sheet);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front(), "Acme");
  EXPECT_EQ(std::vector<std::string>(all.begin() + 1, all.begin() + 4), tiedInStore);
  EXPECT_EQ(all.back(), "Dora");

  sheet.tapPill(EntityType::person);
  auto people = f.names(sheet);
  EXPECT_EQ(std::vector<std::string>(people.begin(), people.begin() + 3), tiedInStore);
  const auto pills = sheet.pills();
  ASSERT_EQ(pills.size(), 3u);  // All, Person, Org in type order
  EXPECT_EQ(pills[1].title, "Person");
  EXPECT_EQ(pills[1].count, 4);
  EXPECT_TRUE(pills[1].isSelected);
  EXPECT_FALSE(pills[0].isSelected);
  EXPECT_EQ(pills[2].title, "Org");
  EXPECT_EQ(entityCountBadge(12), "12x");
  EXPECT_EQ(entityPillCount(12), "(12)");

  sheet.copyName(0);
  EXPECT_EQ(f.pasteboard.string(), tiedInStore.front());

  // Clear keeps the selection; the list empties once the store has.
  sheet.clearEntities();
  f.main.runUntilIdle();
  EXPECT_EQ(sheet.body(), EntityListSheet::Body::empty);
  EXPECT_EQ(sheet.selectedType(), EntityType::person);
  f.add("Zed Corp", EntityType::organization);
  EXPECT_TRUE(sheet.rows().empty());
  EXPECT_FALSE(sheet.pills()[0].isSelected);
}

// A change of the store moves and adds only the rows it names: nothing is
// laid out afresh, the focused row follows its entity, a type's pill shows
// with its first entity and counts as more come, and the rows stay the
// store's order under every filter; a clear hides them all.
TEST(EntityListSheetTest, StoreChangesMoveAndAddOnlyTheirRows) {
  EntityFixture f;
  f.add("Ada", EntityType::person, 2);
  f.add("Bob", EntityType::person);
  f.add("Cy", EntityType::person);
  EntityListSheet sheet(f.tracker, f.pasteboard, f.main);
  QListView* list = nullptr;
  for (auto* candidate : sheet.findChildren<QListView*>())
    if (candidate->accessibleName() == "Entities") list = candidate;
  ASSERT_TRUE(list);
  int resets = 0;
  QObject::connect(list->model(), &QAbstractItemModel::modelReset, [&] { ++resets; });
  auto listedInStore = [&] {
    std::vector<std::string> out;
    for (const EntityRecord* r : f.store.entities())
      if (isListed(*r, sheet.selectedType())) out.push_back(r->name);
    return out;
  };
  // What the pill row shows (pills being replaced are hidden at once).
  auto pillCounts = [&] {
    std::vector<std::pair<std::string, int>> out;
    for (auto* button : sheet.findChildren<QAbstractButton*>())
      if (const auto* pill = dynamic_cast<FilterPill*>(button); pill && !pill->isHidden())
        out.emplace_back(pill->pill().title, pill->pill().count.value_or(-1));
    return out;
  };
  list->setCurrentIndex(list->model()->index(2, 0));
  ASSERT_EQ(f.names(sheet), (std::vector<std::string>{"Ada", "Bob", "Cy"}));

  // One selection: Cy again (up past Bob), a new person, a new place, a hidden date.
  f.store.addEntities({{"Cy", EntityType::person, std::nullopt, "Cy again"},
                       {"Dee", EntityType::person, std::nullopt, "Dee"},
                       {"Paris", EntityType::place, std::nullopt, "Paris"},
                       {"May 3", EntityType::date, std::nullopt, "May 3"}},
                      "App");
  f.main.runUntilIdle();
  EXPECT_EQ(f.names(sheet), (std::vector<std::string>{"Ada", "Cy", "Bob", "Dee", "Paris"}));
  EXPECT_EQ(f.names(sheet), listedInStore());
  EXPECT_EQ(resets, 0);
  EXPECT_EQ(list->currentIndex().row(), 1) << "the focused row follows its entity";
  EXPECT_EQ(pillCounts(), (std::vector<std::pair<std::string, int>>{{"All", 5}, {"Person", 4}, {"Place", 1}}));

  sheet.tapPill(EntityType::place);
  f.store.addEntities({{"Eve", EntityType::person, std::nullopt, "Eve"},
                       {"Rome", EntityType::place, std::nullopt, "Rome"},
                       {"Paris", EntityType::place, std::nullopt, "Paris again"}},
                      "App");
  f.main.runUntilIdle();
  EXPECT_EQ(f.names(sheet), (std::vector<std::string>{"Paris", "Rome"}));
  EXPECT_EQ(f.names(sheet), listedInStore());
  EXPECT_EQ(pillCounts(), (std::vector<std::pair<std::string, int>>{{"All", 7}, {"Person", 5}, {"Place", 2}}));
  EXPECT_TRUE(sheet.pills()[2].isSelected);

  sheet.tapPill(std::nullopt);
  EXPECT_EQ(f.names(sheet), listedInStore());
  sheet.clearEntities();
  f.main.runUntilIdle();
  EXPECT_TRUE(sheet.rows().empty());
  EXPECT_EQ(pillCounts(), (std::vector<std::pair<std::string, int>>{{"All", 0}}));
  EXPECT_EQ(sheet.body(), EntityListSheet::Body::empty);
  f.add("Zed", EntityType::tech);
  EXPECT_EQ(f.names(sheet), (std::vector<std::string>{"Zed"}));
  EXPECT_EQ(pillCounts(), (std::vector<std::pair<std::string, int>>{{"All", 1}, {"Tech", 1}}));
  EXPECT_EQ(sheet.body(), EntityListSheet::Body::entities);
}

// New sightings reorder the list while the row's menu is open: Copy Name
// still copies the entity the menu was opened on.
TEST(EntityListSheetTest, CopyNameCopiesTheEntityTheMenuOpenedOn) {
  EntityFixture f;
  f.add("Ada", EntityType::person, 3);
  f.add("Bob", EntityType::person, 2);
  EntityListSheet sheet(f.tracker, f.pasteboard, f.main);
  ASSERT_EQ(f.names(sheet), (std::vector<std::string>{"Ada", "Bob"}));
  QMenu menu;
  sheet.fillContextMenu(menu, 1);
  f.add("Cleo", EntityType::person, 4);
  ASSERT_EQ(f.names(sheet)[1], "Ada");
  ASSERT_EQ(menu.actions().size(), 1);
  menu.actions().front()->trigger();
  EXPECT_EQ(f.pasteboard.string(), "Bob");
}

// Both copies leave the user's clipboard as it was when the write did not
// take, and the header says whether each took.
TEST(EntityListSheetTest, ACopyTellsWhetherTheClipboardTookIt) {
  EntityFixture f;
  f.add("Ada", EntityType::person);
  f.tracker.log = std::vector<EntityActivityEntry>{
      {Uuid::random(), localTime(14, 3, 7), "M1", std::nullopt, EntityActivityEntry::Kind::info}};
  EntityListSheet sheet(f.tracker, f.pasteboard, f.main);
  const std::vector<std::pair<const char*, std::function<void()>>> copies = {
      {"name", [&] { sheet.copyName(0); }}, {"log", [&] { sheet.copyLog(); }}};
  for (const auto& [what, copy] : copies) {
    SCOPED_TRACE(what);
    ASSERT_EQ(f.pasteboard.setString("the user's clipboard"), PasteboardWrite::took);
    f.pasteboard.dropWrites();
    copy();
    EXPECT_EQ(f.pasteboard.string(), "the user's clipboard");
    EXPECT_EQ(sheet.copyNote(), "Could not copy to the clipboard");
    f.pasteboard.dropWrites(false);
    copy();
    EXPECT_NE(f.pasteboard.string(), "the user's clipboard");
    EXPECT_EQ(sheet.copyNote(), "Copied");
  }
}

TEST(EntityListSheetTest, ActivityLogCopiesAsLinesAndClears) {
  EntityFixture f;
  f.add("Ada", EntityType::person);
  EntityListSheet sheet(f.tracker, f.pasteboard, f.main);
  sheet.toggleMode();
  EXPECT_EQ(sheet.body(), EntityListSheet::Body::logEmpty);
  EXPECT_FALSE(sheet.isLogActionsShown());
  EXPECT_TRUE(sheet.isClearShown());  // the header's Clear still clears the store

  f.tracker.log = std::vector<EntityActivityEntry>{
      {Uuid::random(), localTime(14, 3, 7), "M1", "D1", EntityActivityEntry::Kind::extraction},
      {Uuid::random(), localTime(9, 15, 0), "M2", std::nullopt, EntityActivityEntry::Kind::info},
  };
  EXPECT_EQ(sheet.body(), EntityListSheet::Body::log);
  EXPECT_TRUE(sheet.isLogActionsShown());
  sheet.copyLog();
  EXPECT_EQ(f.pasteboard.string(), "[14:03:07] M1 \u2014 D1\n[09:15:00] M2");
  EXPECT_EQ(activityLogText({{Uuid::random(), localTime(8, 0, 0), "M", "", EntityActivityEntry::Kind::skipped}}),
            "[08:00:00] M \u2014 ");

  sheet.tapPill(EntityType::person);  // pills work in log mode; the log is not filtered
  EXPECT_EQ(sheet.body(), EntityListSheet::Body::log);
  sheet.resize(600, 520);
  sheet.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/entity_sheet_log.png"));
  sheet.clearLog();
  EXPECT_EQ(sheet.body(), EntityListSheet::Body::log);  // empties on the next turn
  f.main.runUntilIdle();
  EXPECT_EQ(sheet.body(), EntityListSheet::Body::logEmpty);
}

TEST(EntityListSheetTest, GrabOfTheList) {
  EntityFixture f;
  f.add("Ada Lovelace", EntityType::person, 12, "Firefox");
  f.add("Acme Corporation", EntityType::organization, 5);
  f.add("Berlin", EntityType::place, 3, "Slack");
  f.add("Rust", EntityType::tech, 2);
  f.add("+49 30 1234567", EntityType::phone);
  EntityListSheet sheet(f.tracker, f.pasteboard, f.main);
  sheet.resize(600, 520);
  sheet.show();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  sheet.grab().save(QStringLiteral(VOXLET_BINARY_DIR "/entity_sheet_list.png"));
  sheet.hide();
}

}  // namespace
}  // namespace voxlet
