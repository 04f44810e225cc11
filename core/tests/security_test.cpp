/*
 * Checks the guards that keep the cleaner away from what it must not touch. These are the fixed
 * skip-reason texts, the sanctuary of protected files and folders, the incremental FolderGuards a
 * walk uses, name and network checks, and ASCII case-insensitive prefix matching. They also cover
 * the allowed folders read from environment variables and resolved through links, the order in
 * which skip_reason picks its reason, the protected registry keys, and operation ids with their
 * join under a base folder. Tests that touch the disk build folders and links in a TempTree, and
 * they set variables through ScopedEnv so each one is restored afterwards.
 */
#include "security.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_env.h"
#include "platform/fs.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempTree;

// The enum's values must run 0 to 6 in this order and each maps to a fixed French text, so
// reordering or rewording either breaks this test.
TEST(SkipReasonTest, TextsAreFixed) {
  const std::pair<SkipReason, std::string_view> cases[] = {
      {SkipReason::ReparsePoint, "lien / jonction (reparse point) — non suivi"},
      {SkipReason::OutsideScope, "hors du périmètre autorisé"},
      {SkipReason::NetworkPath, "chemin réseau (UNC) — refusé"},
      {SkipReason::OtherVolume, "volume différent du périmètre — refusé"},
      {SkipReason::SuspiciousName, "nom suspect (flux ADS ':' ou '..') — refusé"},
      {SkipReason::ProtectedData, "donnée protégée (sanctuaire) — jamais supprimée"},
      {SkipReason::InvalidOperationId, "identifiant d'opération invalide — refusé"},
  };
  for (int code = 0; code < 7; ++code) {
    EXPECT_EQ(static_cast<int>(cases[code].first), code);
    EXPECT_EQ(skip_reason_text(cases[code].first), cases[code].second);
  }
  EXPECT_EQ(UNCANONICALIZABLE_TEXT, "chemin non canonicalisable (verrouillé ?)");
}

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
  // Streaming the path names the failing case among the many rows.
  for (const Case& c : cases) {
    EXPECT_EQ(is_protected_data(c.path), c.is_protected) << c.path;
  }
}

// Every row of the sanctuary, written out here rather than read from the engine's tables: a typo
// in one of them ("Trezor Suite", "cert9.db", "ppk") would make a wallet or a password store
// cleanable, and a test that iterates over the tables themselves could not see it.
TEST(SanctuaryTest, EveryRowProtects) {
  // Each extension is protected in either case, while appending one letter, as in "pemz", makes it
  // an ordinary file.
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
  // Pins the row count, so that a dropped row fails here instead of quietly losing its checks
  // below.
  ASSERT_EQ(folders.size(), 39u);

  // Upper-cases ASCII letters only, to probe case folding without any locale.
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
  // Each protected name must hold exactly, in upper case, and with any one suffix in upper case.
  // With a letter in front ("xlogins.json") it is no longer the name.
  for (std::string_view name : file_names) {
    EXPECT_TRUE(is_protected_data(fmt::format(R"(C:\t\{})", name))) << name;
    EXPECT_TRUE(is_protected_data(fmt::format(R"(C:\t\{})", upper(name)))) << name;
    EXPECT_FALSE(is_protected_data(fmt::format(R"(C:\t\x{})", name))) << name;
    for (std::string_view suffix : suffixes) {
      EXPECT_TRUE(is_protected_data(fmt::format(R"(C:\t\{}{})", name, upper(suffix)))) << name << suffix;
    }
  }
  // Each row becomes a run such as "\Microsoft\Protect". It is tested as the parent of a file and,
  // upper-cased, as the end of the path itself. A near miss cut by one letter, such as
  // "\Microsoft\Protec", must not be protected.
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
  // A cloud folder directly under the user folder is protected in any case. The same name under
  // AppData is not.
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
  // The name is not UTF-8, so the name test is skipped and "logins.json" with a byte in front is
  // not matched.
  EXPECT_FALSE(is_protected_data("/t/\xFFlogins.json"));
  EXPECT_FALSE(is_protected_data("/t/a.pem\xFF"));
  // Here only the name is ill-formed. The extension "pem" is valid UTF-8, so the extension test
  // still protects it.
  EXPECT_TRUE(is_protected_data("/t/\xFFsecret.pem"));
  EXPECT_TRUE(is_protected_data("/t/\xFEwallet.KDBX"));
  // \xC3 is a lone lead byte in the stem. The extension "key" after the last dot is valid, so the
  // file is protected.
  EXPECT_TRUE(is_protected_data("/t/a\xC3.b.key"));
  // Folder runs still apply around an ill-formed component.
  EXPECT_TRUE(is_protected_data("/t/\xFF/.ssh/x"));
  // A std::filesystem::path is accepted as well as text.
  EXPECT_TRUE(is_protected_data(fs::path("/home/u/.aws/credentials")));
}

