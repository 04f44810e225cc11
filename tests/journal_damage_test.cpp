// The journal view through the dispatcher on a journal damaged at its end or in one line: what a
// power cut leaves (zeros written or a hole of 64 GiB), a line that never ends, a byte that is not
// UTF-8. read_journal answers the last 50 lines that can be read, never nothing because of one
// bad line, and never holds the damage in memory.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_test_env.h"
#include "journal.h"
#include "journal_lines.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using qv::testing_support::line_with;
using qv::testing_support::spit;

class JournalDamage : public qv::testing_support::CommandTest {
 protected:
  JournalDamage() : CommandTest(qv::testing_support::user_home()) {}

  // The `files` counts that read_journal answers, oldest first.
  std::vector<int> answered() {
    std::vector<int> files;
    for (const json& line : invoke("read_journal")) files.push_back(line.at("files").get<int>());
    return files;
  }
};

std::vector<int> range(int first, int last, int without = 0) {
  std::vector<int> values;
  for (int i = first; i <= last; ++i) {
    if (i != without) values.push_back(i);
  }
  return values;
}

// 60 written lines, then the damage.
TEST_F(JournalDamage, ReadJournalAnswersTheLinesBeforeAnyDamage) {
  struct Case {
    std::string name;
    std::string after;        // written after the 60 lines
    uint64_t sparse_size;     // the file then pushed out to this size (0: left as written)
    std::vector<int> files;
  };
  const std::vector<Case> cases = {
      {"zeros without a line feed", std::string(4 << 20, '\0'), 0, range(11, 60)},
      {"a hole of 64 GiB", "", uint64_t{64} << 30, range(11, 60)},
      {"a line that never ends", "{\"kind\":\"" + std::string(5 << 20, 'x'), 0, range(11, 60)},
      {"a last line cut short", line_with(61).substr(0, 50), 0, range(11, 60)},
  };
  for (const Case& c : cases) {
    std::string text;
    for (int i = 1; i <= 60; ++i) text += line_with(i) + "\n";
    spit(journal(), text + c.after);
    if (c.sparse_size != 0) fs::resize_file(journal(), c.sparse_size);
    EXPECT_EQ(answered(), c.files) << c.name;
  }
}

TEST_F(JournalDamage, ABadByteHidesOnlyItsOwnLine) {
  for (const int bad : {1, 30, 55, 60}) {
    std::string text;
    for (int i = 1; i <= 60; ++i) text += (i == bad ? line_with(i, "caf\xe9") : line_with(i)) + "\n";
    spit(journal(), text);
    const std::vector<int> readable = range(1, 60, bad);
    EXPECT_EQ(answered(), std::vector<int>(readable.end() - 50, readable.end())) << bad;
    EXPECT_EQ(qv::read_journal_file(journal()).size(), 59u) << bad;
  }
}

}  // namespace
