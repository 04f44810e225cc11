// The sandbox seeder against the real command bridge: every starter rule finds what was planted,
// nothing planted lies in the sanctuary, and the Firefox databases fit the cleaning statements.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_database.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qv::testing_support::count_of;

// Holds one shell run: status stays -1 when popen fails or the child does not exit normally, and
// out keeps everything the command wrote to standard output.
struct Ran {
  int status = -1;
  std::string out;
};

// Runs the command through the shell and reads its output in 4096-byte chunks until end of file;
// pclose then waits for the child, and only a normal exit yields its code, so a signal-killed
// command also reports -1.
Ran run_shell(const std::string& command) {
  Ran run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// Wraps text in single quotes for the shell, closing and reopening the quote around each embedded
// quote: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class Sandbox : public ::testing::Test {
 protected:
  // Runs once for the whole suite: seeds the sandbox, then asks the seeder for its environment
  // lines and builds prefix_ as an env command, so every later program runs in the sandbox's
  // environment.
  static void SetUpTestSuite() {
    tree_ = new qv::testing_support::TempTree;
    root_ = new fs::path(tree_->root() / "sandbox");
    const Ran seeded = run_shell(fmt::format("{} {} 2>&1", QUORVANE_SEED, quoted(root_->string())));
    // A failed ASSERT here only leaves SetUpTestSuite early, and the seeder's merged stderr shows
    // why.
    ASSERT_EQ(seeded.status, 0) << seeded.out;
    const Ran env = run_shell(fmt::format("{} --env {}", QUORVANE_SEED, quoted(root_->string())));
    ASSERT_EQ(env.status, 0);
    prefix_ = new std::string("env");
    // Splits the output on newlines, one quoted argument per line: "A=1\nB=2" gives env 'A=1'
    // 'B=2'. A last line without a newline is taken whole through npos, and a trailing newline
    // adds no empty argument.
    size_t start = 0;
    while (start < env.out.size()) {
      const size_t end = env.out.find('\n', start);
      *prefix_ += " " + quoted(env.out.substr(start, end - start));
      start = end == std::string::npos ? env.out.size() : end + 1;
    }
  }
  // Releases the suite's heap objects in reverse of their creation order, the tree last.
  static void TearDownTestSuite() {
    delete root_;
    delete prefix_;
    delete tree_;
  }

  // One bridge process answering the requests in order, in the sandbox's environment.
  static std::vector<json> bridge(const std::vector<json>& requests) {
    // Writes one JSON request per line; the inner scope closes the stream so the file is complete
    // before the bridge reads it.
    const fs::path input = *root_ / "requests.jsonl";
    {
      std::ofstream out(input);
      for (const json& request : requests) out << request.dump() << '\n';
    }
    // Each nonempty output line of the bridge is parsed as one answer in request order, and
    // json::parse throws on any line that is not JSON.
    const Ran run = run_shell(fmt::format("{} {} < {}", *prefix_, QUORVANE_BRIDGE, quoted(input.string())));
    EXPECT_EQ(run.status, 0);
    std::vector<json> answers;
    size_t start = 0;
    while (start < run.out.size()) {
      const size_t end = run.out.find('\n', start);
      answers.push_back(json::parse(run.out.substr(start, end - start)));
      start = end == std::string::npos ? run.out.size() : end + 1;
    }
    return answers;
  }

  // Reads the rule identifiers from the source tree's rule files, not the sandbox, so each starter
  // rule is checked; the set drops duplicates and orders them.
  static std::set<std::string> catalogue_ids() {
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator(fs::path(QUORVANE_SOURCE_DIR) / "rules" / "windows")) {
      ids.insert(json::parse(std::ifstream(entry.path()))["id"].get<std::string>());
    }
    return ids;
  }

  // This path must match the profile folder the seeder plants.
  static fs::path firefox_profile() {
    return *root_ / "Users/demo/AppData/Roaming/Mozilla/Firefox/Profiles/k3x9w2ab.default-release";
  }

  static qv::testing_support::TempTree* tree_;
  static fs::path* root_;
  static std::string* prefix_;
};

