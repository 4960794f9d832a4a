#pragma once
// Builds and inspects SQLite files the way an older or damaged version of the
// app would have left them, through the same adapter the stores use.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/sqlite_database.h"

namespace voxlet::testing {

using SqlRow = std::vector<std::optional<std::string>>;

inline std::unique_ptr<SqliteDatabase> openSqlOrFail(const std::filesystem::path& file) {
  auto db = SqliteDatabase::open(file);
  if (!db.ok()) {
    ADD_FAILURE() << "cannot open " << file << ": " << db.error().message;
    return nullptr;
  }
  return std::move(db).value();
}

// Runs fixed SQL (one or more statements) on the file, creating it.
inline void execSql(const std::filesystem::path& file, const std::string& sql) {
  auto db = openSqlOrFail(file);
  if (!db) return;
  Status s = db->exec(sql);
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message) << "\n" << sql;
}

// Every row of `sql`, each column as text (NULL as no value).
inline std::vector<SqlRow> querySql(const std::filesystem::path& file, const std::string& sql) {
  std::vector<SqlRow> rows;
  auto db = openSqlOrFail(file);
  if (!db) return rows;
  auto statement = db->prepare(sql);
  if (!statement.ok()) {
    ADD_FAILURE() << statement.error().message << "\n" << sql;
    return rows;
  }
  for (;;) {
    auto step = statement->step();
    if (!step.ok()) {
      ADD_FAILURE() << step.error().message;
      break;
    }
    if (*step == SqliteStatement::Step::done) break;
    SqlRow row;
    for (int i = 0; i < statement->columnCount(); ++i) row.push_back(statement->columnText(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

inline std::vector<std::string> tableColumns(const std::filesystem::path& file, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : querySql(file, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid;"))
    names.push_back(row[0].value_or(""));
  return names;
}

inline bool schemaObjectExists(const std::filesystem::path& file, const std::string& name) {
  for (const auto& row : querySql(file, "SELECT name FROM sqlite_master;"))
    if (row[0] == name) return true;
  return false;
}

// Overwrites one table leaf page in the middle of the file with
// garbage, as a failing disk would: the schema still reads, and a full scan
// of the table stops part-way with "database disk image is malformed".
// The file must be closed (no write-ahead log pending). Returns false when
// the table holds too few pages to damage one in the middle.
inline bool damageMiddleLeafPage(const std::filesystem::path& file) {
  int64_t pageSize = 0, pageCount = 0, lastRoot = 0;
  {
    auto db = openSqlOrFail(file);
    if (!db) return false;
    auto one = [&](const std::string& sql) -> int64_t {
      auto statement = db->prepare(sql);
      if (!statement.ok()) return 0;
      auto step = statement->step();
      return step.ok() && *step == SqliteStatement::Step::row ? statement->columnInt64(0) : 0;
    };
    pageSize = one("PRAGMA page_size;");
    pageCount = one("PRAGMA page_count;");
    lastRoot = one("SELECT max(rootpage) FROM sqlite_master;");
    // Everything into the main file, so the garbage is what SQLite reads.
    if (!db->exec("PRAGMA wal_checkpoint(TRUNCATE);").ok()) return false;
  }
  // Pages after the last root are the table's leaves (the indexes fit in their roots).
  const int64_t victim = lastRoot + (pageCount - lastRoot) / 2;
  if (pageSize <= 0 || victim <= lastRoot || victim > pageCount) return false;
  std::FILE* f = std::fopen(file.c_str(), "r+b");
  if (!f) return false;
  const std::string garbage(static_cast<size_t>(pageSize), '\xA5');
  const bool ok = std::fseek(f, static_cast<long>((victim - 1) * pageSize), SEEK_SET) == 0 &&
                  std::fwrite(garbage.data(), 1, garbage.size(), f) == garbage.size();
  std::fclose(f);
  return ok;
}

}  // namespace voxlet::testing
