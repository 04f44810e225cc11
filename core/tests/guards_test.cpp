/*
 * Tests the guards that decide whether an entry found during a walk may be touched. It covers the
 * fixed text and code of each skip reason, the checks for suspicious names and network paths, and
 * which reason skip_reason answers when several apply. It also checks links and FIFOs created on
 * disk. One test checks that FolderGuards, built once per folder and derived for each subfolder,
 * answers exactly as the whole-path functions do for the same path and metadata.
 */
#include "guards.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_env.h"
#include "platform/fs.h"
#include "sanctuary.h"
#include "skip_reason.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_support::TempTree;

// Each reason's code must equal its position in the array, so the cases stay in code order; a new
// reason needs its own case and a higher loop bound.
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
  // The bound 7 is the number of cases, and the loop indexes the array directly, so a larger bound
  // would read past its end.
  for (int code = 0; code < 7; ++code) {
    EXPECT_EQ(static_cast<int>(cases[code].first), code);
    EXPECT_EQ(skip_reason_text(cases[code].first), cases[code].second);
  }
  // This text is a constant of its own, not reached through skip_reason_text, so it is checked
  // apart.
  EXPECT_EQ(UNCANONICALIZABLE_TEXT, "chemin non canonicalisable (verrouillé ?)");
}

// A walk judges each entry by its folder's guards and its own name: every answer must be the one
// the whole path gets, whatever the folder and the name hold.
TEST(FolderGuardsTest, EntryVerdictsEqualWholePathVerdicts) {
  // The folders mix trailing slashes, the root, relative forms, drive, UNC, device and verbatim
  // prefixes, a non-UTF-8 byte, "..", and places whose names look protected, so each guard is met
  // from the folder side.
  const std::string folders[] = {
      "/tmp/t",          "/tmp/t/",           "/",                     "/home/u/.config",
      "/home/u/gh",      "/x/Microsoft",      "/x/MICROSOFT/x",        "/x/OneDrive",
      "/x/Dropbox/AppData", "/x/AppData/Google Drive", "/x/a/../b",   "/x/\xFF",
      "rel/dir",         "./dir",             R"(C:\Users\u)",         R"(\\server\share\x)",
      R"(\\?\C:\x)",     "//srv",             "/x/.ssh",               "/tmp/t/logins.json",
      R"(\\.\dev)",      R"(\\server)",       R"(\\?\UNC\srv\share)",  R"(C:)",
      R"(\\server\share)", "//srv/share/x",   R"(c:\Users\u\OneDrive)", R"(\\.\)",
  };
  // The names add case variants, a stream colon, backslash-separated parts, a non-UTF-8 byte and
  // protected-looking files, so every per-name check is compared with its whole-path form.
  const std::string names[] = {
      "a.txt",  "Crypto", "protect",   "hosts.yml", "stripe",     ".SSH",          "logins.json",
      "x.pem",  "a:b",    "dropbox",   "appdata",   "sub\\..\\y", "Web Data-wal", "\xFF.pem",
      "\xFF",   "d",      "e\\.ssh",   "Claude Nest-3p", "c",     "config.json",
  };
  // One root is a file and one is relative, so the scope check is also compared when a root is no
  // plain absolute folder.
  const std::vector<fs::path> roots{"/tmp/t", "/x/Dropbox", R"(C:\Users\u)", "/home/u/gh/hosts.yml", "rel"};
  platform::FileMetadata file;
  platform::FileMetadata link;
  // Each path is judged twice, once as a plain file and once as a symlink reparse point.
  link.attributes = platform::ATTR_REPARSE_POINT;
  link.reparse_tag = platform::REPARSE_TAG_SYMLINK;
  const auto joined = [](std::string folder, std::string_view name) {
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    return folder.append(name);
  };
  const auto check = [&](const FolderGuards& guards, const std::string& folder, const std::string& name) {
    const std::string path = joined(folder, name);
    // The folder guards receive the path and its last name apart, while the whole-path function
    // gets only the path; both must give the same verdict.
    EXPECT_EQ(guards.is_protected(path, name), is_protected_data(path)) << path;
    for (const platform::FileMetadata* meta : {&file, &link}) {
      EXPECT_EQ(guards.skip_reason(path, name, *meta), skip_reason(path, *meta, roots)) << path;
    }
  };
  for (const std::string& folder : folders) {
    // Joining an empty name yields the folder ending in '/', the prefix form the guards are built
    // from.
    std::string prefix = joined(folder, "");
    const FolderGuards guards(prefix, roots);
    for (const std::string& name : names) {
      check(guards, folder, name);
      // The same one level down, the subfolder's guards derived from its parent's.
      const std::string sub = joined(folder, name);
      // The child's guards come from the parent's through child(), not built anew, and must still
      // match the whole-path verdicts for every inner name.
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

TEST(SkipReasonTest, OrderOfTests) {
  platform::FileMetadata file;
  platform::FileMetadata link;
  link.attributes = platform::ATTR_REPARSE_POINT;
  link.reparse_tag = platform::REPARSE_TAG_SYMLINK;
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

// Metadata is read with symlink_metadata, so links are judged themselves, not their targets. A
// FIFO also answers ReparsePoint, and a link named like a key file answers ProtectedData, since
// protection by name comes first.
TEST(SkipReasonTest, RealLinksAndFifosAreReparsePoints) {
  TempTree tree;
  const fs::path root = tree.root();
  fs::create_directory(root / "dir");
  ASSERT_TRUE(platform::write_file(root / "file", "x"));
  fs::create_symlink(root / "file", root / "link");
  // mkfifo is POSIX and returns 0 on success; the test needs a POSIX system.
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
    const auto meta = platform::symlink_metadata(root / c.name);
    // The assertion stops this test before an empty metadata result would be dereferenced.
    ASSERT_TRUE(meta) << c.name;
    EXPECT_EQ(skip_reason(root / c.name, *meta, roots), c.reason) << c.name;
  }
  // Outside the roots given.
  const std::vector<fs::path> other{root / "dir"};
  // With only root/dir as a root, a plain file directly under root is out of scope.
  EXPECT_EQ(skip_reason(root / "file", *platform::symlink_metadata(root / "file"), other), SkipReason::OutsideScope);
}

}  // namespace
}  // namespace qv
