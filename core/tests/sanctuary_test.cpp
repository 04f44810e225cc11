#include "sanctuary.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(SanctuaryTest, ProtectedPaths) {
  struct Case {
    std::string path;
    bool is_protected;
  };
  const Case cases[] = {
      {R"(C:\Users\u\AppData\Roaming\Mozilla\Firefox\Profiles\x\LOGINS.JSON)", true},
      {R"(C:\t\logins.json.bak)", true},
      {R"(C:\t\key4.db-journal)", true},
      {R"(C:\t\Web Data-wal)", true},
      {R"(C:\t\Bookmarks.bak.old)", true},
      {R"(C:\t\logins.json.bak.old)", false},  // one suffix only
      {R"(C:\t\logins.json.tmp)", false},
      {R"(C:\t\xlogins.json)", false},
      {R"(C:\t\secret.KdBx)", true},
      {R"(C:\t\archive.tar.pem)", true},
      {R"(C:\t\.pem)", false},
      {R"(C:\t\pem)", false},
      {R"(C:\Users\u\.ssh)", true},
      {R"(C:\Users\u\.ssh\id_ed25519)", true},
      {R"(C:\Users\u\.SSH\config)", true},
      {R"(C:\Users\u\x.ssh\config)", false},  // whole components only
      {R"(D:\backup\MICROSOFT\protect\x)", true},
      {R"(D:\Microsoft\x\Protect)", false},  // not consecutive
      {R"(C:\Users\u\gh\hosts.yml)", true},
      {R"(C:\Users\u\gh\other.yml)", false},
      {R"(C:\Users\u\.docker\config.json)", true},
      {R"(C:\Users\u\OneDrive\Documents\a.txt)", true},
      {R"(C:\Users\u\Google Drive\a.txt)", true},
      {R"(C:\Users\u\AppData\Local\Microsoft\OneDrive\logs\a.log)", false},
      {R"(C:\Users\u\OneDrive - Work\a.txt)", false},
      {R"(C:\Users\u\AppData\Local\Quorvane\journal.jsonl)", true},
      {R"(C:\Users\u\AppData\Local\com.halvern.quorvane)", true},
      {R"(C:\Users\u\AppData\Local\Temp\cache.tmp)", false},
      {"/home/u/.ssh/known_hosts", true},
      {"/home/u/.cache/x.log", false},
      {"/home/u/.config/stripe/config.toml", true},
      {R"(\\?\C:\Users\u\.gnupg\pubring.kbx)", true},
      {R"(C:/Users/u/KeePass/db.txt)", true},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_protected_data(c.path), c.is_protected) << c.path;
  }
}

