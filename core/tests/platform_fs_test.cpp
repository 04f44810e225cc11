/*
 * Checks the path-based file layer against real entries in a temporary tree, which the
 * TempTreeTest fixture provides as root_. It covers metadata reported in a Windows-like form
 * (directory flag, reparse tag, read-only bit, link count, file version), creation and appending,
 * no-replace renaming, listing, folder creation and removal, canonical paths, FIFO reads and the
 * finding of holes in sparse files. Each test builds its own entries with std::filesystem or raw
 * POSIX calls, then compares what qv::platform reports with what the kernel holds. Each call
 * returns a result value: truthiness tells success, and error() carries os_code and a message made
 * of the path, a colon, the strerror text and the errno value.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "test_env.h"
#include "platform/folder.h"

namespace fs = std::filesystem;
using namespace qv::platform;

namespace {

using PlatformFsTest = qv::testing_support::TempTreeTest;

// A link, a FIFO, a socket and a device all come out as reparse points with the name-surrogate bit
// in their tag, while only the regular file and the folder have a zero tag. symlink_metadata does
// not follow the link, so the link reports no directory even though it leads to one.
TEST_F(PlatformFsTest, KindsAreReportedWithWindowsBits) {
  const fs::path file = root_ / "file";
  const fs::path dir = root_ / "dir";
  const fs::path link = root_ / "link";
  const fs::path fifo = root_ / "fifo";
  const fs::path sock = root_ / "sock";
  ASSERT_TRUE(qv::platform::write_file(file, "hello"));
  fs::create_directory(dir);
  fs::create_symlink(dir, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // Binding a Unix socket to sock leaves a socket entry there, and closing the descriptor does not
  // remove the entry, so it stays for the metadata check.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zero-filled and at most size minus one bytes are copied, so sun_path stays terminated
  // even for a long path.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);

  struct Case {
    fs::path path;
    bool directory;
    bool reparse;
  };
  for (const Case& c : {Case{file, false, false}, Case{dir, true, false}, Case{link, false, true},
                        Case{fifo, false, true}, Case{sock, false, true},
                        Case{"/dev/null", false, true}}) {
    SCOPED_TRACE(c.path.string());
    auto meta = qv::platform::symlink_metadata(c.path);
    ASSERT_TRUE(meta) << meta.error().message;
    EXPECT_EQ(meta->is_directory(), c.directory);
    EXPECT_EQ(meta->is_reparse_point(), c.reparse);
    if (c.reparse) {
      EXPECT_NE(meta->reparse_tag & REPARSE_TAG_NAME_SURROGATE, 0u);
    } else {
      EXPECT_EQ(meta->reparse_tag, 0u);
    }
  }
  // Of the reparse kinds, only the symbolic link is checked for its exact tag.
  EXPECT_EQ(qv::platform::symlink_metadata(link)->reparse_tag, REPARSE_TAG_SYMLINK);
  // size counts the five bytes of "hello".
  EXPECT_EQ(qv::platform::symlink_metadata(file)->size, 5u);

  // Followed, the link shows its target folder.
  auto followed = qv::platform::metadata(link);
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->is_directory());
  EXPECT_FALSE(followed->is_reparse_point());
}

// is_readonly mirrors the owner write bit: set_readonly clears that bit, as the std::filesystem
// check confirms, and clear_readonly sets it again. Neither call returns anything, and both must
// tolerate a missing path.
TEST_F(PlatformFsTest, ReadOnlyBitFollowsOwnerWriteBit) {
  const fs::path file = root_ / "ro";
  ASSERT_TRUE(qv::platform::write_file(file, "x"));
  EXPECT_FALSE(qv::platform::symlink_metadata(file)->is_readonly());
  qv::platform::set_readonly(file);
  EXPECT_TRUE(qv::platform::symlink_metadata(file)->is_readonly());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  qv::platform::clear_readonly(file);
  EXPECT_FALSE(qv::platform::symlink_metadata(file)->is_readonly());
  // Missing path: ignored, no crash.
  qv::platform::set_readonly(root_ / "missing");
  qv::platform::clear_readonly(root_ / "missing");
}

// hard_links is the link count, read either by path or through an open handle; removing the second
// name brings it from 2 back to 1.
TEST_F(PlatformFsTest, HardLinkCount) {
  const fs::path file = root_ / "a";
  ASSERT_TRUE(qv::platform::write_file(file, "x"));
  EXPECT_EQ(qv::platform::symlink_metadata(file)->hard_links, 1u);
  fs::create_hard_link(file, root_ / "b");
  EXPECT_EQ(qv::platform::symlink_metadata(file)->hard_links, 2u);
  auto opened = File::open_read(file);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->metadata()->hard_links, 2u);
  ASSERT_TRUE(qv::platform::remove_file(root_ / "b"));
  EXPECT_EQ(qv::platform::symlink_metadata(file)->hard_links, 1u);
}

// create_new fails with EEXIST on anything already at the name, a dangling link included, and it
// does not create the link's target, so the creation never follows a final link. The message joins
// the path, the strerror text and the errno value, which is 17 for EEXIST on Linux.
TEST_F(PlatformFsTest, CreateNewRefusesAnythingAlreadyThere) {
  const fs::path file = root_ / "f";
  ASSERT_TRUE(qv::platform::write_file(file, "x"));
  fs::create_symlink(root_ / "dangling-target", root_ / "dangling");
  for (const fs::path& p : {file, root_ / "dangling"}) {
    auto r = File::create_new(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_code, EEXIST);
    EXPECT_EQ(r.error().message, p.string() + ": File exists (os error 17)");
  }
  EXPECT_FALSE(fs::exists(root_ / "dangling-target"));
  auto fresh = File::create_new(root_ / "new");
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->write_all("abc"));
  ASSERT_TRUE(fresh->sync());
  EXPECT_EQ(*qv::platform::read_file(root_ / "new"), "abc");
}

// write_file replaces the whole content: "ab" written over "long content" leaves two bytes, and
// open_append then adds "cd" at the end, giving "abcd". The inner scope closes the append handle
// before the read.
TEST_F(PlatformFsTest, CreateTruncatesAndAppendAppends) {
  const fs::path file = root_ / "f";
  ASSERT_TRUE(qv::platform::write_file(file, "long content"));
  ASSERT_TRUE(qv::platform::write_file(file, "ab"));
  {
    auto f = File::open_append(file);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all("cd"));
  }
  EXPECT_EQ(*qv::platform::read_file(file), "abcd");
  // A missing file gives the ENOENT text with its errno value 2, after the path.
  auto missing = qv::platform::read_file(root_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, (root_ / "missing").string() + ": No such file or directory (os error 2)");
}

// rename_no_replace refuses a taken name with EEXIST and leaves both files as they were. With a
// free name it moves the file, and it moves a folder together with its content.
TEST_F(PlatformFsTest, RenameNoReplaceRefusesTakenName) {
  ASSERT_TRUE(qv::platform::write_file(root_ / "a", "A"));
  ASSERT_TRUE(qv::platform::write_file(root_ / "b", "B"));
  auto r = qv::platform::rename_no_replace(root_ / "a", root_ / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code, EEXIST);
  EXPECT_EQ(*qv::platform::read_file(root_ / "b"), "B");
  EXPECT_EQ(*qv::platform::read_file(root_ / "a"), "A");

  ASSERT_TRUE(qv::platform::rename_no_replace(root_ / "a", root_ / "c"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_EQ(*qv::platform::read_file(root_ / "c"), "A");

  fs::create_directories(root_ / "d1" / "inner");
  ASSERT_TRUE(qv::platform::rename_no_replace(root_ / "d1", root_ / "d2"));
  EXPECT_TRUE(fs::is_directory(root_ / "d2" / "inner"));
}

// The listing yields every name except . and ..; a name that begins with a dot is kept. next()
// returns an optional holding a per-entry result, so the loop ends on an empty optional, and each
// entry must succeed. Opening a listing on a regular file fails with ENOTDIR.
TEST_F(PlatformFsTest, ListingSkipsDotEntries) {
  for (const char* name : {"x", "y", ".hidden"}) ASSERT_TRUE(qv::platform::write_file(root_ / name, ""));
  auto listing = DirListing::open(root_);
  ASSERT_TRUE(listing);
  std::set<std::string> names;
  while (auto entry = listing->next()) {
    ASSERT_TRUE(*entry);
    names.insert(**entry);
  }
  EXPECT_EQ(names, (std::set<std::string>{"x", "y", ".hidden"}));
  auto bad = DirListing::open(root_ / "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().os_code, ENOTDIR);
}

// create_directories succeeds a second time when the folder is already there. remove_tree then
// removes the link inside the tree without touching the folder it leads to, and it also removes
// the read-only file.
TEST_F(PlatformFsTest, CreateDirectoriesAndRemoveAllKeepLinkTargets) {
  const fs::path deep = root_ / "t" / "a" / "b";
  ASSERT_TRUE(qv::platform::create_directories(deep));
  ASSERT_TRUE(qv::platform::create_directories(deep));  // already there
  const fs::path outside = root_ / "outside";
  fs::create_directory(outside);
  ASSERT_TRUE(qv::platform::write_file(outside / "keep", "k"));
  fs::create_directory_symlink(outside, deep / "link");
  ASSERT_TRUE(qv::platform::write_file(deep / "f", "f"));
  qv::platform::set_readonly(deep / "f");

  // Folder::open_path gives a handle on root_, and remove_tree names the tree relative to that
  // handle.
  ASSERT_TRUE(qv::platform::Folder::open_path(root_)->remove_tree("t"));
  EXPECT_FALSE(fs::exists(root_ / "t"));
  EXPECT_EQ(*qv::platform::read_file(outside / "keep"), "k");

  // A file in the way of a folder to create.
  ASSERT_TRUE(qv::platform::write_file(root_ / "file", ""));
  // A regular file at the name makes create_directories fail, and asking for a folder beneath that
  // file fails with ENOTDIR.
  EXPECT_FALSE(qv::platform::create_directories(root_ / "file"));
  auto through = qv::platform::create_directories(root_ / "file" / "sub");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().os_code, ENOTDIR);
}

// canonicalize resolves the link and the . and .. steps, so alias/./../alias comes back as the
// canonical path of real. A missing path fails. sync_directory and current_exe are checked here
// only for success and for an existing executable path.
TEST_F(PlatformFsTest, CanonicalizeResolvesLinks) {
  fs::create_directory(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  auto c = qv::platform::canonicalize(root_ / "alias" / "." / ".." / "alias");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, fs::canonical(root_ / "real"));
  EXPECT_FALSE(qv::platform::canonicalize(root_ / "missing"));
  EXPECT_TRUE(qv::platform::sync_directory(root_));
  auto exe = current_exe();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::exists(*exe));
}

// read_file on a FIFO with no writer returns an empty string and does not block; a plain blocking
// open for reading would wait for a writer.
TEST_F(PlatformFsTest, ReadingAFifoWithoutWriterDoesNotWait) {
  const fs::path fifo = root_ / "rule.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto content = read_file(fifo);
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(*content, "");
}

// same_file_version compares two metadata snapshots, and a snapshot taken by path matches one
// taken through an open handle on the same file.
TEST_F(PlatformFsTest, FileVersionTellsAReplacedOrChangedFile) {
  const fs::path file = root_ / "a.txt";
  ASSERT_TRUE(write_file(file, "contenu"));
  const auto first = symlink_metadata(file);
  ASSERT_TRUE(first);
  auto opened = File::open_read(file);
  ASSERT_TRUE(opened);
  const auto through_handle = opened->metadata();
  ASSERT_TRUE(through_handle);
  EXPECT_TRUE(same_file_version(*first, *through_handle));
  EXPECT_TRUE(same_file_version(*first, *symlink_metadata(file)));

  // Replaced by another file of the same size under the same name.
  ASSERT_TRUE(write_file(root_ / "b.txt", "CONTENU"));
  // The new file has the same 7-byte size as the original, so size alone cannot tell the two
  // apart; it is first moved to c.txt and then renamed over a.txt, which puts another file under
  // the same name.
  ASSERT_TRUE(rename_no_replace(root_ / "b.txt", root_ / "c.txt"));
  ASSERT_EQ(::rename((root_ / "c.txt").c_str(), file.c_str()), 0);
  const auto replaced = symlink_metadata(file);
  ASSERT_TRUE(replaced);
  EXPECT_FALSE(same_file_version(*first, *replaced));

  // Grown in place.
  auto appended = File::open_append(file);
  ASSERT_TRUE(appended);
  ASSERT_TRUE(appended->write_all("+"));
  // Appending one byte in place also changes the version, even though the file itself was not
  // replaced.
  EXPECT_FALSE(same_file_version(*replaced, *symlink_metadata(file)));
}

}  // namespace

namespace {

// A file with data only at its start and in its middle, holes elsewhere: where the data lies is
// told without reading, whatever the offset asked from.
TEST_F(PlatformFsTest, HolesAreFoundFromEitherSide) {
  // The sparse file holds one block of 'a' at 0 and one block of 'b' at 8 MiB, and its size is set
  // to 16 MiB, so the rest is unwritten. The second file is 64 MiB with nothing written at all.
  constexpr uint64_t MiB = 1 << 20;
  constexpr uint64_t block = 4096;
  const fs::path sparse = root_ / "sparse";
  {
    std::ofstream out(sparse, std::ios::binary);
    out << std::string(block, 'a');
    out.seekp(8 * MiB);
    out << std::string(block, 'b');
  }
  fs::resize_file(sparse, 16 * MiB);
  const fs::path empty = root_ / "only-a-hole";
  { std::ofstream out(empty, std::ios::binary); }
  fs::resize_file(empty, 64 * MiB);

  auto file = File::open_read(sparse);
  ASSERT_TRUE(file);
  auto hole = File::open_read(empty);
  ASSERT_TRUE(hole);
  struct Case {
    const File* file;
    uint64_t offset;
    uint64_t data_end_before;
    uint64_t data_from;  // up to 16 MiB
  };
  // data_end_before(offset) returns offset when offset lies in data, and otherwise the end of the
  // last data before it. data_from(offset, limit) returns offset when offset lies in data, and
  // otherwise the start of the next data, capped at limit. At 2 MiB, for example, the data before
  // ends at 4096 and the next data starts at 8 MiB. From 8 MiB + 4096 no data follows, so the
  // answer is the 16 MiB limit. In the all-hole file no data lies before any offset, so the first
  // call always gives 0.
  const std::vector<Case> cases = {
      {&*file, 0, 0, 0},
      {&*file, 10, 10, 10},
      {&*file, block, block, 8 * MiB},
      {&*file, 2 * MiB, block, 8 * MiB},
      {&*file, 8 * MiB, block, 8 * MiB},
      {&*file, 8 * MiB + 1, 8 * MiB + 1, 8 * MiB + 1},
      {&*file, 8 * MiB + block, 8 * MiB + block, 16 * MiB},
      {&*file, 16 * MiB, 8 * MiB + block, 16 * MiB},
      {&*file, 20 * MiB, 8 * MiB + block, 16 * MiB},
      {&*hole, 64 * MiB, 0, 16 * MiB},
      {&*hole, 1, 0, 16 * MiB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.file->data_end_before(c.offset), c.data_end_before) << c.offset;
    EXPECT_EQ(c.file->data_from(c.offset, 16 * MiB), c.data_from) << c.offset;
  }
}

}  // namespace
