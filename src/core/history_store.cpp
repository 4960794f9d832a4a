#include "core/history_store.h"

#include <string_view>

#include "core/sqlite_database.h"
#include "core/text_rules.h"
#include "platform/files.h"
#include "platform/graphemes.h"
#include "platform/log.h"
#include "platform/log_level.h"
#include "platform/paths.h"

namespace voxlet {
namespace {

constexpr std::string_view kColumns[] = {
    "id TEXT PRIMARY KEY",
    "timestamp REAL NOT NULL",
    "duration REAL NOT NULL",
    "original_text TEXT NOT NULL",
    "corrected_text TEXT NOT NULL",
    "was_llm_applied INTEGER NOT NULL DEFAULT 0",
    "mode TEXT NOT NULL DEFAULT 'local'",
    "app_context TEXT NOT NULL DEFAULT ''",
    "status TEXT NOT NULL DEFAULT 'completed'",
    "failure_reason TEXT NOT NULL DEFAULT ''",
    "audio_named_by_row INTEGER NOT NULL DEFAULT 0",
};
constexpr const char* kIndex = "CREATE INDEX IF NOT EXISTS idx_timestamp ON transcriptions(timestamp DESC);";

std::string columnList(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += kColumns[i];
  }
  return out;
}

void logHistory(LogLevel level, const std::string& message) { log(level, LogCategory::History, message); }

bool isUnusableDatabase(int code) {
  int primary = code & 0xFF;
  return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool isLockRefusal(int code) {
  int primary = code & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

constexpr const char* kNotOpen = "database not open";

// The row as a status update leaves it.
TranscriptionRecord withStatus(TranscriptionRecord record, TranscriptionStatus status,
                               const std::optional<std::string>& text, std::optional<double> duration,
                               std::optional<bool> wasLLMApplied, std::optional<TranscriptionMode> mode,
                               const std::optional<std::string>& failureReason) {
  record.status = status;
  if (text) record.originalText = record.correctedText = *text;
  if (duration) record.duration = *duration;
  if (wasLLMApplied) record.wasLLMApplied = *wasLLMApplied;
  if (mode) record.mode = *mode;
  if (failureReason) record.failureReason = *failureReason;
  return record;
}

auto findById(TranscriptionRecordList& list, const Uuid& id) {
  return std::find_if(list.begin(), list.end(), [&](const TranscriptionRecordPtr& r) { return r->id == id; });
}

}  // namespace

std::filesystem::path HistoryStore::defaultPath() { return paths::voxletDirectory() / "history.sqlite"; }

HistoryStore::HistoryStore(MainExecutor& main, Executor* saveQueueHost)
    : HistoryStore(main, defaultPath(), saveQueueHost) {}

HistoryStore::HistoryStore(MainExecutor& main, std::filesystem::path dbPath, Executor* saveQueueHost,
                           std::chrono::milliseconds busyTimeout)
    : main_(main),
      dbPath_(std::move(dbPath)),
      saveQueue_(saveQueueHost ? std::make_unique<SerialQueue>("voxlet.history.save", *saveQueueHost)
                               : std::make_unique<SerialQueue>("voxlet.history.save")) {
  (void)ensureDirectory(dbPath_.parent_path());
  open(busyTimeout);
  std::lock_guard lock(connection_->mutex);
  if (!connection_->db) return;
  (void)upgradeAndLoad();
}

HistoryStore::~HistoryStore() {
  cancelPendingSave();
  saveQueue_.reset();
  // A last chance for rows a refused write left in memory.
  if (!unsaved_.empty()) {
    std::lock_guard lock(connection_->mutex);
    writeUnsavedRows();
    for (const auto& record : unsaved_)
      logHistory(LogLevel::ERROR, "History could not save " + record.id.uuidString().substr(0, 8) +
                                      "... before closing: its text is in this log");
  }
}

bool HistoryStore::upgradeAndLoad() {
  // NOTE: a current file needs no write to be read: a lock that refused the
  // creation statement matters only when the migration too is refused.
  (void)createSchema();
  Status schema = migrate();
  if (!schema.ok() && isLockRefusal(schema.error().code)) {
    // NOTE: the rows cannot be read in the older form, and no write can
    // succeed: said where History is shown, and tried again before writes.
    if (!upgradeRefused_)
      logHistory(LogLevel::ERROR, "History database is held by another program (" + schema.error().message +
                                      "): " + dbPath_.string() + " is not upgraded yet; history is not saved until it is");
    upgradeRefused_ = true;
    openFailure_ = schema.error().message;
    return false;
  }
  if (upgradeRefused_) {
    upgradeRefused_ = false;
    openFailure_ = std::nullopt;
    logHistory(LogLevel::INFO, "History database upgraded after an earlier refusal");
  }
  load();
  return true;
}

void HistoryStore::retryRefusedUpgrade() {
  if (upgradeRefused_ && connection_->db) (void)upgradeAndLoad();
}

void HistoryStore::open(std::chrono::milliseconds busyTimeout) {
  auto db = SqliteDatabase::open(dbPath_);
  if (!db.ok()) {
    logHistory(LogLevel::ERROR, "Failed to open database");
    openFailure_ = db.error().message;
    return;
  }
  (*db)->setBusyTimeout(busyTimeout);
  if (Status readable = (*db)->verifyReadable(); !readable.ok() && isUnusableDatabase(readable.error().code)) {
    // NOTE: the file is the user's history; it is left untouched for repair or removal.
    logHistory(LogLevel::ERROR, "History database is unreadable (" + readable.error().message + "): " +
                                    dbPath_.string() + " is left as it is; history is not saved this session");
    openFailure_ = readable.error().message;
    return;
  }
  // NOTE: statements run on the main thread between a dictation's end and its
  // paste; in a rollback journal every commit waits for two syncs (about 50 ms
  // here). A write-ahead log with normal syncing commits without waiting and
  // still cannot corrupt the file; a power cut may lose only the last commits.
  if (Status wal = (*db)->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !wal.ok())
    logHistory(LogLevel::WARN, "Keeping the rollback journal: " + wal.error().message);
  std::lock_guard lock(connection_->mutex);
  connection_->db = std::move(db).value();
}

Status HistoryStore::createSchema() {
  std::string sql = "CREATE TABLE IF NOT EXISTS transcriptions (" + columnList(11) + ");" + kIndex;
  Status s = connection_->db->exec(sql);
  if (!s.ok()) logHistory(LogLevel::ERROR, "Create table error: " + s.error().message);
  return s;
}

Status HistoryStore::migrate() {
  SqliteDatabase& db = *connection_->db;
  bool hasText = false, hasOriginal = false, hasAppContext = false, hasStatus = false, hasFailureReason = false,
       hasAudioNamedByRow = false, anyRow = false;
  {
    auto info = db.prepare("PRAGMA table_info(transcriptions);");
    if (!info.ok()) return info.error();
    for (;;) {
      auto step = info->step();
      if (!step.ok()) return step.error();
      if (*step == SqliteStatement::Step::done) break;
      anyRow = true;
      auto name = info->columnText(1).value_or("");
      hasText |= name == "text";
      hasOriginal |= name == "original_text";
      hasAppContext |= name == "app_context";
      hasStatus |= name == "status";
      hasFailureReason |= name == "failure_reason";
      hasAudioNamedByRow |= name == "audio_named_by_row";
    }
  }

  if (anyRow && hasText && !hasOriginal) {
    logHistory(LogLevel::INFO, "Migrating from old schema...");
    // NOTE: one transaction, so a failure part-way leaves the old table as it was.
    Status s = db.transaction([&] {
      return db.exec(
          "ALTER TABLE transcriptions RENAME TO transcriptions_old;"
          "CREATE TABLE transcriptions (" + columnList(8) + ");"
          "INSERT INTO transcriptions (id, timestamp, duration, original_text, corrected_text, was_llm_applied, mode, "
          "app_context) SELECT id, timestamp, duration, text, text, 0, 'local', '' FROM transcriptions_old;"
          "DROP TABLE transcriptions_old;" + std::string(kIndex));
    });
    if (!s.ok()) {
      logHistory(LogLevel::ERROR, "Migration error: " + s.error().message);
      // The old table is intact; changing it further would only make the next attempt harder.
      return s;
    }
    logHistory(LogLevel::INFO, "Migration completed successfully");
  } else if (anyRow && hasOriginal && !hasAppContext) {
    logHistory(LogLevel::INFO, "Adding app_context column...");
    Status s = db.transaction(
        [&] { return db.exec("ALTER TABLE transcriptions ADD COLUMN app_context TEXT NOT NULL DEFAULT '';"); });
    if (s.ok())
      logHistory(LogLevel::INFO, "Added app_context column");
    else
      logHistory(LogLevel::ERROR, "Add column error: " + s.error().message);
    // A lock refused it: the columns after it would wait and be refused too.
    if (!s.ok() && isLockRefusal(s.error().code)) return s;
  }

  if (!anyRow || !hasStatus) {
    logHistory(LogLevel::INFO, "Adding status column...");
    Status s = db.transaction(
        [&] { return db.exec("ALTER TABLE transcriptions ADD COLUMN status TEXT NOT NULL DEFAULT 'completed';"); });
    if (s.ok())
      logHistory(LogLevel::INFO, "Added status column");
    else
      logHistory(LogLevel::ERROR, "Add status column error: " + s.error().message);
    if (!s.ok() && isLockRefusal(s.error().code)) return s;
  }

  if (!anyRow || !hasFailureReason) {
    Status s = db.transaction(
        [&] { return db.exec("ALTER TABLE transcriptions ADD COLUMN failure_reason TEXT NOT NULL DEFAULT '';"); });
    if (!s.ok()) logHistory(LogLevel::ERROR, "Add failure_reason column error: " + s.error().message);
    if (!s.ok() && isLockRefusal(s.error().code)) return s;
  }

  // Rows of earlier builds keep 0: their audio is found by its time.
  if (!anyRow || !hasAudioNamedByRow) {
    Status s = db.transaction([&] {
      return db.exec("ALTER TABLE transcriptions ADD COLUMN audio_named_by_row INTEGER NOT NULL DEFAULT 0;");
    });
    if (!s.ok()) logHistory(LogLevel::ERROR, "Add audio_named_by_row column error: " + s.error().message);
    if (!s.ok() && isLockRefusal(s.error().code)) return s;
  }
  return Status::success();
}

void HistoryStore::load() {
  auto select = connection_->db->prepare(
      "SELECT id, timestamp, duration, original_text, corrected_text, was_llm_applied, mode, app_context, status, "
      "failure_reason, audio_named_by_row FROM transcriptions ORDER BY timestamp DESC;");
  if (!select.ok()) {
    logHistory(LogLevel::ERROR, "Failed to prepare select statement");
    return;
  }
  TranscriptionRecordList list;
  std::vector<std::string> lowered;
  bool damaged = false;
  for (;;) {
    auto step = select->step();
    if (!step.ok()) {
      // A damaged page part-way: keep what was read rather than nothing.
      logHistory(LogLevel::ERROR, "Failed to read history rows: " + step.error().message);
      if (isUnusableDatabase(step.error().code)) {
        // NOTE: writing on a damaged file may spread the damage over the rows
        // still readable: it is left as it is, as a file that is no database.
        logHistory(LogLevel::ERROR, dbPath_.string() + " is left as it is; history is not saved this session");
        openFailure_ = step.error().message;
        damaged = true;
      }
      break;
    }
    if (*step == SqliteStatement::Step::done) break;
    auto idText = select->columnText(0);
    auto original = select->columnText(3);
    auto corrected = select->columnText(4);
    auto modeText = select->columnText(6);
    if (!idText || !original || !corrected || !modeText) continue;
    auto id = Uuid::parse(*idText);
    if (!id) continue;
    TranscriptionRecord record;
    record.id = *id;
    record.timestamp = wallTimeFromSecondsSince1970(select->columnDouble(1));
    record.duration = select->columnDouble(2);
    record.originalText = std::move(*original);
    record.correctedText = std::move(*corrected);
    record.wasLLMApplied = select->columnInt64(5) != 0;
    record.mode = transcriptionModeFromRaw(*modeText).value_or(TranscriptionMode::local);
    record.appContext = select->columnText(7).value_or("");
    record.status = transcriptionStatusFromRaw(select->columnText(8).value_or("")).value_or(TranscriptionStatus::completed);
    record.failureReason = select->columnText(9).value_or("");
    record.audioNamedByRow = select->columnInt64(10) != 0;
    lowered.push_back(lowercased(record.correctedText));
    list.push_back(std::make_shared<const TranscriptionRecord>(std::move(record)));
  }
  size_t count = list.size();
  publish(std::move(list), std::move(lowered));
  logHistory(LogLevel::INFO, "Loaded " + std::to_string(count) + " records");
  if (damaged) {
    select = Error(kNotOpen);  // the statement goes before its connection
    connection_->db.reset();
  }
}

void HistoryStore::publish(TranscriptionRecordList list, std::vector<std::string> lowered) {
  loweredTexts_ = std::move(lowered);
  records_.set(std::move(list));
}

Status HistoryStore::writeRow(const TranscriptionRecord& record, bool replace) {
  if (!connection_->db) return Error(kNotOpen);
  auto insert = connection_->db->prepare(
      std::string(replace ? "INSERT OR REPLACE" : "INSERT") +
      " INTO transcriptions (id, timestamp, duration, original_text, corrected_text, was_llm_applied, mode, "
      "app_context, status, failure_reason, audio_named_by_row) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);");
  if (!insert.ok()) {
    logHistory(LogLevel::ERROR, "Failed to prepare insert statement");
    return insert.error();
  }
  int index = 1;
  for (Status bound : {insert->bind(index++, record.id.uuidString()), insert->bind(index++, secondsSince1970(record.timestamp)),
                       insert->bind(index++, record.duration), insert->bind(index++, record.originalText),
                       insert->bind(index++, record.correctedText), insert->bind(index++, record.wasLLMApplied ? 1 : 0),
                       insert->bind(index++, rawValue(record.mode)), insert->bind(index++, record.appContext),
                       insert->bind(index++, rawValue(record.status)), insert->bind(index++, record.failureReason),
                       insert->bind(index++, record.audioNamedByRow ? 1 : 0)})
    if (!bound.ok()) return bound;
  auto step = insert->step();
  if (!step.ok()) return step.error();
  if (*step != SqliteStatement::Step::done) return Error("the statement did not complete");
  return Status::success();
}

void HistoryStore::show(const TranscriptionRecord& record, Placement placement) {
  auto list = records_.get();
  auto shown = std::make_shared<const TranscriptionRecord>(record);
  if (auto it = findById(list, record.id); it != list.end()) {
    loweredTexts_[static_cast<size_t>(it - list.begin())] = lowercased(record.correctedText);
    *it = std::move(shown);
  } else {
    // NOTE: a row written late goes where the next start's load puts it
    // (newest first), not above the rows recorded after it.
    auto at = placement == Placement::front
                  ? list.begin()
                  : std::find_if(list.begin(), list.end(),
                                 [&](const TranscriptionRecordPtr& r) { return r->timestamp <= record.timestamp; });
    const auto index = at - list.begin();
    list.insert(at, std::move(shown));
    loweredTexts_.insert(loweredTexts_.begin() + index, lowercased(record.correctedText));
  }
  records_.set(std::move(list));
}

bool HistoryStore::isUnsaved(const Uuid& id) const {
  VOXLET_DCHECK_ON(main_);
  return std::any_of(unsaved_.begin(), unsaved_.end(), [&](const TranscriptionRecord& r) { return r.id == id; });
}

void HistoryStore::keepUnsaved(TranscriptionRecord record) {
  forgetUnsaved(record.id);
  unsaved_.push_back(std::move(record));
}

void HistoryStore::forgetUnsaved(const Uuid& id) {
  std::erase_if(unsaved_, [&](const TranscriptionRecord& r) { return r.id == id; });
}

void HistoryStore::writeUnsavedRows() {
  while (!unsaved_.empty()) {
    const TranscriptionRecord record = unsaved_.front();
    if (Status written = writeRow(record, true); !written.ok()) {
      logHistory(LogLevel::ERROR, "Failed to save " + record.id.uuidString().substr(0, 8) + "... again: " +
                                      written.error().message);
      return;
    }
    unsaved_.erase(unsaved_.begin());
    show(record, Placement::byTime);
    logHistory(LogLevel::INFO, "Saved " + record.id.uuidString().substr(0, 8) + "... again (status: " +
                                   std::string(rawValue(record.status)) + ")");
  }
}

void HistoryStore::addRecord(const TranscriptionRecord& record) {
  VOXLET_DCHECK_ON(main_);
  Status inserted = Error(kNotOpen);
  {
    std::lock_guard lock(connection_->mutex);
    retryRefusedUpgrade();
    if (!connection_->db) {
      logHistory(LogLevel::ERROR, "Failed to prepare insert statement");
      keepUnsaved(record);
      return;
    }
    inserted = writeRow(record, false);
    if (inserted.ok()) {
      forgetUnsaved(record.id);
      show(record, Placement::front);
      logHistory(LogLevel::INFO, "Added record: " + privateText(record.correctedText, 50, "", "...") + " (status: " +
                                     std::string(rawValue(record.status)) + ")");
      writeUnsavedRows();
      return;
    }
  }
  logHistory(LogLevel::ERROR, "Failed to insert record: " + inserted.error().message);
  // NOTE: the row goes to disk whole with the next write that succeeds, or
  // with its own status update.
  keepUnsaved(record);
}

void HistoryStore::deleteRecord(const Uuid& id) {
  VOXLET_DCHECK_ON(main_);
  {
    std::lock_guard lock(connection_->mutex);
    if (!connection_->db) return;
    // NOTE: a failed delete is logged; the record stays in the list and on disk.
    auto statement = connection_->db->prepare("DELETE FROM transcriptions WHERE id = ?;");
    if (!statement.ok()) {
      logHistory(LogLevel::ERROR, "Delete error: " + statement.error().message);
      return;
    }
    if (Status bound = statement->bind(1, id.uuidString()); !bound.ok()) {
      logHistory(LogLevel::ERROR, "Delete error: " + bound.error().message);
      return;
    }
    auto step = statement->step();
    if (!step.ok() || *step != SqliteStatement::Step::done) {
      logHistory(LogLevel::ERROR, "Delete error: " + (step.ok() ? std::string("statement did not complete")
                                                                  : step.error().message));
      return;
    }
  }
  forgetUnsaved(id);
  auto list = records_.get();
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i]->id != id) continue;
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    loweredTexts_.erase(loweredTexts_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  records_.set(std::move(list));
}

void HistoryStore::deleteAll() {
  VOXLET_DCHECK_ON(main_);
  {
    std::lock_guard lock(connection_->mutex);
    Status s = connection_->db ? connection_->db->exec("DELETE FROM transcriptions;") : Status(Error("database not open"));
    if (!s.ok()) {
      logHistory(LogLevel::ERROR, "Delete all error: " + s.error().message);
      return;
    }
  }
  unsaved_.clear();
  publish({}, {});
}

TranscriptionRecordList HistoryStore::search(std::string_view query) const {
  VOXLET_DCHECK_ON(main_);
  const auto& list = records_.get();
  if (query.empty()) return list;
  std::string needle = lowercased(query);
  TranscriptionRecordList found;
  for (size_t i = 0; i < list.size(); ++i)
    if (loweredTexts_[i].find(needle) != std::string::npos) found.push_back(list[i]);
  return found;
}

std::vector<Uuid> HistoryStore::cancelInterruptedRecords() {
  VOXLET_DCHECK_ON(main_);
  cancelPendingSave();
  std::vector<Uuid> ids;
  {
    std::lock_guard lock(connection_->mutex);
    if (!connection_->db) return {};
    auto select = connection_->db->prepare("SELECT id FROM transcriptions WHERE status = 'in_progress';");
    if (!select.ok()) {
      logHistory(LogLevel::ERROR, "Failed to cancel interrupted records: " + select.error().message);
      return {};
    }
    for (auto step = select->step(); step.ok() && *step == SqliteStatement::Step::row; step = select->step())
      if (auto text = select->columnText(0))
        if (auto id = Uuid::parse(*text)) ids.push_back(*id);
    if (ids.empty()) return {};
    auto update = connection_->db->prepare(
        "UPDATE transcriptions SET status = 'cancelled', failure_reason = ? WHERE status = 'in_progress';");
    auto step = update.ok() && update->bind(1, std::string(kInterruptedReason)).ok()
                    ? update->step()
                    : Result<SqliteStatement::Step>(update.ok() ? Error("could not bind a value") : update.error());
    if (!step.ok() || *step != SqliteStatement::Step::done) {
      logHistory(LogLevel::ERROR, "Failed to cancel interrupted records: " +
                                      (step.ok() ? std::string("the statement did not complete") : step.error().message));
      return {};
    }
  }
  auto list = records_.get();
  for (auto& record : list) {
    if (record->status != TranscriptionStatus::inProgress) continue;
    auto cancelled = std::make_shared<TranscriptionRecord>(*record);
    cancelled->status = TranscriptionStatus::cancelled;
    cancelled->failureReason = kInterruptedReason;
    record = std::move(cancelled);
  }
  records_.set(std::move(list));
  logHistory(LogLevel::INFO, "Marked " + std::to_string(ids.size()) + " interrupted records as cancelled");
  return ids;
}

void HistoryStore::cancelPendingSave() {
  if (pendingSave_) pendingSave_->cancel();
  pendingSave_.reset();
}

void HistoryStore::updateInProgress(const Uuid& id, const std::string& text, double duration) {
  VOXLET_DCHECK_ON(main_);
  cancelPendingSave();
  std::weak_ptr<HistoryStore*> weakSelf = self_;
  std::weak_ptr<Connection> weakConnection = connection_;
  // The timer and the queue item share one handle: cancelling stops the item
  // as long as it has not started on the queue.
  auto handle = std::make_shared<std::optional<TimerHandle>>();
  TimerHandle timer = main_.postAfter(kSaveDebounce, [weakSelf, weakConnection, handle, id, text, duration] {
    auto self = weakSelf.lock();
    if (!self) return;
    HistoryStore& store = **self;
    TimerHandle flag = **handle;
    MainExecutor& main = store.main_;
    store.saveQueue_->post([weakSelf, weakConnection, flag, &main, id, text, duration] {
      if (flag.isCancelled()) return;
      auto connection = weakConnection.lock();
      if (!connection) return;
      runInProgressUpdate(connection, main, weakSelf, id, text, duration);
    });
  });
  *handle = timer;
  pendingSave_ = timer;
}

void HistoryStore::runInProgressUpdate(const std::shared_ptr<Connection>& connection, MainExecutor& main,
                                       const std::weak_ptr<HistoryStore*>& self, const Uuid& id,
                                       const std::string& text, double duration) {
  bool changed = false;
  {
    std::lock_guard lock(connection->mutex);
    // NOTE: guarded by the status so a late in-progress text can never
    // overwrite a row that was completed or cancelled meanwhile.
    auto update = connection->db ? connection->db->prepare(
                                       "UPDATE transcriptions SET original_text = ?, corrected_text = ?, duration = ? "
                                       "WHERE id = ? AND status = 'in_progress';")
                                 : Result<SqliteStatement>(Error("database not open"));
    if (!update.ok()) {
      logHistory(LogLevel::ERROR, "Failed to prepare update statement");
      return;
    }
    bool bound = update->bind(1, text).ok() && update->bind(2, text).ok() && update->bind(3, duration).ok() &&
                 update->bind(4, id.uuidString()).ok();
    auto step = bound ? update->step() : Result<SqliteStatement::Step>(Error("could not bind a value"));
    if (!step.ok() || *step != SqliteStatement::Step::done) {
      logHistory(LogLevel::ERROR, "Failed to update in-progress text for " + id.uuidString().substr(0, 8) + "...: " +
                                      (step.ok() ? std::string("the statement did not complete") : step.error().message));
      return;
    }
    changed = connection->db->changes() > 0;
  }
  if (!changed) {
    logHistory(LogLevel::DEBUG, "Skipped in-progress update for " + id.uuidString().substr(0, 8) +
                                    "... (not in progress)");
    return;
  }
  main.post([self, id, text, duration] {
    if (auto alive = self.lock()) (*alive)->applyInProgress(id, text, duration);
  });
  logHistory(LogLevel::DEBUG,
             "Updated in-progress: " + graphemes::substr(text, 0, 30) + "... (" + formatFixed(duration, 1) + "s)");
}

void HistoryStore::applyInProgress(const Uuid& id, const std::string& text, double duration) {
  auto list = records_.get();
  auto it = findById(list, id);
  if (it == list.end() || (*it)->status != TranscriptionStatus::inProgress) return;
  auto changed = std::make_shared<TranscriptionRecord>(**it);
  changed->originalText = text;
  changed->correctedText = text;
  changed->duration = duration;
  *it = std::move(changed);
  loweredTexts_[static_cast<size_t>(it - list.begin())] = lowercased(text);
  records_.set(std::move(list));
}

void HistoryStore::setBusyTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(connection_->mutex);
  if (connection_->db) connection_->db->setBusyTimeout(timeout);
}