// A walk judges each entry by its folder's guards and its own name: every answer must be the one
// the whole path gets, whatever the folder and the name hold.
TEST(FolderGuardsTest, EntryVerdictsEqualWholePathVerdicts) {
  // The folders mix trailing slashes, the root, letter cases, an ill-formed byte and relative
  // paths. They also include Windows, UNC and device forms, and a folder that itself bears a
  // protected file name, so that every shortcut FolderGuards takes is compared with a whole-path
  // verdict.
  const std::string folders[] = {
      "/tmp/t",          "/tmp/t/",           "/",                     "/home/u/.config",
      "/home/u/gh",      "/x/Microsoft",      "/x/MICROSOFT/x",        "/x/OneDrive",
      "/x/Dropbox/AppData", "/x/AppData/Google Drive", "/x/a/../b",   "/x/\xFF",
      "rel/dir",         "./dir",             R"(C:\Users\u)",         R"(\\server\share\x)",
      R"(\\?\C:\x)",     "//srv",             "/x/.ssh",               "/tmp/t/logins.json",
      R"(\\.\dev)",      R"(\\server)",       R"(\\?\UNC\srv\share)",  R"(C:)",
      R"(\\server\share)", "//srv/share/x",   R"(c:\Users\u\OneDrive)", R"(\\.\)",
  };
  // The names include separators and ".." inside a name, a colon, protected names and extensions,
  // cloud names and ill-formed bytes.
  const std::string names[] = {
      "a.txt",  "Crypto", "protect",   "hosts.yml", "stripe",     ".SSH",          "logins.json",
      "x.pem",  "a:b",    "dropbox",   "appdata",   "sub\\..\\y", "Web Data-wal", "\xFF.pem",
      "\xFF",   "d",      "e\\.ssh",   "Claude Nest-3p", "c",     "config.json",
  };
  const std::vector<fs::path> roots{"/tmp/t", "/x/Dropbox", R"(C:\Users\u)", "/home/u/gh/hosts.yml", "rel"};
  // One default metadata for a plain file and one marked as a symlink reparse point, so both
  // branches of skip_reason are compared.
  platform::FileMetadata file;
  platform::FileMetadata link;
  link.attributes = platform::kAttrReparsePoint;
  link.reparse_tag = platform::kReparseTagSymlink;
  // Adds '/' unless the folder already ends in one, so "/tmp/t" with "a.txt" and "/tmp/t/" with
  // "a.txt" both give "/tmp/t/a.txt", and "/" with "" stays "/".
  const auto joined = [](std::string folder, std::string_view name) {
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    return folder.append(name);
  };
  const auto check = [&](const FolderGuards& guards, const std::string& folder, const std::string& name) {
    const std::string path = joined(folder, name);
    EXPECT_EQ(guards.is_protected(path, name), is_protected_data(path)) << path;
    for (const platform::FileMetadata* meta : {&file, &link}) {
      EXPECT_EQ(guards.skip_reason(path, name, *meta), skip_reason(path, *meta, roots)) << path;
    }
  };
  for (const std::string& folder : folders) {
    // The guards are built for the folder with its trailing separator, the same prefix that check
    // joins names onto.
    std::string prefix = joined(folder, "");
    const FolderGuards guards(prefix, roots);
    for (const std::string& name : names) {
      check(guards, folder, name);
      // The same one level down, the subfolder's guards derived from its parent's.
      const std::string sub = joined(folder, name);
      // child derives the subfolder's guards from its parent's instead of starting over. 28
      // folders times 20 names times 21 check calls make 11,760 calls, each comparing three
      // verdicts.
      const FolderGuards child = guards.child(sub, name);
      for (const std::string& inner : names) check(child, sub, inner);
    }
  }
}

