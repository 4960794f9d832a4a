#pragma once
// Builds and inspects SQLite files the way an older or damaged version of the
// app would have left them, through the same adapter the stores use.

#include <gtest/gtest.h>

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

}  // namespace voxlet::testing
