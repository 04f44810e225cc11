// What a rule's statements and the files beside a database may make SQLite do, through the
// commands on real folders: a statement that would write a pointer for SQLite to call, a table of
// statements a cleaning needs and of those refused, a reader holding an older snapshot while the
// database is taken, files at "-journal" and "-wal" that are not SQLite's, and names too long for
// their side files. Nothing crashes, nothing that is not SQLite's is emptied or deleted, and a
// restore gives back every row the database held.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_process.h"
#include "command_test_env.h"
#include "commands.h"
#include "test_database.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::testing_support;

constexpr int ROWS = 50;

// A table t of ROWS rows: an id, a visit date (one day apart from 2020-01-01) and an address on one
// of five sites; a table keep naming five of them.
void make_history(const fs::path& db_path) {
  fs::create_directories(db_path.parent_path());
  exec_sql(db_path,
           "CREATE TABLE t(id INTEGER, visited TEXT, url TEXT);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(ROWS) +
               ") INSERT INTO t SELECT i, date('2020-01-01', '+' || (i - 1) || ' days'),"
               " 'https://site' || (i % 5) || '.example/' || i FROM n;"
               "CREATE TABLE keep(id INTEGER); INSERT INTO keep VALUES (1), (2), (3), (4), (5);");
}

class DatabaseStatements : public CommandTest {
 protected:
  DatabaseStatements() : CommandTest(user_home()) {}
  void SetUp() override {
    CommandTest::SetUp();
    temp_ = made("temp");
  }
  void write_sql_rule(const std::string& id, const std::vector<std::string>& paths,
                      const std::vector<std::string>& statements) {
    json targets = json::array();
    for (const std::string& path : paths) targets.push_back({{"path", path}, {"statements", statements}});
    write_rule(id, json{{"type", "sql_delete"}, {"targets", targets}}.dump(), {.category = "navigateurs"});
  }

  fs::path temp_;
};

// fts3_tokenizer with two arguments takes the address of a tokenizer from its caller, and a later
// statement on a full-text table calls through it. Asked through a bridge, so that a crash fails
// the test instead of ending it.
TEST_F(DatabaseStatements, ATokenizerAddressWrittenByARuleCrashesNothingAndChangesNothing) {
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path database = temp_ / "h.sqlite";
  make_history(database);
  exec_sql(database, "CREATE VIRTUAL TABLE f USING fts3(x); INSERT INTO f VALUES ('un'), ('deux');");
  write_sql_rule("db", {R"(%TEMP%\h.sqlite)"},
                 {"DELETE FROM t WHERE fts3_tokenizer('simple', x'4141414141414141') IS NOT NULL", "DELETE FROM f"});
  const std::string before = slurp(database);

  Bridge bridge;
  const json planned = bridge.call("plan_rule", {{"ruleId", "db"}});
  ASSERT_TRUE(planned.contains("ok")) << planned.dump();
  bridge.send("quarantine_plan", {{"operationId", planned["ok"]["operation_id"]}});
  const std::optional<json> answer = bridge.receive_within(std::chrono::seconds(60));
  ASSERT_TRUE(answer.has_value()) << "the bridge gave no answer";
  ASSERT_TRUE(answer->contains("ok")) << answer->dump();
  EXPECT_EQ(row_count(database), ROWS);
  EXPECT_EQ(count_of(database, "SELECT count(*) FROM f"), 2);
  EXPECT_TRUE(slurp(database) == before) << "the database is left as it was";
  // The bridge still answers.
  EXPECT_TRUE(bridge.call("list_rules", json::object()).contains("ok"));
}

