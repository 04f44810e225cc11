/*
 * Tests the running of rules: the whitelist check on command text, the refusal of quarantine
 * actions by execute_rule, the PATH lookup and launch in run_windows_command, and the emptying of
 * the trash. Command tests put small shell scripts named like the program into temporary folders
 * and point PATH at them; each script writes the path it was started as and its arguments to
 * args.txt, which the tests read back. Trash tests point QUORVANE_TRASH_DIRS at a temporary Trash
 * folder through a ScopedEnv that SetUp creates and TearDown resets.
 */
#include "execute.h"

#include <gtest/gtest.h>

#include "test_env.h"
#include "test_files.h"
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/recycle_bin.h"

namespace fs = std::filesystem;

namespace {

using qv::testing_support::ScopedEnv;
using qv::testing_support::slurp;
using qv::testing_support::spit;
using qv::testing_support::TempTreeTest;

// Builds a rule with a fixed id and the given action, other fields left at their defaults.
qv::Rule rule_with(qv::Action action) {
  qv::Rule rule;
  rule.id = "test";
  rule.action = std::move(action);
  return rule;
}

// An absent text models a command rule that names no command.
qv::Rule command_rule(std::optional<std::string> text) {
  return rule_with(qv::action::Command{qv::CommandSpec{std::move(text)}});
}

TEST(AllowedCommandTest, OnlyTheFlushCommandInAnySpacingOrCase) {
  struct Case {
    std::string text;
    bool allowed;
  };
  // Matching ignores ASCII case and takes any run of white space as one separator; extra or glued
  // words, a trailing dot, non-ASCII letters or a wrapping command all fail.
  const std::vector<Case> cases = {
      {"ipconfig /flushdns", true},
      {"IPCONFIG /FLUSHDNS", true},
      {"IpConfig /FlushDns", true},
      {"  ipconfig \t\t /flushdns \n", true},
      {"ipconfig\u3000/flushdns", true},  // ideographic space is white space too
      {"ipconfig /flushdns /all", false},
      {"ipconfig /flushdns && whoami", false},
      {"ipconfig", false},
      {"ipconfig/flushdns", false},
      {"ipconfig /flushdns.", false},
      {"ipconfig /flushdnß", false},
      {"\u0130pconfig /flushdns", false},  // only ASCII letters fold
      {"cmd /c ipconfig /flushdns", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::is_allowed_command(c.text), c.allowed) << '[' << c.text << ']';
  }
}

TEST(ExecuteRuleTest, QuarantineActionsAreRefused) {
  struct Case {
    qv::Action action;
    std::string message;
  };
  // Each file-changing action kind is refused with its own message pointing to quarantine.
  const std::vector<Case> cases = {
      {qv::action::DeleteFiles{}, "execute_rule ne traite pas delete_files (voir quarantine)"},
      {qv::action::DeleteRegistryValues{}, "execute_rule ne traite pas le registre (voir quarantine)"},
      {qv::action::RemoveAds{}, "execute_rule ne traite pas les ADS (voir quarantine)"},
      {qv::action::SqlDelete{}, "execute_rule ne traite pas le SQL (voir quarantine)"},
  };
  for (const Case& c : cases) {
    const auto result = qv::execute_rule(rule_with(c.action));
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }
}

class CommandTest : public TempTreeTest {
 protected:
  void SetUp() override {
    bin_ = root_ / "bin";
    args_file_ = root_ / "args.txt";
    fs::create_directories(bin_);
  }
  // A stand-in for the system command: records its arguments, one a line, and exits with `code`.
  void install_fake(const fs::path& folder, int code, const std::string& name = "ipconfig") {
    const fs::path script = folder / name;
    // $0 is written first, so the first line tells which file found on PATH was run.
    spit(script, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + args_file_.string() + "'\nexit " +
                           std::to_string(code) + "\n");
    // owner_all gives the execute bit that the PATH search requires.
    fs::permissions(script, fs::perms::owner_all);
  }
  // args_file_ is written only by a fake that ran, so its absence shows nothing was started.
  fs::path bin_, args_file_;
};

TEST_F(CommandTest, WhiteListedCommandRunsAndKeepsItsExitCode) {
  // Nonzero codes still come back as a success value carrying the code.
  for (const int code : {0, 1, 42}) {
    SCOPED_TRACE(code);
    install_fake(bin_, code);
    ScopedEnv path("PATH", "/nonexistent:" + bin_.string());
    const std::string text = "  ipconfig \t /FLUSHDNS ";
    const auto result = qv::execute_rule(command_rule(text));
    ASSERT_TRUE(result) << result.error().message;
    const auto* command = std::get_if<qv::exec::Command>(&*result);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->command, text);  // as the rule wrote it
    EXPECT_EQ(command->exit_code, code);
    // The text is split on white space, so only /FLUSHDNS reaches the script, case unchanged, and
    // the program is started by its full path in bin_.
    EXPECT_EQ(slurp(args_file_), (bin_ / "ipconfig").string() + "\n/FLUSHDNS\n");  // words as written
  }
}

