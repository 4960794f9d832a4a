#include "core/entity_store.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/sqlite_fixture.h"
#include "core/transcription_record.h"
#include "platform/files.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using testing::querySql;

ExtractedEntity entity(std::string name, EntityType type, std::optional<std::string> context = std::nullopt,
                       std::optional<std::string> subcategory = std::nullopt) {
  return {std::move(name), type, std::move(subcategory), std::move(context)};
}

class EntityStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<EntityStore> open(Executor* queueHost = nullptr) {
    return std::make_unique<EntityStore>(
        exec, [this] { return modelsLoaded.load(); }, queueHost ? queueHost : &exec);
  }
  std::filesystem::path dbFile() const { return home.voxlet() / "entities.db"; }
  const EntityRecord* find(const EntityStore& store, const std::string& name, EntityType type) {
    for (const EntityRecord* r : store.entities())
      if (r->name == name && r->type == type) return r;
    return nullptr;
  }

  testing::TempHome home;
  testing::VirtualTimeExecutor exec;
  testing::LogCapture logs;
  std::atomic<bool> modelsLoaded{false};
};

TEST_F(EntityStoreTest, UpsertCountsOnlyNewContexts) {
  auto store = open();
  EXPECT_EQ(EntityStore::defaultPath(), dbFile());
  store->addEntities({entity("Berlin", EntityType::place, "flying to Berlin", "city")}, "Firefox");
  exec.runUntilIdle();
  const EntityRecord first = *find(*store, "Berlin", EntityType::place);
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(first.confirmedBy, "apple");
  EXPECT_EQ(first.firstSeen, exec.now());

  exec.advance(10s);
  modelsLoaded = true;
  store->addEntities({entity("Berlin", EntityType::place, "flying to Berlin"), entity("Berlin", EntityType::place)},
                     "Thunderbird");
  exec.runUntilIdle();
  EXPECT_EQ(*find(*store, "Berlin", EntityType::place), first);  // same or no context: nothing changes

  store->addEntities({entity("Berlin", EntityType::place, "Berlin again")}, "Slack");
  exec.runUntilIdle();
  EntityRecord expected = first;
  expected.count = 2;
  expected.context = "Berlin again";
  expected.lastSeen = exec.now();
  expected.sourceApp = "Slack";
  EXPECT_EQ(*find(*store, "Berlin", EntityType::place), expected);
  EXPECT_EQ(querySql(dbFile(), "SELECT count, context, source_app, subcategory, confirmed_by FROM entities;"),
            (std::vector<testing::SqlRow>{{"2", "Berlin again", "Slack", "city", "apple"}}));

  // Another type or another letter case is another row.
  store->addEntities({entity("Berlin", EntityType::organization, "Berlin GmbH"), entity("berlin", EntityType::place)},
                     "Slack");
  exec.runUntilIdle();
  EXPECT_EQ(store->entities().size(), 3u);
  EXPECT_EQ(find(*store, "berlin", EntityType::place)->confirmedBy, "gliner2");
  EXPECT_EQ(querySql(dbFile(), "SELECT count(*) FROM entities;")[0][0], "3");

  // The file holds what the list shows.
  store.reset();
  auto reopened = open();
  EXPECT_EQ(*find(*reopened, "Berlin", EntityType::place), expected);
  EXPECT_EQ(reopened->entities().size(), 3u);
}