// What a cleaning statement needs stays allowed; what it does not is refused, and a refused
// statement leaves the database as it was (its copy is kept all the same).
TEST_F(DatabaseStatements, WhatACleaningNeedsRunsAndTheRestIsRefused) {
  struct Case {
    std::string statement;
    int rows_left;             // -1: refused, the file left byte for byte
    std::string schema = "";  // added to the database first
  };
  const std::vector<Case> cases = {
      {"DELETE FROM t WHERE visited < '2020-01-11'", ROWS - 10},
      {"DELETE FROM t WHERE date(visited) < date('2020-01-01', '+10 days')", ROWS - 10},
      {"DELETE FROM t WHERE julianday('2020-02-20') - julianday(visited) > 30", ROWS - 20},
      {"delete from t where url like '%site1.example%';", ROWS - 10},
      {"DELETE FROM t WHERE id NOT IN (SELECT id FROM keep)", 5},
      {"DELETE FROM t WHERE id IN (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
       "SELECT i FROM n)",
       ROWS - 5},
      {"DELETE FROM t WHERE lower(substr(url, 1, 5)) = 'https' AND length(url) > 0 RETURNING id", 0},
      {"DELETE FROM t WHERE id IN (SELECT id FROM v)", ROWS - 10, "CREATE VIEW v AS SELECT id FROM t WHERE id <= 10"},
      {"DELETE FROM t", 0, "CREATE TABLE log(x); CREATE TRIGGER tr AFTER DELETE ON t BEGIN DELETE FROM log; END"},
      {"VACUUM", ROWS},
      {"DELETE FROM t WHERE fts3_tokenizer('simple') IS NOT NULL", -1},
      {"DELETE FROM t WHERE load_extension('/nonexistent/ext') IS NULL", -1},
      {"DELETE FROM t WHERE sqlite_compileoption_used('ENABLE_FTS3') = 1", -1},
      {"DELETE FROM t WHERE id IN (SELECT cid FROM pragma_table_info('t'))", -1},
      {"DELETE FROM t WHERE id IN (SELECT rowid FROM temp.sqlite_master)", -1},
      {"DELETE FROM t", -1, "CREATE TABLE log(x); CREATE TRIGGER tr AFTER DELETE ON t BEGIN INSERT INTO log VALUES (old.id); END"},
      {"DELETE FROM t", -1, "CREATE TABLE log(x); CREATE TRIGGER tr AFTER DELETE ON t BEGIN UPDATE keep SET id = 0; END"},
      {"DELETE FROM t WHERE id IN (SELECT id FROM v)", -1,
       "CREATE VIEW v AS SELECT id FROM t WHERE sqlite_version() IS NOT NULL"},
  };
  const fs::path database = temp_ / "h.sqlite";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement + (c.schema.empty() ? "" : " with " + c.schema));
    fs::remove(database);
    make_history(database);
    if (!c.schema.empty()) exec_sql(database, c.schema);
    write_sql_rule("db", {R"(%TEMP%\h.sqlite)"}, {c.statement});
    const std::string before = slurp(database);

    const json answer = confirm(plan("db"));
    // Taken whole into the quarantine before its statements run: a failed statement keeps the copy.
    EXPECT_EQ(answer["quarantined"], 1);
    if (c.rows_left < 0) {
      EXPECT_TRUE(slurp(database) == before) << "the database is left as it was";
    } else {
      EXPECT_EQ(row_count(database), c.rows_left);
      EXPECT_EQ(count_of(database, "SELECT count(*) FROM keep"), 5);
    }
    const json restored = invoke("restore_op", {{"operationId", answer["operation_id"]}});
    EXPECT_EQ(restored["restored"], 1);
    EXPECT_EQ(row_count(database), ROWS);
  }
}

// Another connection holds a read transaction begun before rows that are still only in the log:
// the log cannot be folded in whole. The database is left out, or else a restore gives back every
// row it held.
TEST_F(DatabaseStatements, AReaderOnAnOlderSnapshotNeverLetsARestoreLoseRows) {
  constexpr int LATER_ROWS = 500;
  const fs::path database = temp_ / "h.sqlite";
  make_history(database);
  exec_sql(database, "PRAGMA journal_mode=WAL");
  write_sql_rule("db", {R"(%TEMP%\h.sqlite)"}, {"DELETE FROM t"});

  sqlite3* reader = nullptr;
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(database.c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA wal_autocheckpoint=0", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(LATER_ROWS) + ") INSERT INTO t SELECT 1000 + i, '2021-01-01', 'x' FROM n")
                             .c_str(),
                         nullptr, nullptr, nullptr),
            SQLITE_OK);

  const json answer = confirm(plan("db"));
  EXPECT_EQ(answer["quarantined"], 0) << "a log not folded in whole leaves the database out";
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  sqlite3_close(writer);
  if (answer["quarantined"] == 1) {
    const json restored = invoke("restore_op", {{"operationId", answer["operation_id"]}});
    EXPECT_EQ(restored["restored"], 1);
  }
  EXPECT_EQ(row_count(database), ROWS + LATER_ROWS);
}

