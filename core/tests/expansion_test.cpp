#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mount_env.h"
#include "test_env.h"
#include "platform/fs.h"
#include "expansion.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempTree;

// Before any thread: the mounts the tests make stay in this process.
const std::string& MOUNT_REFUSAL = testing_support::prepare_test_process();

TEST(ExpandEnvVarsTest, References) {
  ScopedEnv env;
  env.set("QV_A", "x");
  env.set("QV_EMPTY", "");
  env.set("QV_UNSET", std::nullopt);
  env.set("QV_BAD", "\xFF\xFE");
  env.set("QV_PCT", "%QV_A%");
  struct Case {
    std::string text;
    std::string expanded;
  };
  const Case cases[] = {
      {R"(%QV_A%\y)", R"(x\y)"},
      {"%QV_EMPTY%z", "z"},
      {R"(%QV_UNSET%\y)", R"(%QV_UNSET%\y)"},
      {"%QV_UNSET%QV_A%", "%QV_UNSET%QV_A%"},  // the closing "%" is not reused
      {"%QV_A%QV_A%", "xQV_A%"},
      {"%QV_A%%QV_A%", "xx"},
      {"%QV_BAD%", "%QV_BAD%"},  // not valid UTF-8: left as written
      {"%QV_PCT%", "%QV_A%"},    // inserted text is not scanned again
      {"%%", "%%"},
      {"a%%b", "a%%b"},
      {"50%", "50%"},
      {"%", "%"},
      {"50%QV_A", "50%QV_A"},
      {"", ""},
      {"no refs", "no refs"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_env_vars(c.text), c.expanded) << c.text;
  }
}

TEST(WildcardMatchTest, Cases) {
  struct Case {
    std::string text;
    std::string pattern;
    bool matches;
  };
  const Case cases[] = {
      {"FOO.TMP", "foo.tmp", true},
      {"file.TMP", "*.tmp", true},
      {"x.tmp.bak", "*.tmp", false},
      {"abc", "a?", false},
      {"abc", "a??", true},
      {"abc", "a*c", true},
      {"ac", "a*?c", false},
      {"", "*", true},
      {"", "**", true},
      {"", "", true},
      {"a", "", false},
      {"", "?", false},
      {"\xC3\x89\x43OLE", "\xC3\xA9\x63ole", true},                       // ÉCOLE / école
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1", true},  // ΣΟΦΙΑ
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", "\xD0\xBF\xD1\x80\xD0\xB8*", true},          // ПРИВЕТ / при*
      {"\xC4\xB0", "i\xCC\x87", true},   // İ lower-cases to "i" and a combining dot
      {"\xC4\xB0x", "??x", true},         // ... so it counts as two characters
      {"\xC4\xB0x", "?x", false},
      {"\xE2\x84\xAA", "k", true},        // KELVIN SIGN
      {"\xD4\xB1", "\xD5\xA1", true},     // Armenian capital and small AYB
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret, beyond the BMP
      {"\xC3\xA9", "?", true},           // one character, two bytes
      {"\xFF", "?", true},               // an ill-formed byte is one U+FFFD
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"a*b", "a*b", true},
      {"ab", "a\\*b", false},             // no escape character
      {"abcabcd", "*ABCD", true},          // a "*" that must give back what it took
      {"aaab", "a*a*b", true},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*x", false},
      {"ab", "*?*?*", true},
      {"a", "*?*?*", false},
      {"a?c", "a*", true},
      {"thumbcache_96.db", "THUMBCACHE_*.DB", true},
      {"thumbcache_96.db-wal", "thumbcache_*.db", false},
      {"\xC3\xA9t\xC3\xA9.LOG", "*.log", true},  // a name that is not ASCII against an ASCII glob
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.text, c.pattern), c.matches) << c.text << " ~ " << c.pattern;
  }
}

