// The journal's tail read backwards in blocks: whatever the block size and wherever the blocks
// cut the lines, it answers exactly the last entries that reading the whole journal gives.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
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

// Entries compared as the lines they would be written as.
std::vector<std::string> lines_of(const std::vector<JournalEntry>& entries) {
  // Entries are compared as the lines journal_line writes, so every field counts in one string
  // comparison.
  std::vector<std::string> lines;
  for (const JournalEntry& entry : entries) lines.push_back(journal_line(entry).value());
  return lines;
}

// Keeps the last n lines of the whole read, or all of them when there are fewer: 5 lines with n =
// 3 drop the first 2, and n = 0 drops every line.
std::vector<std::string> last_of(const std::vector<JournalEntry>& all, size_t n) {
  std::vector<std::string> lines = lines_of(all);
  // Iterator arithmetic takes a signed difference, hence the cast of n.
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

// Journals whose lines are skipped in every way a whole read skips them, mixed with good ones.
struct Journal {
  std::string name;
  std::string text;
};

// Each journal holds lines a whole read skips. Two good objects share one line, a key appears
// twice, a line is an array, an object lacks required fields, or text is no JSON. These lines sit
// among good ones, so the tail must skip exactly the same ones.
std::vector<Journal> tricky_journals() {
  const std::string good = line_with(1);
  const std::string dup_unknown =
      R"({"kind":"scan","x":1,"x":2,"started_unix":1,"duration_ms":2,"files":3,"bytes":4,"status":"s","code":0})";
  // 3000-byte errors make lines that the larger block sizes below still cut in several places.
  const std::string long_error(3000, 'e');
  return {
      {"empty", ""},
      {"only line feeds", "\n\n\n"},
      {"one line without line feed", line_with(1)},
      {"one line with line feed", line_with(1) + "\n"},
      {"last line cut", line_with(1) + "\n" + line_with(2) + "\n" + line_with(3).substr(0, 40)},
      {"last line cut at its brace", line_with(1) + "\n" + line_with(2).substr(0, line_with(2).size() - 1)},
      {"carriage returns", line_with(1) + "\r\n" + line_with(2) + "\r\n\r\n" + line_with(3) + "\r"},
      {"skipped lines between",
       "{\n" + line_with(1) + "\n\n" + good + good + "\n" + dup_unknown + "\n[]\n" + line_with(2) +
           "\n{\"kind\":\"scan\"}\n" + line_with(3) + "\nnot json\n"},
      {"long lines", line_with(1, long_error) + "\n" + "{" + long_error + "\n" + line_with(2, long_error) + "\n" +
                         line_with(3) + "\n" + line_with(4, long_error)},
      {"first line bad, rest good", "}}}\n" + line_with(1) + "\n" + line_with(2) + "\n"},
  };
}

// For every journal, block size and count, the tail must equal the last n entries of the whole
// read, including n = 0 and an n above the number of entries.
TEST(JournalTail, EveryBlockSizeAnswersWhatTheWholeReadEndsWith) {
  TempTree dir;
  const std::vector<size_t> counts = {0, 1, 2, 3, 50};
  for (const Journal& journal : tricky_journals()) {
    const fs::path path = dir.root() / "journal.jsonl";
    spit(path, journal.text);
    const auto all = read_journal_file(path);
    // Every block size up to past the longest line: the blocks cut every line at every place.
    for (size_t block = 1; block <= 3100; block += (block < 100 ? 1 : 97)) {
      for (const size_t n : counts) {
        EXPECT_EQ(lines_of(read_journal_tail(path, n, block)), last_of(all, n))
            << journal.name << ", block " << block << ", n " << n;
      }
    }
    // With the default block size and the read limit, the answer must match too.
    EXPECT_EQ(lines_of(read_journal_tail(path, JOURNAL_READ_LIMIT)), last_of(all, JOURNAL_READ_LIMIT)) << journal.name;
  }
}

TEST(JournalTail, RandomJournalsAgreeWithTheWholeRead) {
  TempTree dir;
  // A fixed seed makes every run build the same journals, so a failing round can be run again.
  std::mt19937 random(20240607);
  // "nul" is those three letters; the NUL bytes come from the last entry, which puts two of them
  // before a good line.
  const std::vector<std::string> bad = {"", "{", "}", "[1]", "\r", "{\"kind\":\"scan\",\"kind\":\"x\"}", "nul",
                                        line_with(7, "\xff"), std::string("\0\0", 2) + line_with(8)};
  for (int round = 0; round < 40; ++round) {
    std::string text;
    // Between 0 and 119 lines per round.
    const int lines = static_cast<int>(random() % 120);
    for (int i = 0; i < lines; ++i) {
      const unsigned pick = random() % 10;
      // Six picks in ten give a good line with an error of up to 299 bytes, and one of those six
      // ends in a carriage return; the other picks add a bad line.
      if (pick < 6) {
        text += line_with(i, std::string(random() % 300, 'a')) + (pick == 0 ? "\r" : "");
      } else {
        text += bad[random() % bad.size()];
      }
      text += "\n";
    }
    // Half the time, 1 to 50 bytes are cut from the end, never more than the text holds, leaving a
    // last line broken as a crash would.
    if (random() % 2 == 0 && !text.empty()) text.resize(text.size() - 1 - random() % std::min<size_t>(text.size(), 50));
    const fs::path path = dir.root() / "journal.jsonl";
    spit(path, text);
    const auto all = read_journal_file(path);
    for (const size_t block : {size_t{3}, size_t{7}, size_t{64}, size_t{333}, size_t{4096}}) {
      for (const size_t n : {size_t{1}, size_t{10}, size_t{50}, size_t{200}}) {
        // ASSERT ends the test at the first disagreement rather than reporting every later round.
        ASSERT_EQ(lines_of(read_journal_tail(path, n, block)), last_of(all, n))
            << "round " << round << ", block " << block << ", n " << n;
      }
    }
  }
}

// Of 20000 lines, the cut 20001st is never answered: a tail at the read limit gives 19951..20000,
// three with 16-byte blocks give 19998..20000, and 30000 gives all 20000.
TEST(JournalTail, AJournalLargerThanTheBufferAnswersItsLastLinesOldestFirst) {
  TempTree dir;
  const fs::path path = dir.root() / "journal.jsonl";
  std::string text;
  for (int i = 1; i <= 20000; ++i) text += line_with(i) + "\n";  // about 3 MB
  text += line_with(20001).substr(0, 30);                        // cut by a crash
  spit(path, text);
  EXPECT_EQ(files_of(read_journal_tail(path, JOURNAL_READ_LIMIT)), range(19951, 20000));
  EXPECT_EQ(files_of(read_journal_tail(path, 3, 16)), range(19998, 20000));
  EXPECT_EQ(read_journal_tail(path, 30000).size(), 20000u);
  EXPECT_TRUE(read_journal_tail(path, 0).empty());
}

// Lines of 300 KiB span many blocks and must be rejoined whole; their error texts come back
// intact, while the brace line with no closing brace is skipped.
TEST(JournalTail, LinesLongerThanTheBufferAreReadWhole) {
  TempTree dir;
  const fs::path path = dir.root() / "journal.jsonl";
  const std::string long_error(300 * 1024, 'x');  // several default blocks
  spit(path, line_with(1) + "\n" + line_with(2, long_error) + "\n" + "{" + long_error + "\n" + line_with(3) +
                       "\n" + line_with(4, long_error));
  const auto tail = read_journal_tail(path, JOURNAL_READ_LIMIT);
  EXPECT_EQ(files_of(tail), (std::vector<int>{1, 2, 3, 4}));
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(tail[1].errors, std::vector<std::string>{long_error});
  EXPECT_EQ(tail[3].errors, std::vector<std::string>{long_error});
}

// A byte sequence that is not valid UTF-8 skips its own line, in the whole read as in the tail.
TEST(JournalTail, InvalidUtf8SkipsOnlyItsOwnLine) {
  TempTree dir;
  const fs::path path = dir.root() / "journal.jsonl";
  std::string text = line_with(0, "\xff") + "\n";
  for (int i = 1; i <= 100; ++i) text += (i == 90 ? line_with(i, "caf\xc3") : line_with(i)) + "\n";
  spit(path, text);
  std::vector<int> all = range(1, 100);
  // Index 89 of 1..100 is 90.
  all.erase(all.begin() + 89);  // 90
  EXPECT_EQ(files_of(read_journal_file(path)), all);
  std::vector<int> expected = range(50, 100);
  // Index 40 of 50..100 is 90; 51 numbers less one leave the 50 entries the read limit answers.
  expected.erase(expected.begin() + 40);  // 90
  EXPECT_EQ(files_of(read_journal_tail(path, JOURNAL_READ_LIMIT)), expected);
}

// A missing file, a missing folder, a folder, or a link each give an empty answer instead of an
// error.
TEST(JournalTail, WhatCannotBeReadAnswersNothing) {
  TempTree dir;
  EXPECT_TRUE(read_journal_tail(dir.root() / "missing.jsonl", JOURNAL_READ_LIMIT).empty());
  EXPECT_TRUE(read_journal_tail(dir.root() / "missing" / "journal.jsonl", JOURNAL_READ_LIMIT).empty());
  fs::create_directories(dir.root() / "folder.jsonl");
  EXPECT_TRUE(read_journal_tail(dir.root() / "folder.jsonl", JOURNAL_READ_LIMIT).empty());
  // The journal itself is never read through a link.
  spit(dir.root() / "elsewhere.jsonl", line_with(1) + "\n");
  fs::create_symlink(dir.root() / "elsewhere.jsonl", dir.root() / "link.jsonl");
  EXPECT_TRUE(read_journal_tail(dir.root() / "link.jsonl", JOURNAL_READ_LIMIT).empty());
  EXPECT_TRUE(read_journal_file(dir.root() / "link.jsonl").empty());
}

}  // namespace