// SQLite takes any file at "-journal" or "-wal" for its own leftover and empties or deletes it:
// a text file there, whatever the database's journal mode (or a database of 0 bytes), leaves the
// database out, and both files stay byte for byte.
TEST_F(DatabaseStatements, AFileBesideTheDatabaseThatIsNotSqlitesIsLeftAsItIsWithTheDatabase) {
  enum class Mode { Rollback, Wal, Empty };
  struct Case {
    std::string suffix;
    Mode mode;
  };
  const std::vector<Case> cases = {{"-journal", Mode::Rollback}, {"-journal", Mode::Wal}, {"-journal", Mode::Empty},
                                   {"-wal", Mode::Rollback},     {"-wal", Mode::Wal},     {"-wal", Mode::Empty}};
  write_sql_rule("db", {R"(%TEMP%\h.sqlite)"}, {"DELETE FROM t"});
  const fs::path database = temp_ / "h.sqlite";
  const std::string text = "notes de l'utilisateur, pas un journal\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix + (c.mode == Mode::Rollback ? " beside a rollback database"
                             : c.mode == Mode::Wal    ? " beside a WAL database"
                                                      : " beside an empty database"));
    for (const char* file : {"", "-journal", "-wal", "-shm"}) fs::remove(database.string() + file);
    if (c.mode == Mode::Empty) {
      spit(database, "");
    } else {
      make_history(database);
      if (c.mode == Mode::Wal) exec_sql(database, "PRAGMA journal_mode=WAL");
    }
    const fs::path side = database.string() + c.suffix;
    spit(side, text);
    const std::string before = slurp(database);

    const json planned = plan("db");
    EXPECT_EQ(planned["eligible_count"], 1);
    const json answer = confirm(planned);
    EXPECT_EQ(answer["quarantined"], 0);
    EXPECT_EQ(answer["ecart"], 1);
    ASSERT_TRUE(fs::exists(side));
    EXPECT_EQ(slurp(side), text);
    EXPECT_TRUE(slurp(database) == before) << "the database is left as it was";
  }
}

TEST_F(DatabaseStatements, TwoDatabasesOneNamedAsTheOthersJournalAreBothLeftAsTheyAre) {
  const fs::path first = temp_ / "data.sqlite";
  const fs::path second = temp_ / "data.sqlite-journal";
  make_history(first);
  make_history(second);
  write_sql_rule("db", {R"(%TEMP%\data.sqlite)", R"(%TEMP%\data.sqlite-journal)"}, {"DELETE FROM t"});
  const std::string first_before = slurp(first);
  const std::string second_before = slurp(second);

  const json answer = confirm(plan("db"));
  EXPECT_EQ(answer["annonce_dry_run"], 2);
  EXPECT_EQ(answer["quarantined"], 0);
  ASSERT_TRUE(fs::exists(second));
  EXPECT_TRUE(slurp(first) == first_before);
  EXPECT_TRUE(slurp(second) == second_before);
}

// A name of more than 247 bytes leaves no room for "-journal" after it: such a database is kept
// out by the plan with its reason and not counted by the scan, and what the plan announces is
// what the quarantine takes.
TEST_F(DatabaseStatements, WhatThePlanAnnouncesOfLongNamesIsTaken) {
  const fs::path folder = temp_ / "names";
  // Copied from a database made under a short name: SQLite cannot make one under a long name.
  make_history(temp_ / "seed.db");
  fs::create_directories(folder);
  int fitting = 0;
  std::vector<std::string> targets;
  for (const size_t length : {240u, 246u, 247u, 248u, 250u, 254u, 255u}) {
    const std::string name = std::string(length - 7, 'n') + ".sqlite";
    fs::copy_file(temp_ / "seed.db", folder / name);
    targets.push_back(R"(%TEMP%\names\)" + name);
    if (length <= 247) ++fitting;
  }
  write_sql_rule("db", targets, {"DELETE FROM t"});

  EXPECT_EQ(invoke("scan_one", {{"ruleId", "db"}})["files"], fitting);
  const json planned = plan("db");
  EXPECT_EQ(planned["eligible_count"], fitting);
  EXPECT_EQ(planned["excluded_count"], 7 - fitting);
  const json answer = confirm(planned);
  EXPECT_EQ(answer["quarantined"], fitting);
  EXPECT_EQ(answer["ecart"], 0);
}

}  // namespace
