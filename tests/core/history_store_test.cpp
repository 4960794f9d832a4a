#include "core/history_store.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "core/contextual_prompt_store.h"
#include "core/entity_store.h"
#include "core/sqlite_fixture.h"
#include "platform/files.h"
#include "platform/user_defaults.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"
#include "support/temp_home.h"
#include "support/virtual_time_executor.h"

namespace voxlet {
namespace {

using testing::execSql;
using testing::querySql;
using testing::tableColumns;

// Holds posted work until the test runs it, so a test can stop a queue item
// between its statement and its hop back to the main executor.
class ManualExecutor final : public Executor {
 public:
  void post(std::function<void()> work) override { work_.push_back(std::move(work)); }
  bool runsTasksOnCurrentThread() const override { return running_; }
  size_t runAll() {
    size_t n = 0;
    while (!work_.empty()) {
      auto item = std::move(work_.front());
      work_.pop_front();
      ScopedCurrent scope(this);
      running_ = true;
      item();
      running_ = false;
      ++n;
    }
    return n;
  }

 private:
  std::deque<std::function<void()>> work_;
  bool running_ = false;
};

const Uuid kId1 = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kId2 = *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
const Uuid kId3 = *Uuid::parse("0F0F0F0F-0000-4000-8000-000000000003");

TranscriptionRecord record(const Uuid& id, double timestamp, std::string text,
                           TranscriptionStatus status = TranscriptionStatus::completed) {
  TranscriptionRecord r;
  r.id = id;
  r.timestamp = wallTimeFromSecondsSince1970(timestamp);
  r.duration = 1.5;
  r.originalText = text;
  r.correctedText = std::move(text);
  r.mode = TranscriptionMode::api;
  r.appContext = "org.gnome.TextEditor";
  r.status = status;
  return r;
}

std::vector<TranscriptionRecord> values(const TranscriptionRecordList& list) {
  std::vector<TranscriptionRecord> out;
  for (const auto& r : list) out.push_back(*r);
  return out;
}

std::vector<std::string> historyLines(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& line : logs.lines())
    if (line.find("[History] ") != std::string::npos) out.push_back(line.substr(line.find("[History] ") + 10));
  return out;
}

int countLines(const testing::LogCapture& logs, const std::string& prefix) {
  int n = 0;
  for (const auto& line : historyLines(logs)) n += line.rfind(prefix, 0) == 0;
  return n;
}

class HistoryStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<HistoryStore> open(Executor* queueHost = nullptr) {
    return std::make_unique<HistoryStore>(exec, queueHost ? queueHost : &exec);
  }
  std::filesystem::path dbFile() const { return home.voxlet() / "history.sqlite"; }
  // A store whose statements wait `wait` for another connection's lock,
  // from its first statement on.
  std::unique_ptr<HistoryStore> openWaiting(std::chrono::milliseconds wait) {
    return std::make_unique<HistoryStore>(exec, dbFile(), &exec, wait);
  }
  // Another program holding the write lock, as `sqlite3` in a transaction does.
  struct OtherWriter {
    explicit OtherWriter(const std::filesystem::path& file) {
      EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    void release() {
      if (!db) return;
      EXPECT_EQ(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
      db = nullptr;
    }
    ~OtherWriter() { release(); }
    sqlite3* db = nullptr;
  };
  std::vector<testing::SqlRow> wholeRow(const Uuid& id) {
    return querySql(dbFile(), "SELECT timestamp, duration, original_text, corrected_text, was_llm_applied, mode, "
                              "app_context, status, failure_reason, audio_named_by_row FROM transcriptions WHERE id = '" +
                                  id.uuidString() + "';");
  }
  std::vector<testing::SqlRow> row(const Uuid& id) {
    return querySql(dbFile(), "SELECT original_text, corrected_text, duration, status, was_llm_applied FROM "
                              "transcriptions WHERE id = '" + id.uuidString() + "';");
  }

  testing::TempHome home;
  testing::VirtualTimeExecutor exec;
  testing::LogCapture logs;
};

TEST_F(HistoryStoreTest, NewDatabaseHasCurrentSchemaAndReopeningMigratesNothing) {
  open().reset();
  EXPECT_EQ(HistoryStore::defaultPath(), dbFile());
  EXPECT_EQ(tableColumns(dbFile(), "transcriptions"),
            (std::vector<std::string>{"id", "timestamp", "duration", "original_text", "corrected_text",
                                      "was_llm_applied", "mode", "app_context", "status", "failure_reason",
                                      "audio_named_by_row"}));
  EXPECT_TRUE(testing::schemaObjectExists(dbFile(), "idx_timestamp"));

  testing::LogCapture reopened;
  auto store = open();
  EXPECT_EQ(historyLines(reopened), std::vector<std::string>{"Loaded 0 records"});
}

struct OldSchemaCase {
  const char* name;
  const char* createAndFill;
  std::vector<std::string> expectedLog;
};

TEST_F(HistoryStoreTest, OlderSchemasMigrateKeepingEveryRow) {
  const OldSchemaCase cases[] = {
      {"single text column",
       "CREATE TABLE transcriptions (id TEXT PRIMARY KEY, timestamp REAL NOT NULL, duration REAL NOT NULL, text TEXT "
       "NOT NULL);"
       "INSERT INTO transcriptions VALUES ('11111111-2222-4333-8444-555555555555', 100, 2.5, 'first words');"
       "INSERT INTO transcriptions VALUES ('AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE', 200, 3.5, 'second words');",
       {"Migrating from old schema...", "Migration completed successfully", "Adding status column...",
        "Added status column", "Loaded 2 records"}},
      {"without app_context and status",
       "CREATE TABLE transcriptions (id TEXT PRIMARY KEY, timestamp REAL NOT NULL, duration REAL NOT NULL, "
       "original_text TEXT NOT NULL, corrected_text TEXT NOT NULL, was_llm_applied INTEGER NOT NULL DEFAULT 0, "
       "mode TEXT NOT NULL DEFAULT 'local');"
       "INSERT INTO transcriptions VALUES ('11111111-2222-4333-8444-555555555555', 100, 2.5, 'first words', "
       "'first words', 0, 'local');"
       "INSERT INTO transcriptions VALUES ('AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE', 200, 3.5, 'second words', "
       "'second words', 0, 'local');",
       {"Adding app_context column...", "Added app_context column", "Adding status column...", "Added status column",
        "Loaded 2 records"}},
      {"without status",
       "CREATE TABLE transcriptions (id TEXT PRIMARY KEY, timestamp REAL NOT NULL, duration REAL NOT NULL, "
       "original_text TEXT NOT NULL, corrected_text TEXT NOT NULL, was_llm_applied INTEGER NOT NULL DEFAULT 0, "
       "mode TEXT NOT NULL DEFAULT 'local', app_context TEXT NOT NULL DEFAULT '');"
       "INSERT INTO transcriptions VALUES ('11111111-2222-4333-8444-555555555555', 100, 2.5, 'first words', "
       "'first words', 0, 'local', '');"
       "INSERT INTO transcriptions VALUES ('AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE', 200, 3.5, 'second words', "
       "'second words', 0, 'local', '');",
       {"Adding status column...", "Added status column", "Loaded 2 records"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dbFile());
    (void)ensureDirectory(dbFile().parent_path());
    execSql(dbFile(), c.createAndFill);
    testing::LogCapture migration;
    auto store = open();
    EXPECT_EQ(historyLines(migration), c.expectedLog);
    EXPECT_EQ(tableColumns(dbFile(), "transcriptions").size(), 11u);
    EXPECT_FALSE(testing::schemaObjectExists(dbFile(), "transcriptions_old"));
    EXPECT_TRUE(testing::schemaObjectExists(dbFile(), "idx_timestamp"));
    EXPECT_EQ(querySql(dbFile(), "SELECT id, original_text, corrected_text, was_llm_applied, mode, app_context, "
                                 "status FROM transcriptions ORDER BY timestamp;"),
              (std::vector<testing::SqlRow>{
                  {"11111111-2222-4333-8444-555555555555", "first words", "first words", "0", "local", "", "completed"},
                  {"AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE", "second words", "second words", "0", "local", "",
                   "completed"}}));
    ASSERT_EQ(store->records().get().size(), 2u);
    EXPECT_EQ(store->records().get()[0]->correctedText, "second words");  // newest first
    EXPECT_EQ(store->records().get()[1]->status, TranscriptionStatus::completed);
  }
}

TEST_F(HistoryStoreTest, RebuildThatFailsPartWayLeavesTheOriginalTableIntact) {
  (void)ensureDirectory(dbFile().parent_path());
  // An old file whose table never enforced NOT NULL: its NULL text row makes
  // the copy into the new table fail after the rename and the create ran.
  execSql(dbFile(),
          "CREATE TABLE transcriptions (id TEXT PRIMARY KEY, timestamp REAL NOT NULL, duration REAL NOT NULL, text "
          "TEXT);"
          "INSERT INTO transcriptions VALUES ('11111111-2222-4333-8444-555555555555', 100, 2.5, 'kept words');"
          "INSERT INTO transcriptions VALUES ('AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE', 200, 3.5, NULL);");
  auto store = open();

  EXPECT_TRUE(logs.contains("[History] Migration error: NOT NULL constraint failed"));
  EXPECT_FALSE(logs.contains("Migration completed successfully"));
  EXPECT_EQ(tableColumns(dbFile(), "transcriptions"),
            (std::vector<std::string>{"id", "timestamp", "duration", "text"}));
  EXPECT_FALSE(testing::schemaObjectExists(dbFile(), "transcriptions_old"));
  EXPECT_EQ(querySql(dbFile(), "SELECT text FROM transcriptions ORDER BY timestamp;"),
            (std::vector<testing::SqlRow>{{"kept words"}, {std::nullopt}}));
  EXPECT_TRUE(store->records().get().empty());

  // The app keeps running: a write fails cleanly and changes nothing.
  store->addRecord(record(kId3, 300, "new"));
  EXPECT_TRUE(logs.contains("[History] Failed to prepare insert statement"));
  EXPECT_TRUE(store->records().get().empty());
}

TEST_F(HistoryStoreTest, LoadSkipsUnusableRowsAndDefaultsUnknownValues) {
  (void)ensureDirectory(dbFile().parent_path());
  // All nine columns, but nullable, as a hand-edited file might have them.
  execSql(dbFile(),
          "CREATE TABLE transcriptions (id TEXT, timestamp REAL, duration REAL, original_text TEXT, corrected_text "
          "TEXT, was_llm_applied INTEGER, mode TEXT, app_context TEXT, status TEXT);"
          "INSERT INTO transcriptions VALUES ('11111111-2222-4333-8444-555555555555', 500, 1, 'cloud mode', 'cloud "
          "mode', 7, 'cloud', NULL, NULL);"
          "INSERT INTO transcriptions VALUES ('aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee', 400, 1, 'done status', 'done "
          "status', 0, 'mixed', 'slack', 'done');"
          "INSERT INTO transcriptions VALUES ('not-a-uuid', 300, 1, 'bad id', 'bad id', 0, 'local', '', 'completed');"
          "INSERT INTO transcriptions VALUES ('0F0F0F0F-0000-4000-8000-000000000003', 200, 1, NULL, 'x', 0, 'local', "
          "'', 'completed');"
          "INSERT INTO transcriptions VALUES ('0F0F0F0F-0000-4000-8000-000000000004', 100, 1, 'x', 'x', 0, NULL, '', "
          "'completed');"
          "INSERT INTO transcriptions VALUES (NULL, 50, 1, 'x', 'x', 0, 'local', '', 'completed');"
          "INSERT INTO transcriptions VALUES ('0F0F0F0F-0000-4000-8000-000000000005', 10, 1, 'cancelled one', "
          "'cancelled one', 0, 'api', '', 'cancelled');");
  auto store = open();
  const auto list = values(store->records().get());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, kId1);
  EXPECT_EQ(list[0].mode, TranscriptionMode::local);
  EXPECT_EQ(list[0].status, TranscriptionStatus::completed);
  EXPECT_EQ(list[0].appContext, "");
  EXPECT_TRUE(list[0].wasLLMApplied);
  EXPECT_EQ(list[0].timestamp, wallTimeFromSecondsSince1970(500));
  EXPECT_EQ(list[1].id, kId2);  // lower-case id text is a valid UUID
  EXPECT_EQ(list[1].mode, TranscriptionMode::mixed);
  EXPECT_EQ(list[1].status, TranscriptionStatus::completed);
  EXPECT_EQ(list[1].appContext, "slack");
  EXPECT_EQ(list[2].status, TranscriptionStatus::cancelled);
  EXPECT_EQ(list[2].mode, TranscriptionMode::api);
  EXPECT_TRUE(logs.contains("[History] Loaded 3 records"));
}

TEST_F(HistoryStoreTest, AddedRecordsSurviveReopeningNewestFirst) {
  auto store = open();
  auto older = record(kId1, 100, "older");
  auto newer = record(kId2, 200, "newer");
  newer.wasLLMApplied = true;
  store->addRecord(newer);
  store->addRecord(older);  // added later, so it stays in front until reload
  EXPECT_EQ(values(store->records().get()), (std::vector<TranscriptionRecord>{older, newer}));
  store.reset();
  store = open();
  EXPECT_EQ(values(store->records().get()), (std::vector<TranscriptionRecord>{newer, older}));
}

// The journal is readable beyond this user: the dictation shows there only
// with debug logging on, and then at most fifty characters of it.
TEST_F(HistoryStoreTest, AddLogShowsTheTextOnlyWithDebugLoggingAndAtMostFiftyCharacters) {
  auto store = open();
  std::string text(49, 'a');
  text += "é🙂tail that is not shown";  // graphemes 50 and 51 are multi-byte
  struct Case {
    LogLevel minimum;
    Uuid id;
    std::string line;
  };
  for (const Case& c : {Case{LogLevel::DEBUG, kId1, "Added record: " + std::string(49, 'a') + "é... (status: in_progress)"},
                        Case{LogLevel::INFO, kId2, "Added record: (73 characters) (status: in_progress)"}}) {
    testing::ScopedMinimumLogLevel level(c.minimum);
    testing::LogCapture captured;
    store->addRecord(record(c.id, 1, text, TranscriptionStatus::inProgress));
    EXPECT_TRUE(captured.contains("[History] " + c.line)) << ::testing::PrintToString(captured.lines());
    if (c.minimum != LogLevel::DEBUG) {
      EXPECT_FALSE(captured.contains("aaaa"));
    }
  }
}

TEST_F(HistoryStoreTest, SearchMatchesDeliveredTextIgnoringCase) {
  auto store = open();
  auto a = record(kId1, 1, "say hello there");
  auto b = record(kId2, 2, "nothing");
  b.originalText = "hello only in the original";
  auto c = record(kId3, 3, "Une école à Zürich");
  for (const auto& r : {a, b, c}) store->addRecord(r);

  EXPECT_EQ(store->search("").size(), 3u);
  EXPECT_EQ(values(store->search("HELLO")), std::vector<TranscriptionRecord>{a});
  EXPECT_EQ(values(store->search("ÉCOLE À ZÜ")), std::vector<TranscriptionRecord>{c});
  EXPECT_TRUE(store->search("absent").empty());

  // The search follows later changes of the text.
  (void)store->updateStatus(kId2, TranscriptionStatus::completed, std::string("Hello Again"));
  EXPECT_EQ(store->search("hello").size(), 2u);
  store->deleteRecord(kId1);
  EXPECT_EQ(store->search("hello").size(), 1u);
}

TEST_F(HistoryStoreTest, InProgressUpdatesAreDebouncedIntoOneWrite) {
  auto store = open();
  store->addRecord(record(kId1, 1, "", TranscriptionStatus::inProgress));
  store->updateInProgress(kId1, "one", 1.0);
  exec.advance(500ms);
  store->updateInProgress(kId1, "one two", 1.5);
  exec.advance(500ms);
  store->updateInProgress(kId1, "one two three", 2.0);

  exec.advance(1999ms);
  EXPECT_EQ(row(kId1)[0][0], "");
  EXPECT_EQ(countLines(logs, "Updated in-progress: "), 0);

  exec.advance(1ms);
  EXPECT_EQ(row(kId1), (std::vector<testing::SqlRow>{{"one two three", "one two three", "2.0", "in_progress", "0"}}));
  EXPECT_EQ(store->records().get()[0]->correctedText, "one two three");
  EXPECT_EQ(store->records().get()[0]->duration, 2.0);
  EXPECT_EQ(countLines(logs, "Updated in-progress: "), 1);
  EXPECT_TRUE(logs.contains("[History] Updated in-progress: one two three... (2.0s)"));

  exec.advance(10s);
  EXPECT_EQ(countLines(logs, "Updated in-progress: "), 1);
}

TEST_F(HistoryStoreTest, StatusUpdateDropsTheWaitingInProgressWrite) {
  auto store = open();
  store->addRecord(record(kId1, 1, "", TranscriptionStatus::inProgress));
  store->updateInProgress(kId1, "partial", 1.0);
  (void)store->updateStatus(kId1, TranscriptionStatus::completed, std::string("final text"), 3.25, false);
  exec.advance(5s);

  EXPECT_EQ(row(kId1), (std::vector<testing::SqlRow>{{"final text", "final text", "3.25", "completed", "0"}}));
  const TranscriptionRecord& r = *store->records().get()[0];
  EXPECT_EQ(r.status, TranscriptionStatus::completed);
  EXPECT_EQ(r.correctedText, "final text");
  EXPECT_EQ(r.duration, 3.25);
  EXPECT_EQ(countLines(logs, "Updated in-progress: "), 0);
  EXPECT_TRUE(logs.contains("[History] Updated status to completed for 11111111..."));
}

// A failure keeps why it failed and the road it took, across a restart; a
// later success clears the reason.
TEST_F(HistoryStoreTest, AFailedRowKeepsItsReasonAndRoad) {
  {
    auto store = open();
    store->addRecord(record(kId1, 1, "", TranscriptionStatus::inProgress));
    (void)store->updateStatus(kId1, TranscriptionStatus::failed, std::nullopt, 5.8, std::nullopt, TranscriptionMode::api,
                        std::string("Connection failed: Connection refused"));
  }
  {
    auto store = open();
    const TranscriptionRecord& r = *store->records().get()[0];
    EXPECT_EQ(r.status, TranscriptionStatus::failed);
    EXPECT_EQ(r.mode, TranscriptionMode::api);
    EXPECT_EQ(r.failureReason, "Connection failed: Connection refused");
    (void)store->updateStatus(kId1, TranscriptionStatus::completed, std::string("at last"), std::nullopt, false,
                        TranscriptionMode::local, std::string());
  }
  auto store = open();
  EXPECT_EQ(store->records().get()[0]->failureReason, "");
  EXPECT_EQ(store->records().get()[0]->mode, TranscriptionMode::local);
}

TEST_F(HistoryStoreTest, CancelKeepsTextsAndUpdatesDuration) {
  auto store = open();
  auto r = record(kId1, 1, "spoken so far", TranscriptionStatus::inProgress);
  store->addRecord(r);
  (void)store->updateStatus(kId1, TranscriptionStatus::cancelled, std::nullopt, 4.5);
  EXPECT_EQ(row(kId1), (std::vector<testing::SqlRow>{{"spoken so far", "spoken so far", "4.5", "cancelled", "0"}}));
  r.status = TranscriptionStatus::cancelled;
  r.duration = 4.5;
  EXPECT_EQ(values(store->records().get()), std::vector<TranscriptionRecord>{r});
}

TEST_F(HistoryStoreTest, LateInProgressTextNeverOverwritesAFinishedRecord) {
  {
    // A report that arrives after the completion.
    auto store = open();
    store->addRecord(record(kId1, 1, "", TranscriptionStatus::inProgress));
    (void)store->updateStatus(kId1, TranscriptionStatus::completed, std::string("final"), 2.0, true);
    store->updateInProgress(kId1, "late partial", 1.0);
    exec.advance(3s);
    EXPECT_EQ(row(kId1), (std::vector<testing::SqlRow>{{"final", "final", "2.0", "completed", "1"}}));
    EXPECT_EQ(store->records().get()[0]->correctedText, "final");
  }
  {
    // A write already running on the queue when the completion comes: its
    // hop back to the main executor must not undo the completion in memory.
    std::filesystem::remove(dbFile());
    ManualExecutor queue;
    auto store = open(&queue);
    store->addRecord(record(kId2, 1, "", TranscriptionStatus::inProgress));
    store->updateInProgress(kId2, "partial", 1.0);
    exec.advance(2s);
    EXPECT_EQ(queue.runAll(), 1u);  // the statement ran; its list update waits on the main executor
    (void)store->updateStatus(kId2, TranscriptionStatus::completed, std::string("final"), 2.0);
    exec.runUntilIdle();
    EXPECT_EQ(row(kId2)[0][1], "final");
    EXPECT_EQ(store->records().get()[0]->correctedText, "final");
    EXPECT_EQ(store->records().get()[0]->status, TranscriptionStatus::completed);
  }
}

TEST_F(HistoryStoreTest, DestroyingTheStoreDropsAWaitingWrite) {
  auto store = open();
  store->addRecord(record(kId1, 1, "start", TranscriptionStatus::inProgress));
  store->updateInProgress(kId1, "never written", 1.0);
  store.reset();
  exec.advance(3s);
  EXPECT_EQ(row(kId1)[0][0], "start");
}

TEST_F(HistoryStoreTest, SaveQueueOnItsOwnThreadWritesAndHopsBack) {
  auto store = std::make_unique<HistoryStore>(exec);
  store->addRecord(record(kId1, 1, "", TranscriptionStatus::inProgress));
  store->updateInProgress(kId1, "from the queue thread", 1.0);
  exec.advance(2s);
  EXPECT_TRUE(exec.runUntil([&] { return store->records().get()[0]->correctedText == "from the queue thread"; }));
  EXPECT_EQ(row(kId1)[0][0], "from the queue thread");
}

TEST_F(HistoryStoreTest, DeleteRemovesRowsAndFailedDeleteAllKeepsTheList) {
  auto store = open();
  for (const auto& r : {record(kId1, 1, "a"), record(kId2, 2, "b"), record(kId3, 3, "c")}) store->addRecord(r);
  store->deleteRecord(kId2);
  store->deleteRecord(*Uuid::parse("99999999-9999-4999-8999-999999999999"));  // absent: not an error
  EXPECT_EQ(store->records().get().size(), 2u);
  EXPECT_EQ(querySql(dbFile(), "SELECT count(*) FROM transcriptions;")[0][0], "2");

  execSql(dbFile(),
          "CREATE TRIGGER keep_rows BEFORE DELETE ON transcriptions BEGIN SELECT RAISE(ABORT, 'rows are kept'); END;");
  store->deleteAll();
  EXPECT_TRUE(logs.contains("[History] Delete all error: rows are kept"));
  EXPECT_EQ(store->records().get().size(), 2u);

  execSql(dbFile(), "DROP TRIGGER keep_rows;");
  store->deleteAll();
  EXPECT_TRUE(store->records().get().empty());
  EXPECT_EQ(querySql(dbFile(), "SELECT count(*) FROM transcriptions;")[0][0], "0");
}

TEST_F(HistoryStoreTest, CorruptFileIsReportedAndLeftUntouched) {
  (void)ensureDirectory(dbFile().parent_path());
  const std::string garbage(4096, 'x');
  ASSERT_TRUE(writeFileAtomically(dbFile(), garbage).ok());

  auto store = open();
  EXPECT_TRUE(logs.contains("[History] History database is unreadable (file is not a database)"));
  EXPECT_EQ(store->openFailure().get(), std::optional<std::string>("file is not a database"));
  EXPECT_TRUE(store->records().get().empty());
  store->addRecord(record(kId1, 1, "a"));
  store->updateInProgress(kId1, "b", 1);
  exec.advance(3s);
  (void)store->updateStatus(kId1, TranscriptionStatus::completed);
  store->deleteAll();
  EXPECT_TRUE(store->records().get().empty());
  store.reset();
  EXPECT_EQ(*readFile(dbFile()), garbage);
}

// A file History cannot use refuses a cancel too: the caller hears of it,
// and its one log line says why.
TEST_F(HistoryStoreTest, AStatusUpdateOnAFileNotInUseLogsWhyOnce) {
  (void)ensureDirectory(dbFile().parent_path());
  ASSERT_TRUE(writeFileAtomically(dbFile(), std::string(4096, 'x')).ok());
  auto store = open();
  store->addRecord(record(kId1, 1, "", TranscriptionStatus::inProgress));
  EXPECT_FALSE(store->updateStatus(kId1, TranscriptionStatus::cancelled, std::nullopt, 2.0).ok());
  EXPECT_EQ(countLines(logs, "Failed to prepare status update: database not open"), 1);
  EXPECT_EQ(countLines(logs, "Failed to prepare status update"), 1);
}

// Another connection holding the write lock past the wait: the completion is
// refused, said to the caller and in the log, and the row stays as it was in
// the list and on disk; once the lock is gone the same write goes through.
TEST_F(HistoryStoreTest, AStatusUpdateALockedDatabaseRefusesIsReportedAndLogged) {
  auto store = open();
  store->setBusyTimeout(std::chrono::milliseconds(20));
  store->addRecord(record(kId1, 1, "", TranscriptionStatus::inProgress));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dbFile().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);

