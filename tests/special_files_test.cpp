// Key files replaced by a FIFO: every command that needs the key answers an error naming the
// file, and none waits for a writer that never comes. The files are the test's own: the master
// key under its XDG_CONFIG_HOME, key.bin in its data folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "commands.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace qv::testing_support;

class SpecialKeyFiles : public CommandTest {
 protected:
  SpecialKeyFiles() : CommandTest(user_home()) {}
  void SetUp() override {
    CommandTest::SetUp();
    // A blocked writer set free below would otherwise end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    write_rule("t", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\t"}]})");
  }

  fs::path master_key() const { return root_ / "config" / "Quorvane" / "master.key"; }
  fs::path key_file() const { return quarantine() / "key.bin"; }

  // Plans and confirms the rule on one new file; the operation's identifier.
  std::string quarantine_one(const std::string& name) {
    spit(root_ / "temp" / "t" / name, "content of " + name);
    const std::string id = plan_id("t");
    EXPECT_EQ(confirm(id)["quarantined"], 1);
    return id;
  }

  static void make_fifo(const fs::path& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
};

TEST_F(SpecialKeyFiles, AFifoInPlaceOfEitherKeyFileGetsAnErrorNamingItFromQuarantineAndRestore) {
  for (const bool master : {true, false}) {
    SCOPED_TRACE(master ? "master.key" : "key.bin");
    fs::remove_all(root_ / "config");
    fs::remove_all(root_ / "local");
    const std::string taken = quarantine_one("taken.txt");
    const fs::path fifo = master ? master_key() : key_file();
    make_fifo(fifo);

    spit(root_ / "temp" / "t" / "stays.txt", "stays");
    const json planned = invoke("plan_rule", {{"ruleId", "t"}});
    const std::string quarantine_error =
        error_without_blocking("quarantine_plan", {{"operationId", planned.at("operation_id")}}, fifo);
    EXPECT_NE(quarantine_error.find(fifo.string()), std::string::npos) << quarantine_error;
    EXPECT_NE(quarantine_error.find("ce n'est pas un fichier ordinaire"), std::string::npos) << quarantine_error;
    EXPECT_EQ(slurp(root_ / "temp" / "t" / "stays.txt"), "stays");

    const std::string restore_error = error_without_blocking("restore_op", {{"operationId", taken}}, fifo);
    EXPECT_NE(restore_error.find(fifo.string()), std::string::npos) << restore_error;
    EXPECT_NE(restore_error.find("ce n'est pas un fichier ordinaire"), std::string::npos) << restore_error;
    EXPECT_FALSE(fs::exists(root_ / "temp" / "t" / "taken.txt"));

    // The FIFO is left as it was: never replaced by a new key.
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    fs::remove(root_ / "temp" / "t" / "stays.txt");
  }
}

}  // namespace