qv::testing_support::TempTree* Sandbox::tree_ = nullptr;
fs::path* Sandbox::root_ = nullptr;
std::string* Sandbox::prefix_ = nullptr;

TEST_F(Sandbox, EveryStarterRuleFindsItsTraces) {
  // One scan_all request; results are then keyed by their id so each catalogue rule can be looked
  // up.
  const auto answers = bridge({{{"cmd", "scan_all"}, {"args", json::object()}}});
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0].contains("ok")) << answers[0];
  std::map<std::string, json> by_id;
  for (const json& result : answers[0]["ok"]) by_id[result["id"]] = result;
  for (const std::string& id : catalogue_ids()) {
    ASSERT_TRUE(by_id.contains(id)) << id;
    EXPECT_EQ(by_id[id]["errors"], json::array()) << id;
    // Rules of action type command are checked for errors only, not for files.
    if (by_id[id]["action_type"] == "command") continue;  // no bytes by nature
    EXPECT_GT(by_id[id]["files"].get<uint64_t>(), 0u) << id << " finds nothing in the sandbox";
  }

  // The run script's summary agrees, and sees the stand-in ipconfig on the sandbox's PATH.
  const Ran summary = run_shell(fmt::format("echo {} | {} {} --summarize", quoted(answers[0].dump()), *prefix_, QUORVANE_SEED));
  // The summary is checked against the literal count of 20 starter rules.
  EXPECT_EQ(summary.status, 0) << summary.out;
  EXPECT_NE(summary.out.find("20 of 20 starter rules find traces"), std::string::npos) << summary.out;
}

TEST_F(Sandbox, NothingPlantedIsKeptOutOfThePlan) {
  std::vector<json> requests;
  std::vector<std::string> ids;
  for (const std::string& id : catalogue_ids()) {
    // These two rules get no plan request; ids and requests grow together, so answers[i] belongs
    // to ids[i].
    if (id == "dns-cache-flush" || id == "recycle-bin") continue;
    ids.push_back(id);
    requests.push_back({{"cmd", "plan_rule"}, {"args", {{"ruleId", id}}}});
  }
  const auto answers = bridge(requests);
  ASSERT_EQ(answers.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_TRUE(answers[i].contains("ok")) << ids[i] << ": " << answers[i];
    const json& plan = answers[i]["ok"];
    EXPECT_GT(plan["eligible_count"].get<uint64_t>(), 0u) << ids[i];
    // A plan that excludes anything fails, and the dry run text is printed to show which entries
    // were excluded.
    EXPECT_EQ(plan["excluded_count"], 0) << ids[i] << "\n" << plan["dry_run"];
    EXPECT_EQ(plan["dry_run"].get<std::string>().find("sanctuaire"), std::string::npos) << ids[i];
  }
}

