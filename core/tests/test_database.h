// Test support: SQLite databases made and counted from outside the code under test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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

namespace test_database_detail {

inline std::string whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void overwrite(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace test_database_detail

// Leaves the database as a crash in the middle of `sql` leaves it: the pages SQLite had to write
// out before the end (a cache of two pages holds little) are in the file, their old content in a
// hot "-journal" beside it. The files are copied while the transaction is open, then put back
// once it is rolled back and closed: nothing holds a lock on them afterwards.
inline void interrupt_transaction(const std::filesystem::path& db_path, const std::string& sql) {
  const std::filesystem::path journal = db_path.string() + "-journal";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const std::string interrupted = "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 2; BEGIN; " + sql;
  const int rc = sqlite3_exec(db, interrupted.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  const std::string written = test_database_detail::whole(db_path);
  const std::string hot = test_database_detail::whole(journal);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ASSERT_FALSE(hot.empty()) << "the transaction wrote nothing out before its end";
  ASSERT_NE(written, test_database_detail::whole(db_path)) << "no page of the transaction reached the file";
  test_database_detail::overwrite(db_path, written);
  test_database_detail::overwrite(journal, hot);
}

// The bytes SQLite puts at the end of a journal to name the super-journal of a transaction on
// several databases: a page number, the name, its length, its checksum and a magic number. A
// journal ending with them makes SQLite, recovering it, open that file and delete it.
inline std::string super_journal_record(const std::string& name) {
  const auto be32 = [](uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                       static_cast<char>(value)};
  };
  uint32_t checksum = 0;
  for (const char c : name) checksum += static_cast<uint32_t>(static_cast<int>(c));
  static constexpr std::array<unsigned char, 8> MAGIC = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  return be32(0x7fffffff) + name + be32(static_cast<uint32_t>(name.size())) + be32(checksum) +
         std::string(MAGIC.begin(), MAGIC.end());
}

}  // namespace qv::testing_support