// Every row of the sanctuary, written out here rather than read from the engine's tables: a typo
// in one of them ("Trezor Suite", "cert9.db", "ppk") would make a wallet or a password store
// cleanable, and a test that iterates over the tables themselves could not see it.
TEST(SanctuaryTest, EveryRowProtects) {
  const std::vector<std::string_view> extensions = {"kdb", "kdbx", "ost", "pst", "asc",
                                                    "gpg", "key",  "pem", "ppk", "wallet"};
  const std::vector<std::string_view> file_names = {
      "logins.json", "logins-backup.json", "key3.db",   "key4.db",      "cert9.db",
      "signons.sqlite", "Login Data", "Login Data For Account", "Web Data",
      "Affiliation Database", "Bookmarks", "Bookmarks.bak"};
  const std::vector<std::string_view> suffixes = {".bak", ".old", "-wal", "-shm", "-journal"};
  const std::vector<std::vector<std::string_view>> folders = {
      {"Microsoft", "Protect"}, {"Microsoft", "Crypto"}, {"Microsoft", "Credentials"},
      {"Microsoft", "Vault"}, {"Microsoft", "SystemCertificates"}, {".ssh"}, {".gnupg"},
      {"UsrClass.dat"}, {"NTUSER.DAT"}, {".config", "stripe"}, {"GitHub CLI"}, {"gh", "hosts.yml"},
      {"pgadmin4"}, {"AnyDesk"}, {".aws"}, {".kube"}, {".docker", "config.json"}, {"gcloud"},
      {"Exodus"}, {"Electrum"}, {"Ledger Live"}, {"Trezor Suite"}, {"Bitcoin"}, {"Monero"},
      {"Sparrow"}, {"atomic"}, {"KeePass"}, {"KeePassXC"}, {"Bitwarden"}, {"1Password"},
      {"Comms", "Unistore"}, {"Comms", "UnistoreDB"}, {"Thunderbird", "Profiles"},
      {"Microsoft", "Outlook"}, {"Microsoft", "AAD.BrokerPlugin_cw5n1h2txyewy"}, {"Claude-3p"},
      {"Claude Nest-3p"}, {"com.halvern.quorvane"}, {"Quorvane"}};
  const std::vector<std::string_view> clouds = {"dropbox", "onedrive", "googledrive", "google drive"};
  ASSERT_EQ(folders.size(), 39u);

  const auto upper = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
  };
  for (std::string_view ext : extensions) {
    EXPECT_TRUE(is_protected_data(fmt::format(R"(C:\t\f.{})", ext))) << ext;
    EXPECT_TRUE(is_protected_data(fmt::format(R"(C:\t\f.{})", upper(ext)))) << ext;
    EXPECT_FALSE(is_protected_data(fmt::format(R"(C:\t\f.{}z)", ext))) << ext;
  }
  for (std::string_view name : file_names) {
    EXPECT_TRUE(is_protected_data(fmt::format(R"(C:\t\{})", name))) << name;
    EXPECT_TRUE(is_protected_data(fmt::format(R"(C:\t\{})", upper(name)))) << name;
    EXPECT_FALSE(is_protected_data(fmt::format(R"(C:\t\x{})", name))) << name;
    for (std::string_view suffix : suffixes) {
      EXPECT_TRUE(is_protected_data(fmt::format(R"(C:\t\{}{})", name, upper(suffix)))) << name << suffix;
    }
  }
  for (const auto& row : folders) {
    std::string run;
    std::string shortened;  // the same run with its last name cut by one letter: a near miss
    for (size_t i = 0; i < row.size(); ++i) {
      run += fmt::format(R"(\{})", row[i]);
      shortened += fmt::format(R"(\{})", i + 1 == row.size() ? row[i].substr(0, row[i].size() - 1) : row[i]);
    }
    EXPECT_TRUE(is_protected_data(fmt::format(R"(C:\Users\u{}\f.txt)", run))) << run;
    EXPECT_TRUE(is_protected_data(fmt::format(R"(C:\Users\u{})", upper(run)))) << run;
    EXPECT_FALSE(is_protected_data(fmt::format(R"(C:\Users\u{}\f.txt)", shortened))) << shortened;
  }
  for (std::string_view cloud : clouds) {
    EXPECT_TRUE(is_protected_data(fmt::format(R"(C:\Users\u\{}\a.txt)", upper(cloud)))) << cloud;
    EXPECT_FALSE(is_protected_data(fmt::format(R"(C:\Users\u\AppData\{}\a.txt)", cloud))) << cloud;
  }
}

TEST(SanctuaryTest, IllFormedTextSkipsOnlyItsOwnTest) {
  // A file name that is not UTF-8 skips the name test; an extension that is not UTF-8 skips the
  // extension test. The extension test still applies to a name that is not UTF-8 when the
  // extension itself is valid.
  EXPECT_FALSE(is_protected_data("/t/logins.json\xFF"));
  EXPECT_FALSE(is_protected_data("/t/\xFFlogins.json"));
  EXPECT_FALSE(is_protected_data("/t/a.pem\xFF"));
  EXPECT_TRUE(is_protected_data("/t/\xFFsecret.pem"));
  EXPECT_TRUE(is_protected_data("/t/\xFEwallet.KDBX"));
  EXPECT_TRUE(is_protected_data("/t/a\xC3.b.key"));
  // Folder runs still apply around an ill-formed component.
  EXPECT_TRUE(is_protected_data("/t/\xFF/.ssh/x"));
  EXPECT_TRUE(is_protected_data(fs::path("/home/u/.aws/credentials")));
}

}  // namespace
}  // namespace qv
