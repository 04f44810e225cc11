// Registry rules through the dispatcher, on the test's own registry store: deep subtrees, many
// values and a large value taken and given back whole, and a store or side file of the store that
// is not a regular file with a single name.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge_process.h"
#include "command_test_env.h"
#include "registry.h"
#include "test_database.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qv::Hive;
using qv::testing_support::Bridge;
using qv::testing_support::slurp;
using qv::testing_support::spit;

class RegistryCommands : public qv::testing_support::CommandTest {
 protected:
  RegistryCommands()
      : CommandTest({{"QUORVANE_RULES_DIR", "rules"}, {"LOCALAPPDATA", "local"}, {"XDG_CONFIG_HOME", "config"},
                     {"QUORVANE_REGISTRY", "registry.db"}}) {}

  // A rule taking the values named and, with `subkeys`, every subkey of HKCU\<path>.
  void write_registry_rule(const std::string& id, const std::string& path, bool subkeys,
                           const std::string& values = "") {
    const json key{{"hive", "HKCU"},
                   {"path", path},
                   {"values", json::parse("[" + values + "]")},
                   {"recursive_subkeys", subkeys}};
    write_rule(id, json{{"type", "delete_registry_values"}, {"keys", json::array({key})}}.dump(), {.name = "registre"});
  }

  // Every key below HKCU\<path> with its values (kind and bytes), one line each, in order.
  static std::vector<std::string> dump(const std::string& path) {
    std::vector<std::string> lines;
    std::vector<std::string> pending{path};
    while (!pending.empty()) {
      const std::string key = pending.back();
      pending.pop_back();
      lines.push_back(key);
      if (auto values = qv::list_reg_values(Hive::HKCU, key)) {
        for (const auto& value : *values) {
          lines.push_back(key + "!" + value.name + "=" + std::to_string(value.kind) + ":" +
                          std::string(value.data.begin(), value.data.end()));
        }
      }
      if (auto subkeys = qv::list_reg_subkeys(Hive::HKCU, key)) {
        for (auto it = subkeys->rbegin(); it != subkeys->rend(); ++it) pending.push_back(key + "\\" + *it);
      }
    }
    return lines;
  }

  // A chain Deep\L0\L1\...: each key with a value naming its level, the last with a binary one.
  static void make_chain(size_t depth) {
    qv::RegSubtree root;
    qv::RegSubtree* at = &root;
    for (size_t level = 0; level < depth; ++level) {
      at->subkeys.emplace_back("L" + std::to_string(level), qv::RegSubtree{});
      at = &std::get<qv::RegSubtree>(at->subkeys.back().second);
      const std::string text = "niveau " + std::to_string(level);
      at->values.push_back(qv::RegValue{"level", 1, std::vector<uint8_t>(text.begin(), text.end())});
    }
    at->values.push_back(qv::RegValue{"bottom", 3, {0, 1, 2, 255}});
    ASSERT_TRUE(qv::import_reg_export(Hive::HKCU, "Software\\Deep", qv::RegExport{root}));
    while (!root.subkeys.empty()) {
      qv::RegSubtree below = std::move(std::get<qv::RegSubtree>(root.subkeys.back().second));
      root = std::move(below);
    }
  }

};

// A subtree deeper than any fixed nesting limit is taken, and every key and value comes back,
// by restore and by the rollback of an interrupted operation alike.
TEST_F(RegistryCommands, DeepSubtreesAreTakenAndComeBackWhole) {
  for (const size_t depth : {40u, 300u}) {
    SCOPED_TRACE(depth);
    make_chain(depth);
    write_registry_rule("deep", "Software\\Deep", true);
    const std::vector<std::string> before = dump("Software\\Deep");
    ASSERT_EQ(before.size(), 1 + 2 * depth + 1);

    const std::string id = plan_id("deep");
    const json taken = invoke("quarantine_plan", {{"operationId", id}});
    EXPECT_EQ(taken["quarantined"], 1);
    EXPECT_EQ(taken["ecart"], 0);
    EXPECT_EQ(dump("Software\\Deep"), std::vector<std::string>{"Software\\Deep"});

    const json restored = invoke("restore_op", {{"operationId", id}});
    EXPECT_EQ(restored["restored"], 1);
    EXPECT_EQ(restored["errors"], json::array());
    EXPECT_EQ(dump("Software\\Deep"), before);

    // Taken again, then the operation made to look cut short before its manifest: the rollback
    // writes the subtree back from the entry log.
    const std::string again = plan_id("deep");
    ASSERT_EQ(invoke("quarantine_plan", {{"operationId", again}})["quarantined"], 1);
    interrupt(again, "deep");
    const json rolled = invoke("recover_restore_op", {{"operationId", again}});
    EXPECT_EQ(rolled["restored"], 1) << rolled.dump();
    EXPECT_EQ(rolled["kept"], 0);
    EXPECT_EQ(dump("Software\\Deep"), before);
    ASSERT_TRUE(qv::delete_reg_tree(Hive::HKCU, "Software\\Deep"));
  }
}