TEST(GuardsTest, SuspiciousAndNetworkPaths) {
  struct Case {
    std::string path;
    bool suspicious;
    bool unc;
  };
  const Case cases[] = {
      {R"(C:\t\file.txt:Zone.Identifier)", true, false},
      {R"(C:\t\..\x)", true, false},
      {"/tmp/a/..", true, false},
      {R"(C:\t\a:b\file.txt)", false, false},  // only the file name is looked at
      {R"(C:\t\file.txt)", false, false},
      {R"(\\server\share\x)", false, true},
      {"//server/share/x", false, true},
      {R"(\\?\UNC\server\share\x)", false, true},
      {R"(\\.\COM1)", false, false},
      {R"(\\?\C:\x)", false, false},
      {"/tmp/x", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_suspicious_name(c.path), c.suspicious) << c.path;
    EXPECT_EQ(is_unc_path(c.path), c.unc) << c.path;
  }
}

TEST(GuardsTest, StartsWithIgnoreCase) {
  struct Case {
    std::string path;
    std::string root;
    bool inside;
  };
  const Case cases[] = {
      {R"(C:\Users\u\AppData\Local\Temp\x)", R"(C:\Users\u\AppData\Local\Temp)", true},
      {R"(c:/users/U/appdata/local/temp/x)", R"(C:\Users\u\AppData\Local\Temp)", true},
      {R"(C:\Users\u\AppData\Local\Temp)", R"(C:\Users\u\AppData\Local\Temp)", true},
      {R"(C:\Users\u\AppData\Local\Tempest)", R"(C:\Users\u\AppData\Local\Temp)", false},
      {R"(C:\Users\u)", R"(C:\Users\u\AppData)", false},
      {R"(\\?\C:\Users\u\x)", R"(C:\Users\u)", false},  // prefixes differ as text
      {R"(C:\Users\u\x)", R"(\\?\C:\Users\u)", false},
      {R"(C:\Users\É\x)", R"(C:\Users\é)", false},  // only ASCII letters fold
      {"/anything", "", true},
      {"/tmp/QV/x", "/tmp/qv", true},
      {R"(\tmp\qv\x)", "/tmp/qv", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_starts_with_ignore_case(c.path, c.root), c.inside) << c.path << " in " << c.root;
  }
}

TEST(EnvironmentRootsTest, ReadsVariablesInOrder) {
  ScopedEnv env;
  // Right after ScopedEnv is made, no root is found.
  EXPECT_TRUE(environment_roots().empty());
  env.set("SystemRoot", "/sys-root");
  env.set("TEMP", "");  // empty: no folder
  env.set("TMP", "/tmp-dir");
  env.set("USERPROFILE", "/home/u");
  // TMP comes before SystemRoot, then Downloads under USERPROFILE. The empty TEMP adds nothing.
  EXPECT_EQ(environment_roots(), (std::vector<fs::path>{"/tmp-dir", "/sys-root", "/home/u/Downloads"}));
  env.set("USERPROFILE", "");
  // An empty USERPROFILE still adds Downloads, joined onto an empty path and so relative. Only an
  // unset USERPROFILE drops it.
  EXPECT_EQ(environment_roots(), (std::vector<fs::path>{"/tmp-dir", "/sys-root", "Downloads"}));
  env.set("USERPROFILE", std::nullopt);
  EXPECT_EQ(environment_roots(), (std::vector<fs::path>{"/tmp-dir", "/sys-root"}));
}

