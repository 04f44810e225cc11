#include "platform/recycle_bin.h"

#include <gtest/gtest.h>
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

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
  fs::create_directories(data / "Trash/files");
  fs::create_directories(home / ".local/share/Trash/files");
  {
    ScopedEnv xdg("XDG_DATA_HOME", data.string());
    const auto trashes = trash_folders();
    ASSERT_FALSE(trashes.empty());
    EXPECT_EQ(trashes.front(), data / "Trash");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv user("HOME", home.string());
    const auto trashes = trash_folders();
    ASSERT_FALSE(trashes.empty());
    EXPECT_EQ(trashes.front(), home / ".local/share/Trash");
  }
  {
    // Relative values would name a trash under the current folder: they name none.
    fs::create_directories(root_ / "rel/Trash/files");
    const fs::path previous = fs::current_path();
    fs::current_path(root_);
    ScopedEnv xdg("XDG_DATA_HOME", "rel");
    ScopedEnv user("HOME", "rel");
    const auto trashes = trash_folders();
    fs::current_path(previous);
    for (const fs::path& trash : trashes) EXPECT_TRUE(trash.is_absolute()) << trash;
  }
  {
    // No trash folder yet: nothing to count, and the query succeeds.
    ScopedEnv xdg("XDG_DATA_HOME", (root_ / "none").string());
    const auto trashes = trash_folders();
    EXPECT_TRUE(trashes.empty() || trashes.front() != root_ / "none/Trash");
    EXPECT_EQ(query_recycle_bin().result, kSOk);
  }
}

}  // namespace
