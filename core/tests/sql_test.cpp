#include "sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Db {
  sqlite3* handle = nullptr;
  explicit Db(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
  }
  ~Db() { sqlite3_close_v2(handle); }
  void exec(const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << " in " << sql;
    sqlite3_free(message);
  }
  long long count(const std::string& table) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT count(*) FROM " + table;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const long long n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
  }
};

long long row_count(const fs::path& db, const std::string& table) { return Db(db).count(table); }

class SqlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-sql-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    db_ = root_ / "history.db";
    Db db(db_);
    db.exec("CREATE TABLE a(x); CREATE TABLE b(x); CREATE TABLE c(x);"
            "INSERT INTO a VALUES (1),(2); INSERT INTO b VALUES (1),(2); INSERT INTO c VALUES (1),(2);");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  fs::path db_;
};

TEST(SqlStatementTest, OnlySingleDeleteOrVacuumPasses) {
  struct Case {
    std::string statement;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"DELETE FROM t", true},
      {"delete from t;", true},
      {"DELETE FROM t;;", true},
      {"  DELETE FROM t ;  ", true},
      {"\tDelete\nFROM t", true},
      {"DELETE\u00a0FROM t", true},  // Unicode white space ends the first word
      {"VACUUM", true},
      {"VACUUM ;", true},
      {"vacuum main", true},
      {"DELETE FROM t; ;", false},   // white space between the final signs stops the removal
      {"DELETE FROM t; DELETE FROM u", false},
      {"DELETE FROM t WHERE x = ';'", false},
      {"", false},
      {" ; ", false},
      {";", false},
      {"SELECT * FROM t", false},
      {"DROP TABLE t", false},
      {"UPDATE t SET x = 1", false},
      {"PRAGMA journal_mode=DELETE", false},
      {"INSERT INTO t VALUES (1)", false},
      {"DELETE/* c */ FROM t", false},  // a comment glued to the first word
      {"DELETE-- c\nFROM t", false},
      {"(DELETE FROM t)", false},
      {"DELETE(", false},
      {"DELETES FROM t", false},
      // A VACUUM that writes a copy of the database elsewhere.
      {"VACUUM INTO '/tmp/copy.db'", false},
      {"vacuum into '/tmp/copy.db';", false},
      {"VACUUM main INTO '/tmp/x'", false},
      {"VACUUM \"main\"\nInTo '/tmp/x'", false},
      {"VACUUM [main]INTO'/tmp/x'", false},
      {"VACUUM /* ' */ INTO '/tmp/x'", false},
      {"VACUUM -- '\n INTO '/tmp/x'", false},
      {"VACUUM 'into'", true},  // quoted text is not the keyword
      {"VACUUM [into]", true},
      {"VACUUM intox", true},
      {"DELETE FROM t WHERE x = 'into'", true},
      {"DELETE FROM t WHERE into_date < 5", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::is_allowed_sql_statement(c.statement), c.allowed) << '[' << c.statement << ']';
  }
}

TEST_F(SqlTest, RefusedStatementAnywhereRunsNothing) {
  const std::vector<std::string> statements = {"DELETE FROM a", "DELETE FROM b", "  SELECT 1 ; ",
                                               "DELETE FROM c"};
  const auto result = qv::apply_sql_statements(db_.string(), statements);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message,
            "instruction SQL refusée (seuls DELETE/VACUUM sont permis) :   SELECT 1 ; ");
  EXPECT_EQ(result.error().stage, qv::SqlFailureStage::BeforeRunning);
  EXPECT_EQ(row_count(db_, "a"), 2);
  EXPECT_EQ(row_count(db_, "b"), 2);
}

TEST_F(SqlTest, VacuumIntoIsRefusedAndWritesNoCopy) {
  const fs::path copy = root_ / "copy.db";
  const std::string statement = "VACUUM main INTO '" + copy.string() + "'";
  const auto result = qv::apply_sql_statements(db_.string(), {statement});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message,
            "instruction SQL refusée (seuls DELETE/VACUUM sont permis) : " + statement);
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(SqlTest, AllStatementsRunInOrder) {
  ASSERT_TRUE(qv::apply_sql_statements(db_.string(), {"DELETE FROM a WHERE x = 1;", "delete from b;;", "VACUUM"}));
  EXPECT_EQ(row_count(db_, "a"), 1);
  EXPECT_EQ(row_count(db_, "b"), 0);
  EXPECT_EQ(row_count(db_, "c"), 2);
}

