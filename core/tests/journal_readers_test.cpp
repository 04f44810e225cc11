// The journal's two readers (the whole file forwards, the tail backwards) skip the same lines and
// only those: a line that is not valid UTF-8, that holds a NUL or a hole, that never ends or that
// is longer than any line the journal writes. What a power cut or a damaged disk leaves at the
// end of the journal never hides the lines before it.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "journal.h"
#include "journal_lines.h"
#include "test_env.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

using qv::testing_support::line_with;
using qv::testing_support::spit;
using qv::testing_support::TempTree;
using qv::testing_support::files_of;
using qv::testing_support::range;

constexpr size_t MiB = size_t{1} << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

// Lines first..last, each ended by a line feed.
std::string lines(int first, int last) {
  std::string text;
  for (int i = first; i <= last; ++i) text += line_with(i) + "\n";
  return text;
}

// A line counting `files` of exactly `size` bytes, its one error text filling it.
std::string line_of_size(int files, size_t size) {
  const size_t fixed = line_with(files, "e").size() - 1;
  return line_with(files, std::string(size - fixed, 'e'));
}

// Appends to the file as the journal's writer does.
void append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

struct Journal {
  std::string name;
  std::string text;
  std::vector<int> files;  // the entries both readers answer, in file order
};

std::vector<Journal> damaged_journals() {
  const std::string nul(1, '\0');
  return {
      {"bad byte in the first line", line_with(1, "\xff") + "\n" + lines(2, 3), {2, 3}},
      {"bad byte in a middle line", lines(1, 1) + line_with(2, "caf\xc3") + "\n" + lines(3, 3), {1, 3}},
      {"bad byte in the last line", lines(1, 2) + line_with(3, "\x80"), {1, 2}},
      {"bad byte in the last line ended", lines(1, 2) + line_with(3, "\xed\xa0\x80") + "\n", {1, 2}},
      {"overlong encoding", lines(1, 1) + line_with(2, "\xc0\xaf") + "\n" + lines(3, 3), {1, 3}},
      {"bad byte outside the object", lines(1, 1) + line_with(2) + "\xfe\n" + lines(3, 3), {1, 3}},
      {"last line cut", lines(1, 2) + line_with(3).substr(0, 40), {1, 2}},
      {"blank lines", "\n\n" + lines(1, 1) + "\n\n\n" + lines(2, 2) + "\r\n\n", {1, 2}},
      {"NUL inside a line", lines(1, 1) + line_with(2, "a" + nul + "b") + "\n" + lines(3, 3), {1, 3}},
      {"NUL after a line", lines(1, 1) + line_with(2) + nul + "\n" + lines(3, 3), {1, 3}},
      {"NULs between lines", lines(1, 1) + std::string(100 * 1024, '\0') + "\n" + lines(2, 2), {1, 2}},
      {"NULs end the journal", lines(1, 2) + std::string(3 * MiB, '\0'), {1, 2}},
      {"NULs follow a line not ended", lines(1, 1) + line_with(2) + std::string(MiB, '\0'), {1}},
      {"NUL run, then the writer goes on", lines(1, 1) + std::string(MiB, '\0') + lines(2, 3), {1, 3}},
      {"a line as long as allowed", lines(1, 1) + line_of_size(2, JOURNAL_LINE_LIMIT) + "\n" + lines(3, 3),
       {1, 2, 3}},
      {"a line one byte too long", lines(1, 1) + line_of_size(2, JOURNAL_LINE_LIMIT + 1) + "\n" + lines(3, 3),
       {1, 3}},
      {"a line too long ends the journal", lines(1, 2) + line_of_size(3, JOURNAL_LINE_LIMIT + 1), {1, 2}},
      {"a line that never ends", lines(1, 2) + "{" + std::string(JOURNAL_LINE_LIMIT + 10, 'x'), {1, 2}},
  };
}

TEST(JournalReaders, BothSkipTheSameLinesAndOnlyThem) {
  TempTree dir;
  const fs::path path = dir.root() / "journal.jsonl";
  for (const Journal& journal : damaged_journals()) {
    spit(path, journal.text);
    EXPECT_EQ(files_of(read_journal_lines(journal.text)), journal.files) << journal.name;
    // Small blocks cut the short journals everywhere; the long ones are read in larger blocks.
    const std::vector<size_t> blocks = journal.text.size() < 64 * 1024 ? std::vector<size_t>{1, 5, 64, 4096}
                                                                         : std::vector<size_t>{4096, 65536, 3 * MiB};
    for (const size_t block : blocks) {
      EXPECT_EQ(files_of(read_journal_file(path, block)), journal.files) << journal.name << ", block " << block;
      EXPECT_EQ(files_of(read_journal_tail(path, 1000, block)), journal.files) << journal.name << ", block " << block;
      const std::vector<int> last(journal.files.end() - std::min<std::ptrdiff_t>(1, std::ssize(journal.files)),
                                  journal.files.end());
      EXPECT_EQ(files_of(read_journal_tail(path, 1, block)), last) << journal.name << ", block " << block;
    }
    EXPECT_EQ(files_of(read_journal_file(path)), journal.files) << journal.name;
    EXPECT_EQ(files_of(read_journal_tail(path, JOURNAL_READ_LIMIT)), journal.files) << journal.name;
  }
}

// 60 lines, then what a power cut can leave: the file's end pushed far out, holding nothing.
// Neither reader reads the hole, and the lines before it are all there.
TEST(JournalReaders, ASparseEndOf64GiBIsPassedOver) {
  TempTree dir;
  const fs::path path = dir.root() / "journal.jsonl";
  spit(path, lines(1, 60));
  fs::resize_file(path, 64 * GiB);
  EXPECT_EQ(files_of(read_journal_tail(path, JOURNAL_READ_LIMIT)), range(11, 60));
  EXPECT_EQ(files_of(read_journal_file(path)), range(1, 60));

  // The writer goes on after the hole: its first line is joined to the hole and lost, the
  // others are read.
  append(path, lines(61, 70));
  std::vector<int> expected = range(1, 70);
  expected.erase(expected.begin() + 60);  // 61
  EXPECT_EQ(files_of(read_journal_file(path)), expected);
  EXPECT_EQ(files_of(read_journal_tail(path, JOURNAL_READ_LIMIT)),
            std::vector<int>(expected.end() - JOURNAL_READ_LIMIT, expected.end()));
  EXPECT_EQ(files_of(read_journal_tail(path, 9, 16)), range(62, 70));
}

// Written damage is read, but only so far: past its read limit the tail answers the entries it
// has found, and nothing older.
TEST(JournalReaders, TheTailStopsAtItsReadLimit) {
  TempTree dir;
  const fs::path path = dir.root() / "journal.jsonl";
  spit(path, lines(1, 10) + "{" + std::string(3 * MiB, 'x') + "\n" + lines(11, 20));
  EXPECT_EQ(files_of(read_journal_tail(path, JOURNAL_READ_LIMIT, 4096, MiB)), range(11, 20));
  EXPECT_EQ(files_of(read_journal_tail(path, JOURNAL_READ_LIMIT, 4096, 4 * MiB)), range(1, 20));
  EXPECT_EQ(files_of(read_journal_tail(path, JOURNAL_READ_LIMIT)), range(1, 20));
  EXPECT_EQ(files_of(read_journal_file(path)), range(1, 20));
}

}  // namespace