// Values in several groups, binary and multi-string, with one value larger than the stream's
// buffers: taken and given back byte for byte, kinds and order kept.
TEST_F(RegistryCommands, ManyValuesAndALargeValueComeBackByteForByte) {
  qv::RegSubtree values;
  for (int i = 0; i < 1500; ++i) {
    std::vector<uint8_t> data(static_cast<size_t>(i % 37));
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(i * 7 + k);
    values.values.push_back(qv::RegValue{"v" + std::to_string(i), static_cast<uint32_t>(i % 12), std::move(data)});
  }
  values.values.push_back(qv::RegValue{"multi", 7, {'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}});
  std::vector<uint8_t> large(5 * 1024 * 1024 + 3);
  for (size_t k = 0; k < large.size(); ++k) large[k] = static_cast<uint8_t>((k * 2654435761u) >> 13);
  values.values.push_back(qv::RegValue{"large", 3, large});
  ASSERT_TRUE(qv::import_reg_export(Hive::HKCU, "Software\\Many", qv::RegExport{values}));
  ASSERT_TRUE(qv::write_reg_value(Hive::HKCU, "Software\\Many\\Sub", qv::RegValue{"stays", 4, {1, 0, 0, 0}}));
  write_registry_rule("many", "Software\\Many", false, R"("*")");
  const std::vector<std::string> before = dump("Software\\Many");

  const std::string id = plan_id("many");
  const json taken = invoke("quarantine_plan", {{"operationId", id}});
  EXPECT_EQ(taken["quarantined"], 1502);
  EXPECT_EQ(taken["ecart"], 0);
  EXPECT_TRUE(qv::list_reg_values(Hive::HKCU, "Software\\Many").value().empty());
  EXPECT_EQ(qv::read_reg_value(Hive::HKCU, "Software\\Many\\Sub", "stays").value().data, (std::vector<uint8_t>{1, 0, 0, 0}));

  const json restored = invoke("restore_op", {{"operationId", id}});
  EXPECT_EQ(restored["restored"], 1502);
  EXPECT_EQ(restored["errors"], json::array());
  EXPECT_EQ(dump("Software\\Many"), before);
  EXPECT_TRUE(qv::read_reg_value(Hive::HKCU, "Software\\Many", "large").value().data == large);
  EXPECT_EQ(fs::directory_iterator(quarantine() / id / "payload"), fs::directory_iterator());
}

// A store path that leads to a FIFO (or a folder) is refused by name at once: nothing waits for
// a writer that never comes.
TEST_F(RegistryCommands, StoreThatIsNotARegularFileIsRefusedWithItsPath) {
  write_registry_rule("fifo", "Software\\App", true, R"("*")");
  const fs::path fifo = root_ / "registry.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(root_ / "folder.db");
  fs::create_symlink(fifo, root_ / "link.db");
  for (const fs::path& store : {fifo, root_ / "folder.db", root_ / "link.db"}) {
    set_env("QUORVANE_REGISTRY", store.string());
    EXPECT_EQ(invoke_error("plan_rule", {{"ruleId", "fifo"}}),
              store.string() + ": registre refusé : ce n'est pas un fichier ordinaire");
    // The other ways into the store answer too, with nothing in it.
    EXPECT_EQ(invoke("scan_one", {{"ruleId", "fifo"}})["files"], 0);
  }
  // A link to a regular file is the store, as the setting names it.
  set_env("QUORVANE_REGISTRY", (root_ / "registry.db").string());
  ASSERT_TRUE(qv::write_reg_value(Hive::HKCU, "Software\\App", qv::RegValue{"v", 3, {1}}));
  fs::create_symlink(root_ / "registry.db", root_ / "named.db");
  set_env("QUORVANE_REGISTRY", (root_ / "named.db").string());
  EXPECT_EQ(invoke("plan_rule", {{"ruleId", "fifo"}})["eligible_count"], 1);
}

// A side file of the store that SQLite would open, write, cut or delete ("registry.db-journal",
// "-wal"): a FIFO (opened for reading it waits for a writer that never comes), a link or a second
// name of an outside file, there before the plan or put there between plan and confirmation. Every
// answer comes at once, refusing the store by the side file's path, and nothing is written
// through it. Asked through a bridge, so that a hang fails the test instead of stopping it.
TEST_F(RegistryCommands, ASideFileOfTheStoreThatIsAFifoALinkOrASecondNameIsRefusedAtOnce) {
  ::signal(SIGPIPE, SIG_IGN);
  write_registry_rule("app", "Software\\App", true, R"("*")");
  const fs::path outside = root_ / "outside.txt";
  const std::string precious = "contenu d'un autre fichier\n";
  enum class Kind { Fifo, Link, SecondName };
  struct Case {
    std::string suffix;
    Kind kind;
    bool after_plan;
  };
  std::vector<Case> cases;
  for (const char* suffix : {"-journal", "-wal"}) {
    for (const Kind kind : {Kind::Fifo, Kind::Link, Kind::SecondName}) {
      for (const bool after_plan : {false, true}) cases.push_back({suffix, kind, after_plan});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix + std::string(c.kind == Kind::Fifo ? " FIFO" : c.kind == Kind::Link ? " link" : " second name") +
                 (c.after_plan ? " after the plan" : " before the plan"));
    ASSERT_TRUE(qv::write_reg_value(Hive::HKCU, "Software\\App", qv::RegValue{"v", 3, {1, 2, 3}}));
    const std::vector<std::string> before = dump("Software\\App");
    const fs::path side = root_ / ("registry.db" + c.suffix);
    spit(outside, precious);
    const auto plant = [&] {
      fs::remove(side);  // the store's emptied journal, kept between its transactions
      if (c.kind == Kind::Fifo) {
        ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
      } else if (c.kind == Kind::Link) {
        fs::create_symlink(outside, side);
      } else {
        fs::create_hard_link(outside, side);
      }
    };
    const std::string refusal =
        side.string() + ": registre refusé : fichier annexe qui n'est pas un fichier ordinaire à un seul nom";

    Bridge bridge;
    if (!c.after_plan) plant();
    bridge.send("plan_rule", {{"ruleId", "app"}});
    const std::optional<json> planned = bridge.receive_within(std::chrono::seconds(60));
    ASSERT_TRUE(planned.has_value()) << "plan_rule is blocked on " << side;
    if (c.after_plan) {
      ASSERT_TRUE(planned->contains("ok")) << planned->dump();
      EXPECT_EQ((*planned)["ok"]["eligible_count"], 1);
      plant();
      bridge.send("quarantine_plan", {{"operationId", (*planned)["ok"]["operation_id"]}});
      const std::optional<json> answer = bridge.receive_within(std::chrono::seconds(60));
      ASSERT_TRUE(answer.has_value()) << "quarantine_plan is blocked on " << side;
      EXPECT_EQ((*answer)["err"], refusal) << answer->dump();
      // A failed quarantine, journaled as such.
      const std::string lines = slurp(journal());
      const size_t last = lines.rfind('\n', lines.size() - 2);
      const json line = json::parse(lines.substr(last == std::string::npos ? 0 : last + 1), nullptr, false);
      EXPECT_EQ(line["kind"], "quarantine") << lines;
      EXPECT_EQ(line["status"], "error");
    } else {
      EXPECT_EQ((*planned)["err"], refusal) << planned->dump();
    }

    struct stat st {};
    ASSERT_EQ(::lstat(side.c_str(), &st), 0);
    EXPECT_TRUE(c.kind == Kind::Fifo ? S_ISFIFO(st.st_mode) : c.kind == Kind::Link ? S_ISLNK(st.st_mode)
                                                                                   : S_ISREG(st.st_mode))
        << "left as it was";
    if (c.kind != Kind::Fifo) {
      EXPECT_EQ(slurp(outside), precious);
    }
    fs::remove(side);
    EXPECT_EQ(dump("Software\\App"), before);
  }
}

// A leftover journal of the store naming a super-journal (SQLite would open that file and delete it
// by its path): the plan is refused with the reason, as for a FIFO at that name, and the journal
// and the file it names stay as they are.
TEST_F(RegistryCommands, AStoreJournalNamingASuperJournalIsRefusedWithItsReason) {
  write_registry_rule("app", "Software\\App", true, R"("*")");
  ASSERT_TRUE(qv::write_reg_value(Hive::HKCU, "Software\\App", qv::RegValue{"v", 3, {1, 2, 3}}));
  const fs::path journal = root_ / "registry.db-journal";
  const fs::path named = root_ / "outside" / "precious.txt";
  fs::create_directories(named.parent_path());
  spit(named, "lignes précieuses\n");
  const std::string planted = std::string(1024, '\x01') + qv::testing_support::super_journal_record(named.string());
  spit(journal, planted);

  EXPECT_EQ(invoke_error("plan_rule", {{"ruleId", "app"}}),
            journal.string() + ": registre refusé : journal en suspens désignant un super-journal (" + named.string() + ")");
  EXPECT_EQ(slurp(named), "lignes précieuses\n");
  EXPECT_TRUE(slurp(journal) == planted);
  fs::remove(journal);
  EXPECT_EQ(invoke("plan_rule", {{"ruleId", "app"}})["eligible_count"], 1);
}

}  // namespace
