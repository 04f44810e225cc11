#include "platform/folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "mount_env.h"
#include "platform/dir_entries.h"
#include "test_env.h"

namespace fs = std::filesystem;
using qv::ErrorKind;
using qv::platform::Folder;

namespace {

// Before any thread: the mounts the tests make stay in this process.
const std::string& MOUNT_REFUSAL = qv::testing_support::prepare_test_process();

class PlatformFolderTest : public qv::testing_support::TempTreeTest {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "in/a/b");
    fs::create_directories(root_ / "out");
    write(root_ / "out/secret", "outside");
    write(root_ / "in/a/b/f", "inside");
    fs::create_symlink(root_ / "out", root_ / "in/a/link");
  }
  static void write(const fs::path& p, const std::string& text) {
    ASSERT_TRUE(qv::platform::write_file(p, text));
  }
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

// A record is a regular file with a single name: a second name (which may lie anywhere), a FIFO,
// a link or a folder is refused by every opening of a record, and nothing behind it is read or
// written. A FIFO never blocks the opening.
TEST_F(PlatformFolderTest, RecordsAreRegularFilesWithASingleName) {
  auto a = Folder::open_canonical(root_ / "in/a");
  ASSERT_TRUE(a);
  fs::create_hard_link(root_ / "out/secret", root_ / "in/a/second-name");
  fs::create_symlink(root_ / "out/secret", root_ / "in/a/file-link");
  ASSERT_EQ(::mkfifo((root_ / "in/a/fifo").c_str(), 0600), 0);
  write(root_ / "in/a/record", "own");
  using Opener = std::function<qv::Result<qv::platform::File>(const Folder&, std::string_view)>;
  const struct {
    const char* what;
    Opener open;
  } openers[] = {
      {"open_record", [](const Folder& f, std::string_view n) { return f.open_record(n); }},
      {"open_file_rw", [](const Folder& f, std::string_view n) { return f.open_file_rw(n); }},
      {"open_append", [](const Folder& f, std::string_view n) { return f.open_append(n); }},
  };
  const struct {
    const char* name;
    ErrorKind kind;
  } refused[] = {{"second-name", ErrorKind::SecondName},
                 {"fifo", ErrorKind::SpecialFile},
                 {"file-link", ErrorKind::IsLink},
                 {"b", ErrorKind::Other}};
  for (const auto& opener : openers) {
    for (const auto& entry : refused) {
      SCOPED_TRACE(std::string(opener.what) + " " + entry.name);
      auto opened = opener.open(*a, entry.name);
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().is(entry.kind)) << opened.error().message;
      if (entry.kind == ErrorKind::Other) {
        EXPECT_EQ(opened.error().os_code, EISDIR);
      }
    }
    SCOPED_TRACE(opener.what);
    auto own = opener.open(*a, "record");
    ASSERT_TRUE(own) << own.error().message;
  }
  ASSERT_TRUE(a->open_append("record")->write_all(" line"));
  EXPECT_EQ(*qv::platform::read_file(root_ / "in/a/record"), "own line");
  EXPECT_EQ(*qv::platform::read_file(root_ / "out/secret"), "outside");
  // Made when missing, for appending.
  ASSERT_TRUE(a->open_append("new"));
  EXPECT_TRUE(fs::is_regular_file(root_ / "in/a/new"));
  // An item may have a second name: only the record openings refuse it.
  EXPECT_TRUE(a->open_file("second-name"));
}

// The owner write bit is changed on the entry itself: through a link nothing changes behind it,
// by name in a folder as by path.
TEST_F(PlatformFolderTest, ModesChangeOnTheFileItselfNeverBehindALink) {
  auto a = Folder::open_canonical(root_ / "in/a");
  ASSERT_TRUE(a);
  fs::create_symlink(root_ / "out/secret", root_ / "in/a/file-link");
  write(root_ / "in/a/own", "own");
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  };
  const struct {
    const char* what;
    std::function<void(const char*, bool)> change;
  } changers[] = {
      {"folder", [&](const char* name, bool writable) {
         writable ? a->clear_readonly(name) : a->set_readonly(name);
       }},
      {"path", [&](const char* name, bool writable) {
         writable ? qv::platform::clear_readonly(root_ / "in/a" / name)
                  : qv::platform::set_readonly(root_ / "in/a" / name);
       }},
  };
  for (const auto& changer : changers) {
    SCOPED_TRACE(changer.what);
    for (const mode_t outside : {0600u, 04555u}) {
      ASSERT_EQ(::chmod((root_ / "out/secret").c_str(), outside), 0);
      changer.change("file-link", outside == 04555u);
      EXPECT_EQ(mode_of(root_ / "out/secret"), outside);
    }
    ASSERT_EQ(::chmod((root_ / "in/a/own").c_str(), 04755), 0);
    changer.change("own", false);
    EXPECT_EQ(mode_of(root_ / "in/a/own"), 04555u);
    changer.change("own", true);
    EXPECT_EQ(mode_of(root_ / "in/a/own"), 04755u);
  }
}

