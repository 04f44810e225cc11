// The rule folder and the loading of the catalogue, on real temporary folders.
#include <gtest/gtest.h>

#include "test_env.h"
#include "test_files.h"
#include <algorithm>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "rules.h"

namespace qv {
namespace {

using qv::testing_support::ScopedEnv;
using qv::testing_support::spit;

namespace fs = std::filesystem;

// Fixture on a temporary tree at root_, where each test lays out a rules folder and loads it.
class Catalogue : public testing_support::TempTreeTest {
 protected:
  // Builds the JSON of a minimal rule with every field the loader needs, so tests tell rules apart
  // by id alone.
  static std::string rule(std::string_view id) {
    return std::string(R"({"id": ")") + std::string(id) +
           R"(", "name": "n", "category": "c", "explanation": "e", "os": [], "risk": "faible", )"
           R"("requires_admin": false, "restorable": true, "action": {"type": "empty_recycle_bin"}})";
  }

  // Reduces loaded rules to their ids in load order, the form the tests compare.
  static std::vector<std::string> ids(const std::vector<Rule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.id);
    return out;
  }
};

TEST_F(Catalogue, VariableNamesTheFolderAsItIs) {
  spit(root_ / "custom" / "windows" / "a.json", rule("a"));
  // The value is used as the rules folder as it is, with no suffix; the loader then reads its
  // windows subfolder.
  ScopedEnv env("QUORVANE_RULES_DIR", (root_ / "custom").c_str());
  EXPECT_EQ(rules_dir(), root_ / "custom");
  auto rules = load_rules_from(rules_dir());
  ASSERT_TRUE(rules.has_value()) << rules.error().message;
  EXPECT_EQ(ids(*rules), (std::vector<std::string>{"a"}));
}

TEST_F(Catalogue, EmptyVariableReadsWindowsUnderTheCurrentFolder) {
  spit(root_ / "windows" / "a.json", rule("here"));
  ScopedEnv env("QUORVANE_RULES_DIR", "");
  // An empty value gives an empty path, which the loader resolves against the current folder, so
  // the test moves into root_ for the load.
  EXPECT_EQ(rules_dir(), fs::path());
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  auto rules = load_rules_from(rules_dir());
  // The previous folder is restored before any ASSERT can return early and leave later tests
  // running in root_.
  fs::current_path(before);
  ASSERT_TRUE(rules.has_value()) << rules.error().message;
  EXPECT_EQ(ids(*rules), (std::vector<std::string>{"here"}));
}

TEST_F(Catalogue, UnsetVariableLooksBesideTheProgram) {
  ScopedEnv env("QUORVANE_RULES_DIR", std::nullopt);
  EXPECT_EQ(rules_dir(), rules_dir_beside(platform::current_exe()));
}

TEST_F(Catalogue, BesideTheProgramTheFirstCandidateWithWindowsWins) {
  const fs::path program = root_ / "bin" / "quorvane";
  const fs::path bin = root_ / "bin";
  // With no candidate holding a windows folder, the result is the bin/rules fallback.
  EXPECT_EQ(rules_dir_beside(program), bin / "rules");  // neither
  fs::create_directories(bin / "resources" / "rules" / "windows");
  EXPECT_EQ(rules_dir_beside(program), bin / "resources" / "rules");
  // A plain file named windows does not make bin/rules a candidate.
  spit(bin / "rules" / "windows", "a file, not a folder");
  EXPECT_EQ(rules_dir_beside(program), bin / "resources" / "rules");
  fs::remove(bin / "rules" / "windows");
  // Once bin/rules/windows is a link to a folder, bin/rules wins over resources/rules, so it is
  // checked first.
  fs::create_directory_symlink(bin / "resources" / "rules" / "windows", bin / "rules" / "windows");
  EXPECT_EQ(rules_dir_beside(program), bin / "rules");  // a link to a folder counts
  EXPECT_EQ(rules_dir_beside(std::nullopt), fs::path("rules"));
}

TEST_F(Catalogue, FolderWithoutWindowsFailsNamingIt) {
  auto rules = load_rules_from(root_);
  ASSERT_FALSE(rules.has_value());
  // The error names the missing windows path and carries the system's message and error number.
  EXPECT_EQ(rules.error().message,
            "lecture de " + (root_ / "windows").string() + ": No such file or directory (os error 2)");
  spit(root_ / "windows", "plain file");
  rules = load_rules_from(root_);
  ASSERT_FALSE(rules.has_value());
  EXPECT_EQ(rules.error().message, "lecture de " + (root_ / "windows").string() + ": Not a directory (os error 20)");
}

TEST_F(Catalogue, EmptyFolderLoadsNothing) {
  fs::create_directories(root_ / "windows");
  auto rules = load_rules_from(root_);
  ASSERT_TRUE(rules.has_value()) << rules.error().message;
  EXPECT_TRUE(rules->empty());
}

TEST_F(Catalogue, OnlyJsonFilesDirectlyInWindowsAreRead) {
  const fs::path w = root_ / "windows";
  spit(w / "two.dots.json", rule("read"));
  // Each of these is skipped: the name needs a non-empty stem and exactly lowercase .json, and
  // subfolders are not read; two.dots.json shows only the last extension counts.
  for (const char* ignored : {".json", "a.JSON", "a.json.bak", "a.txt", "json", "a.", "sub/inner.json"})
    spit(w / ignored, "not a rule");
  auto rules = load_rules_from(root_);
  ASSERT_TRUE(rules.has_value()) << rules.error().message;
  EXPECT_EQ(ids(*rules), (std::vector<std::string>{"read"}));
}