// One call is one change of the list, made in place: a selection of thirty
// entities tells its subscribers once, with the ids it added and updated, the
// records already listed keep their addresses, and the list is back in count
// order at once.
TEST_F(EntityStoreTest, ACallLandsAsOneChangeInCountOrder) {
  (void)ensureDirectory(dbFile().parent_path());
  auto store = open();
  store.reset();
  testing::execSql(dbFile(),
                   "INSERT INTO entities (name, type, count, first_seen, last_seen, context) VALUES "
                   "('Ada', 'person', 5, 1, 1, 'a'), ('Bob', 'person', 4, 1, 1, 'b');");
  store = open();
  std::vector<EntityListChange> changes;
  auto told = store->changes().connect([&](const EntityListChange& c) { changes.push_back(c); });
  const EntityRecord* ada = store->entities()[0];
  const EntityRecord* bob = store->entities()[1];
  const int64_t adaId = ada->id;

  std::vector<ExtractedEntity> selection;
  for (int i = 0; i < 30; ++i) selection.push_back(entity("Name " + std::to_string(i), EntityType::place, "ctx"));
  selection.push_back(entity("Bob", EntityType::person, "b2"));
  selection.push_back(entity("Bob", EntityType::person, "b3"));
  store->addEntities(selection, "App");
  exec.runUntilIdle();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_FALSE(changes[0].reset);
  EXPECT_EQ(changes[0].added.size(), 30u);
  EXPECT_EQ(changes[0].updated, (std::vector<int64_t>{bob->id}));
  ASSERT_EQ(store->entities().size(), 32u);
  EXPECT_EQ(store->entities()[0], bob);  // 6 now, ahead of Ada's 5 at once
  EXPECT_EQ(store->entities()[0]->count, 6);
  EXPECT_EQ(store->entities()[1], ada);
  EXPECT_EQ(store->entities()[2]->name, "Name 0");
  EXPECT_EQ(store->entities()[31]->name, "Name 29");
  EXPECT_EQ(store->entity(changes[0].added[5]), store->entities()[7]);
  EXPECT_EQ(store->count(EntityType::place), 30u);
  EXPECT_EQ(store->count(EntityType::person), 2u);

  // Nothing written, nothing told.
  store->addEntities({entity("Ada", EntityType::person, "a")}, "App");
  store->addEntities({}, "App");
  exec.runUntilIdle();
  EXPECT_EQ(changes.size(), 1u);

  store->clearAll();
  exec.runUntilIdle();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[1].reset);
  EXPECT_EQ(store->count(EntityType::place), 0u);
  EXPECT_EQ(store->entity(adaId), nullptr);
}

// Changes placed into the list one pass at a time give the order a stable
// sort by count would give after every call: equal counts keep the order
// they had.
TEST_F(EntityStoreTest, ReorderingMatchesAStableSortAfterEveryCall) {
  auto store = open();
  std::vector<std::pair<std::string, int>> expected;  // name and count, in list order
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % bound;
  };
  for (int call = 0; call < 60; ++call) {
    std::vector<ExtractedEntity> batch;
    std::vector<std::string> names;
    for (uint32_t k = next(6) + 1; k > 0; --k) {
      const std::string name = "E" + std::to_string(next(25));
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      names.push_back(name);
      batch.push_back(entity(name, EntityType::tech, "call " + std::to_string(call)));
    }
    store->addEntities(batch, "App");
    exec.runUntilIdle();
    for (const auto& name : names) {
      auto it = std::find_if(expected.begin(), expected.end(), [&](const auto& e) { return e.first == name; });
      if (it == expected.end()) expected.emplace_back(name, 1);
      else ++it->second;
    }
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::vector<std::pair<std::string, int>> listed;
    for (const EntityRecord* r : store->entities()) listed.emplace_back(r->name, r->count);
    ASSERT_EQ(listed, expected) << "after call " << call;
  }
}

TEST_F(EntityStoreTest, LoadSkipsUnknownRowsAndFillsDefaults) {
  (void)ensureDirectory(dbFile().parent_path());
  // A nullable table as an older or hand-edited file might have it.
  testing::execSql(dbFile(),
                   "CREATE TABLE entities (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, type TEXT, subcategory "
                   "TEXT, context TEXT, count INTEGER DEFAULT 1, first_seen REAL, last_seen REAL, source_app TEXT, "
                   "confirmed_by TEXT, UNIQUE(name, type));"
                   "INSERT INTO entities VALUES (1, 'Kept', 'tech', NULL, NULL, 3, 10, 20, NULL, NULL);"
                   "INSERT INTO entities VALUES (2, 'Wrong type', 'Person', NULL, NULL, 9, 10, 20, 'x', 'x');"
                   "INSERT INTO entities VALUES (3, NULL, 'person', NULL, NULL, 8, 10, 20, 'x', 'x');"
                   "INSERT INTO entities VALUES (4, 'No type', NULL, NULL, NULL, 7, 10, 20, 'x', 'x');"
                   "INSERT INTO entities VALUES (5, 'Top', 'url', 'web', 'see it', 4, 10, 20, 'Firefox', 'gliner2');");
  auto store = open();
  const auto& list = store->entities();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->name, "Top");
  EXPECT_EQ(list[0]->displayType(), "URL/web");
  EXPECT_EQ(list[1]->id, 1);
  EXPECT_EQ(list[1]->sourceApp, "");
  EXPECT_EQ(list[1]->confirmedBy, "apple");
  EXPECT_EQ(list[1]->subcategory, std::nullopt);
  EXPECT_EQ(list[1]->firstSeen, wallTimeFromSecondsSince1970(10));
  EXPECT_TRUE(logs.contains("[App] Loaded 2 entities from database"));
  EXPECT_EQ(querySql(dbFile(), "SELECT count(*) FROM entities;")[0][0], "5");  // skipped rows stay in the file
}

