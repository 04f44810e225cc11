// The scan of folders its user may not read, run by a bridge under another user id: root reads
// every folder, so only such a run shows the error lines and the locked count.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <stack>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_process.h"
#include "command_test_env.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qv::testing_support::write_bytes;

constexpr uid_t NOBODY = 65534;

class ScanPrivileges : public qv::testing_support::CommandTest {
 protected:
  ScanPrivileges() : CommandTest({{"QUORVANE_RULES_DIR", "rules"}, {"LOCALAPPDATA", "local"}, {"TEMP", "temp"}}) {}

  static void set_mode(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }
};

TEST_F(ScanPrivileges, UnreadableFoldersAreErrorLinesInWalkOrderAndUnreadableEntriesAreLocked) {
  if (::geteuid() != 0) GTEST_SKIP() << "running the scan as another user needs root";
  set_mode(root_, 0755);
  write_rule("walk", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\walk", "recursive": true}]})",
             {.name = "Walk"});
  const fs::path walk = root_ / "temp" / "walk";
  write_bytes(walk / "top.txt", 2);
  write_bytes(walk / "open" / "f1", 3);
  write_bytes(walk / "open" / "inner" / "g", 5);
  write_bytes(walk / "listonly" / "x", 7);
  write_bytes(walk / "listonly" / "y", 11);
  const std::set<std::string> denied = {"denied1", "denied2", "deep", "denied3"};
  fs::create_directories(walk / "denied1");
  fs::create_directories(walk / "denied2");
  fs::create_directories(walk / "open" / "deep");
  fs::create_directories(walk / "open" / "inner" / "denied3");
  write_bytes(walk / "denied1" / "hidden", 13);
  for (const fs::path& folder : {walk / "denied1", walk / "denied2", walk / "open" / "deep",
                                 walk / "open" / "inner" / "denied3"}) {
    set_mode(folder, 0700);
  }
  set_mode(walk / "listonly", 0744);  // others may list it but not reach its entries

  // The order the lines must come in: depth first, the folder pushed last listed first, each
  // folder's listing in the order the file system gives it.
  std::vector<std::string> expected_errors;
  std::stack<fs::path> pending;
  pending.push(walk);
  while (!pending.empty()) {
    const fs::path folder = pending.top();
    pending.pop();
    if (denied.contains(folder.filename().string())) {
      expected_errors.push_back(folder.string() + ": Permission denied (os error 13)");
      continue;
    }
    if (folder.filename() == "listonly") continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (entry.is_directory()) pending.push(entry.path());
    }
  }
  ASSERT_EQ(expected_errors.size(), 4u);

  qv::testing_support::Bridge bridge(NOBODY);
  const json answer = bridge.call("scan_one", {{"ruleId", "walk"}});
  if (answer.is_discarded()) GTEST_SKIP() << "the bridge could not run as user " << NOBODY;
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const json& result = answer["ok"];
  EXPECT_EQ(result["files"], 3);
  EXPECT_EQ(result["bytes"], 2 + 3 + 5);
  EXPECT_EQ(result["locked"], 2);
  EXPECT_EQ(result["skipped_links"], 0);
  EXPECT_EQ(result["errors"], json(expected_errors));
}

}  // namespace
