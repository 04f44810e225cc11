#include "allowed_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_env.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempTree;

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
  EXPECT_TRUE(environment_roots().empty());
  env.set("SystemRoot", "/sys-root");
  env.set("TEMP", "");  // empty: no folder
  env.set("TMP", "/tmp-dir");
  env.set("USERPROFILE", "/home/u");
  EXPECT_EQ(environment_roots(), (std::vector<fs::path>{"/tmp-dir", "/sys-root", "/home/u/Downloads"}));
  env.set("USERPROFILE", "");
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

  EXPECT_FALSE(is_under_environment_root((temp / "x").string()));  // no allowed folder at all
  env.set("TEMP", temp.string());
  env.set("USERPROFILE", std::nullopt);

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
  for (const Case& c : cases) {
    EXPECT_EQ(is_under_environment_root(c.path), c.inside) << c.path;
  }

  // An allowed folder written through a link accepts the canonical path of a real folder.
  env.set("TEMP", (tree.root() / "alias").string());
  EXPECT_TRUE(is_under_environment_root((temp / "sub").string()));
  EXPECT_FALSE(is_under_environment_root((temp / "gone").string()));

  // An empty TEMP adds nothing; TMP is unset.
  env.set("TEMP", "");
  EXPECT_FALSE(is_under_environment_root((temp / "sub").string()));
  // Downloads under USERPROFILE, in any letter case.
  env.set("USERPROFILE", tree.root().string());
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
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_inside_roots(c.path, roots), c.canonical) << c.path;
  }
  // Compared exactly: another letter case or a longer name is not inside.
  EXPECT_FALSE(is_inside_roots((tree.root() / "TEMP" / "x").string(), roots));
  EXPECT_FALSE(is_inside_roots((tree.root() / "Temporary").string(), roots));
  EXPECT_TRUE(is_inside_roots((temp / "x" / "y").string(), roots));
}

}  // namespace
}  // namespace qv