  Status refused = store->updateStatus(kId1, TranscriptionStatus::completed, std::string("final words"), 3.0, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message.find("database is locked"), std::string::npos) << refused.error().message;
  EXPECT_TRUE(logs.contains("[History] Failed to update status to completed for 11111111...: database is locked"));
  EXPECT_EQ(store->records().get()[0]->status, TranscriptionStatus::inProgress);

  ASSERT_EQ(sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(querySql(dbFile(), "SELECT status FROM transcriptions;")[0][0], "in_progress");
  ASSERT_TRUE(store->updateStatus(kId1, TranscriptionStatus::completed, std::string("final words"), 3.0, false).ok());
  EXPECT_EQ(row(kId1)[0][3], "completed");
  EXPECT_EQ(store->records().get()[0]->correctedText, "final words");
}

TEST_F(HistoryStoreTest, UnopenableFileLogsAndKeepsRunning) {
  std::filesystem::create_directories(dbFile());  // a folder where the file should be
  auto store = open();
  EXPECT_TRUE(logs.contains("[History] Failed to open database"));
  store->addRecord(record(kId1, 1, "a"));
  EXPECT_TRUE(logs.contains("[History] Failed to prepare insert statement"));
  EXPECT_TRUE(store->records().get().empty());
}

// The stores' files hold dictations: readable by the user alone from the
// moment they are made (SQLite's journal files included), whatever the umask.
TEST(PrivateStoreFilesTest, EveryStoreMakesItsFilesForTheUserAlone) {
  testing::TempHome home;
  testing::ScopedUmask mask(022);
  testing::VirtualTimeExecutor exec;
  UserDefaults defaults;
  struct Case {
    std::string name;
    std::function<std::shared_ptr<void>()> open;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"history", [&] { return std::shared_ptr<void>(std::make_shared<HistoryStore>(exec, &exec)); },
       {"history.sqlite", "history.sqlite-wal", "history.sqlite-shm"}},
      {"entities",
       [&] { return std::shared_ptr<void>(std::make_shared<EntityStore>(exec, [] { return false; }, &exec)); },
       {"entities.db"}},
      {"prompts", [&] { return std::shared_ptr<void>(std::make_shared<ContextualPromptStore>(defaults)); },
       {"prompts.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = c.open();
    exec.runUntilIdle();
    EXPECT_EQ(testing::permissionBits(home.voxlet()), 0700);
    for (const auto& file : c.files) EXPECT_EQ(testing::permissionBits(home.voxlet() / file), 0600) << file;
    for (const auto& entry : std::filesystem::directory_iterator(home.voxlet()))
      EXPECT_EQ(testing::permissionBits(entry.path()) & 077, 0) << entry.path().filename();
  }
}

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

// A run that was killed or crashed mid-recording leaves its row in progress:
// the next start cancels it (texts kept) and says why, touches no finished
// row, and the change is on disk and in the published list alike.
TEST_F(HistoryStoreTest, InterruptedRowsOfAPreviousRunBecomeCancelled) {
  auto partial = record(kId1, 1, "spoken before the crash", TranscriptionStatus::inProgress);
  auto done = record(kId2, 2, "finished");
  auto failed = record(kId3, 3, "", TranscriptionStatus::failed);
  {
    auto previousRun = open();
    for (const auto& r : {partial, done, failed}) previousRun->addRecord(r);
  }
  auto store = open();
  EXPECT_EQ(store->cancelInterruptedRecords(), std::vector<Uuid>{kId1});
  EXPECT_EQ(row(kId1), (std::vector<testing::SqlRow>{
                           {"spoken before the crash", "spoken before the crash", "1.5", "cancelled", "0"}}));
  EXPECT_EQ(querySql(dbFile(), "SELECT failure_reason FROM transcriptions WHERE status = 'cancelled';"),
            (std::vector<testing::SqlRow>{{"Voxlet ended during this recording"}}));
  EXPECT_EQ(row(kId2)[0][3], "completed");
  EXPECT_EQ(row(kId3)[0][3], "failed");
  partial.status = TranscriptionStatus::cancelled;
  partial.failureReason = "Voxlet ended during this recording";
  EXPECT_EQ(values(store->records().get()), (std::vector<TranscriptionRecord>{failed, done, partial}));
  // A failed row reads back as failed, not as the unknown-value default.
  EXPECT_EQ(values(open()->records().get()), (std::vector<TranscriptionRecord>{failed, done, partial}));
  EXPECT_TRUE(store->cancelInterruptedRecords().empty());
}

}  // namespace
}  // namespace voxlet

namespace voxlet {
namespace {

// The row of a recording whose insert a lock refused at its start, the lock
// gone by its end: the completion writes the whole row (its time, road,
// application and audio naming as inserted), and History lists it.
TEST_F(HistoryStoreTest, ARowRefusedAtItsStartIsWrittenWholeAtItsEnd) {
  auto store = openWaiting(std::chrono::milliseconds(20));
  auto started = record(kId1, 1700000000.25, "", TranscriptionStatus::inProgress);
  started.audioNamedByRow = true;
  {
    OtherWriter other(dbFile());
    store->addRecord(started);
  }
  EXPECT_TRUE(logs.contains("[History] Failed to insert record: database is locked"));
  EXPECT_TRUE(store->isUnsaved(kId1));
  EXPECT_TRUE(wholeRow(kId1).empty());

  ASSERT_TRUE(store->updateStatus(kId1, TranscriptionStatus::completed, std::string("the words"), 4.0, false).ok());
  EXPECT_EQ(wholeRow(kId1), (std::vector<testing::SqlRow>{{"1700000000.25", "4.0", "the words", "the words", "0", "api",
                                                           "org.gnome.TextEditor", "completed", "", "1"}}));
  EXPECT_FALSE(store->isUnsaved(kId1));
  auto finished = started;
  finished.status = TranscriptionStatus::completed;
  finished.originalText = finished.correctedText = "the words";
  finished.duration = 4.0;
  EXPECT_EQ(values(store->records().get()), std::vector<TranscriptionRecord>{finished});
  EXPECT_EQ(values(open()->records().get()), std::vector<TranscriptionRecord>{finished});
}

// A status update that reaches no row saved nothing: it says so, to the
// caller and in the log, instead of reporting success.
TEST_F(HistoryStoreTest, AStatusUpdateThatChangesNoRowIsAFailure) {
  auto store = open();
  Status missing = store->updateStatus(kId2, TranscriptionStatus::completed, std::string("lost words"), 2.0, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "History could not save this row: no row has this id");
  EXPECT_TRUE(logs.contains("[History] Failed to update status to completed for AAAAAAAA...: no row has this id"));
  EXPECT_TRUE(store->records().get().empty());
  EXPECT_TRUE(querySql(dbFile(), "SELECT id FROM transcriptions;").empty());
}

// A completion refused (the disk full, a lock past the wait) is kept, and the
// next write that goes through writes it too: the row never stays in
// progress, nor ends cancelled and empty at the next start.
TEST_F(HistoryStoreTest, ARefusedCompletionIsWrittenByTheNextWriteThatGoesThrough) {
  auto store = openWaiting(std::chrono::milliseconds(20));
  store->addRecord(record(kId1, 1, "", TranscriptionStatus::inProgress));
  {
    OtherWriter other(dbFile());
    EXPECT_FALSE(store->updateStatus(kId1, TranscriptionStatus::completed, std::string("kept words"), 3.0, false).ok());
  }
  EXPECT_TRUE(store->isUnsaved(kId1));
  EXPECT_EQ(row(kId1)[0][3], "in_progress");

  store->addRecord(record(kId2, 2, "", TranscriptionStatus::inProgress));
  EXPECT_FALSE(store->isUnsaved(kId1));
  EXPECT_EQ(row(kId1), (std::vector<testing::SqlRow>{{"kept words", "kept words", "3.0", "completed", "0"}}));
  EXPECT_TRUE(logs.contains("[History] Saved 11111111... again (status: completed)"));
  ASSERT_EQ(store->records().get().size(), 2u);
  EXPECT_EQ(store->records().get()[1]->correctedText, "kept words");
  EXPECT_EQ(store->records().get()[1]->status, TranscriptionStatus::completed);
  store.reset();
  EXPECT_EQ(open()->cancelInterruptedRecords(), std::vector<Uuid>{kId2});  // only the second, still in progress
  EXPECT_EQ(row(kId1)[0][3], "completed");
}

// A write that names only some columns (the note that the words reached no
// clipboard, a failure's reason after its text was refused) comes after a
// refused one: the row on disk takes the whole kept row, words and length
// included, and a reopened History lists it so. Refused in its turn, the
// later write keeps both.
TEST_F(HistoryStoreTest, ALaterWriteOfFewerColumnsWritesTheWholeKeptRow) {
  struct Case {
    const char* name;
    TranscriptionStatus refusedStatus;
    std::string refusedText;
    std::optional<std::string> refusedReason;
    TranscriptionStatus laterStatus;
    std::optional<double> laterDuration;
    std::string laterReason;
    bool laterRefusedToo;
  };
  const std::string meeting = "Me: shall we start\nOthers: yes, go ahead";
  const Case cases[] = {
      {"note after a refused completion", TranscriptionStatus::completed, "kept words", std::nullopt,
       TranscriptionStatus::completed, std::nullopt, "Not pasted or copied: it could not be put on the clipboard", false},
      {"failure after a refused meeting write", TranscriptionStatus::failed, meeting,
       std::string("System audio capture stopped and could not be restarted"), TranscriptionStatus::failed, 3.0,
       "System audio capture stopped and could not be restarted", false},
      {"note refused too, then another write", TranscriptionStatus::completed, "kept words", std::nullopt,
       TranscriptionStatus::completed, std::nullopt, "Not pasted or copied: it could not be put on the clipboard", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dbFile());
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(dbFile().string() + suffix);
    auto store = openWaiting(std::chrono::milliseconds(20));
    store->addRecord(record(kId1, 1, "", TranscriptionStatus::inProgress));
    {
      OtherWriter other(dbFile());
      EXPECT_FALSE(store->updateStatus(kId1, c.refusedStatus, c.refusedText, 3.0, false, std::nullopt, c.refusedReason).ok());
    }
    ASSERT_TRUE(store->isUnsaved(kId1));
    if (c.laterRefusedToo) {
      OtherWriter other(dbFile());
      EXPECT_FALSE(store->updateStatus(kId1, c.laterStatus, std::nullopt, c.laterDuration, std::nullopt, std::nullopt,
                                       c.laterReason).ok());
      ASSERT_TRUE(store->isUnsaved(kId1));
      other.release();
      store->addRecord(record(kId2, 2, "next"));
    } else {
      ASSERT_TRUE(store->updateStatus(kId1, c.laterStatus, std::nullopt, c.laterDuration, std::nullopt, std::nullopt,
                                      c.laterReason).ok());
    }
    EXPECT_FALSE(store->isUnsaved(kId1));
    const std::string status(rawValue(c.laterStatus));
    EXPECT_EQ(wholeRow(kId1), (std::vector<testing::SqlRow>{{"1.0", "3.0", c.refusedText, c.refusedText, "0", "api",
                                                             "org.gnome.TextEditor", status, c.laterReason, "0"}}));
    store.reset();
    auto reopened = open();
    const auto listed = values(reopened->records().get());
    const auto row = std::find_if(listed.begin(), listed.end(), [](const TranscriptionRecord& r) { return r.id == kId1; });
    ASSERT_NE(row, listed.end());
    EXPECT_EQ(row->correctedText, c.refusedText);
    EXPECT_EQ(row->duration, 3.0);
    EXPECT_EQ(row->status, c.laterStatus);
  }
}

// A row whose insert was refused and which a later write saves takes its
// place by its time in the list, as a reopened History lists it, not above
// the rows recorded after it.
TEST_F(HistoryStoreTest, ARowWrittenLateTakesItsPlaceByTime) {
  auto store = openWaiting(std::chrono::milliseconds(20));
  store->addRecord(record(kId3, 50, "oldest"));
  {
    OtherWriter other(dbFile());
    store->addRecord(record(kId1, 100, "refused at first"));
  }
  ASSERT_TRUE(store->isUnsaved(kId1));
  store->addRecord(record(kId2, 200, "newest"));
  EXPECT_FALSE(store->isUnsaved(kId1));
  const auto ids = [](const TranscriptionRecordList& list) {
    std::vector<Uuid> out;
    for (const auto& r : list) out.push_back(r->id);
    return out;
  };
  EXPECT_EQ(ids(store->records().get()), (std::vector<Uuid>{kId2, kId1, kId3}));
  EXPECT_EQ(store->search("e"), store->records().get());
  EXPECT_EQ(ids(store->search("refused")), std::vector<Uuid>{kId1});
  store.reset();
  EXPECT_EQ(ids(open()->records().get()), (std::vector<Uuid>{kId2, kId1, kId3}));
}

// An older file whose upgrade another connection's lock refuses at start:
// History says so as for a damaged file, and a dictation meanwhile is not
// lost; once the lock is gone the next write upgrades the file, the earlier
// rows come back and the dictation is saved whole.
TEST_F(HistoryStoreTest, AnUpgradeALockRefusesIsSaidAndDoneByALaterWrite) {
  {
    // A current file held the same way needs no upgrade: it is read as usual.
    open()->addRecord(record(kId2, 50, "current words"));
    OtherWriter other(dbFile());
    auto current = openWaiting(std::chrono::milliseconds(20));
    EXPECT_EQ(current->openFailure().get(), std::nullopt);
    ASSERT_EQ(current->records().get().size(), 1u);
    current.reset();
    other.release();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(dbFile().string() + suffix);
  }
  (void)ensureDirectory(dbFile().parent_path());
  execSql(dbFile(),
          "CREATE TABLE transcriptions (id TEXT PRIMARY KEY, timestamp REAL NOT NULL, duration REAL NOT NULL, "
          "original_text TEXT NOT NULL, corrected_text TEXT NOT NULL, was_llm_applied INTEGER NOT NULL DEFAULT 0, "
          "mode TEXT NOT NULL DEFAULT 'local', app_context TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT "
          "'completed');"
          "INSERT INTO transcriptions VALUES ('0F0F0F0F-0000-4000-8000-000000000003', 100, 2.5, 'earlier words', "
          "'earlier words', 0, 'local', '', 'completed');");
  OtherWriter other(dbFile());
  auto store = openWaiting(std::chrono::milliseconds(20));
  EXPECT_EQ(store->openFailure().get(), std::optional<std::string>("database is locked"));
  EXPECT_TRUE(logs.contains("[History] History database is held by another program (database is locked)"));
  EXPECT_TRUE(store->records().get().empty());

  store->addRecord(record(kId1, 200, "", TranscriptionStatus::inProgress));
  EXPECT_TRUE(store->isUnsaved(kId1));
  EXPECT_TRUE(store->openFailure().get());

  other.release();
  ASSERT_TRUE(store->updateStatus(kId1, TranscriptionStatus::completed, std::string("new words"), 3.0, false).ok());
  EXPECT_EQ(store->openFailure().get(), std::nullopt);
  EXPECT_EQ(tableColumns(dbFile(), "transcriptions").size(), 11u);
  EXPECT_EQ(querySql(dbFile(), "SELECT corrected_text, status FROM transcriptions ORDER BY timestamp;"),
            (std::vector<testing::SqlRow>{{"earlier words", "completed"}, {"new words", "completed"}}));
  ASSERT_EQ(store->records().get().size(), 2u);
  EXPECT_EQ(store->records().get()[0]->correctedText, "new words");
  EXPECT_EQ(store->records().get()[1]->correctedText, "earlier words");
}

// A file SQLite reads only in part: the rows before the damage are listed,
// the damage is reported as for a file that is no database, and nothing is
// written on the file that session.
TEST_F(HistoryStoreTest, AFileDamagedPartWayIsListedReportedAndNotWrittenOn) {
  {
    auto store = open();
    for (int i = 0; i < 40; ++i) {
      TranscriptionRecord r = record(Uuid::random(), 1000 + i, std::string(900, static_cast<char>('a' + i % 26)));
      store->addRecord(r);
    }
  }
  ASSERT_TRUE(testing::damageMiddleLeafPage(dbFile()));
  const auto before = readFile(dbFile());
  ASSERT_TRUE(before.ok());

  auto store = open();
  const size_t listed = store->records().get().size();
  EXPECT_GT(listed, 0u);
  EXPECT_LT(listed, 40u);
  EXPECT_EQ(store->openFailure().get(), std::optional<std::string>("database disk image is malformed"));
  EXPECT_TRUE(logs.contains("[History] Failed to read history rows: database disk image is malformed"));
  store->addRecord(record(kId1, 5000, "", TranscriptionStatus::inProgress));
  EXPECT_FALSE(store->updateStatus(kId1, TranscriptionStatus::completed, std::string("new"), 1.0, false).ok());
  store->deleteAll();
  EXPECT_EQ(store->records().get().size(), listed);
  store.reset();
  EXPECT_EQ(*readFile(dbFile()), *before);
}

}  // namespace
}  // namespace voxlet