TEST_F(CommandTest, ProgramNameIsFoundWhateverItsCase) {
  struct File {
    std::string folder;  // "first" or "bin", searched in that order
    std::string name;
    bool executable;
  };
  struct Case {
    std::vector<File> files;
    std::string command;
    std::optional<std::string> started;  // folder/name of the program run, or none
  };
  // In the last case only near names exist, so no program is found and the launch fails.
  const std::vector<Case> cases = {
      {{{"bin", "ipconfig", true}}, "IPCONFIG /flushdns", "bin/ipconfig"},
      {{{"bin", "IpConfig", true}}, "ipconfig /flushdns", "bin/IpConfig"},
      {{{"bin", "IPCONFIG", true}}, "IpConfig /FlushDns", "bin/IPCONFIG"},
      // An exact name wins; among other spellings the first in byte order.
      {{{"bin", "IPCONFIG", true}, {"bin", "ipconfig", true}}, "ipconfig /flushdns", "bin/ipconfig"},
      {{{"bin", "ipConfig", true}, {"bin", "IPCONFIG", true}}, "ipconfig /flushdns", "bin/IPCONFIG"},
      // A file that cannot be run is passed over.
      {{{"bin", "IPCONFIG", false}, {"bin", "IpConfig", true}}, "ipconfig /flushdns", "bin/IpConfig"},
      // Folders keep their order: another spelling in the first beats the exact name in the second.
      {{{"first", "IPCONFIG", true}, {"bin", "ipconfig", true}}, "ipconfig /flushdns", "first/IPCONFIG"},
      {{{"bin", "ipconfig.exe", true}, {"bin", "IPCONFIGX", true}}, "IPCONFIG /flushdns", std::nullopt},
  };
  // Each case recreates both PATH folders empty, so files from one case never serve another.
  ScopedEnv path("PATH", (root_ / "first").string() + ":" + bin_.string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " -> " + c.started.value_or("none"));
    fs::remove_all(root_ / "first");
    fs::remove_all(bin_);
    fs::remove(args_file_);
    fs::create_directories(root_ / "first");
    fs::create_directories(bin_);
    for (const File& file : c.files) {
      install_fake(root_ / file.folder, 7, file.name);
      // Keeping only the read bit removes execute permission from this candidate.
      if (!file.executable) fs::permissions(root_ / file.folder / file.name, fs::perms::owner_read);
    }
    const auto result = qv::run_windows_command(qv::CommandSpec{c.command});
    if (!c.started) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message,
                "échec du lancement de « " + c.command + " » : No such file or directory (os error 2)");
      EXPECT_FALSE(fs::exists(args_file_));
      continue;
    }
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(std::get<qv::exec::Command>(*result).exit_code, 7);
    const std::string args = slurp(args_file_);
    // The first line, $0, tells which candidate ran.
    EXPECT_EQ(args.substr(0, args.find('\n')), (root_ / *c.started).string());
  }
}

