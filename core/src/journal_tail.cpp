// The journal's last entries, read backwards from its end one block at a time: a tail looks at
// the lines it answers and the lines skipped among them, never at the rest of the journal.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "journal.h"
#include "journal_read.h"

namespace qv {
namespace {

// Enough for about 300 lines of a scan or a plan: the 50 lines the page asks for in one read.
constexpr size_t TAIL_BLOCK = 64 * 1024;
constexpr uint64_t HOLES_LOOKED_FOR_EVERY = 16 << 20;

}  // namespace

std::vector<JournalEntry> read_journal_tail(const std::filesystem::path& journal, size_t n) {
  return read_journal_tail(journal, n, TAIL_BLOCK);
}

std::vector<JournalEntry> read_journal_tail(const std::filesystem::path& journal, size_t n, size_t block,
                                            uint64_t read_limit) {
  using journal_detail::PendingLine;
  if (n == 0) return {};
  auto file = journal_detail::open_journal(journal);
  if (!file) return {};
  auto metadata = file->metadata();
  if (!metadata) return {};
  block = std::max<size_t>(block, 1);
  std::vector<char> buffer;
  std::vector<JournalEntry> newest_first;
  PendingLine line;  // the line that ends where reading goes on, read from its end so far
  uint64_t start = metadata->size;  // the first byte not read yet
  uint64_t read = 0;
  uint64_t holes_looked_for = 0;  // bytes read when holes were last looked for
  bool look_for_holes = true;
  while (start > 0 && newest_first.size() < n) {
    // A hole holds no line feed, only zeros: the line it lies in cannot be an entry. Reading a
    // hole is only slower than passing over it, so holes are looked for at the end, and then
    // every so often while a dropped line is passed over (a hole met in a line drops it).
    if (look_for_holes || (line.dropped() && read - holes_looked_for >= HOLES_LOOKED_FOR_EVERY)) {
      look_for_holes = false;
      holes_looked_for = read;
      if (const uint64_t data_end = file->data_end_before(start); data_end < start) {
        line.drop();
        start = data_end;
        continue;
      }
    }
    if (read >= read_limit) break;
    const size_t step = line.dropped() ? block * journal_detail::DROPPED_LINE_BLOCKS : block;
    buffer.resize(static_cast<size_t>(std::min<uint64_t>({start, step, read_limit - read})));
    start -= buffer.size();
    read += buffer.size();
    if (!journal_detail::read_exactly(*file, start, buffer)) return {};
    std::string_view bytes(buffer.data(), buffer.size());
    while (newest_first.size() < n) {
      const auto* feed = static_cast<const char*>(::memrchr(bytes.data(), '\n', bytes.size()));
      if (feed == nullptr) {
        line.prepend(bytes);
        break;
      }
      const auto at = static_cast<size_t>(feed - bytes.data());
      line.prepend(bytes.substr(at + 1));
      if (auto entry = line.finish()) newest_first.push_back(std::move(*entry));
      bytes = bytes.substr(0, at);
    }
  }
  // The file's first line, unless reading stopped short of its start.
  if (start == 0 && newest_first.size() < n) {
    if (auto entry = line.finish()) newest_first.push_back(std::move(*entry));
  }
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

}  // namespace qv