// Whole-name matching by its definition, for comparison: "*" any run, "?" one character.
bool reference_match(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (size_t skip = 0; skip <= text.size(); ++skip) {
      if (reference_match(text.substr(skip), pattern.substr(1))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (pattern[0] != '?' && lower(pattern[0]) != lower(text[0])) return false;
  return reference_match(text.substr(1), pattern.substr(1));
}

TEST(WildcardMatchTest, AsciiNamesMatchAsDefined) {
  std::mt19937 random(20261214);
  const std::string text_letters = "abAB*?.";
  const std::string pattern_letters = "aAbB**??.";
  const auto draw = [&](const std::string& letters, size_t most) {
    std::string out(random() % (most + 1), ' ');
    for (char& c : out) c = letters[random() % letters.size()];
    return out;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::string text = draw(text_letters, 8);
    const std::string pattern = draw(pattern_letters, 6);
    ASSERT_EQ(wildcard_match(text, pattern), reference_match(text, pattern)) << text << " ~ " << pattern;
  }
}

TEST(WildcardComponentTest, OnlyNames) {
  struct Case {
    std::string path;
    std::vector<bool> wildcard;
  };
  const Case cases[] = {
      {R"(C:\a*\b?\c)", {false, false, true, true, false}},
      {R"(\\?\x*\y)", {false, false, false}},  // the verbatim prefix holds the "*"
      {"/t/*.log", {false, false, true}},
  };
  for (const Case& c : cases) {
    std::vector<bool> got;
    PathComponents it(c.path);
    while (auto comp = it.next()) got.push_back(is_wildcard_component(*comp));
    EXPECT_EQ(got, c.wildcard) << c.path;
  }
}

class ExpandTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = tree_.dir("Local");
    env_.set("LOCALAPPDATA", local_.string());
  }
  std::vector<fs::path> under_local(std::initializer_list<std::string> names) const {
    std::vector<fs::path> out;
    for (const std::string& n : names) out.push_back(local_ / n);
    return out;
  }

  ScopedEnv env_;
  TempTree tree_;
  fs::path local_;
};

TEST_F(ExpandTargetTest, LiteralsAndRefusals) {
  env_.set("QV_UNSET", std::nullopt);
  tree_.dir("outside");
  struct Case {
    std::string text;
    std::vector<fs::path> paths;
  };
  const Case cases[] = {
      {R"(%LOCALAPPDATA%\Vendor)", under_local({"Vendor"})},  // need not exist
      {"%LOCALAPPDATA%/Vendor/Cache", under_local({"Vendor/Cache"})},
      {R"(%LOCALAPPDATA%\50%)", under_local({"50%"})},
      {R"(%LOCALAPPDATA%\%%)", under_local({"%%"})},
      {R"(%QV_UNSET%\Vendor)", {}},
      {R"(%LOCALAPPDATA%\a\..\Vendor)", {}},
      {R"(%LOCALAPPDATA%\..\Local\Vendor)", {}},
      {R"(\\server\share\Vendor)", {}},
      {R"(\\?\UNC\server\share\Vendor)", {}},
      {(tree_.root() / "outside" / "x").string(), {}},
      {(tree_.root() / "outside" / "*").string(), {}},
      {"/etc/*", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_target_path(c.text), c.paths) << c.text;
  }
}

TEST_F(ExpandTargetTest, WildcardSelectsRealFoldersSorted) {
  for (const char* name : {"b", "A", "c", "b.log"}) fs::create_directories(local_ / name / "Cache");
  ASSERT_TRUE(platform::write_file(local_ / "file", ""));
  ASSERT_TRUE(platform::write_file(local_ / "f.log", ""));
  const fs::path target = tree_.dir("target");
  fs::create_directory_symlink(target, local_ / "link");
  fs::create_directory_symlink(target, local_ / "link.log");

  struct Case {
    std::string text;
    std::vector<fs::path> paths;
  };
  const Case cases[] = {
      {R"(%LOCALAPPDATA%\*\Cache)", under_local({"A/Cache", "b/Cache", "b.log/Cache", "c/Cache"})},
      {R"(%LOCALAPPDATA%\?\Cache\Sub)", under_local({"A/Cache/Sub", "b/Cache/Sub", "c/Cache/Sub"})},
      {R"(%LOCALAPPDATA%\*.LOG)", under_local({"b.log"})},  // folders only, links never
      {R"(%LOCALAPPDATA%\*\*)", under_local({"A/Cache", "b/Cache", "b.log/Cache", "c/Cache"})},
      {R"(%LOCALAPPDATA%\zz*\Cache)", {}},
      {R"(%LOCALAPPDATA%\*\Cache\*)", {}},  // the second step finds nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_target_path(c.text), c.paths) << c.text;
  }
}

TEST_F(ExpandTargetTest, LinksAreFollowedOnlyWhereTheyStayInside) {
  // Local/link -> Local/real, Local/away -> outside, Local/real/up -> outside/s.
  const fs::path real = tree_.dir("Local/real");
  fs::create_directory(real / "s");
  fs::create_directory(real / "t");
  fs::create_directory_symlink(real, local_ / "link");
  const fs::path outside = tree_.dir("outside");
  fs::create_directory(outside / "s");
  fs::create_directory_symlink(outside, local_ / "away");
  fs::create_directory_symlink(outside / "s", real / "up");

  struct Case {
    std::string text;
    std::vector<fs::path> paths;
  };
  const Case cases[] = {
      {R"(%LOCALAPPDATA%\link\*)", under_local({"link/s", "link/t"})},
      {R"(%LOCALAPPDATA%\link\s)", under_local({"link/s"})},
      {R"(%LOCALAPPDATA%\away)", {}},
      {R"(%LOCALAPPDATA%\away\s)", {}},
      {R"(%LOCALAPPDATA%\away\*)", {}},  // an outside folder is not even listed
      {R"(%LOCALAPPDATA%\real\up)", {}},
      {R"(%LOCALAPPDATA%\*\up)", {}},     // the name after the wildcard is a link leading outside
      {R"(%LOCALAPPDATA%\*\s)", under_local({"real/s"})},  // wildcards select no link
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_target_path(c.text), c.paths) << c.text;
  }
}