TEST_F(CommandTest, RefusedOrMissingCommandStartsNothing) {
  install_fake(bin_, 0);
  ScopedEnv path("PATH", bin_.string());
  struct Case {
    std::optional<std::string> text;
    std::string message;
  };
  // A missing text and any text outside the whitelist fail before any launch; the refusal quotes
  // the text, even when empty.
  const std::vector<Case> cases = {
      {std::nullopt, "aucune commande Windows définie"},
      {"ipconfig /flushdns /all", "commande refusée (hors liste blanche) : ipconfig /flushdns /all"},
      {"ipconfig", "commande refusée (hors liste blanche) : ipconfig"},
      {"", "commande refusée (hors liste blanche) : "},
  };
  for (const Case& c : cases) {
    const auto result = qv::run_windows_command(qv::CommandSpec{c.text});
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_FALSE(fs::exists(args_file_));
}

TEST_F(CommandTest, MissingProgramIsALaunchError) {
  ScopedEnv path("PATH", bin_.string());
  // The double space stays in the error, which quotes the text as given.
  const auto result = qv::run_windows_command(qv::CommandSpec{"ipconfig  /flushdns"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "échec du lancement de « ipconfig  /flushdns » : No such file or directory (os error 2)");
}

TEST_F(CommandTest, CurrentFolderIsNeverSearched) {
  install_fake(root_, 0);  // only in the current folder
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  // Empty and relative entries would both name the current folder.
  ScopedEnv path("PATH", ":.:bin/..:" + bin_.string() + ":");
  // bin_ holds no script here, so finding none shows that the empty entries, "." and bin/.. (root_
  // while it is current) were not searched.
  const auto result = qv::run_windows_command(qv::CommandSpec{"ipconfig /flushdns"});
  fs::current_path(previous);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "échec du lancement de « ipconfig /flushdns » : No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(args_file_));
}

// Emptying through the rule empties every trash folder of the user: the setting of the trash
// stand-in names only the test's own, so that no real trash of the machine is touched.
class RecycleBinRuleTest : public TempTreeTest {
 protected:
  void SetUp() override {
    trash_ = root_ / "Trash";
    trashes_.emplace("QUORVANE_TRASH_DIRS", trash_.string());
    fs::create_directories(trash_ / "files");
    fs::create_directories(trash_ / "info");
    // A fatal failure in SetUp skips the test body, so no rule runs unless trash_folders lists
    // exactly trash_.
    ASSERT_EQ(qv::platform::trash_folders(), std::vector<fs::path>{trash_});
  }
  void TearDown() override {
    // An immutable file could not be removed with the temporary tree, so the flag is cleared
    // first.
    if (immutable_) {
      (void)std::system(("chattr -i '" + immutable_->string() + "'").c_str());
    }
    trashes_.reset();
  }
  fs::path trash_;
  std::optional<ScopedEnv> trashes_;
  std::optional<fs::path> immutable_;
};

TEST_F(RecycleBinRuleTest, EmptiesFilesAndFolders) {
  spit(trash_ / "files/a.txt", "aaa");
  spit(trash_ / "files/folder/inner/b.txt", "bbbb");
  spit(trash_ / "info/a.txt.trashinfo", "[Trash Info]\nPath=/tmp/a.txt\n");
  spit(trash_ / "info/folder.trashinfo", "[Trash Info]\nPath=/tmp/folder\n");
  spit(trash_ / "directorysizes", "4 0 folder\n");

  const auto result = qv::execute_rule(rule_with(qv::action::EmptyRecycleBin{}));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(std::holds_alternative<qv::exec::RecycleBinEmptied>(*result));
  EXPECT_TRUE(fs::is_empty(trash_ / "files"));
  EXPECT_TRUE(fs::is_empty(trash_ / "info"));
  EXPECT_FALSE(fs::exists(trash_ / "directorysizes"));
  // Afterwards the query must report success with zero items.
  const auto info = qv::platform::query_recycle_bin();
  EXPECT_EQ(info.result, qv::platform::HRESULT_S_OK);
  EXPECT_EQ(info.item_count, 0);
}

TEST_F(RecycleBinRuleTest, AlreadyEmptyBinsAreEmptied) {
  // The direct call on empty bins returns E_UNEXPECTED, yet execute_rule is expected to succeed.
  EXPECT_EQ(qv::platform::empty_recycle_bin(), qv::platform::HRESULT_E_UNEXPECTED);
  const auto result = qv::execute_rule(rule_with(qv::action::EmptyRecycleBin{}));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(std::holds_alternative<qv::exec::RecycleBinEmptied>(*result));
}

TEST_F(RecycleBinRuleTest, FailureCarriesTheResultCode) {
  const fs::path stuck = trash_ / "files/folder/stuck.txt";
  spit(stuck, "x");
  // chattr +i makes the file undeletable, so emptying fails; where the flag cannot be set the test
  // is skipped.
  if (std::system(("chattr +i '" + stuck.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr is not available here";
  }
  immutable_ = stuck;
  const auto result = qv::execute_rule(rule_with(qv::action::EmptyRecycleBin{}));
  ASSERT_FALSE(result);
  // The error carries the failing result code in hexadecimal.
  EXPECT_EQ(result.error().message, "SHEmptyRecycleBin a échoué (HRESULT 0x80070005)");
}

}  // namespace
