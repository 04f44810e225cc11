// The user's own folders come from one lookup that the registry store, the master key and the
// trash share: each of HOME × its XDG variable set absolute, relative, empty or unset gives all
// three the same answer, a relative value never names a folder below the current one, and an
// unset HOME leaves the home to the password database (here the test's own copy of it).
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/protect.h"
#include "platform/recycle_bin.h"
#include "passwd_home.h"
#include "platform/registry_store.h"
#include "registry.h"
#include "test_env.h"
#include "test_files.h"

// Before any thread: the password file is replaced in a mount namespace of this process only.
const std::string& MOUNT_REFUSAL = qv::testing_support::prepare_test_process();

namespace fs = std::filesystem;
using namespace qv::platform;
using qv::testing_support::ScopedEnv;
using qv::testing_support::spit;

namespace {

// A value of HOME or of an XDG variable.
enum class Value { Absolute, Relative, Empty, Unset };

const char* name_of(Value value) {
  switch (value) {
    case Value::Absolute: return "absolute";
    case Value::Relative: return "relative";
    case Value::Empty: return "empty";
    case Value::Unset: return "unset";
  }
  return "?";
}

// Each test runs in a current folder of its own, which must stay empty.
class UserFolders : public qv::testing_support::TempTreeTest {
 protected:
  void SetUp() override {
    fs::create_directories(cwd_);
    previous_ = fs::current_path();
    fs::current_path(cwd_);
  }
  void TearDown() override { fs::current_path(previous_); }

  // The variable set to the test's own folder `folder`, to a relative name, to "", or unset.
  std::optional<std::string> value(Value value, const std::string& folder) const {
    switch (value) {
      case Value::Absolute: return (root_ / folder).string();
      case Value::Relative: return folder;
      case Value::Empty: return "";
      case Value::Unset: return std::nullopt;
    }
    return std::nullopt;
  }

  const fs::path cwd_ = root_ / "cwd";
  fs::path previous_;
};

struct User {
  const char* xdg;
  const char* below_home;
  std::optional<fs::path> (*lookup)();
};

const std::vector<User> USERS = {
    {"XDG_STATE_HOME", ".local/state", user_state_folder},
    {"XDG_CONFIG_HOME", ".config", user_config_folder},
    {"XDG_DATA_HOME", ".local/share", user_data_folder},
};

TEST_F(UserFolders, HomeAndXdgValuesTable) {
  // Without its own password file the test would reach the machine's home through an unset HOME.
  const qv::testing_support::PasswdHome passwd(root_ / "passwd", root_ / "pwhome");
  if (!passwd.mounted()) GTEST_SKIP() << passwd.error();
  ScopedEnv env;
  env.set("QUORVANE_REGISTRY", std::nullopt);
  env.set("QUORVANE_TRASH_DIRS", std::nullopt);
  for (const Value home : {Value::Absolute, Value::Relative, Value::Empty, Value::Unset}) {
    for (const Value xdg : {Value::Absolute, Value::Relative, Value::Empty, Value::Unset}) {
      SCOPED_TRACE(std::string("HOME ") + name_of(home) + ", XDG " + name_of(xdg));
      fs::remove_all(root_ / "home");
      fs::remove_all(root_ / "pwhome");
      fs::remove_all(root_ / "xdg");
      env.set("HOME", value(home, "home"));
      const std::optional<fs::path> expected_home = home == Value::Absolute ? std::optional(root_ / "home")
                                                    : home == Value::Unset  ? std::optional(root_ / "pwhome")
                                                                            : std::nullopt;
      EXPECT_EQ(user_home_folder(), expected_home);
      for (const User& user : USERS) env.set(user.xdg, value(xdg, "xdg"));

      // Where each folder must be: the XDG value when absolute, else below an absolute HOME.
      auto expected = [&](const User& user) -> std::optional<fs::path> {
        if (xdg == Value::Absolute) return root_ / "xdg";
        if (expected_home) return *expected_home / user.below_home;
        return std::nullopt;
      };
      for (const User& user : USERS) EXPECT_EQ(user.lookup(), expected(user)) << user.xdg;

      // The registry store: created where the state folder is, or no store at all.
      const std::optional<fs::path> state = expected(USERS[0]);
      EXPECT_EQ(registry_store_path(), state ? std::optional(*state / "Quorvane" / "registry.db") : std::nullopt);
      auto key = RegistryKey::create(RegistryRoot::CurrentUser, "Software\\Essai");
      if (state) {
        ASSERT_TRUE(key.has_value()) << key.error();
        const std::vector<uint8_t> data{1, 2};
        EXPECT_TRUE(key->set_value("v", 1, data).has_value());
        EXPECT_TRUE(fs::is_regular_file(*state / "Quorvane" / "registry.db"));
        EXPECT_TRUE(qv::check_registry_store());
      } else {
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error(), WIN32_ERROR_PATH_NOT_FOUND);
        EXPECT_EQ(RegistryKey::open(RegistryRoot::CurrentUser, "", KeyAccess::Read).error(),
                  WIN32_ERROR_PATH_NOT_FOUND);
        const auto checked = qv::check_registry_store();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message,
                  "dossier personnel introuvable pour le registre : ni XDG_STATE_HOME ni HOME n'est un chemin absolu");
      }

      // The master key: made in the config folder on first use, or a clear refusal.
      const std::optional<fs::path> config = expected(USERS[1]);
      auto blob = protect("secret");
      if (config) {
        ASSERT_TRUE(blob.has_value()) << blob.error().message;
        EXPECT_TRUE(fs::is_regular_file(*config / "Quorvane" / "master.key"));
        EXPECT_EQ(unprotect(*blob).value_or(""), "secret");
      } else {
        ASSERT_FALSE(blob.has_value());
        EXPECT_EQ(blob.error().message,
                  "protection des données échouée : dossier personnel introuvable pour la clé maîtresse : "
                  "ni XDG_CONFIG_HOME ni HOME n'est un chemin absolu");
      }

      // The home trash: its items counted, or no trash and nothing counted.
      const std::optional<fs::path> data = expected(USERS[2]);
      if (data) spit(*data / "Trash" / "files" / "jeté.txt", "12345");
      EXPECT_EQ(home_trash_folder(), data ? std::optional(*data / "Trash") : std::nullopt);
      const RecycleBinInfo counted = query_trash_folders(default_trash_folders(home_trash_folder(), {}));
      EXPECT_EQ(counted.item_count, data ? 1 : 0);
      EXPECT_EQ(counted.size, data ? 5 : 0);

      // Nothing was ever made below the current folder.
      EXPECT_TRUE(fs::is_empty(cwd_));
    }
  }
}

}  // namespace
