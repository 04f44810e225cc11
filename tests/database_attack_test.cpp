// Attacks on the cleaning of databases, through the commands on real folders: a database that is
// a second name of one outside the allowed folders, side files beside it that are links, FIFOs or
// second names, a leftover journal naming a file for SQLite to delete, and a middle folder
// exchanged with a link to an outside folder while plans and quarantines of DELETE statements
// repeat. Whatever happens, the outside files keep their content, every answer comes at once and
// says what really happened, and a database's own leftover journal is still recovered.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_process.h"
#include "command_test_env.h"
#include "commands.h"
#include "folder_exchange.h"
#include "test_database.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::testing_support;

constexpr int ROWS = 50;

// A table t of ROWS rows.
void make_database(const fs::path& db_path) {
  fs::create_directories(db_path.parent_path());
  exec_sql(db_path,
           "CREATE TABLE t(id INTEGER);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(ROWS) + ") INSERT INTO t SELECT i FROM n;");
}

class DatabaseAttack : public CommandTest {
 protected:
  DatabaseAttack() : CommandTest(user_home()) {}
  void SetUp() override {
    CommandTest::SetUp();
    temp_ = made("temp");
    outside_ = made("outside");
  }
  void write_sql_rule(const std::string& id, const std::string& target) {
    write_rule(id,
               R"({"type": "sql_delete", "targets": [{"path": ")" + target +
                   R"(", "statements": ["DELETE FROM t"]}]})",
               {.category = "navigateurs"});
  }

  fs::path temp_;
  fs::path outside_;
};

// ---- a database with a second name outside ----

TEST_F(DatabaseAttack, ADatabaseHardLinkedToAnOutsideOneIsNeverCleaned) {
  write_sql_rule("db", R"(%TEMP%\\h.sqlite)");
  const fs::path inside = temp_ / "h.sqlite";
  const fs::path victim = outside_ / "h.sqlite";
  // The second name is there when the plan is made, or put there between the plan and the
  // confirmation (the inside name replaced by a link to the outside file).
  for (const bool linked_after_plan : {false, true}) {
    SCOPED_TRACE(linked_after_plan ? "linked after the plan" : "linked before the plan");
    fs::remove(inside);
    fs::remove(victim);
    make_database(victim);
    if (linked_after_plan) {
      make_database(inside);
    } else {
      fs::create_hard_link(victim, inside);
    }

    const json planned = plan("db");
    if (linked_after_plan) {
      EXPECT_EQ(planned["eligible_count"], 1);
      fs::create_hard_link(victim, temp_ / "h.new");
      fs::rename(temp_ / "h.new", inside);
    } else {
      EXPECT_EQ(planned["eligible_count"], 0) << "never announced as cleanable";
      EXPECT_EQ(planned["excluded_count"], 1);
      EXPECT_EQ(planned["eligible_bytes"], 0);
    }
    const json answer = confirm(planned);
    EXPECT_EQ(answer["quarantined"], 0);
    EXPECT_EQ(row_count(victim), ROWS);
    EXPECT_EQ(fs::hard_link_count(victim), 2u) << "the names stay as they were";
  }
}

TEST_F(DatabaseAttack, ADatabaseWithASingleNameIsStillCleanedAndRestored) {
  write_sql_rule("db", R"(%TEMP%\\h.sqlite)");
  const fs::path inside = temp_ / "h.sqlite";
  make_database(inside);
  const json planned = plan("db");
  EXPECT_EQ(planned["eligible_count"], 1);
  EXPECT_EQ(planned["excluded_count"], 0);
  const json answer = confirm(planned);
  ASSERT_EQ(answer["quarantined"], 1);
  EXPECT_EQ(row_count(inside), 0);
  const json restored = invoke("restore_op", {{"operationId", answer["operation_id"]}});
  EXPECT_EQ(restored["restored"], 1);
  EXPECT_EQ(row_count(inside), ROWS);
}

TEST_F(DatabaseAttack, ASideFilePlantedAsASecondNameOfAnOutsideFileLeavesItIntact) {
  // SQLite writes into or cuts whatever file stands at "-journal", "-wal" or "-shm" beside the
  // database it opens.
  write_sql_rule("db", R"(%TEMP%\\h.sqlite)");
  const fs::path inside = temp_ / "h.sqlite";
  const std::string precious = "lignes précieuses hors du périmètre\n";
  struct Case {
    std::string suffix;
    bool wal_database;
  };
  for (const Case& c : std::vector<Case>{{"-journal", false}, {"-wal", false}, {"-shm", true}}) {
    SCOPED_TRACE(c.suffix);
    fs::remove(inside);
    make_database(inside);
    if (c.wal_database) exec_sql(inside, "PRAGMA journal_mode=WAL");
    const fs::path victim = outside_ / ("victim" + c.suffix);
    std::ofstream(victim, std::ios::binary) << precious;
    fs::create_hard_link(victim, inside.string() + c.suffix);

    const json answer = confirm(plan("db"));
    EXPECT_EQ(answer["quarantined"], 0);
    std::ifstream in(victim, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), precious);
    fs::remove(inside.string() + c.suffix);
    EXPECT_EQ(row_count(inside), ROWS);
  }
}