TEST(EnvironmentRootsTest, UnderRootAsWrittenOrCanonical) {
  ScopedEnv env;
  TempTree tree;
  const fs::path temp = tree.dir("Temp");
  const fs::path elsewhere = tree.dir("elsewhere");
  fs::create_directory_symlink(temp, tree.root() / "alias");
  fs::create_directory(temp / "sub");
  fs::create_directory(elsewhere / "x");
  fs::create_directory_symlink(elsewhere, temp / "out");      // leads outside
  fs::create_directory_symlink(temp / "sub", temp / "in");  // stays inside

  // With no allowed folder set, nothing is inside.
  EXPECT_FALSE(is_under_environment_root((temp / "x").string()));  // no allowed folder at all
  env.set("TEMP", temp.string());
  env.set("USERPROFILE", std::nullopt);

  // The folder is really "Temp". This spelling is accepted as written through ASCII folding,
  // without asking the file system.
  const std::string upper = (tree.root() / "TEMP" / "x").string();  // other letter case
  std::string backslashes = (temp / "x").string();
  std::replace(backslashes.begin(), backslashes.end(), '/', '\\');  // other separator
  struct Case {
    std::string path;
    bool inside;
  };
  const Case cases[] = {
      {(temp / "missing" / "x").string(), true},    // as written: no file-system call needed
      {upper, true},
      {backslashes, true},
      {(tree.root() / "alias" / "sub").string(), true},   // canonical form lies inside
      {(tree.root() / "alias" / "nope").string(), false},  // cannot be canonicalized
      {(elsewhere / "x").string(), false},
      // Inside as written, but really elsewhere: judged where it really is.
      {(temp / "out").string(), false},
      {(temp / "out" / "x").string(), false},
      {(temp / "in").string(), true},
      {(temp / "in" / "..").string(), true},  // the real parent of temp/sub is temp itself
  };
  // A path written inside a root but passing through a link that leads out is judged by its
  // canonical form. "in/.." resolves to temp, the real parent of temp/sub, and stays inside.
  for (const Case& c : cases) {
    EXPECT_EQ(is_under_environment_root(c.path), c.inside) << c.path;
  }

  // An allowed folder written through a link accepts the canonical path of a real folder.
  env.set("TEMP", (tree.root() / "alias").string());
  // sub exists, so its canonical path matches the canonical form of the alias root. "gone" cannot
  // be resolved, and as written it is not under "alias", so it is refused.
  EXPECT_TRUE(is_under_environment_root((temp / "sub").string()));
  EXPECT_FALSE(is_under_environment_root((temp / "gone").string()));

  // An empty TEMP adds nothing; TMP is unset.
  env.set("TEMP", "");
  // An empty TEMP adds no root, and TMP is unset, so no root is left.
  EXPECT_FALSE(is_under_environment_root((temp / "sub").string()));
  // Downloads under USERPROFILE, in any letter case.
  env.set("USERPROFILE", tree.root().string());
  // The Downloads folder under USERPROFILE matches in any letter case. A sibling folder such as
  // Documents does not.
  EXPECT_TRUE(is_under_environment_root((tree.root() / "downloads" / "a.zip").string()));
  EXPECT_FALSE(is_under_environment_root((tree.root() / "Documents" / "a.zip").string()));
}

TEST(EnvironmentRootsTest, CanonicalRootsAndWhatLiesInsideThem) {
  ScopedEnv env;
  TempTree tree;
  const fs::path temp = tree.dir("Temp");
  const fs::path local = tree.dir("Local");
  fs::create_directory_symlink(temp, tree.root() / "temp-alias");
  fs::create_directory(temp / "sub");
  fs::create_directory_symlink(local, temp / "to-local");
  fs::create_directory_symlink(tree.root(), temp / "to-top");
  env.set("TEMP", (tree.root() / "temp-alias").string());  // written through a link
  env.set("TMP", (tree.root() / "missing").string());      // no such folder: no root
  env.set("LOCALAPPDATA", local.string());
  // Each variable is resolved. The alias gives the real temp, the missing TMP is dropped, and
  // LOCALAPPDATA follows, which yields exactly temp and local.
  const std::vector<fs::path> roots = canonical_environment_roots();
  EXPECT_EQ(roots, (std::vector<fs::path>{temp, local}));

  struct Case {
    fs::path path;
    std::optional<fs::path> canonical;
  };
  const Case cases[] = {
      {temp / "sub", temp / "sub"},
      {tree.root() / "temp-alias" / "sub", temp / "sub"},
      {temp / "to-local", local},  // from one allowed folder into another
      {temp / "to-top", std::nullopt},
      {temp / "to-top" / "Temp", temp},
      {temp / "absent", std::nullopt},
      {tree.root(), std::nullopt},
  };
  // canonical_inside_roots returns the resolved path only if it lies within a root. to-top
  // resolves to the tree root, which is outside, yet to-top/Temp resolves back to temp and is
  // inside. A missing path yields nothing.
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_inside_roots(c.path, roots), c.canonical) << c.path;
  }
  // Compared exactly: another letter case or a longer name is not inside.
  EXPECT_FALSE(is_inside_roots((tree.root() / "TEMP" / "x").string(), roots));
  EXPECT_FALSE(is_inside_roots((tree.root() / "Temporary").string(), roots));
  EXPECT_TRUE(is_inside_roots((temp / "x" / "y").string(), roots));
}

