#pragma once
// The one owner of SQLite handles. SqliteDatabase holds a connection and
// SqliteStatement a prepared statement, each with a unique_ptr deleter; every
// return code becomes a Result/Status carrying SQLite's own message. Values go
// in through bound parameters only, never by splicing them into SQL text.
//
// Thread-safety: a connection is opened in serialized mode, but a statement
// and the error text of the call that failed belong together, so callers that
// share one connection between threads guard each use with their own lock.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace voxlet {

class SqliteDatabase;

class SqliteStatement {
 public:
  enum class Step { row, done };

  SqliteStatement(SqliteStatement&&) noexcept = default;
  SqliteStatement& operator=(SqliteStatement&&) noexcept = default;

  // Parameters are numbered from 1. Texts are bound as copies.
  Status bind(int index, std::string_view text);
  Status bind(int index, double value);
  Status bind(int index, int64_t value);
  Status bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Status bindNull(int index);

  // One step: a row is ready, or the statement has finished.
  Result<Step> step();
  // Makes the statement ready to run again with new bindings.
  Status reset();

  int columnCount() const;
  bool isNull(int column) const;
  // NULL reads as no value.
  std::optional<std::string> columnText(int column) const;
  double columnDouble(int column) const;
  int32_t columnInt(int column) const;
  int64_t columnInt64(int column) const;

 private:
  friend class SqliteDatabase;
  struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
  };
  SqliteStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  Error lastError(int code) const;

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

class SqliteDatabase {
 public:
  // Opens (creating if missing) the file, read-write. Fails with SQLite's
  // message; a file that exists but is not a database only shows at the first
  // statement, which `verifyReadable` runs early.
  static Result<std::unique_ptr<SqliteDatabase>> open(const std::filesystem::path& path);

  // Reads the schema once; fails (code SQLITE_NOTADB / SQLITE_CORRUPT) for a
  // file that is not a usable database.
  Status verifyReadable();

  Result<SqliteStatement> prepare(std::string_view sql);
  // Runs one or more statements with no parameters (fixed SQL only).
  Status exec(const std::string& sql);
  // Runs `body` between BEGIN IMMEDIATE and COMMIT; rolls back when the body
  // or the commit fails and returns that failure.
  Status transaction(const std::function<Status()>& body);

  // How long a statement waits for another connection's lock before it
  // fails with SQLITE_BUSY (SQLite retries within that time).
  void setBusyTimeout(std::chrono::milliseconds timeout);

  int64_t lastInsertRowId() const;
  int changes() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  SqliteDatabase(std::unique_ptr<sqlite3, Closer> db, std::filesystem::path path)
      : db_(std::move(db)), path_(std::move(path)) {}

  std::unique_ptr<sqlite3, Closer> db_;
  std::filesystem::path path_;
};

}  // namespace voxlet