// ---- files SQLite opens beside the database ----

TEST_F(DatabaseAttack, ASideFileThatIsAFifoOrALinkGetsAnAnswerAtOnceAndIsLeftAlone) {
  // A FIFO opened for reading waits for a writer that never comes, one written to waits for a
  // reader; a link sends SQLite's writes to the file it names. Asked through a bridge, so that a
  // hang fails the test instead of stopping it.
  ::signal(SIGPIPE, SIG_IGN);
  write_sql_rule("db", R"(%TEMP%\\h.sqlite)");
  const fs::path inside = temp_ / "h.sqlite";
  const std::string precious = "lignes précieuses hors du périmètre\n";
  struct Case {
    std::string suffix;
    bool wal_database;
    bool fifo;
  };
  const std::vector<Case> cases = {{"-journal", false, true}, {"-wal", true, true},  {"-shm", true, true},
                                   {"-journal", false, false}, {"-wal", true, false}, {"-shm", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix + (c.fifo ? " FIFO" : " link"));
    for (const char* file : {"", "-journal", "-wal", "-shm"}) fs::remove(inside.string() + file);
    make_database(inside);
    if (c.wal_database) exec_sql(inside, "PRAGMA journal_mode=WAL");
    const fs::path side = inside.string() + c.suffix;
    const fs::path victim = outside_ / ("victim" + c.suffix);
    spit(victim, precious);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
    } else {
      fs::create_symlink(victim, side);
    }

    Bridge bridge;
    const json planned = bridge.call("plan_rule", {{"ruleId", "db"}});
    ASSERT_TRUE(planned.contains("ok")) << planned.dump();
    EXPECT_EQ(planned["ok"]["eligible_count"], 1);
    bridge.send("quarantine_plan", {{"operationId", planned["ok"]["operation_id"]}});
    const std::optional<json> answer = bridge.receive_within(std::chrono::seconds(60));
    ASSERT_TRUE(answer.has_value()) << "quarantine_plan is blocked on " << side;
    EXPECT_EQ((*answer)["ok"]["quarantined"], 0) << answer->dump();
    EXPECT_EQ((*answer)["ok"]["ecart"], 1);

    struct stat st {};
    ASSERT_EQ(::lstat(side.c_str(), &st), 0);
    EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << "left as it was";
    EXPECT_EQ(slurp(victim), precious);
    fs::remove(side);
    EXPECT_EQ(row_count(inside), ROWS);
  }
}

// A database of ROWS rows in t and, in pad, enough pages for a transaction changing them all to
// write some out before its end.
void make_padded_database(const fs::path& db_path) {
  make_database(db_path);
  exec_sql(db_path,
           "CREATE TABLE pad(x BLOB);"
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
           "INSERT INTO pad SELECT zeroblob(400) FROM n;");
}

TEST_F(DatabaseAttack, AJournalNamingAnOutsideFileLeavesItTheDatabaseAndTheJournalAsTheyAre) {
  // Recovering a journal whose tail names a super-journal, SQLite opens that file by its path and
  // deletes it. The journal is planted whole, or is the real one of an interrupted transaction
  // with the name added.
  write_sql_rule("db", R"(%TEMP%\\data.sqlite)");
  const fs::path database = temp_ / "data.sqlite";
  const fs::path journal = database.string() + "-journal";
  const fs::path precious = outside_ / "precious.txt";
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "journal of an interrupted transaction" : "planted journal");
    fs::remove(database);
    make_padded_database(database);
    spit(precious, "lignes précieuses\n");
    if (interrupted) {
      interrupt_transaction(database, "UPDATE pad SET x = randomblob(400); DELETE FROM t");
      spit(journal, slurp(journal) + super_journal_record(precious.string()));
    } else {
      spit(journal, std::string(1024, '\x01') + super_journal_record(precious.string()));
    }
    const std::string database_before = slurp(database);
    const std::string journal_before = slurp(journal);

    const json planned = plan("db");
    EXPECT_EQ(planned["eligible_count"], 1);
    const json answer = confirm(planned);
    EXPECT_EQ(answer["quarantined"], 0);
    EXPECT_EQ(answer["ecart"], 1);
    EXPECT_EQ(slurp(precious), "lignes précieuses\n");
    EXPECT_TRUE(slurp(database) == database_before) << "the database is left as it was";
    EXPECT_TRUE(slurp(journal) == journal_before) << "the journal is left as it was";
    fs::remove(journal);
  }
}

