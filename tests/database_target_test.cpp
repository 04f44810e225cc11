// What a database target gives when it names a folder or a file with a second name, through the
// commands on real folders: the scan counts what the plan announces, a candidate kept out carries
// a reason that is true of it, and the quarantine leaves in place whatever is not a database file
// with one name.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "commands.h"
#include "pending.h"
#include "platform/fs.h"
#include "skip_reason.h"
#include "test_database.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::testing_support;

class DatabaseTarget : public CommandTest {
 protected:
  DatabaseTarget() : CommandTest(user_home()) {}
  void SetUp() override {
    CommandTest::SetUp();
    temp_ = made("temp");
    write_rule("db",
               R"({"type": "sql_delete", "targets": [{"path": "%TEMP%\\h.sqlite", "statements": ["DELETE FROM t"]}]})");
  }

  // The items of a pending plan, looked at and put back so that it can still be confirmed.
  static std::vector<qv::PlanItem> pending_items(const json& planned) {
    auto pending = qv::app::take_pending_dry_run(planned["operation_id"].get<std::string>());
    if (!pending) {
      ADD_FAILURE() << pending.error();
      return {};
    }
    std::vector<qv::PlanItem> items = pending->plan.items;
    qv::app::store_pending_dry_run(std::move(pending->plan), std::move(pending->rule));
    return items;
  }

  fs::path temp_;
};

TEST_F(DatabaseTarget, ScanPlanAndQuarantineAgreeOnWhatThePathIs) {
  const fs::path target = temp_ / "h.sqlite";
  struct Case {
    std::string name;
    void (*make)(const fs::path& target, const fs::path& root);
    uint64_t counted;                   // by the scan, and announced by the plan
    std::optional<std::string> reason;  // of the plan's one item
    int quarantined;
  };
  const std::vector<Case> cases = {
      // A folder's link count is no second name: announced like any path that exists, passed
      // over by the quarantine, which opens no folder as a database.
      {"a folder",
       [](const fs::path& t, const fs::path&) {
         fs::create_directories(t / "sub");
         exec_sql(t / "inner.sqlite", "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2);");
       },
       1, std::nullopt, 0},
      {"a database with a second name",
       [](const fs::path& t, const fs::path& root) {
         exec_sql(root / "other" / "h.sqlite", "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2);");
         fs::create_hard_link(root / "other" / "h.sqlite", t);
       },
       0, std::string(qv::SEVERAL_NAMES_TEXT), 0},
      {"a database with one name",
       [](const fs::path& t, const fs::path&) { exec_sql(t, "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2);"); },
       1, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    fs::remove_all(root_ / "other");
    fs::create_directories(root_ / "other");
    c.make(target, root_);
    const auto before = snapshot(root_ / "other");
    const bool folder = fs::is_directory(target);
    const auto folder_before = folder ? snapshot(target) : decltype(snapshot(target)){};
    const uint64_t size = qv::platform::metadata(target)->size;

    const json scanned = invoke("scan_one", {{"ruleId", "db"}});
    EXPECT_EQ(scanned["files"], c.counted);

    const json planned = plan("db");
    EXPECT_EQ(planned["eligible_count"], c.counted);
    EXPECT_EQ(planned["eligible_bytes"], c.counted == 1 ? size : 0);
    EXPECT_EQ(planned["excluded_count"], 1 - c.counted);
    const std::vector<qv::PlanItem> items = pending_items(planned);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].path, target.string());
    EXPECT_EQ(items[0].reason, c.reason);
    EXPECT_EQ(items[0].excluded, c.reason.has_value());
    EXPECT_EQ(items[0].bytes, size);

    const json answer = confirm(planned);
    EXPECT_EQ(answer["annonce_dry_run"], c.counted);
    EXPECT_EQ(answer["quarantined"], c.quarantined);
    EXPECT_EQ(answer["ecart"], static_cast<int>(c.counted) - c.quarantined);
    EXPECT_EQ(snapshot(root_ / "other"), before) << "the other name keeps its data";
    if (c.quarantined == 0) {
      EXPECT_EQ(names_in(quarantine() / answer["operation_id"].get<std::string>() / "payload"),
                std::vector<std::string>{});
      if (folder) {
        EXPECT_EQ(snapshot(target), folder_before);
        EXPECT_TRUE(fs::is_directory(target / "sub"));
      } else {
        EXPECT_EQ(row_count(target), 2);
      }
    } else {
      EXPECT_EQ(row_count(target), 0);
    }
  }
}

}  // namespace

namespace {

// A database path that is not UTF-8 beside one that is: the scan counts what the plan announces,
// and the plan keeps the other out with its reason instead of passing over it in silence.
TEST_F(DatabaseTarget, ADatabasePathThatIsNotUtf8IsKeptOutWithItsReasonAndNotCounted) {
  write_rule("dbs",
             R"({"type": "sql_delete", "targets": [{"path": "%TEMP%\\*\\db.sqlite", "statements": ["DELETE FROM t"]}]})");
  fs::create_directories(temp_ / "ok");
  fs::create_directories(temp_ / "bad\xff");
  exec_sql(temp_ / "ok" / "db.sqlite", "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  const fs::path bad = temp_ / "bad\xff" / "db.sqlite";
  exec_sql(bad, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");

  const json scanned = invoke("scan_one", {{"ruleId", "dbs"}});
  EXPECT_EQ(scanned["files"], 1);
  const json planned = plan("dbs");
  EXPECT_EQ(planned["eligible_count"], 1);
  EXPECT_EQ(planned["excluded_count"], 1);
  const std::vector<qv::PlanItem> items = pending_items(planned);
  ASSERT_EQ(items.size(), 2u);
  for (const qv::PlanItem& item : items) {
    if (!item.excluded) {
      EXPECT_EQ(item.path, (temp_ / "ok" / "db.sqlite").string());
      continue;
    }
    EXPECT_EQ(item.path, (temp_ / "bad\xEF\xBF\xBD" / "db.sqlite").string());
    EXPECT_EQ(item.reason, std::string(qv::UNCANONICALIZABLE_TEXT));
    EXPECT_EQ(item.bytes, fs::file_size(bad));
  }
  EXPECT_EQ(confirm(planned)["quarantined"], 1);
}

}  // namespace
