#pragma once
// HistoryStore keeps every dictation as one row of ~/.voxlet/history.sqlite and
// mirrors the rows in `records()`, newest first, for the history views. The
// dictation core inserts a row when a recording starts, reports the text so far
// (debounced by 2 s onto the "voxlet.history.save" queue) and finally marks it
// completed, cancelled or failed.
//
// Storage failures are logged under History; a status update also reports
// its failure to the caller. The published list changes only after its
// statement succeeded. A row whose write was refused (a full disk, a lock
// held past the wait) is kept in memory, as it should be on disk, and
// written whole once a later write goes through. A file that is not a usable
// database, or that is damaged part-way, is reported (`openFailure`) and
// left alone: the store then lists what it could read and writes nothing.
// A schema upgrade another connection's lock refuses is reported the same
// way and tried again before each write, so the rows come back once the
// lock is gone.
//
// Threading: every public method runs on the main executor. The debounced
// update runs its statement on the save queue and hops back to the main
// executor before touching `records()`. The connection is shared by the two
// sequences and guarded by `Connection::mutex`.
// Ownership: the application state owns the one instance; destroying it
// cancels a waiting update, lets one already running finish, then closes the
// database.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite_database.h"
#include "core/transcription_record.h"
#include "platform/async/executor.h"
#include "platform/async/serial_queue.h"
#include "platform/observable.h"

namespace voxlet {

class SqliteDatabase;

class HistoryStore {
 public:
  static constexpr Duration kSaveDebounce = std::chrono::seconds(2);
  static constexpr std::chrono::milliseconds kBusyTimeout{1000};

  // Opens ~/.voxlet/history.sqlite. `saveQueueHost`, when given, runs the save
  // queue's work (tests pass their virtual-time executor); otherwise the queue
  // has its own thread.
  explicit HistoryStore(MainExecutor& main, Executor* saveQueueHost = nullptr);
  // `busyTimeout`: how long a statement waits for another connection's lock,
  // from the first statement on.
  HistoryStore(MainExecutor& main, std::filesystem::path dbPath, Executor* saveQueueHost = nullptr,
               std::chrono::milliseconds busyTimeout = kBusyTimeout);
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  static std::filesystem::path defaultPath();  // ~/.voxlet/history.sqlite

  const Published<TranscriptionRecordList>& records() const { return records_; }
  const std::filesystem::path& dbPath() const { return dbPath_; }

  // Why the history file cannot be used, when it cannot: it is not a
  // database, it is damaged part-way, or another connection's lock refused
  // its upgrade. New dictations are not kept while this is set; the file is
  // left as it was. A refused upgrade clears once a later write gets it done.
  const Published<std::optional<std::string>>& openFailure() const { return openFailure_; }

  // Whether the row's latest state is only in memory (its write was refused).
  bool isUnsaved(const Uuid& id) const;

  // How long a write waits for another connection's lock (default 1 s).
  void setBusyTimeout(std::chrono::milliseconds timeout);

  void addRecord(const TranscriptionRecord& record);
  void deleteRecord(const Uuid& id);
  void deleteAll();

  // Records whose delivered text contains `query`, both lower-cased, in list
  // order; an empty query gives the whole list. Reads memory only.
  TranscriptionRecordList search(std::string_view query) const;

  // Replaces any waiting update; writes `text` and `duration` 2 s later,
  // unless the row has left the in-progress state by then.
  void updateInProgress(const Uuid& id, const std::string& text, double duration);

  // Rows a previous run left in progress (it was killed or crashed while
  // the row was recorded or transcribed) become cancelled with
  // kInterruptedReason, so none stays a blank card for ever. Call at start,
  // before a recording begins. Returns the rows that changed.
  std::vector<Uuid> cancelInterruptedRecords();
  static constexpr const char* kInterruptedReason = "Voxlet ended during this recording";

  // Drops the waiting in-progress update and writes the row at once; the
  // mode is what ran, the failure reason why it gave no text. A database
  // locked by another connection is waited for a short while; a write still
  // refused then is logged and returned, and the list keeps the row as it was.
  // A row missing on disk (its insert was refused), or one whose earlier
  // write was refused and kept, is written whole; one the store never saw is
  // a failure, since nothing would have been saved.
  Status updateStatus(const Uuid& id, TranscriptionStatus status, const std::optional<std::string>& text = std::nullopt,
                    std::optional<double> duration = std::nullopt, std::optional<bool> wasLLMApplied = std::nullopt,
                    std::optional<TranscriptionMode> mode = std::nullopt,
                    std::optional<std::string> failureReason = std::nullopt);

 private:
  struct Connection {
    std::mutex mutex;
    std::unique_ptr<SqliteDatabase> db;  // guarded by mutex; null when unusable
  };

  void open(std::chrono::milliseconds busyTimeout);
  // Creates, migrates and loads; false when a lock refused it (the caller
  // holds the connection's lock).
  bool upgradeAndLoad();
  // Before a write: an upgrade refused earlier is tried again.
  void retryRefusedUpgrade();
  Status createSchema();
  Status migrate();
  void load();
  // Writes the whole row (replacing one of that id); the connection's lock is held.
  Status writeRow(const TranscriptionRecord& record, bool replace);
  // Rows kept in memory after a refused write go to disk, in order, until one is refused.
  void writeUnsavedRows();
  void keepUnsaved(TranscriptionRecord record);
  void forgetUnsaved(const Uuid& id);
  // Where a record the list does not hold yet goes: a new recording's at the
  // front, one written late among the others by its time.
  enum class Placement { front, byTime };
  // Puts `record` in the list in place of the one of its id, or where `placement` says.
  void show(const TranscriptionRecord& record, Placement placement);
  void publish(TranscriptionRecordList list, std::vector<std::string> lowered);
  void applyInProgress(const Uuid& id, const std::string& text, double duration);
  void cancelPendingSave();

  static void runInProgressUpdate(const std::shared_ptr<Connection>& connection, MainExecutor& main,
                                  const std::weak_ptr<HistoryStore*>& self, const Uuid& id, const std::string& text,
                                  double duration);

  MainExecutor& main_;
  std::filesystem::path dbPath_;
  Published<std::optional<std::string>> openFailure_;
  bool upgradeRefused_ = false;
  // Rows whose latest state a refused write left only here (main executor).
  std::vector<TranscriptionRecord> unsaved_;
  std::shared_ptr<Connection> connection_ = std::make_shared<Connection>();
  Published<TranscriptionRecordList> records_;
  // Lower-cased correctedText of each record, index for index (search cache).
  std::vector<std::string> loweredTexts_;
  std::optional<TimerHandle> pendingSave_;
  std::shared_ptr<HistoryStore*> self_ = std::make_shared<HistoryStore*>(this);  // liveness for main-thread hops
  std::unique_ptr<SerialQueue> saveQueue_;  // declared last: drains before the connection goes
};

}  // namespace voxlet