TEST(SkipReasonTest, OrderOfTests) {
  platform::FileMetadata file;
  platform::FileMetadata link;
  link.attributes = platform::kAttrReparsePoint;
  link.reparse_tag = platform::kReparseTagSymlink;
  const std::vector<fs::path> roots{R"(C:\Users\u\AppData\Local\Temp)"};
  const std::vector<fs::path> none;
  struct Case {
    std::string path;
    const platform::FileMetadata* meta;
    const std::vector<fs::path>* roots;
    std::optional<SkipReason> reason;
  };
  const Case cases[] = {
      {R"(C:\Users\u\AppData\Local\Temp\a.tmp)", &file, &roots, std::nullopt},
      {R"(c:\Users\u\AppData\Local\Temp\a.tmp)", &file, &roots, std::nullopt},  // drive as upper case
      {R"(C:\Users\u\AppData\Local\temp\a.tmp)", &file, &roots, SkipReason::OutsideScope},
      {R"(C:\Users\u\AppData\Local\Temp\a.tmp)", &file, &none, SkipReason::OutsideScope},
      {R"(\\?\C:\Users\u\AppData\Local\Temp\a.tmp)", &file, &roots, SkipReason::OutsideScope},
      {R"(C:\Users\u\AppData\Local\Temp\a.pem)", &link, &none, SkipReason::ProtectedData},
      {R"(C:\Users\u\AppData\Local\Temp\a.tmp)", &link, &roots, SkipReason::ReparsePoint},
      {R"(\\srv\share\a.tmp)", &file, &roots, SkipReason::NetworkPath},
      {R"(\\?\UNC\srv\share\a.tmp)", &file, &roots, SkipReason::NetworkPath},
      {R"(C:\Users\u\AppData\Local\Temp\a.tmp:s)", &file, &roots, SkipReason::SuspiciousName},
      {R"(C:\Users\u\AppData\Local\Temp\..\a.tmp)", &file, &roots, SkipReason::SuspiciousName},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skip_reason(c.path, *c.meta, *c.roots), c.reason) << c.path;
  }
}

TEST(SkipReasonTest, RealLinksAndFifosAreReparsePoints) {
  TempTree tree;
  const fs::path root = tree.root();
  fs::create_directory(root / "dir");
  ASSERT_TRUE(platform::write_file(root / "file", "x"));
  fs::create_symlink(root / "file", root / "link");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  fs::create_symlink(root / "file", root / "id_rsa.pem");
  const std::vector<fs::path> roots{root};
  struct Case {
    std::string name;
    std::optional<SkipReason> reason;
  };
  const Case cases[] = {
      {"file", std::nullopt},
      {"link", SkipReason::ReparsePoint},
      {"fifo", SkipReason::ReparsePoint},
      {"id_rsa.pem", SkipReason::ProtectedData},
  };
  for (const Case& c : cases) {
    // symlink_metadata describes the entry itself, so a link or a fifo is reported as
    // ReparsePoint. A link named id_rsa.pem gets ProtectedData, the sanctuary taking precedence.
    const auto meta = platform::symlink_metadata(root / c.name);
    ASSERT_TRUE(meta) << c.name;
    EXPECT_EQ(skip_reason(root / c.name, *meta, roots), c.reason) << c.name;
  }
  // Outside the roots given.
  const std::vector<fs::path> other{root / "dir"};
  // With root/dir as the only root, the sibling file is outside the scope.
  EXPECT_EQ(skip_reason(root / "file", *platform::symlink_metadata(root / "file"), other), SkipReason::OutsideScope);
}