TEST_F(DatabaseAttack, ALeftoverJournalOfTheDatabasesOwnIsRecoveredThenCleanedAndRestored) {
  // The database's own interrupted transaction, naming no other file: SQLite puts the old pages
  // back, the copy holds the database as it was before that transaction, and so does a restore.
  write_sql_rule("db", R"(%TEMP%\\data.sqlite)");
  const fs::path database = temp_ / "data.sqlite";
  make_padded_database(database);
  interrupt_transaction(database, "UPDATE pad SET x = randomblob(400); DELETE FROM t");

  const json answer = confirm(plan("db"));
  ASSERT_EQ(answer["quarantined"], 1);
  EXPECT_FALSE(fs::exists(database.string() + "-journal"));
  EXPECT_EQ(row_count(database), 0);
  EXPECT_EQ(count_of(database, "SELECT count(*) FROM pad WHERE x = zeroblob(400)"), 300);

  const json restored = invoke("restore_op", {{"operationId", answer["operation_id"]}});
  EXPECT_EQ(restored["restored"], 1);
  EXPECT_EQ(row_count(database), ROWS);
  EXPECT_EQ(count_of(database, "SELECT count(*) FROM pad WHERE x = zeroblob(400)"), 300);
}

TEST_F(DatabaseAttack, ADatabaseInWalModeKeptOpenByItsApplicationIsCleanedAndRestored) {
  // Its log and shared-memory index are in use beside it: the rows only in the log are copied and
  // cleaned too, and the application sees the cleaned database.
  write_sql_rule("db", R"(%TEMP%\\h.sqlite)");
  const fs::path database = temp_ / "h.sqlite";
  make_database(database);
  sqlite3* app = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &app), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(app,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "INSERT INTO t VALUES (1001), (1002), (1003);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_GT(fs::file_size(database.string() + "-wal"), 0u);
  ASSERT_TRUE(fs::exists(database.string() + "-shm"));

  const json answer = confirm(plan("db"));
  EXPECT_EQ(answer["quarantined"], 1);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(app, "SELECT count(*) FROM t", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 0) << "as the application sees it";
  sqlite3_finalize(count);
  sqlite3_close(app);

  const json restored = invoke("restore_op", {{"operationId", answer["operation_id"]}});
  EXPECT_EQ(restored["restored"], 1);
  EXPECT_EQ(row_count(database), ROWS + 3);
}

// ---- a middle folder exchanged with a link to an outside folder ----

TEST_F(DatabaseAttack, AMiddleFolderExchangedInALoopNeverLetsTheStatementsReachOutside) {
  // Bounded by count: enough rounds for the exchange to land between every two steps.
  constexpr int ROUNDS = 300;
  write_sql_rule("db", R"(%TEMP%\\mid\\h.sqlite)");
  make_database(temp_ / "mid" / "h.sqlite");
  make_database(outside_ / "h.sqlite");
  fs::create_directory_symlink(outside_, temp_ / "link");

  FolderExchange attacker(temp_ / "mid", temp_ / "link");
  std::vector<std::string> quarantined_ops;
  int outside_rows = ROWS;
  for (int round = 0; round < ROUNDS && outside_rows == ROWS; ++round) {
    const json answer = confirm(plan("db"));
    ASSERT_TRUE(answer.is_object());
    const int quarantined = answer["quarantined"].get<int>();
    ASSERT_LE(quarantined, 1);
    if (quarantined == 1) quarantined_ops.push_back(answer["operation_id"].get<std::string>());
    outside_rows = row_count(outside_ / "h.sqlite");
    EXPECT_EQ(outside_rows, ROWS) << "round " << round;
  }
  ASSERT_NO_FATAL_FAILURE(attacker.stop());
  EXPECT_GT(attacker.swaps(), 0);
  EXPECT_EQ(row_count(outside_ / "h.sqlite"), ROWS);

  // Each "quarantined 1" was the inside database: it is empty now, and the first copy taken holds
  // its rows.
  if (!quarantined_ops.empty()) {
    EXPECT_EQ(row_count(temp_ / "mid" / "h.sqlite"), 0);
    const json restored = invoke("restore_op", {{"operationId", quarantined_ops.front()}});
    EXPECT_EQ(restored["restored"], 1);
    EXPECT_EQ(row_count(temp_ / "mid" / "h.sqlite"), ROWS);
  } else {
    EXPECT_EQ(row_count(temp_ / "mid" / "h.sqlite"), ROWS);
  }
  EXPECT_EQ(row_count(outside_ / "h.sqlite"), ROWS);
}

}  // namespace
