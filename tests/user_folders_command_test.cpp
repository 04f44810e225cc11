// The user's folders through the dispatcher: HOME relative or empty names none, with the XDG
// variables relative or unset; a quarantine (which needs the master key) and the plan of a
// registry rule (which needs the registry store) then fail with a clear text and make nothing,
// least of all below the current folder, where a relative HOME used to put the master key. An
// unset HOME is the password database's home, here the test's own copy of it, as an absolute HOME
// is its own value: both hold the key and the store.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "passwd_home.h"
#include "platform/registry_store.h"

// Before any thread: the password file is replaced in a mount namespace of this process only.
const std::string& MOUNT_REFUSAL = qv::testing_support::prepare_test_process();

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qv::testing_support::ScopedEnv;
using qv::testing_support::spit;

class UserFoldersCommands : public qv::testing_support::CommandTest {
 protected:
  UserFoldersCommands()
      : CommandTest({{"QUORVANE_RULES_DIR", "rules"}, {"LOCALAPPDATA", "local"}, {"TEMP", "temp"}}) {}
  void SetUp() override {
    CommandTest::SetUp();
    user_.set("QUORVANE_REGISTRY", std::nullopt);
    fs::create_directories(root_ / "cwd");
    previous_ = fs::current_path();
    fs::current_path(root_ / "cwd");
  }
  void TearDown() override {
    fs::current_path(previous_);
    CommandTest::TearDown();
  }

  ScopedEnv user_;  // HOME and the XDG variables, put back after the test
  fs::path previous_;
};

TEST_F(UserFoldersCommands, NoHomeFolderFailsClearlyAndMakesNothing) {
  write_rule("cache", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\cache"}]})");
  write_rule("reg", qv::testing_support::hkcu_values_action("Software\\Essai", {"v"}));
  spit(root_ / "temp" / "cache" / "a.tmp", "contenu");
  const std::vector<std::optional<std::string>> homes = {"relhome", ""};
  const std::vector<std::optional<std::string>> xdgs = {"relxdg", std::nullopt};
  for (const auto& home : homes) {
    for (const auto& xdg : xdgs) {
      SCOPED_TRACE("HOME " + home.value_or("(unset)") + ", XDG " + xdg.value_or("(unset)"));
      user_.set("HOME", home);
      user_.set("XDG_CONFIG_HOME", xdg);
      user_.set("XDG_STATE_HOME", xdg);

      EXPECT_EQ(confirm_error(plan("cache")),
                "protection des données échouée : dossier personnel introuvable pour la clé maîtresse : "
                "ni XDG_CONFIG_HOME ni HOME n'est un chemin absolu");
      EXPECT_EQ(qv::testing_support::slurp(root_ / "temp" / "cache" / "a.tmp"), "contenu");
      EXPECT_EQ(invoke_error("plan_rule", {{"ruleId", "reg"}}),
                "dossier personnel introuvable pour le registre : ni XDG_STATE_HOME ni HOME n'est un chemin absolu");
      EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
    }
  }

  // An absolute HOME holds both, whatever the relative XDG values say.
  user_.set("HOME", (root_ / "home").string());
  EXPECT_EQ(confirm(plan("cache"))["quarantined"], 1);
  EXPECT_TRUE(fs::is_regular_file(root_ / "home" / ".config" / "Quorvane" / "master.key"));
  auto key = qv::platform::RegistryKey::create(qv::platform::RegistryRoot::CurrentUser, "Software\\Essai");
  ASSERT_TRUE(key.has_value());
  const std::vector<uint8_t> data{1};
  ASSERT_TRUE(key->set_value("v", 1, data).has_value());
  EXPECT_TRUE(fs::is_regular_file(root_ / "home" / ".local" / "state" / "Quorvane" / "registry.db"));
  EXPECT_EQ(plan("reg")["eligible_count"], 1);
  EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
}

// HOME unset, relative or absolute, as a table: where the master key and the registry store are
// made, or the refusal. Unset, the home is the one the password database gives the user.
TEST_F(UserFoldersCommands, HomeUnsetRelativeOrAbsolute) {
  const qv::testing_support::PasswdHome passwd(root_ / "passwd", root_ / "pwhome");
  if (!passwd.mounted()) GTEST_SKIP() << passwd.error();
  write_rule("cache", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\cache"}]})");
  write_rule("reg", qv::testing_support::hkcu_values_action("Software\\Essai", {"v"}));
  user_.set("XDG_CONFIG_HOME", std::nullopt);
  user_.set("XDG_STATE_HOME", std::nullopt);
  struct Case {
    std::optional<std::string> home;
    std::optional<fs::path> holds;  // the home where the key and the store are made, if any
  };
  for (const Case& c : {Case{std::nullopt, root_ / "pwhome"}, Case{"relhome", std::nullopt},
                        Case{(root_ / "abshome").string(), root_ / "abshome"}}) {
    SCOPED_TRACE("HOME " + c.home.value_or("(unset)"));
    user_.set("HOME", c.home);
    fs::remove_all(root_ / "local");  // a key.bin protected under another case's master key
    spit(root_ / "temp" / "cache" / "a.tmp", "contenu");
    if (!c.holds) {
      EXPECT_EQ(confirm_error(plan("cache")),
                "protection des données échouée : dossier personnel introuvable pour la clé maîtresse : "
                "ni XDG_CONFIG_HOME ni HOME n'est un chemin absolu");
      EXPECT_EQ(invoke_error("plan_rule", {{"ruleId", "reg"}}),
                "dossier personnel introuvable pour le registre : ni XDG_STATE_HOME ni HOME n'est un chemin absolu");
      EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
      continue;
    }
    EXPECT_EQ(confirm(plan("cache"))["quarantined"], 1);
    EXPECT_TRUE(fs::is_regular_file(*c.holds / ".config" / "Quorvane" / "master.key"));
    auto key = qv::platform::RegistryKey::create(qv::platform::RegistryRoot::CurrentUser, "Software\\Essai");
    ASSERT_TRUE(key.has_value());
    const std::vector<uint8_t> data{1};
    ASSERT_TRUE(key->set_value("v", 1, data).has_value());
    EXPECT_TRUE(fs::is_regular_file(*c.holds / ".local" / "state" / "Quorvane" / "registry.db"));
    EXPECT_EQ(plan("reg")["eligible_count"], 1);
    EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
  }
}

}  // namespace
