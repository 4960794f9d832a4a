#include "core/sqlite_database.h"

#include <fcntl.h>
#include <unistd.h>

namespace voxlet {

Error SqliteStatement::lastError(int code) const {
  const char* message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
  return Error(message ? message : sqlite3_errstr(code), code);
}

Status SqliteStatement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return lastError(rc);
  return Status::success();
}

Status SqliteStatement::bind(int index, double value) {
  int rc = sqlite3_bind_double(statement_.get(), index, value);
  if (rc != SQLITE_OK) return lastError(rc);
  return Status::success();
}

Status SqliteStatement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(statement_.get(), index, value);
  if (rc != SQLITE_OK) return lastError(rc);
  return Status::success();
}

Status SqliteStatement::bindNull(int index) {
  int rc = sqlite3_bind_null(statement_.get(), index);
  if (rc != SQLITE_OK) return lastError(rc);
  return Status::success();
}

Result<SqliteStatement::Step> SqliteStatement::step() {
  int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) return Step::row;
  if (rc == SQLITE_DONE) return Step::done;
  return lastError(rc);
}

int SqliteStatement::columnCount() const { return sqlite3_column_count(statement_.get()); }

Status SqliteStatement::reset() {
  sqlite3_reset(statement_.get());  // repeats the last step's error, already reported by step()
  int rc = sqlite3_clear_bindings(statement_.get());
  if (rc != SQLITE_OK) return lastError(rc);
  return Status::success();
}

bool SqliteStatement::isNull(int column) const {
  return sqlite3_column_type(statement_.get(), column) == SQLITE_NULL;
}

std::optional<std::string> SqliteStatement::columnText(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_.get(), column);
  if (!text) return std::nullopt;
  int bytes = sqlite3_column_bytes(statement_.get(), column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes));
}

double SqliteStatement::columnDouble(int column) const { return sqlite3_column_double(statement_.get(), column); }
int32_t SqliteStatement::columnInt(int column) const { return sqlite3_column_int(statement_.get(), column); }
int64_t SqliteStatement::columnInt64(int column) const { return sqlite3_column_int64(statement_.get(), column); }

Result<std::unique_ptr<SqliteDatabase>> SqliteDatabase::open(const std::filesystem::path& path) {
  // NOTE: the file is made here, for the user alone, before SQLite opens it:
  // SQLite gives its journal, WAL and shared-memory files the database
  // file's mode, so they are private too.
  if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  std::unique_ptr<sqlite3, Closer> db(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return Error(message, rc);
  }
  // NOTE: a locked database (another connection writing) is retried for a
  // while instead of failing at once; statements run on the GUI thread, so
  // the wait stays short.
  sqlite3_busy_timeout(db.get(), 1000);
  return std::unique_ptr<SqliteDatabase>(new SqliteDatabase(std::move(db), path));
}

Status SqliteDatabase::verifyReadable() {
  auto statement = prepare("SELECT count(*) FROM sqlite_master;");
  if (!statement.ok()) return statement.error();
  auto step = statement->step();
  if (!step.ok()) return step.error();
  return Status::success();
}

Result<SqliteStatement> SqliteDatabase::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  SqliteStatement statement(db_.get(), raw);
  if (rc != SQLITE_OK) return Error(sqlite3_errmsg(db_.get()), rc);
  if (!raw) return Error("empty statement", SQLITE_MISUSE);
  return statement;
}

Status SqliteDatabase::exec(const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return Status::success();
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return Error(text, rc);
}

Status SqliteDatabase::transaction(const std::function<Status()>& body) {
  VOXLET_TRY_STATUS(exec("BEGIN IMMEDIATE;"));
  Status result = body();
  if (result.ok()) result = exec("COMMIT;");
  if (!result.ok()) {
    // The rollback's own failure is secondary: the body's error is the one to report.
    (void)exec("ROLLBACK;");
  }
  return result;
}

void SqliteDatabase::setBusyTimeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_.get(), static_cast<int>(timeout.count()));
}

int64_t SqliteDatabase::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_.get()); }
int SqliteDatabase::changes() const { return sqlite3_changes(db_.get()); }

}  // namespace voxlet
