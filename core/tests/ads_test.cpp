/*
 * Tests for finding files that carry a zone-identifier stream and for writing that stream back,
 * run in a temporary tree with TEMP pointed at it so that "%TEMP%" targets expand under the test's
 * own folder. The fixture's file() gives a file plain content and marked() adds the stream; each
 * test then builds a tree, calls find_ads_files and compares the paths it returns. Together the
 * tests cover recursion, links, protected and multiply-named files, targets that are not allowed
 * folders, wildcards, repeated targets and canonical paths.
 */
#include "ads.h"

#include <gtest/gtest.h>

#include "test_env.h"
#include "test_files.h"
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using qv::testing_support::ScopedEnv;

// Targets expand only under the allowed folders: TEMP is the test's own folder.
class AdsTest : public qv::testing_support::TempTreeTest {
 protected:
  void SetUp() override { fs::create_directories(downloads_); }
  fs::path file(const fs::path& path) {
    qv::testing_support::spit(path, "data");
    return path;
  }
  // An empty content still counts as a mark: the first test expects empty-mark.zip to be found.
  fs::path marked(const fs::path& path, const std::string& content = "[ZoneTransfer]\nZoneId=3\n") {
    file(path);
    qv::testing_support::mark_downloaded(path, content);
    return path;
  }
  // Declared before downloads_ and alive for the whole fixture, so every target in these tests
  // expands under root_.
  ScopedEnv temp_{"TEMP", root_.string()};
  const fs::path downloads_ = root_ / "Downloads";
};

// find_ads_files returns strings, so expected paths are turned into strings to compare.
std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.string());
  return out;
}

TEST_F(AdsTest, FindsMarkedFilesAndHonoursRecursion) {
  const fs::path top = marked(downloads_ / "setup.exe");
  const fs::path empty = marked(downloads_ / "empty-mark.zip", "");
  file(downloads_ / "plain.txt");
  const fs::path nested = marked(downloads_ / "sub/deeper/tool.msi");

  struct Case {
    bool recursive;
    std::vector<fs::path> expected;
  };
  // The non-recursive case finds only the two top-level marked files; plain.txt has no stream and
  // is never listed.
  for (const Case& c : {Case{false, {top, empty}}, Case{true, {top, empty, nested}}}) {
    SCOPED_TRACE(c.recursive);
    auto found = qv::find_ads_files({qv::AdsTarget{"%TEMP%\\Downloads", c.recursive}});
    std::sort(found.begin(), found.end());  // listing order is the file system's
    auto expected = texts(c.expected);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
  }
}

TEST_F(AdsTest, LinksAndProtectedEntriesArePassedOver) {
  const fs::path elsewhere = root_ / "elsewhere";
  marked(elsewhere / "a.exe");
  marked(elsewhere / "b.exe");
  // Neither link is followed, so a.exe and b.exe are not listed, and the marked .ssh/id_rsa is
  // left out as protected; only kept.exe remains.
  fs::create_directory_symlink(elsewhere, downloads_ / "linked-folder");
  fs::create_symlink(elsewhere / "a.exe", downloads_ / "linked-file.exe");
  marked(downloads_ / ".ssh/id_rsa");
  const fs::path kept = marked(downloads_ / "kept.exe");

  EXPECT_EQ(qv::find_ads_files({qv::AdsTarget{"%TEMP%\\Downloads", true}}), texts({kept}));
}

// One stream for all the names of a file: taking it through one name would change the file under
// its other names, in the sanctuary here.
TEST_F(AdsTest, AFileWithSeveralNamesIsPassedOver) {
  const fs::path kept = marked(downloads_ / "kept.exe");
  const fs::path shared = marked(downloads_ / "Bookmarks");
  // Once the hard link exists, neither of the file's two names is listed.
  fs::create_hard_link(shared, downloads_ / "setup.exe");
  EXPECT_EQ(qv::find_ads_files({qv::AdsTarget{"%TEMP%\\Downloads", true}}), texts({kept}));
}

TEST_F(AdsTest, TargetsMustNameFolders) {
  marked(downloads_ / "setup.exe");
  // Each target yields nothing, including the one that climbs out with .. and back into the same
  // folder.
  const std::vector<qv::AdsTarget> targets = {
      {"%TEMP%\\Downloads\\setup.exe", true},  // a file, not a folder
      {"%TEMP%\\Missing", true},
      {"/etc", true},                           // outside the allowed folders
      {"%TEMP%\\Downloads\\..\\Downloads", true},
  };
  for (const qv::AdsTarget& target : targets) {
    EXPECT_TRUE(qv::find_ads_files({target}).empty()) << target.path;
  }
}

TEST_F(AdsTest, WildcardsAndRepeatedTargets) {
  const fs::path a = marked(root_ / "profile1/Downloads/a.exe");
  const fs::path b = marked(root_ / "profile2/Downloads/b.exe");
  // profile* matches both profile folders; no recursion is needed since both files sit directly in
  // Downloads.
  auto found = qv::find_ads_files({qv::AdsTarget{"%TEMP%\\profile*\\Downloads", false}});
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, texts({a, b}));
  // No de-duplication: a file reached through two targets comes twice.
  const auto twice = qv::find_ads_files(
      {qv::AdsTarget{"%TEMP%\\profile1\\Downloads", false}, qv::AdsTarget{"%TEMP%/profile1/Downloads", true}});
  // The second target uses forward slashes, yet both targets still reach a.exe, so it appears
  // twice.
  EXPECT_EQ(twice, texts({a, a}));
}

TEST_F(AdsTest, WalkStartsFromTheCanonicalFolder) {
  const fs::path real = marked(root_ / "real/setup.exe");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  // A link named by the target itself is followed, and the paths are the canonical ones.
  EXPECT_EQ(qv::find_ads_files({qv::AdsTarget{"%TEMP%\\alias", true}}), texts({real}));
}

TEST_F(AdsTest, WriteBackReplacesTheContent) {
  // The file starts with a 300-byte stream, and the shorter text must replace it entirely, leaving
  // none of the old bytes behind.
  const fs::path target = marked(downloads_ / "setup.exe", std::string(300, 'o'));
  ASSERT_TRUE(qv::write_zone_identifier(target.string(), "[ZoneTransfer]\nZoneId=3\n"));
  EXPECT_EQ(qv::testing_support::zone_of(target), "[ZoneTransfer]\nZoneId=3\n");

  const fs::path fresh = file(downloads_ / "fresh.exe");
  ASSERT_TRUE(qv::write_zone_identifier(fresh.string(), "x"));
  EXPECT_EQ(qv::testing_support::zone_of(fresh), "x");

  // A missing file fails, and the operating system's text is passed through in the error message.
  const auto missing = qv::write_zone_identifier((downloads_ / "gone.exe").string(), "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

}  // namespace