TEST_F(EntityStoreTest, EntitiesOfTypeSortByCount) {
  auto store = open();
  store->addEntities({entity("A", EntityType::person), entity("B", EntityType::person), entity("X", EntityType::tech)},
                     "App");
  exec.runUntilIdle();
  store->addEntities({entity("B", EntityType::person, "one")}, "App");
  exec.runUntilIdle();
  std::vector<std::string> names;
  for (const auto& r : store->entities(EntityType::person)) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "A"}));
  EXPECT_TRUE(store->entities(EntityType::event).empty());
}

TEST_F(EntityStoreTest, ClearAllEmptiesFileAndListAndIdsKeepCounting) {
  auto store = open();
  store->addEntities({entity("A", EntityType::person), entity("B", EntityType::place)}, "App");
  exec.runUntilIdle();
  int64_t highest = store->entities().back()->id;
  store->clearAll();
  exec.runUntilIdle();
  EXPECT_TRUE(store->entities().empty());
  EXPECT_TRUE(logs.contains("[App] Cleared all entities"));
  EXPECT_EQ(querySql(dbFile(), "SELECT count(*) FROM entities;")[0][0], "0");
  store->addEntities({entity("A", EntityType::person)}, "App");
  exec.runUntilIdle();
  EXPECT_GT(store->entities()[0]->id, highest);
}

TEST_F(EntityStoreTest, DisplayTypeJoinsTheSubcategory) {
  const std::tuple<EntityType, std::optional<std::string>, const char*> cases[] = {
      {EntityType::place, "city", "Place/city"},
      {EntityType::place, "", "Place"},
      {EntityType::organization, std::nullopt, "Org"},
      {EntityType::dateTime, std::nullopt, "DateTime"},
  };
  for (const auto& [type, sub, text] : cases) {
    EntityRecord r;
    r.type = type;
    r.subcategory = sub;
    EXPECT_EQ(r.displayType(), text);
  }
  for (EntityType type : kAllEntityTypes) EXPECT_EQ(entityTypeFromRaw(rawValue(type)), type);
  EXPECT_EQ(entityTypeFromRaw("Person"), std::nullopt);
}

TEST_F(EntityStoreTest, CorruptFileIsReportedAndLeftUntouched) {
  (void)ensureDirectory(dbFile().parent_path());
  const std::string garbage(2048, 'z');
  ASSERT_TRUE(writeFileAtomically(dbFile(), garbage).ok());
  auto store = open();
  EXPECT_TRUE(logs.contains("[App] Entities database is unreadable (file is not a database)"));
  store->addEntities({entity("A", EntityType::person, "ctx")}, "App");
  store->clearAll();
  exec.runUntilIdle();
  EXPECT_TRUE(logs.contains("[App] Database not open"));
  EXPECT_TRUE(store->entities().empty());
  store.reset();
  EXPECT_EQ(*readFile(dbFile()), garbage);
}

TEST_F(EntityStoreTest, QueueOnItsOwnThreadHopsBackToMain) {
  auto store = std::make_unique<EntityStore>(exec, [] { return true; });
  store->addEntities({entity("Threaded", EntityType::concept_, "ctx")}, "App");
  EXPECT_TRUE(exec.runUntil([&] { return store->entities().size() == 1; }));
  EXPECT_EQ(store->entities()[0]->confirmedBy, "gliner2");
  store->addEntities({entity("Dropped with the store", EntityType::concept_)}, "App");
  store.reset();  // queued work finishes or is dropped; nothing touches the gone store
  exec.runUntilIdle();
}

}  // namespace
}  // namespace voxlet
