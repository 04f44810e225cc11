#include "platform/recycle_bin.h"

#include <gtest/gtest.h>

#include "test_env.h"
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace qv::platform;

namespace {

using qv::testing_support::ScopedEnv;


void write_bytes(const fs::path& path, size_t count) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(count, 'x');
}

class RecycleBinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-trash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(RecycleBinTest, CountsTopEntriesAndSizesWithoutFollowingLinks) {
  const fs::path home = root_ / "home";
  const fs::path other = root_ / "volume/.Trash-1000";
  write_bytes(home / "files/a.txt", 100);
  write_bytes(home / "files/folder/b.bin", 200);
  write_bytes(home / "files/folder/deep/c.bin", 300);
  write_bytes(root_ / "outside/big.bin", 5000);
  fs::create_directory_symlink(root_ / "outside", home / "files/link-to-folder");
  fs::create_symlink(root_ / "outside/big.bin", home / "files/folder/link-to-file");
  write_bytes(other / "files/d.txt", 7);

  struct Case {
    std::vector<fs::path> trashes;
    int64_t count;
    int64_t size;
  };
  const std::vector<Case> cases = {
      {{home}, 3, 600},
      {{home, other}, 4, 607},
      {{root_ / "missing"}, 0, 0},
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    const RecycleBinInfo info = query_trash_folders(c.trashes);
    EXPECT_EQ(info.result, kSOk);
    EXPECT_EQ(info.item_count, c.count);
    EXPECT_EQ(info.size, c.size);
  }
}

TEST_F(RecycleBinTest, UnlistableFilesFolderFailsTheQuery) {
  write_bytes(root_ / "broken/files", 10);  // a file where the folder should be
  const RecycleBinInfo info = query_trash_folders({root_ / "broken"});
  EXPECT_NE(info.result, kSOk);
  EXPECT_EQ(info.item_count, 0);
  EXPECT_EQ(info.size, 0);
}

TEST_F(RecycleBinTest, EmptyingKeepsWhatLinksPointTo) {
  const fs::path trash = root_ / "Trash";
  write_bytes(root_ / "outside/keep.txt", 3);
  fs::create_directories(trash / "files/folder");
  fs::create_directory_symlink(root_ / "outside", trash / "files/folder/link");
  fs::create_directory_symlink(root_ / "outside", trash / "files/link");
  write_bytes(trash / "info/folder.trashinfo", 10);

  EXPECT_EQ(empty_trash_folders({trash}), kSOk);
  EXPECT_TRUE(fs::is_empty(trash / "files"));
  EXPECT_TRUE(fs::is_empty(trash / "info"));
  EXPECT_TRUE(fs::exists(root_ / "outside/keep.txt"));
  EXPECT_EQ(empty_trash_folders({trash}), kEUnexpected);
}

TEST_F(RecycleBinTest, HomeTrashFollowsXdgDataHome) {
  const fs::path data = root_ / "data";
  const fs::path home = root_ / "user";
  struct Case {
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> home;
    std::optional<fs::path> trash;
  };
  const std::vector<Case> cases = {
      {data.string(), home.string(), data / "Trash"},
      {std::nullopt, home.string(), home / ".local/share/Trash"},
      {"rel", home.string(), home / ".local/share/Trash"},
      // Relative values would name a trash under the current folder: they name none.
      {"rel", "rel", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg_data_home);
    ScopedEnv user("HOME", c.home);
    EXPECT_EQ(home_trash_folder(), c.trash) << c.xdg_data_home.value_or("-") << " " << c.home.value_or("-");
  }
}

TEST_F(RecycleBinTest, SettingListsTheOnlyTrashFolders) {
  const fs::path a = root_ / "a";
  const fs::path b = root_ / "b";
  fs::create_directories(a / "files");
  fs::create_directories(b / "files");
  fs::create_directories(root_ / "rel");
  fs::create_directory_symlink(a, root_ / "link-to-a");
  write_bytes(a / "files/one.txt", 5);
  write_bytes(b / "files/two.txt", 6);
  // The home trash of the environment is not among them, even when it holds something.
  write_bytes(root_ / "data/Trash/files/kept.txt", 7);
  ScopedEnv xdg("XDG_DATA_HOME", (root_ / "data").string());

  struct Case {
    std::string setting;
    std::vector<fs::path> trashes;
  };
  const std::vector<Case> cases = {
      {a.string(), {a}},
      {a.string() + ":" + b.string(), {a, b}},
      // Empty and relative entries, missing folders, links and repeats name nothing more.
      {"::rel:" + (root_ / "missing").string() + ":" + (root_ / "link-to-a").string() + ":" + b.string() + ":" +
           a.string() + ":" + b.string() + "/",
       {b, a}},
      {"", {}},
  };
  const fs::path previous = fs::current_path();
  fs::current_path(root_);
  for (const Case& c : cases) {
    ScopedEnv setting(kTrashDirsVariable, c.setting);
    EXPECT_EQ(trash_folders(), c.trashes) << c.setting;
  }
  fs::current_path(previous);

  ScopedEnv setting(kTrashDirsVariable, a.string() + ":" + b.string());
  const RecycleBinInfo info = query_recycle_bin();
  EXPECT_EQ(info.item_count, 2);
  EXPECT_EQ(info.size, 11);
  EXPECT_EQ(empty_recycle_bin(), kSOk);
  EXPECT_TRUE(fs::is_empty(a / "files"));
  EXPECT_TRUE(fs::is_empty(b / "files"));
  EXPECT_TRUE(fs::exists(root_ / "data/Trash/files/kept.txt"));
  ScopedEnv none(kTrashDirsVariable, "");
  EXPECT_EQ(query_recycle_bin().item_count, 0);
  EXPECT_EQ(empty_recycle_bin(), kEUnexpected);
}

TEST_F(RecycleBinTest, DefaultFoldersAreTheHomeTrashThenThoseOfTheMounts) {
  const std::string uid = std::to_string(::getuid());
  const fs::path home = root_ / "home/Trash";
  const fs::path plain = root_ / "plain";      // .Trash-$uid only
  const fs::path shared = root_ / "shared";    // a sticky .Trash with a folder of the user
  const fs::path loose = root_ / "loose";      // a .Trash that is not sticky: not trusted
  const fs::path linked = root_ / "linked";    // .Trash-$uid is a link: not a trash
  fs::create_directories(home);
  fs::create_directories(plain / (".Trash-" + uid));
  fs::create_directories(shared / ".Trash" / uid);
  fs::create_directories(shared / (".Trash-" + uid));
  fs::permissions(shared / ".Trash", fs::perms::sticky_bit, fs::perm_options::add);
  fs::create_directories(loose / ".Trash" / uid);
  fs::create_directories(linked);
  fs::create_directory_symlink(home, linked / (".Trash-" + uid));

  const std::vector<fs::path> expected = {home, plain / (".Trash-" + uid), shared / ".Trash" / uid,
                                          shared / (".Trash-" + uid)};
  EXPECT_EQ(default_trash_folders(home, {plain, shared, loose, linked, plain, root_ / "none"}), expected);
  EXPECT_EQ(default_trash_folders(std::nullopt, {plain}), std::vector<fs::path>{plain / (".Trash-" + uid)});
  // The same folder reached twice counts once.
  EXPECT_EQ(default_trash_folders(plain / (".Trash-" + uid), {plain}),
            std::vector<fs::path>{plain / (".Trash-" + uid)});
}

}  // namespace
