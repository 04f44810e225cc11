// The journal's last entries, read backwards from its end one block at a time: a tail looks at
// the lines it answers and the lines skipped among them, never at the rest of the journal.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "data_folder.h"
#include "journal.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "text.h"

namespace qv {
namespace {

// Enough for about 300 lines of a scan or a plan: the 50 lines the page asks for in one read.
constexpr size_t TAIL_BLOCK = 64 * 1024;

// The lines of the journal from its end, newest first, as read_journal_lines cuts them: at every
// line feed, the part after the last one being a line too (empty when the file ends with one).
class BackwardLines {
 public:
  BackwardLines(const platform::File& file, uint64_t size, size_t block)
      : file_(file), start_(size), block_(std::max<size_t>(block, 1)) {}

  // Calls `line(text)` for each line from the last to the first until it returns false. False
  // when the file could not be read as far as needed.
  template <class Visit>
  bool visit(Visit&& line) {
    while (start_ > 0) {
      // A read at least as long as the line being completed, so that a line longer than a
      // block costs reads and copies in proportion to its own length.
      const size_t wanted = static_cast<size_t>(std::min<uint64_t>(start_, std::max(block_, partial_.size())));
      std::string window;
      window.reserve(wanted + partial_.size());
      window.resize(wanted);
      if (!read_exactly(start_ - wanted, window)) return false;
      start_ -= wanted;
      window += partial_;
      // Line feeds are looked for in the new bytes only: the partial line after them holds none.
      const std::string_view bytes(window);
      size_t end = window.size();
      for (size_t before = wanted; before > 0;) {
        const size_t feed = bytes.rfind('\n', before - 1);
        if (feed == std::string_view::npos) break;
        if (!line(bytes.substr(feed + 1, end - feed - 1))) return true;
        end = before = feed;
      }
      window.resize(end);
      partial_ = std::move(window);
    }
    line(std::string_view(partial_));  // the first line of the file
    return true;
  }

 private:
  bool read_exactly(uint64_t offset, std::string& into) const {
    size_t done = 0;
    while (done < into.size()) {
      auto n = file_.read_at(offset + done, std::as_writable_bytes(std::span(into.data() + done, into.size() - done)));
      if (!n || *n == 0) return false;  // a journal shortened under the reader reads as unreadable
      done += *n;
    }
    return true;
  }

  const platform::File& file_;
  uint64_t start_;        // file offset of the first byte not read yet
  size_t block_;
  std::string partial_;   // the start of the file's line being completed, read so far
};

}  // namespace

std::vector<JournalEntry> read_journal_tail(const std::filesystem::path& journal, size_t n) {
  return read_journal_tail(journal, n, TAIL_BLOCK);
}

std::vector<JournalEntry> read_journal_tail(const std::filesystem::path& journal, size_t n, size_t block) {
  if (n == 0) return {};
  auto folder = open_trusted_data_folder(journal.parent_path(), false);
  if (!folder) return {};
  auto file = folder->open_record(journal.filename().native());
  if (!file) return {};
  auto metadata = file->metadata();
  if (!metadata) return {};
  std::vector<JournalEntry> newest_first;
  BackwardLines lines(*file, metadata->size, block);
  const bool read = lines.visit([&](std::string_view line) {
    if (!is_valid_utf8(line)) return true;
    if (auto entry = parse_journal_line(line)) newest_first.push_back(std::move(*entry));
    return newest_first.size() < n;
  });
  if (!read) return {};
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

}  // namespace qv