TEST_F(SqlTest, FailingStatementKeepsEarlierOnesAndStopsLaterOnes) {
  const auto result =
      qv::apply_sql_statements(db_.string(), {"DELETE FROM a", "DELETE FROM missing", "DELETE FROM c"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message, "no such table: missing");
  EXPECT_EQ(result.error().stage, qv::SqlFailureStage::WhileRunning);
  EXPECT_EQ(row_count(db_, "a"), 0);
  EXPECT_EQ(row_count(db_, "c"), 2);
}

TEST_F(SqlTest, EndlessStatementIsInterruptedAtItsTimeLimit) {
  // A count over an unbounded recursive query never ends, in the rule or in a trigger.
  const std::string endless =
      "(WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r)";
  Db(db_).exec("CREATE TRIGGER forever AFTER DELETE ON b BEGIN DELETE FROM c WHERE x = " + endless + "; END;");
  struct Case {
    std::string name;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases = {
      {"in the rule", {"DELETE FROM a", "DELETE FROM c WHERE x = " + endless, "DELETE FROM c"}},
      {"in a trigger", {"DELETE FROM a", "DELETE FROM b", "DELETE FROM c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db(db_).exec("DELETE FROM a; INSERT INTO a VALUES (1),(2);");
    const auto started = std::chrono::steady_clock::now();
    const auto result = qv::apply_sql_statements(db_.string(), c.statements, std::chrono::milliseconds(200));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.message, "interrupted");
    EXPECT_EQ(result.error().stage, qv::SqlFailureStage::WhileRunning);
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // The statement before stays applied; the interrupted one and those after it changed nothing.
    EXPECT_EQ(row_count(db_, "a"), 0);
    EXPECT_EQ(row_count(db_, "b"), 2);
    EXPECT_EQ(row_count(db_, "c"), 2);
  }
  // Under the limit the same kind of statement runs to its end.
  ASSERT_TRUE(qv::apply_sql_statements(
      db_.string(),
      {"DELETE FROM c WHERE x = (WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 100000) "
       "SELECT count(*) FROM r) - 99998"},
      std::chrono::milliseconds(20'000)));
  EXPECT_EQ(row_count(db_, "c"), 1);
  EXPECT_EQ(qv::SQL_STATEMENT_TIME_LIMIT, std::chrono::seconds(30));
}

TEST_F(SqlTest, LockedDatabaseFailsAfterBusyTimeout) {
  Db holder(db_);
  holder.exec("BEGIN EXCLUSIVE");
  const auto result = qv::apply_sql_statements(db_.string(), {"DELETE FROM a"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message, "database is locked");
  holder.exec("ROLLBACK");
  EXPECT_EQ(row_count(db_, "a"), 2);
}

TEST_F(SqlTest, MissingDatabaseIsNeverCreated) {
  const fs::path missing = root_ / "missing.db";
  const auto applied = qv::apply_sql_statements(missing.string(), {"DELETE FROM a"});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().error.message, "unable to open database file");
  EXPECT_EQ(applied.error().stage, qv::SqlFailureStage::BeforeRunning);
  const auto checkpoint = qv::checkpoint_wal(missing.string());
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().message, "unable to open database file");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SqlTest, FileNamesAreNeverReadAsUris) {
  // Read as a URI, "file:history.db" would name history.db itself.
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  const auto result = qv::apply_sql_statements("file:history.db?cache=shared", {"DELETE FROM a"});
  fs::current_path(previous);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message, "unable to open database file");
  EXPECT_EQ(row_count(db_, "a"), 2);
}

TEST_F(SqlTest, NonDatabaseFileFails) {
  const fs::path text = root_ / "notes.txt";
  std::ofstream(text) << "this is not a database, just some text long enough to fill a header......";
  const auto result = qv::apply_sql_statements(text.string(), {"DELETE FROM a"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message, "file is not a database");
}

TEST_F(SqlTest, CheckpointFoldsTheWriteAheadLogIntoTheFile) {
  // The application keeps its connection open, so its writes stay in the log.
  Db app(db_);
  app.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  app.exec("INSERT INTO a VALUES (3),(4),(5)");
  const fs::path wal = db_.string() + "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  const fs::path before = root_ / "before.db";
  fs::copy_file(db_, before);
  EXPECT_EQ(row_count(before, "a"), 2);

  ASSERT_TRUE(qv::checkpoint_wal(db_.string()));
  EXPECT_EQ(fs::file_size(wal), 0u);
  // The main file alone now holds the rows that were only in the log.
  const fs::path after = root_ / "after.db";
  fs::copy_file(db_, after);
  EXPECT_EQ(row_count(after, "a"), 5);
}

TEST_F(SqlTest, CheckpointOfARollbackJournalDatabasePasses) {
  EXPECT_TRUE(qv::checkpoint_wal(db_.string()));
}

TEST_F(SqlTest, SideFilesAreRemoved) {
  const std::string base = db_.string();
  std::ofstream(base + "-wal") << "log";
  std::ofstream(base + "-shm") << "shm";
  qv::remove_wal_sidecars(base);
  EXPECT_FALSE(fs::exists(base + "-wal"));
  EXPECT_FALSE(fs::exists(base + "-shm"));
  EXPECT_TRUE(fs::exists(db_));

  // Only the shared-memory file left: the missing log does not stop its removal.
  std::ofstream(base + "-shm") << "shm";
  qv::remove_wal_sidecars(base);
  EXPECT_FALSE(fs::exists(base + "-shm"));
  qv::remove_wal_sidecars(base);  // nothing there: nothing happens
  EXPECT_TRUE(fs::exists(db_));
}

}  // namespace