Status HistoryStore::updateStatus(const Uuid& id, TranscriptionStatus status, const std::optional<std::string>& text,
                                  std::optional<double> duration, std::optional<bool> wasLLMApplied,
                                  std::optional<TranscriptionMode> mode, std::optional<std::string> failureReason) {
  VOXLET_DCHECK_ON(main_);
  cancelPendingSave();
  // The row as it should end: from a refused write's copy, else the list.
  std::optional<TranscriptionRecord> wanted;
  bool keptInMemory = false;
  if (auto it = std::find_if(unsaved_.begin(), unsaved_.end(), [&](const TranscriptionRecord& r) { return r.id == id; });
      it != unsaved_.end()) {
    wanted = *it;
    keptInMemory = true;
  } else
    for (const auto& shown : records_.get())
      if (shown->id == id) {
        wanted = *shown;
        break;
      }
  if (wanted) wanted = withStatus(std::move(*wanted), status, text, duration, wasLLMApplied, mode, failureReason);

  const auto refused = [&](const Error& why) -> Status {
    logHistory(LogLevel::ERROR, "Failed to update status to " + std::string(rawValue(status)) + " for " +
                                    id.uuidString().substr(0, 8) + "...: " + why.message);
    if (wanted) keepUnsaved(*wanted);
    return Error("History could not save this row: " + why.message, why.code);
  };

  const auto notPrepared = [&](const Error& why) -> Status {
    logHistory(LogLevel::ERROR, "Failed to prepare status update: " + why.message);
    if (wanted) keepUnsaved(*wanted);
    return Error("History could not save this row: " + why.message, why.code);
  };

  std::lock_guard lock(connection_->mutex);
  retryRefusedUpgrade();
  if (!connection_->db) return notPrepared(Error(kNotOpen));
  if (keptInMemory) {
    // NOTE: the columns this update names are not all the kept copy holds (a
    // note after a refused completion names no text): an update of those
    // alone would go through and drop the words kept. The whole row goes, or
    // the copy stays.
    if (Status written = writeRow(*wanted, true); !written.ok()) return refused(written.error());
  } else {
    std::string sql = "UPDATE transcriptions SET status = ?";
    if (text) sql += ", original_text = ?, corrected_text = ?";
    if (duration) sql += ", duration = ?";
    if (wasLLMApplied) sql += ", was_llm_applied = ?";
    if (mode) sql += ", mode = ?";
    if (failureReason) sql += ", failure_reason = ?";
    sql += " WHERE id = ?;";
    auto update = connection_->db->prepare(sql);
    if (!update.ok()) return notPrepared(update.error());
    int index = 1;
    bool bound = update->bind(index++, rawValue(status)).ok();
    if (text) bound = bound && update->bind(index++, *text).ok() && update->bind(index++, *text).ok();
    if (duration) bound = bound && update->bind(index++, *duration).ok();
    if (wasLLMApplied) bound = bound && update->bind(index++, *wasLLMApplied ? 1 : 0).ok();
    if (mode) bound = bound && update->bind(index++, rawValue(*mode)).ok();
    if (failureReason) bound = bound && update->bind(index++, *failureReason).ok();
    bound = bound && update->bind(index, id.uuidString()).ok();
    // NOTE: the connection's busy timeout is the retry: a lock another
    // connection holds is waited for that long, then the write is refused.
    auto step = bound ? update->step() : Result<SqliteStatement::Step>(Error("could not bind a value"));
    if (!step.ok() || *step != SqliteStatement::Step::done)
      return refused(step.ok() ? Error("the statement did not complete") : step.error());
    if (connection_->db->changes() == 0) {
      // No row on disk: its insert was refused. The whole row goes now.
      if (!wanted) return refused(Error("no row has this id"));
      if (Status written = writeRow(*wanted, false); !written.ok()) return refused(written.error());
    }
  }
  if (wanted) {
    forgetUnsaved(id);
    show(*wanted, Placement::byTime);
  }
  writeUnsavedRows();
  logHistory(LogLevel::INFO, "Updated status to " + std::string(rawValue(status)) + " for " +
                                 id.uuidString().substr(0, 8) + "...");
  return Status::success();
}

}  // namespace voxlet
