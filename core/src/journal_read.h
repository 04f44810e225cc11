// What the journal's two readers share: the journal opened for reading, exact reads, and a line
// gathered piece by piece from either end, held only while it can still be read as an entry.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "journal.h"
#include "platform/fs.h"

namespace qv::journal_detail {

// The journal itself, a regular file reached without following a link.
Result<platform::File> open_journal(const std::filesystem::path& journal);

// Fills `into` from `offset`; false when the file ends before (shortened under the reader) or
// cannot be read.
bool read_exactly(const platform::File& file, uint64_t offset, std::span<char> into);

// A dropped line is only looked through for where it ends: it is read this many blocks at a time.
inline constexpr size_t DROPPED_LINE_BLOCKS = 16;

// One line of the journal being gathered, forwards (append) or backwards (prepend). It is
// dropped, and nothing of it kept, as soon as it cannot be an entry: longer than
// JOURNAL_LINE_LIMIT, or holding a NUL (no JSON text does; what a power cut leaves at the end of a
// file is often nothing else), or a hole of the file.
class PendingLine {
 public:
  void append(std::string_view piece);
  void prepend(std::string_view piece);
  void drop();
  bool dropped() const { return dropped_; }
  // The line is whole: the entry it reads as, and a new empty line begins.
  std::optional<JournalEntry> finish();

 private:
  bool admit(std::string_view piece);

  std::deque<std::string> pieces_;  // in file order
  size_t size_ = 0;
  bool dropped_ = false;
};

}  // namespace qv::journal_detail