TEST_F(Sandbox, FirefoxDatabasesFitTheCleaningStatements) {
  const fs::path places = firefox_profile() / "places.sqlite";
  const fs::path cookies = firefox_profile() / "cookies.sqlite";
  // Starting row counts, so the counts after cleaning can be read against them.
  ASSERT_EQ(count_of(places, "SELECT count(*) FROM moz_historyvisits"), 21);
  ASSERT_EQ(count_of(places, "SELECT count(*) FROM moz_places"), 6);
  ASSERT_EQ(count_of(places, "SELECT count(*) FROM moz_origins"), 6);
  ASSERT_EQ(count_of(places, "SELECT count(*) FROM moz_inputhistory"), 2);
  ASSERT_EQ(count_of(cookies, "SELECT count(*) FROM moz_cookies"), 4);

  // A plan is confirmed in the bridge process that made it: one bash script holds the bridge open.
  const fs::path script = *root_ / "confirm.sh";
  // The coprocess keeps a single bridge running; for each rule the script sends plan_rule, takes
  // the first op- identifier from the answer, sends quarantine_plan with it and prints that
  // answer.
  std::ofstream(script) << "coproc B { " << *prefix_ << " " << QUORVANE_BRIDGE << "; }\n" << R"(
for rule in firefox-history firefox-cookies; do
  printf '{"cmd":"plan_rule","args":{"ruleId":"%s"}}\n' "$rule" >&"${B[1]}"
  IFS= read -r planned <&"${B[0]}"
  id=$(printf '%s' "$planned" | grep -o 'op-[0-9a-f-]*' | head -n 1)
  printf '{"cmd":"quarantine_plan","args":{"operationId":"%s"}}\n' "$id" >&"${B[1]}"
  IFS= read -r confirmed <&"${B[0]}"
  printf '%s\n' "$confirmed"
done
)";
  const Ran run = run_shell("bash " + quoted(script.string()));
  ASSERT_EQ(run.status, 0) << run.out;
  size_t start = 0;
  int confirmed = 0;
  // Each printed line must be a successful answer quarantining exactly one item, and two lines are
  // expected, one per rule.
  while (start < run.out.size()) {
    const size_t end = run.out.find('\n', start);
    const json answer = json::parse(run.out.substr(start, end - start));
    ASSERT_TRUE(answer.contains("ok")) << answer;
    EXPECT_EQ(answer["ok"]["quarantined"], 1) << answer;
    ++confirmed;
    start = end == std::string::npos ? run.out.size() : end + 1;
  }
  EXPECT_EQ(confirmed, 2);
  // Visits and cookies went, with the sites and typed words of the pages that went; the two
  // bookmarked pages stayed with theirs.
  EXPECT_EQ(count_of(places, "SELECT count(*) FROM moz_historyvisits"), 0);
  // Pages drop from 6 to 2 and origins from 6 to 2, typed words from 2 to 1, while page metadata
  // and bookmarks keep the counts checked here.
  EXPECT_EQ(count_of(places, "SELECT count(*) FROM moz_places"), 2);
  EXPECT_EQ(count_of(places, "SELECT count(*) FROM moz_origins"), 2);
  EXPECT_EQ(count_of(places, "SELECT count(*) FROM moz_inputhistory"), 1);
  EXPECT_EQ(count_of(places, "SELECT count(*) FROM moz_places_metadata"), 2);
  EXPECT_EQ(count_of(places, "SELECT count(*) FROM moz_bookmarks"), 4);
  EXPECT_EQ(count_of(cookies, "SELECT count(*) FROM moz_cookies"), 0);
}

// Runs the seeder's --summarize mode on stdin alone: a scan result missing a starter rule names
// it, and an error answer or non-JSON both report no answer; every case must exit with status 1.
TEST(SandboxSummary, NamesTheRulesThatFindNothing) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {R"({"ok":[{"id":"chrome-cache","files":3,"bytes":10}]})", "nothing found for: discord-cache"},
      {R"({"err":"boom"})", "did not answer scan_all"},
      {"not json", "did not answer scan_all"},
  };
  for (const auto& c : cases) {
    const Ran run = run_shell(fmt::format("echo {} | {} --summarize", quoted(c.input), QUORVANE_SEED));
    EXPECT_EQ(run.status, 1) << c.input;
    EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
  }
}

// The seeder must refuse a root under any of these folders in both seeding and --env mode, exit
// with status 3, name the sanctuary, and leave the root uncreated.
TEST(SandboxRoot, RefusedInsideTheSanctuary) {
  const qv::testing_support::TempTree tree;
  const fs::path& base = tree.root();
  for (const char* folder : {"Quorvane", "OneDrive", ".ssh"}) {
    const fs::path root = base / folder / "sandbox";
    for (const char* mode : {"", "--env "}) {
      const Ran run = run_shell(fmt::format("{} {}{} 2>&1", QUORVANE_SEED, mode, quoted(root.string())));
      EXPECT_EQ(run.status, 3) << folder << " " << mode << run.out;
      EXPECT_NE(run.out.find("sanctuary"), std::string::npos) << run.out;
    }
    EXPECT_FALSE(fs::exists(root)) << root;
  }
}

}  // namespace
