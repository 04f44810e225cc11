// How the commands reach the catalogue: a command that looks a rule up acts on the first of the
// rules sharing its identifier, and the Quarantaine view stands without a catalogue.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "commands.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::testing_support;

class RuleLookup : public CommandTest {
 protected:
  RuleLookup() : CommandTest(user_home()) {}

  // A rule taking every file of %TEMP%\<folder>.
  void write_files_rule(const std::string& id, const std::string& folder, const RuleFields& fields) {
    write_rule(id, R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\)" + folder + R"("}]})", fields);
  }
};

// Two rule files share an identifier (a third one's identifier merely begins with it). The one
// listed first comes first in the catalogue, and it alone is scanned, planned and quarantined.
TEST_F(RuleLookup, TheFirstOfTwoRulesSharingAnIdentifierIsTheOneUsed) {
  write_bytes(root_ / "temp" / "one" / "a.tmp", 5);
  write_bytes(root_ / "temp" / "two" / "b.tmp", 7);
  write_bytes(root_ / "temp" / "two" / "c.tmp", 11);
  write_files_rule("dup", "one", {.name = "Dossier un", .file = "dup-one"});
  write_files_rule("dup", "two", {.name = "Dossier deux", .file = "dup-two"});
  write_files_rule("dup-other", "two", {.name = "Autre", .file = "a-other"});

  std::string first_file;
  for (const auto& entry : fs::directory_iterator(root_ / "rules" / "windows")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("dup-")) {
      first_file = name;
      break;
    }
  }
  const bool one_first = first_file == "dup-one.json";
  const std::string name = one_first ? "Dossier un" : "Dossier deux";
  const uint64_t files = one_first ? 1 : 2;
  const uint64_t bytes = one_first ? 5 : 18;

  const json scanned = invoke("scan_one", {{"ruleId", "dup"}});
  EXPECT_EQ(scanned["name"], name);
  EXPECT_EQ(scanned["files"], files);
  EXPECT_EQ(scanned["bytes"], bytes);

  const json planned = plan("dup");
  EXPECT_EQ(planned["rule_name"], name);
  EXPECT_EQ(planned["eligible_count"], files);
  EXPECT_EQ(planned["eligible_bytes"], bytes);

  const json answer = confirm(planned);
  EXPECT_EQ(answer["quarantined"], files);
  EXPECT_EQ(fs::exists(root_ / "temp" / "one" / "a.tmp"), !one_first);
  EXPECT_EQ(fs::exists(root_ / "temp" / "two" / "b.tmp"), one_first);
  EXPECT_EQ(fs::exists(root_ / "temp" / "two" / "c.tmp"), one_first);
}

// The listing names each operation's rule from the catalogue when it can; a catalogue that cannot
// be loaded leaves the names to the identifiers, never the view empty.
TEST_F(RuleLookup, TheQuarantineIsListedWhenTheCatalogueCannotBeLoaded) {
  write_bytes(root_ / "temp" / "one" / "a.tmp", 5);
  write_files_rule("files", "one", {.name = "Fichiers temporaires"});
  const std::string id = confirm(plan("files"))["operation_id"];
  const auto listed = [&](const std::string& rule_name) {
    return json::array({json{{"operation_id", id}, {"rule_id", "files"}, {"rule_name", rule_name}, {"total", 1},
                             {"en_quarantaine", 1}, {"bytes", 5}, {"created_unix", json()}}});
  };
  const auto without_time = [](json listing) {
    for (json& summary : listing) summary["created_unix"] = json();
    return listing;
  };
  ASSERT_EQ(without_time(invoke("list_quarantine")), listed("Fichiers temporaires"));

  const fs::path windows = root_ / "rules" / "windows";
  struct Case {
    std::string name;
    void (*spoil)(const fs::path& windows);
  };
  const std::vector<Case> cases = {
      {"a rule file that does not parse", [](const fs::path& w) { spit(w / "broken.json", "{\"id\": "); }},
      {"a rule file that is not UTF-8", [](const fs::path& w) { spit(w / "latin1.json", "{\"id\": \"\xE9\"}"); }},
      {"a folder named like a rule file", [](const fs::path& w) { fs::create_directories(w / "folder.json"); }},
      {"no rule-file folder", [](const fs::path& w) { fs::remove_all(w); }},
      {"no rule folder", [](const fs::path& w) { fs::remove_all(w.parent_path()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "rules");
    write_files_rule("files", "one", {.name = "Fichiers temporaires"});
    c.spoil(windows);
    ASSERT_FALSE(invoke_error("list_rules").empty()) << "the catalogue cannot be loaded";
    EXPECT_EQ(without_time(invoke("list_quarantine")), listed("files"));
  }
}

}  // namespace
