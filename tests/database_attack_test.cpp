// Attacks on the cleaning of databases, through the commands on real folders: a database that is
// a second name of one outside the allowed folders, and a middle folder exchanged with a link to
// an outside folder while plans and quarantines of DELETE statements repeat. Whatever happens,
// the outside database keeps its rows, and every answer says what really happened.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