TEST(RegistryKeyGuardTest, ProtectedKeys) {
  struct Case {
    std::string hive;
    std::string key;
    bool is_protected;
  };
  // Keys compare without regard to case. Leading, trailing or doubled backslashes are ignored, and
  // '/' is no separator. An empty key is protected in every hive. The SAM and SYSTEM rows hold
  // only under HKLM, while Explorer holds under HKCU, HKLM and HKU. Some rows also cover their
  // subkeys (Services\Tcpip). Others, such as bam\State, USBSTOR and ComDlg32, protect only the
  // key itself, so their subkeys are not protected.
  const Case cases[] = {
      {"HKCU", "", true},
      {"HKLM", R"(\)", true},
      {"HKCR", R"(\\)", true},
      {"HKLM", "SAM", true},
      {"HKLM", R"(sam\SAM\Domains)", true},
      {"HKLM", "SAMPLE", false},
      {"HKLM", "SOFTWARE", false},
      {"HKLM", "SYSTEM", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet)", false},
      {"HKLM", R"(\SOFTWARE\\Microsoft\Cryptography\)", true},
      {"HKLM", "SOFTWARE/Microsoft/Cryptography", false},
      {"HKLM", R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon\Notify)", true},
      {"HKLM", R"(SOFTWARE\Policies\Microsoft\FVE)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\Tcpip)", true},
      {"HKLM", R"(SYSTEM\ControlSet001\Enum\X)", true},
      {"HKLM", R"(SYSTEM\controlsetABC\Control)", true},
      {"HKLM", R"(SYSTEM\ControlSet1\Services)", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Hardware Profiles)", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\bam)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\bam\State)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\bam\State\UserSettings)", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Services\dam\State\UserSettings)", false},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Enum\USBSTOR)", true},
      {"HKLM", R"(SYSTEM\CurrentControlSet\Enum\USBSTOR\Disk)", false},
      {"HKLM", R"(SYSTEM\MountedDevices)", true},
      {"HKCU", R"(SYSTEM\CurrentControlSet\Services)", false},
      {"HKCU", "SAM", false},
      {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion\Explorer)", true},
      {"HKLM", R"(Software\Microsoft\Windows\CurrentVersion\Explorer)", true},
      {"HKU", R"(software\microsoft\windows\currentversion\explorer\comdlg32)", true},
      {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion\Explorer\ComDlg32)", true},
      {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion\Explorer\RecentDocs)", false},
      {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion\Explorer\ComDlg32\OpenSavePidlMRU)", false},
      {"HKCU", R"(Software\Microsoft\Windows\CurrentVersion)", false},
      {"hklm", R"(SYSTEM\CurrentControlSet\Services)", true},
      {"HKCU", R"(Software\Vendor\App)", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_protected_registry_key(c.hive, c.key), c.is_protected) << c.hive << "\\" << c.key;
  }
}

TEST(OperationIdTest, Validity) {
  struct Case {
    std::string id;
    bool valid;
  };
  // An id has 1 to 128 characters, starts with a letter or digit, and holds only ASCII letters,
  // digits, '-' and '_'. Reserved device names are refused in any case, but only when spelled
  // exactly: COM0, CON1, CONX and NUL_ pass.
  const Case cases[] = {
      {"", false},
      {std::string(129, 'a'), false},
      {std::string(128, 'a'), true},
      {"-op", false},
      {"_op", false},
      {"op.1", false},
      {"op 1", false},
      {"op\xC3\xA9", false},
      {"op/1", false},
      {"op\\1", false},
      {"con", false},
      {"Com1", false},
      {"lpt9", false},
      {"COM0", true},
      {"CON1", true},
      {"CONX", true},
      {"NUL_", true},
      {"op-18c4f2a3b9e-3f2a-7", true},
      {"0_a-B", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_operation_id(c.id), c.valid) << c.id;
  }
}

TEST(OperationIdTest, SafeJoin) {
  TempTree tree;
  const fs::path base = tree.dir("Quarantine");
  const fs::path outside = tree.dir("outside");
  fs::create_directory(base / "op-real");
  fs::create_directory(base / "op-inner");
  fs::create_directory_symlink(outside, base / "op-out");
  fs::create_directory_symlink(base / "op-inner", base / "op-in");
  fs::create_directory_symlink(base, base / "op-base");

  struct Case {
    fs::path base;
    std::string id;
    bool accepted;
  };
  // An accepted id is joined onto the base as written, even when its folder is missing or the base
  // itself is missing. An existing entry that is a link is refused whether it leads out or stays
  // inside the base. Invalid ids are refused with InvalidOperationId.
  const Case cases[] = {
      {base, "op-real", true},
      {base, "op-missing", true},                  // not there yet: joined path as is
      {tree.root() / "no-base", "op-real", true},  // base missing: no check possible
      {base, "op-out", false},
      {base, "op-in", false},
      {base, "op-base", false},
      {base, "../outside", false},
      {base, "", false},
  };
  for (const Case& c : cases) {
    const auto joined = safe_join_operation_id(c.base, c.id);
    EXPECT_EQ(joined.has_value(), c.accepted) << c.id;
    if (joined) {
      EXPECT_EQ(*joined, c.base / c.id);
    } else {
      EXPECT_EQ(joined.error(), SkipReason::InvalidOperationId);
    }
  }
  // The base given through a link: the joined path stays as written.
  fs::create_directory_symlink(base, tree.root() / "qlink");
  // A base written through a link is not resolved: the joined path keeps the link's name.
  const auto via_link = safe_join_operation_id(tree.root() / "qlink", "op-real");
  ASSERT_TRUE(via_link);
  EXPECT_EQ(*via_link, tree.root() / "qlink" / "op-real");
}

}  // namespace
}  // namespace qv