// A file its owner may not read is still made writable: the owner is not root here, so that the
// permission bits count.
TEST_F(PlatformFolderTest, AFileItsOwnerMayNotReadIsMadeWritable) {
  constexpr uid_t NOBODY = 65534;
  auto a = Folder::open_canonical(root_ / "in/a");
  ASSERT_TRUE(a);
  ASSERT_EQ(::chmod((root_ / "in/a").c_str(), 0777), 0);
  write(root_ / "in/a/locked", "locked");
  ASSERT_EQ(::chown((root_ / "in/a/locked").c_str(), NOBODY, NOBODY), 0);
  ASSERT_EQ(::chmod((root_ / "in/a/locked").c_str(), 0), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0) ::_exit(2);
    // Really refused for reading by now.
    if (::openat(a->fd(), "locked", O_RDONLY) >= 0) ::_exit(3);
    a->clear_readonly("locked");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "in/a/locked").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(S_IWUSR));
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

// Run with QUORVANE_TEST_WITHOUT_OPENAT2, every test here goes through the fallback descent; run
// without it, through openat2. Either way the run is the one it claims to be.
TEST_F(PlatformFolderTest, Openat2IsRefusedExactlyInTheRunWithoutIt) {
  struct open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, root_.c_str(), &how, sizeof how);
  if (qv::testing_support::openat2_refused()) {
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ENOSYS);
  } else {
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) ::close(static_cast<int>(fd));
  }
}

// A mount point beneath a folder is a junction that is never crossed: by a folder opening, a
// creation, a file opening, a listing or a removal. Only the way down to a trusted folder from the
// root crosses mounts, and inside a folder that is itself a mount everything works as usual.
TEST_F(PlatformFolderTest, AMountPointBeneathIsNeverCrossed) {
  fs::create_directories(root_ / "out/sub");
  write(root_ / "in/a/file", "inside");
  write(root_ / "out/other", "outside too");
  ASSERT_EQ(::chmod((root_ / "out/other").c_str(), 0444), 0);
  qv::testing_support::BindMount folder_mount(root_ / "out", root_ / "in/a/b");
  if (!folder_mount.mounted()) GTEST_SKIP() << folder_mount.error();
  qv::testing_support::BindMount file_mount(root_ / "out/other", root_ / "in/a/file");
  ASSERT_TRUE(file_mount.mounted()) << file_mount.error();

  auto in = Folder::open_canonical(root_ / "in");
  ASSERT_TRUE(in) << in.error().message;
  auto a = in->open_folder("a");
  ASSERT_TRUE(a) << a.error().message;
  for (const char* relative : {"a/b", "a/b/sub"}) {
    SCOPED_TRACE(relative);
    auto opened = in->open_folder(relative);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is(ErrorKind::IsLink)) << opened.error().message;
    auto created = in->create_folders(std::string(relative) + "/new");
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().is(ErrorKind::IsLink)) << created.error().message;
  }
  auto made = a->create_folder("b");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(ErrorKind::IsLink));
  EXPECT_FALSE(fs::exists(root_ / "out/new"));

  // Metadata read from the folder says what the entries are.
  const auto folder_meta = a->entry_metadata("b");
  ASSERT_TRUE(folder_meta);
  EXPECT_TRUE(folder_meta->is_mount_point());
  EXPECT_TRUE(folder_meta->is_directory());
  EXPECT_EQ(folder_meta->reparse_tag, qv::platform::REPARSE_TAG_MOUNT_POINT);
  EXPECT_NE(folder_meta->reparse_tag & qv::platform::REPARSE_TAG_NAME_SURROGATE, 0u);
  const auto file_meta = a->entry_metadata("file");
  ASSERT_TRUE(file_meta);
  EXPECT_TRUE(file_meta->is_mount_point());
  EXPECT_FALSE(file_meta->is_directory());
  EXPECT_FALSE(in->entry_metadata("a")->is_reparse_point());
  auto listing = a->list();
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->entry_metadata("b")->is_mount_point());
  auto child = listing->open_child("b");
  ASSERT_FALSE(child);
  EXPECT_TRUE(child.error().is(ErrorKind::IsLink));

  // A file with another mount on it is neither read, written nor made writable.
  EXPECT_TRUE(a->open_file("file").error().is(ErrorKind::IsLink));
  EXPECT_TRUE(a->open_file_rw("file").error().is(ErrorKind::IsLink));
  EXPECT_TRUE(a->open_append("file").error().is(ErrorKind::IsLink));
  const auto created = a->create_file("file");
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().is(ErrorKind::Exists) || created.error().is(ErrorKind::IsLink)) << created.error().message;
  a->clear_readonly("file");
  struct stat st;
  ASSERT_EQ(::stat((root_ / "out/other").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);

  // Removals stop at the mount points and leave what lies behind them.
  EXPECT_FALSE(a->remove_tree("b"));
  EXPECT_FALSE(in->remove_tree("a"));
  EXPECT_EQ(*qv::platform::read_file(root_ / "out/secret"), "outside");
  EXPECT_EQ(*qv::platform::read_file(root_ / "out/other"), "outside too");
  EXPECT_TRUE(fs::is_directory(root_ / "out/sub"));

  // The way down to a trusted folder may cross mounts; inside it, its own mount is no obstacle.
  auto trusted = Folder::open_canonical(root_ / "in/a/b");
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_TRUE(trusted->open_folder("."));
  EXPECT_TRUE(trusted->open_folder("sub"));
  EXPECT_TRUE(trusted->create_folders("sub/x/y"));
  EXPECT_TRUE(trusted->open_file("secret"));
  EXPECT_FALSE(trusted->entry_metadata("secret")->is_reparse_point());
  EXPECT_FALSE(trusted->metadata()->is_reparse_point());
}

}  // namespace
