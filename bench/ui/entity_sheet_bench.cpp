// The entity store and sheet at 10,000 and 100,000 stored entities, on the
// offscreen platform: the main thread's share of one selection of thirty
// entities (twenty new, ten seen again) with the sheet closed and with it
// open (the change, then the laid-out and painted sheet), and opening the
// sheet (built, shown, painted). The database's writes run on their own
// queue, outside the timing. max_turn_ms: the longest turn of the event
// loop after each step.
// Goals at 100,000: a selection under 100 ms of the main thread with the
// sheet open or closed, opening under 200 ms.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <map>
#include <memory>

#include "event_loop_turns.h"
#include "core/entity_store.h"
#include "core/sqlite_database.h"
#include "platform/log.h"
#include "support/fake_desktop.h"
#include "support/offscreen_application.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "ui/sheets/entity_list_sheet.h"

namespace voxlet {
namespace {

constexpr EntityType kTypes[] = {EntityType::person, EntityType::organization, EntityType::place,
                                 EntityType::product, EntityType::tech,        EntityType::event};

class Tracker final : public EntityTrackerModel {
 public:
  explicit Tracker(EntityStore& store) : store_(store) {}
  EntityStore& store() override { return store_; }
  const Published<std::vector<EntityActivityEntry>>& activityLog() const override { return log_; }
  void clearActivityLog() override {}

 private:
  EntityStore& store_;
  Published<std::vector<EntityActivityEntry>> log_;
};

// A store of `size` entities, counts 1 to 8, in a home of its own.
struct Stored {
  explicit Stored(int size) : size(size) {
    setLogSink([](std::string_view) {});
    testing::offscreenApplication();
    { EntityStore create(main, [] { return true; }, &db); }
    auto file = std::move(SqliteDatabase::open(EntityStore::defaultPath())).value();
    Status filled = file->transaction([&]() -> Status {
      auto insert = VOXLET_TRY(file->prepare(
          "INSERT INTO entities (name, type, context, count, first_seen, last_seen, source_app, confirmed_by) "
          "VALUES (?, ?, ?, ?, 1.7e9, 1.7e9, 'Firefox', 'gliner2');"));
      for (int i = 0; i < size; ++i) {
        VOXLET_TRY_STATUS(insert.bind(1, "Entity " + std::to_string(i)));
        VOXLET_TRY_STATUS(insert.bind(2, rawValue(kTypes[i % std::size(kTypes)])));
        VOXLET_TRY_STATUS(insert.bind(3, "seen in text number " + std::to_string(i)));
        VOXLET_TRY_STATUS(insert.bind(4, 1 + (i * 7919) % 8));
        auto step = insert.step();
        if (!step.ok()) return step.error();
        VOXLET_TRY_STATUS(insert.reset());
      }
      return Status::success();
    });
    if (!filled.ok()) std::abort();
    store = std::make_unique<EntityStore>(main, [] { return true; }, &db);
    tracker = std::make_unique<Tracker>(*store);
  }

  // Thirty entities of one selection: twenty new, ten stored ones in a new context.
  std::vector<ExtractedEntity> selection() {
    ++selections;
    std::vector<ExtractedEntity> found;
    const std::string context = "selection " + std::to_string(selections);
    for (int i = 0; i < 20; ++i)
      found.push_back({"New " + std::to_string(selections) + "-" + std::to_string(i), kTypes[i % 6], std::nullopt,
                       context});
    for (int i = 0; i < 10; ++i) {
      const int stored = (selections * 131 + i * 977) % size;
      found.push_back({"Entity " + std::to_string(stored), kTypes[stored % 6], std::nullopt, context});
    }
    return found;
  }

  int size;
  int selections = 0;
  testing::TempHome home;
  testing::VirtualTimeExecutor main;
  testing::VirtualTimeExecutor db;  // the database queue's work, run outside the timing
  testing::FakePasteboard pasteboard;
  std::unique_ptr<EntityStore> store;
  std::unique_ptr<Tracker> tracker;
};

Stored& stored(int size) {
  static std::map<int, std::unique_ptr<Stored>> made;
  auto& slot = made[size];
  if (!slot) slot = std::make_unique<Stored>(size);
  return *slot;
}

double settle(int turns) { return bench::longestTurnMs(turns); }

void BM_EntityStoreSelection(benchmark::State& state) {
  Stored& s = stored(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    s.store->addEntities(s.selection(), "Firefox");
    s.db.runUntilIdle();
    state.ResumeTiming();
    s.main.runUntilIdle();  // the list's changes on the main thread
  }
}
BENCHMARK(BM_EntityStoreSelection)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EntitySheetUpdate(benchmark::State& state) {
  Stored& s = stored(static_cast<int>(state.range(0)));
  EntityListSheet sheet(*s.tracker, s.pasteboard, s.main);
  sheet.resize(600, 520);
  sheet.show();
  settle(20);
  double longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.store->addEntities(s.selection(), "Firefox");
    s.db.runUntilIdle();
    state.ResumeTiming();
    s.main.runUntilIdle();
    QApplication::processEvents();
    benchmark::DoNotOptimize(sheet.grab());
    state.PauseTiming();
    longest = std::max(longest, settle(20));
    state.ResumeTiming();
  }
  state.counters["max_turn_ms"] = longest;
}
BENCHMARK(BM_EntitySheetUpdate)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EntitySheetOpen(benchmark::State& state) {
  Stored& s = stored(static_cast<int>(state.range(0)));
  double longest = 0;
  for (auto _ : state) {
    auto sheet = std::make_unique<EntityListSheet>(*s.tracker, s.pasteboard, s.main);
    sheet->resize(600, 520);
    sheet->show();
    QApplication::processEvents();
    benchmark::DoNotOptimize(sheet->grab());
    state.PauseTiming();
    if (sheet->rows().size() < static_cast<size_t>(s.size)) std::abort();
    longest = std::max(longest, settle(20));
    sheet.reset();
    state.ResumeTiming();
  }
  state.counters["max_turn_ms"] = longest;
}
BENCHMARK(BM_EntitySheetOpen)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace voxlet
