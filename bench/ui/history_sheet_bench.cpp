// The history sheet over 100,000 stored transcriptions on the offscreen
// platform: how long opening it takes (built, shown, first rows laid out and
// painted) and how long one keystroke of the search takes (filter, model
// update, first rows again). The longest turn of the event loop while the
// rest of the list is laid out is reported as max_turn_ms.
// Goals: open and filter under 100 ms each; no turn of the loop above 100 ms.

#include <benchmark/benchmark.h>

#include <QApplication>

#include "event_loop_turns.h"
#include "core/history_store.h"
#include "core/sqlite_database.h"
#include "platform/log.h"
#include "support/fake_desktop.h"
#include "support/offscreen_application.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"
#include "ui/sheets/history_sheet.h"

namespace voxlet {
namespace {

constexpr int kRecords = 100'000;

const char* kWords[] = {"meeting", "notes", "send", "the", "report", "tomorrow", "please", "check", "budget",
                        "draft", "email", "call", "review", "ship", "release", "design", "question", "answer"};

std::string sentence(int i) {
  std::string text = "Record " + std::to_string(i) + ":";
  for (int w = 0; w < 4 + (i % 30); ++w) {
    text += ' ';
    text += kWords[(i * 7 + w * 13) % std::size(kWords)];
  }
  if (i % 100 == 0) text += " Quarterly numbers look good.";
  return text;
}

struct History {
  History() {
    setLogSink([](std::string_view) {});
    testing::offscreenApplication();
    { HistoryStore create(exec, &exec); }
    auto db = std::move(SqliteDatabase::open(HistoryStore::defaultPath())).value();
    Status filled = db->transaction([&]() -> Status {
      auto insert = VOXLET_TRY(db->prepare(
          "INSERT INTO transcriptions (id, timestamp, duration, original_text, corrected_text, was_llm_applied, mode, "
          "app_context, status) VALUES (?, ?, ?, ?, ?, 0, 'local', 'code', 'completed');"));
      for (int i = 0; i < kRecords; ++i) {
        std::string text = sentence(i);
        VOXLET_TRY_STATUS(insert.bind(1, Uuid::random().uuidString()));
        VOXLET_TRY_STATUS(insert.bind(2, 1.7e9 + i * 60.0));
        VOXLET_TRY_STATUS(insert.bind(3, 4.5));
        VOXLET_TRY_STATUS(insert.bind(4, text));
        VOXLET_TRY_STATUS(insert.bind(5, text));
        auto step = insert.step();
        if (!step.ok()) return step.error();
        VOXLET_TRY_STATUS(insert.reset());
      }
      return Status::success();
    });
    if (!filled.ok()) std::abort();
    store = std::make_unique<HistoryStore>(exec, &exec);
    if (store->records().get().size() != static_cast<size_t>(kRecords)) std::abort();
  }
  testing::TempHome home;
  testing::VirtualTimeExecutor exec;
  std::unique_ptr<HistoryStore> store;
  testing::FakePasteboard pasteboard;
};

History& history() {
  static History h;
  return h;
}

// Runs the event loop for a while; returns the longest single turn in ms.
double settle(int turns) { return bench::longestTurnMs(turns); }

void BM_HistorySheetOpen(benchmark::State& state) {
  History& h = history();
  double longest = 0;
  for (auto _ : state) {
    auto sheet = std::make_unique<HistorySheet>(*h.store, h.pasteboard, h.exec);
    sheet->resize(480, 420);
    sheet->show();
    QApplication::processEvents();
    benchmark::DoNotOptimize(sheet->grab());
    state.PauseTiming();
    longest = std::max(longest, settle(50));
    sheet.reset();
    state.ResumeTiming();
  }
  state.counters["max_turn_ms"] = longest;
}
BENCHMARK(BM_HistorySheetOpen)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HistorySheetFilter(benchmark::State& state) {
  History& h = history();
  HistorySheet sheet(*h.store, h.pasteboard, h.exec);
  sheet.resize(480, 420);
  sheet.show();
  settle(20);
  const QString queries[] = {"q", "qu", "quarterly", "", "REVIEW", ""};
  size_t n = 0;
  double longest = 0;
  for (auto _ : state) {
    sheet.setSearchText(queries[n++ % std::size(queries)]);
    QApplication::processEvents();
    benchmark::DoNotOptimize(sheet.grab());
    state.PauseTiming();
    longest = std::max(longest, settle(20));
    state.ResumeTiming();
  }
  state.counters["max_turn_ms"] = longest;
}
BENCHMARK(BM_HistorySheetFilter)->Unit(benchmark::kMillisecond)->Iterations(12);

}  // namespace
}  // namespace voxlet