// Another mount below an allowed folder is never crossed: not as the target, not on its way,
// not by a wildcard, whether the rest of the path exists or not. An allowed folder may itself lie
// behind such a mount point, below another allowed folder.
TEST_F(ExpandTargetTest, MountPointsBelowAnAllowedFolderAreNeverCrossed) {
  const fs::path outside = tree_.dir("outside");
  fs::create_directories(outside / "s" / "deeper");
  fs::create_directories(local_ / "plain" / "s");
  fs::create_directories(local_ / "mounted");
  testing_support::BindMount mounted(outside, local_ / "mounted");
  if (!mounted.mounted()) GTEST_SKIP() << mounted.error();
  ASSERT_TRUE(platform::write_file(outside / "file", ""));
  ASSERT_TRUE(platform::write_file(local_ / "file", ""));
  testing_support::BindMount file(outside / "file", local_ / "file");
  ASSERT_TRUE(file.mounted()) << file.error();

  struct Case {
    std::string text;
    std::vector<fs::path> paths;
  };
  const Case cases[] = {
      {R"(%LOCALAPPDATA%)", {local_}},
      {R"(%LOCALAPPDATA%\plain\s)", under_local({"plain/s"})},
      {R"(%LOCALAPPDATA%\mounted)", {}},
      {R"(%LOCALAPPDATA%\mounted\s\deeper)", {}},
      {R"(%LOCALAPPDATA%\mounted\missing\x)", {}},
      {R"(%LOCALAPPDATA%\file)", {}},
      {R"(%LOCALAPPDATA%\*)", under_local({"plain"})},
      {R"(%LOCALAPPDATA%\*\s)", under_local({"plain/s"})},
      {R"(%LOCALAPPDATA%\mounted\*)", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_target_path(c.text), c.paths) << c.text;
  }

  // TEMP lies behind the mount point: it is allowed as it is, on its own mount, whichever
  // allowed folder's name reaches it.
  const fs::path temp = local_ / "mounted" / "s";
  env_.set("TEMP", temp.string());
  const Case with_temp[] = {
      {R"(%TEMP%)", {temp}},
      {R"(%TEMP%\deeper)", {temp / "deeper"}},
      {R"(%TEMP%\*)", {temp / "deeper"}},
      {R"(%LOCALAPPDATA%\mounted\s\deeper)", under_local({"mounted/s/deeper"})},
      {R"(%LOCALAPPDATA%\mounted)", {}},
  };
  for (const Case& c : with_temp) {
    EXPECT_EQ(expand_target_path(c.text), c.paths) << c.text;
  }
}

// The names of the folders in `folder`, in the order the file system lists them.
std::vector<std::string> listing_order(const fs::path& folder) {
  std::vector<std::string> names;
  auto listing = platform::DirListing::open(folder);
  while (auto entry = listing->next()) names.push_back(**entry);
  return names;
}

TEST_F(ExpandTargetTest, StepStopsAt512InListingOrder) {
  const fs::path many = tree_.dir("Local/many");
  for (int i = 0; i < 600; ++i) fs::create_directory(many / ("d" + std::to_string(i)));

  const auto paths = expand_target_path(R"(%LOCALAPPDATA%\many\*)");
  ASSERT_EQ(paths.size(), WILDCARD_STEP_LIMIT);
  std::vector<std::string> listed = listing_order(many);
  listed.resize(WILDCARD_STEP_LIMIT);
  std::vector<fs::path> expected;
  for (const std::string& n : listed) expected.push_back(many / n);
  std::sort(expected.begin(), expected.end());  // one level below a fixed folder: plain order works
  EXPECT_EQ(paths, expected);
}

TEST_F(ExpandTargetTest, LimitSpansTheListedFolders) {
  const fs::path p1 = tree_.dir("Local/p1");
  const fs::path p2 = tree_.dir("Local/p2");
  for (int i = 0; i < 300; ++i) {
    fs::create_directory(p1 / ("a" + std::to_string(i)));
    fs::create_directory(p2 / ("a" + std::to_string(i)));
  }
  const auto paths = expand_target_path(R"(%LOCALAPPDATA%\p?\*)");
  ASSERT_EQ(paths.size(), WILDCARD_STEP_LIMIT);
  // p1 is listed first (sorted list), so all of it is kept and p2 fills the rest.
  EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [&](const fs::path& p) { return p.parent_path() == p1; }),
            300);
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

}  // namespace
}  // namespace qv
