#include "platform/folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using qv::ErrorKind;
using qv::platform::Folder;

namespace {

class PlatformFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-folder-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
    fs::create_directories(root_ / "in/a/b");
    fs::create_directories(root_ / "out");
    write(root_ / "out/secret", "outside");
    write(root_ / "in/a/b/f", "inside");
    fs::create_symlink(root_ / "out", root_ / "in/a/link");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void write(const fs::path& p, const std::string& text) {
    ASSERT_TRUE(qv::platform::write_file(p, text));
  }
  fs::path root_;
};

TEST_F(PlatformFolderTest, ALinkOrAWayOutIsNeverCrossed) {
  auto in = Folder::open_canonical(root_ / "in");
  ASSERT_TRUE(in) << in.error().message;
  struct Case {
    const char* relative;
    bool opens;
  };
  for (const Case& c : {Case{"a/b", true}, Case{"a", true}, Case{"a/link", false}, Case{"a/link/..", false},
                        Case{"../out", false}, Case{"/tmp", false}, Case{"a/../../out", false}}) {
    SCOPED_TRACE(c.relative);
    auto opened = in->open_folder(c.relative);
    EXPECT_EQ(opened.has_value(), c.opens);
    if (!c.opens && !opened) {
      EXPECT_TRUE(opened.error().is(ErrorKind::IsLink) || opened.error().os_code == EINVAL);
    }
  }
  // The canonical opening refuses a path with a link in it, at the end or in the middle.
  EXPECT_FALSE(Folder::open_canonical(root_ / "in/a/link"));
  fs::create_symlink(root_ / "in", root_ / "via");
  auto through = Folder::open_canonical(root_ / "via/a");
  ASSERT_FALSE(through);
  EXPECT_TRUE(through.error().is(ErrorKind::IsLink));
}

TEST_F(PlatformFolderTest, FilesAreReachedFromTheHandleEvenAfterTheFolderIsExchanged) {
  auto b = Folder::open_canonical(root_ / "in/a/b");
  ASSERT_TRUE(b);
  // The folder moves away and a link to the outside takes its name: the handle still leads to
  // the real folder.
  fs::rename(root_ / "in/a/b", root_ / "in/a/moved");
  fs::create_symlink(root_ / "out", root_ / "in/a/b");
  auto file = b->open_file("f");
  ASSERT_TRUE(file);
  EXPECT_FALSE(b->open_file("secret"));
  ASSERT_TRUE(b->remove_file("f"));
  EXPECT_TRUE(fs::exists(root_ / "out/secret"));
  EXPECT_FALSE(fs::exists(root_ / "in/a/moved/f"));
}

TEST_F(PlatformFolderTest, EntriesThatAreLinksOrSpecialFilesAreRefused) {
  auto a = Folder::open_canonical(root_ / "in/a");
  ASSERT_TRUE(a);
  fs::create_symlink(root_ / "out/secret", root_ / "in/a/file-link");
  fs::create_symlink(root_ / "out/none", root_ / "in/a/dangling");
  ASSERT_EQ(::mkfifo((root_ / "in/a/fifo").c_str(), 0600), 0);
  EXPECT_TRUE(a->open_file("file-link").error().is(ErrorKind::IsLink));
  EXPECT_TRUE(a->open_append("file-link").error().is(ErrorKind::IsLink));
  EXPECT_TRUE(a->create_file("dangling").error().is(ErrorKind::Exists));
  EXPECT_FALSE(fs::exists(root_ / "out/none"));
  EXPECT_FALSE(a->open_file("fifo"));
  EXPECT_FALSE(a->open_file("b"));
  EXPECT_FALSE(a->open_file("../out/secret"));
  auto created = a->create_folder("link");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is(ErrorKind::IsLink));
}

TEST_F(PlatformFolderTest, RemoveTreeRemovesLinksNotWhatTheyLeadTo) {
  auto in = Folder::open_canonical(root_ / "in");
  ASSERT_TRUE(in);
  fs::create_directories(root_ / "in/a/b/c/d");
  ASSERT_TRUE(in->remove_tree("a"));
  EXPECT_FALSE(fs::exists(root_ / "in/a"));
  EXPECT_TRUE(fs::exists(root_ / "out/secret"));
}

TEST_F(PlatformFolderTest, RemoveTreeStopsOnAFolderThatCannotGo) {
  auto in = Folder::open_canonical(root_ / "in");
  ASSERT_TRUE(in);
  fs::create_directories(root_ / "in/a/stuck");
  if (::system(("chattr +i " + (root_ / "in/a/stuck").string() + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i not supported here";
  }
  auto removed = in->remove_tree("a");
  (void)::system(("chattr -i " + (root_ / "in/a/stuck").string()).c_str());
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(ErrorKind::AccessDenied));
}

TEST_F(PlatformFolderTest, RenameNeverReplacesAndReplaceSwapsALinkItself) {
  auto b = Folder::open_canonical(root_ / "in/a/b");
  ASSERT_TRUE(b);
  write(root_ / "in/a/b/g", "new");
  auto taken = b->rename_no_replace("g", *b, "f");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(ErrorKind::Exists));
  fs::create_symlink(root_ / "out/secret", root_ / "in/a/b/db");
  ASSERT_TRUE(b->replace("g", "db"));
  EXPECT_FALSE(fs::is_symlink(root_ / "in/a/b/db"));
  EXPECT_EQ(*qv::platform::read_file(root_ / "out/secret"), "outside");
}

TEST_F(PlatformFolderTest, CreateFoldersMakesEveryMissingNameButNoLink) {
  auto in = Folder::open_canonical(root_ / "in");
  ASSERT_TRUE(in);
  ASSERT_TRUE(in->create_folders("x/y/z"));
  EXPECT_TRUE(fs::is_directory(root_ / "in/x/y/z"));
  auto through = in->create_folders("a/link/new");
  ASSERT_FALSE(through);
  EXPECT_FALSE(fs::exists(root_ / "out/new"));
}

}  // namespace
