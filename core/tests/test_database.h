// Test support: SQLite databases made and counted from outside the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace qv::testing_support {

// Runs `sql` on the database (made when missing); a failure fails the test.
inline void exec_sql(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open(db_path.c_str(), &db);
  if (opened != SQLITE_OK) {
    sqlite3_close(db);
    FAIL() << "cannot open " << db_path << ": " << sqlite3_errstr(opened);
  }
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

// The number a counting query answers, read without changing the file; -1 when it cannot be read.
inline int64_t count_of(const std::filesystem::path& db_path, const std::string& query) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* stmt = nullptr;
  int64_t count = -1;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    count = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

// The number of rows of table t; -1 when it cannot be read.
inline int row_count(const std::filesystem::path& db_path) {
  return static_cast<int>(count_of(db_path, "SELECT count(*) FROM t"));
}

}  // namespace qv::testing_support