TEST_F(Catalogue, OnlyRegularFilesAreReadAsRuleFiles) {
  const fs::path w = root_ / "windows";
  const std::string not_regular = ": fichier de règle refusé : ce n'est pas un fichier ordinaire";
  const std::string too_large = ": fichier de règle refusé : plus de 16 Mio";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;  // makes the file `d.json` at the given path
    std::string message_after_path;             // empty: the load succeeds with rules a and d
  };
  // The two size cases pad the rule with spaces to exactly 16 MiB, which loads, and to one byte
  // more, which is refused, so the limit is inclusive.
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, not_regular},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, not_regular},
      // Read without end, it would exhaust the memory.
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, not_regular},
      {"link to a folder", [&](const fs::path& p) { fs::create_directory_symlink(root_, p); }, not_regular},
      {"link to a rule file", [&](const fs::path& p) {
         // The target lies outside windows and lacks the .json suffix, yet a link to a regular
         // file is followed and read under the link's name.
         spit(root_ / "elsewhere.txt", rule("d"));
         fs::create_symlink(root_ / "elsewhere.txt", p);
       }, ""},
      {"file of 16 MiB", [](const fs::path& p) { spit(p, rule("d") + std::string(16 * 1024 * 1024 - rule("d").size(), ' ')); }, ""},
      {"file over 16 MiB", [](const fs::path& p) { spit(p, rule("d") + std::string(16 * 1024 * 1024 - rule("d").size() + 1, ' ')); }, too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh windows folder with no leftover elsewhere.txt, so one case
    // cannot change the next.
    fs::remove_all(w);
    fs::remove(root_ / "elsewhere.txt");
    spit(w / "a.json", rule("a"));
    c.make(w / "d.json");
    auto rules = load_rules_from(root_);
    if (c.message_after_path.empty()) {
      ASSERT_TRUE(rules.has_value()) << rules.error().message;
      EXPECT_EQ(ids(*rules), (std::vector<std::string>{"a", "d"}));
    } else {
      ASSERT_FALSE(rules.has_value());
      EXPECT_EQ(rules.error().message, (w / "d.json").string() + c.message_after_path);
    }
  }
  // Pins the limit the size cases were built around.
  EXPECT_EQ(RULE_FILE_MAX_BYTES, 16u * 1024 * 1024);
}

TEST_F(Catalogue, OneBadFileFailsTheWholeLoad) {
  const fs::path w = root_ / "windows";
  spit(w / "a.json", rule("a"));
  spit(w / "b.json", "{\"id\": \"b\"}");
  spit(w / "c.json", rule("c"));
  auto rules = load_rules_from(root_);
  ASSERT_FALSE(rules.has_value());
  // One invalid file fails the load with no rules returned, though a.json and c.json are valid;
  // the message joins the path with the parser's text.
  EXPECT_EQ(rules.error().message, (w / "b.json").string() + ": missing field `name` at line 1 column 11");
}

TEST_F(Catalogue, EncodingFaults) {
  const fs::path w = root_ / "windows";
  spit(w / "latin1.json", "{\"id\": \"r\xE9gle\"}");
  auto rules = load_rules_from(root_);
  ASSERT_FALSE(rules.has_value());
  EXPECT_EQ(rules.error().message, "stream did not contain valid UTF-8");

  fs::remove(w / "latin1.json");
  spit(w / "bom.json", "\xEF\xBB\xBF" + rule("bom"));
  rules = load_rules_from(root_);
  ASSERT_FALSE(rules.has_value());
  EXPECT_EQ(rules.error().message, (w / "bom.json").string() + ": expected value at line 1 column 1");
}

TEST_F(Catalogue, SortedByIdBytesAndStable) {
  const fs::path w = root_ / "windows";
  spit(w / "1.json", rule("b"));
  spit(w / "2.json", rule("ab"));
  spit(w / "3.json", rule("a"));
  spit(w / "4.json", rule("B"));
  spit(w / "5.json", rule("\xC3\xA9"));  // é sorts after every ASCII letter
  spit(w / "6.json", rule("same"));
  // This file writes a rule as a JSON array; the load accepts it and gives it the id same.
  spit(w / "7.json", "[\"same\", 2, \"n\", \"c\", \"e\", [], \"r\", false, false, null, true, false, \"auto\", "
                       "{\"type\": \"empty_recycle_bin\"}]");
  auto rules = load_rules_from(root_);
  ASSERT_TRUE(rules.has_value()) << rules.error().message;
  // Ids compare as raw bytes: B (0x42) precedes a (0x61), a precedes ab, and the id starting with
  // byte 0xC3 comes last.
  EXPECT_EQ(ids(*rules), (std::vector<std::string>{"B", "a", "ab", "b", "same", "same", "\xC3\xA9"}));

  // The two "same" rules keep the order in which the folder listed their files.
  std::vector<std::string> listed;
  // The file system, not the names, fixes which of 6.json and 7.json was loaded first, so the
  // listing is read back.
  auto listing = platform::DirListing::open(w);
  ASSERT_TRUE(listing.has_value());
  while (auto e = listing->next()) listed.push_back(**e);
  auto pos6 = std::find(listed.begin(), listed.end(), "6.json");
  auto pos7 = std::find(listed.begin(), listed.end(), "7.json");
  // The test expects version 1 for 6.json's rule and 2 for 7.json's; if 6.json is listed first,
  // index 4 holds 1 and index 5 holds 3 minus 1, which is 2.
  const uint32_t first_version = pos6 < pos7 ? 1u : 2u;
  EXPECT_EQ((*rules)[4].version, first_version);
  EXPECT_EQ((*rules)[5].version, 3u - first_version);
}

}  // namespace
}  // namespace qv
