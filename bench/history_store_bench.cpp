// History at 100,000 records: how long creating the store (open, migrate
// check, load) takes and how fast the in-memory search answers.
// Goals: load under 1 s, search under 20 ms.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/history_store.h"
#include "core/sqlite_database.h"
#include "platform/log.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

constexpr int kRecords = 100'000;

const char* kWords[] = {"meeting", "notes", "send", "the", "report", "tomorrow", "please", "check", "budget",
                        "draft", "email", "call", "review", "ship", "release", "design", "question", "answer"};

std::string sentence(int i) {
  std::string text = "Record " + std::to_string(i) + ":";
  for (int w = 0; w < 18; ++w) {
    text += ' ';
    text += kWords[(i * 7 + w * 13) % std::size(kWords)];
  }
  if (i % 100 == 0) text += " Quarterly numbers look good.";  // 1% carry the searched word
  return text;
}

struct History {
  History() {
    setLogSink([](std::string_view) {});
    { HistoryStore create(exec, &exec); }  // the schema, as the app makes it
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
    if (!filled.ok()) std::fprintf(stderr, "fill failed: %s\n", filled.error().message.c_str());
    store = std::make_unique<HistoryStore>(exec, &exec);
  }

  testing::TempHome home;
  testing::VirtualTimeExecutor exec;
  std::unique_ptr<HistoryStore> store;
};

History& history() {
  static History instance;
  return instance;
}

void BM_HistoryLoad100k(benchmark::State& state) {
  auto& h = history();
  for (auto _ : state) {
    HistoryStore store(h.exec, &h.exec);
    benchmark::DoNotOptimize(store.records().get().size());
  }
  state.counters["records"] = static_cast<double>(h.store->records().get().size());
}
BENCHMARK(BM_HistoryLoad100k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_HistorySearch100k(benchmark::State& state, const char* query) {
  auto& h = history();
  size_t found = 0;
  for (auto _ : state) {
    TranscriptionRecordList result = h.store->search(query);
    found = result.size();
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK_CAPTURE(BM_HistorySearch100k, rare_word, "QUARTERLY")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistorySearch100k, no_match, "zebra crossing")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistorySearch100k, common_word, "budget")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_HistorySearch100k, empty_query, "")->Unit(benchmark::kMillisecond);

void BM_HistoryAddRecordAt100k(benchmark::State& state) {
  auto& h = history();
  for (auto _ : state) {
    TranscriptionRecord r;
    r.id = Uuid::random();
    r.timestamp = h.exec.now();
    r.originalText = r.correctedText = "one more dictation";
    r.status = TranscriptionStatus::inProgress;
    h.store->addRecord(r);
  }
}
BENCHMARK(BM_HistoryAddRecordAt100k)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace voxlet
