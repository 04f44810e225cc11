// Reading the journal: one line through the strict reader (the entry's record described as
// data), the whole file forwards, and what both readers share.
#include "journal_read.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "data_folder.h"
#include "json/reader.h"
#include "platform/folder.h"
#include "text.h"

namespace qv {
namespace {

// Keys outside the record are passed over, but a line whose keys are not all distinct is
// skipped whichever key comes twice; a missing schema_version reads as 1, missing identifiers as
// absent and missing errors as none (JournalEntry's defaults).
const json::Reader<JournalEntry>& journal_entry_reader() {
  using json::Presence;
  // Built once, on the first call, and shared by every later parse. The fields are listed in
  // JournalEntry's order. With SkipDistinct, visit_map passes over an unknown key, but a second
  // occurrence of the same unknown key fails the line with "duplicate field". With array_form
  // false, a line holding a JSON array is refused as "invalid type: sequence".
  static const json::Reader<JournalEntry> kind = json::record(json::Record<JournalEntry>{
      .expecting = "struct JournalEntry",
      .unknown_keys = json::UnknownKeys::SkipDistinct,
      .array_form = false,
      .fields = {
          json::field("schema_version", &JournalEntry::schema_version, json::u32(), Presence::Optional),
          json::field("kind", &JournalEntry::kind, json::string()),
          json::field("operation_id", &JournalEntry::operation_id, json::optional(json::string()),
                      Presence::Optional),
          json::field("rule_id", &JournalEntry::rule_id, json::optional(json::string()), Presence::Optional),
          json::field("started_unix", &JournalEntry::started_unix, json::u64()),
          json::field("duration_ms", &JournalEntry::duration_ms, json::u64()),
          json::field("files", &JournalEntry::files, json::u64()),
          json::field("bytes", &JournalEntry::bytes, json::u64()),
          json::field("status", &JournalEntry::status, json::string()),
          json::field("code", &JournalEntry::code, json::i32()),
          json::field("errors", &JournalEntry::errors, json::list(json::string()), Presence::Optional),
      }});
  return kind;
}

// The forward reader's block size (64 KiB). While a dropped line is being passed over, reads grow
// to DROPPED_LINE_BLOCKS of these: 16 × 64 KiB = 1 MiB.
constexpr size_t FILE_BLOCK = 64 * 1024;

}  // namespace

// Checks neither length nor UTF-8. read_journal_line adds both checks, and the tail reader makes
// its own UTF-8 check before calling this.
std::optional<JournalEntry> parse_journal_line(std::string_view line) {
  auto entry = json::parse(line, journal_entry_reader());
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

// Length is tested first, so an oversized line is never scanned for UTF-8. A line of exactly
// JOURNAL_LINE_LIMIT bytes is still read.
std::optional<JournalEntry> read_journal_line(std::string_view line) {
  if (line.size() > JOURNAL_LINE_LIMIT || !is_valid_utf8(line)) return std::nullopt;
  return parse_journal_line(line);
}

// Cuts at every line feed, and the text after the last one counts as a line too. For example,
// "a\nb\n" gives "a", "b" and "". Empty and unparsable lines simply yield no entry, so an empty
// text gives an empty vector.
std::vector<JournalEntry> read_journal_lines(std::string_view text) {
  std::vector<JournalEntry> entries;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (auto entry = read_journal_line(line)) entries.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return entries;
}

std::vector<JournalEntry> read_journal_file(const std::filesystem::path& journal) {
  return read_journal_file(journal, FILE_BLOCK);
}

// Any failure to open, to stat or to read returns an empty vector. Entries already gathered are
// discarded, because a partial read is not returned.
std::vector<JournalEntry> read_journal_file(const std::filesystem::path& journal, size_t block) {
  using journal_detail::PendingLine;
  auto file = journal_detail::open_journal(journal);
  if (!file) return {};
  auto metadata = file->metadata();
  if (!metadata) return {};
  const uint64_t size = metadata->size;
  // A block of 0 would never advance the offset, so it is raised to 1.
  block = std::max<size_t>(block, 1);
  std::vector<char> buffer;
  std::vector<JournalEntry> entries;
  PendingLine line;
  uint64_t offset = 0;
  while (offset < size) {
    // A hole holds no line feed, only zeros: the line it lies in cannot be an entry.
    if (const uint64_t data = file->data_from(offset, size); data > offset) {
      // The dropped state lasts until the next line feed: finish() then reports no entry and
      // clears it.
      line.drop();
      offset = data;
      continue;
    }
    // A dropped line is only scanned for its end, so larger reads cost no extra memory per line.
    // admit() refuses every piece of it.
    const size_t step = line.dropped() ? block * journal_detail::DROPPED_LINE_BLOCKS : block;
    // The last read is cut to what remains of the file, as known from the size taken at the start.
    buffer.resize(static_cast<size_t>(std::min<uint64_t>(step, size - offset)));
    // read_exactly fails when the file has become shorter than its recorded size. The whole read
    // then yields nothing.
    if (!journal_detail::read_exactly(*file, offset, buffer)) return {};
    offset += buffer.size();
    std::string_view bytes(buffer.data(), buffer.size());
    for (size_t feed = bytes.find('\n'); feed != std::string_view::npos; feed = bytes.find('\n')) {
      line.append(bytes.substr(0, feed));
      if (auto entry = line.finish()) entries.push_back(std::move(*entry));
      bytes.remove_prefix(feed + 1);
    }
    // Bytes after the block's last line feed start, or continue, the line that the next block
    // completes.
    line.append(bytes);
  }
  // The part after the last line feed is a line too (empty when the file ends with one).
  if (auto entry = line.finish()) entries.push_back(std::move(*entry));
  return entries;
}

namespace journal_detail {

Result<platform::File> open_journal(const std::filesystem::path& journal) {
  // Both readers reach the journal through its parent folder and then open the record by file
  // name, not by the full path.
  QV_ASSIGN_OR_RETURN(const platform::Folder folder, open_trusted_data_folder(journal.parent_path(), false));
  return folder.open_record(journal.filename().native());
}

// read_at may return fewer bytes than asked, so the loop continues from where it left off. A
// result of 0 means the end of the file came first and is treated as failure.
bool read_exactly(const platform::File& file, uint64_t offset, std::span<char> into) {
  size_t done = 0;
  while (done < into.size()) {
    auto n = file.read_at(offset + done, std::as_writable_bytes(into.subspan(done)));
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

bool PendingLine::admit(std::string_view piece) {
  if (dropped_) return false;
  // Written as a subtraction because size_ never exceeds JOURNAL_LINE_LIMIT, so `size_ +
  // piece.size()` could not overflow. For example, with size_ at 4 MiB − 10, a piece of 11 bytes
  // drops the line, while a piece of 10 is kept.
  if (piece.size() > JOURNAL_LINE_LIMIT - size_ || piece.find('\0') != std::string_view::npos) {
    drop();
    return false;
  }
  size_ += piece.size();
  // An empty piece is admitted but not stored, so a line feed at a block boundary adds no empty
  // string to pieces_.
  return !piece.empty();
}

void PendingLine::append(std::string_view piece) {
  if (admit(piece)) pieces_.emplace_back(piece);
}

void PendingLine::prepend(std::string_view piece) {
  if (admit(piece)) pieces_.emplace_front(piece);
}

void PendingLine::drop() {
  dropped_ = true;
  pieces_.clear();
  size_ = 0;
}

// Calling this ends the line in every case, including a dropped one, and resets all three fields
// so the next line starts clean.
std::optional<JournalEntry> PendingLine::finish() {
  std::optional<JournalEntry> entry;
  if (!dropped_) {
    // A line that arrived in one piece is parsed in place, without a joined copy.
    if (pieces_.size() == 1) {
      entry = read_journal_line(pieces_.front());
    } else {
      // This branch also handles zero pieces, the empty line: "" fails to parse, so it yields no
      // entry.
      std::string whole;
      whole.reserve(size_);
      for (const std::string& piece : pieces_) whole += piece;
      // The pieces are released before parsing, so at the peak the joined text and the entry are
      // held, not the pieces as well.
      pieces_.clear();
      entry = read_journal_line(whole);
    }
  }
  pieces_.clear();
  size_ = 0;
  dropped_ = false;
  return entry;
}

}  // namespace journal_detail
}  // namespace qv
