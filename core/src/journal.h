// The operation journal (journal.jsonl): one line appended per journaled operation, read back
// whole or from its end; the journaled-work frame every journaled operation runs in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "clock.h"
#include "error.h"

namespace qv {

// How many entries the page reads back.
inline constexpr size_t JOURNAL_READ_LIMIT = 50;

// Kind words: "scan", "plan", "quarantine", "restore", "purge".
// Status words: "success", "partial", "error". Held as plain text; the reader accepts any.
struct JournalEntry {
  uint32_t schema_version = 1;
  std::string kind;
  std::optional<std::string> operation_id;
  std::optional<std::string> rule_id;
  uint64_t started_unix = 0;
  uint64_t duration_ms = 0;
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::string status;
  int32_t code = 0;
  std::vector<std::string> errors;  // already shortened by redact_paths
};

// What a finished piece of work puts in its journal line.
struct JournalRecord {
  std::string kind;
  std::optional<std::string> operation_id;
  std::optional<std::string> rule_id;
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::string status = "success";
  int32_t code = 0;
  std::vector<std::string> errors;  // full texts: shortened when the entry is built
};

// The record's line, timed: schema_version 1, the error texts as redact_texts returns them.
JournalEntry new_journal_entry(JournalRecord record, uint64_t started_unix, uint64_t duration_ms);

// The entry's compact JSON text, keys in field order, without the line feed.
Result<std::string> journal_line(const JournalEntry& entry);

// Appends one line, creating the file and its folders when missing. The error is the system's
// error of the step that failed.
Status append_journal_entry(const std::filesystem::path& journal, const JournalEntry& entry);

// The longest line read as an entry. A line holds one operation's counts and error texts, at
// most one per item a restore could not put back or left in conflict, each some tens to a few
// hundred bytes once its paths are shortened: 4 MiB holds about a hundred thousand conflicts,
// while the reader needs about twice a line's length to read it (its pieces joined, then its
// entry), within the 16 MiB a read of the journal may take. A longer line is skipped without
// being held whole.
inline constexpr size_t JOURNAL_LINE_LIMIT = size_t{4} << 20;
// How much of the journal a tail read reads before it gives up on older lines: enough to pass
// over a damaged end of 1 GiB (written zeros, a line that never ends), about a tenth of a second
// per GiB here when the file is in memory. The file's holes (what a power cut most often leaves)
// are passed over without being read and do not count.
inline constexpr uint64_t JOURNAL_TAIL_READ_LIMIT = uint64_t{2} << 30;

// Both readers read a line the same way (read_journal_line): a line that does not parse, that is
// not valid UTF-8 or that is longer than JOURNAL_LINE_LIMIT is skipped, and only that line. Memory
// stays bounded whatever the file holds: no line is held past the limit, nor past a NUL (which
// no JSON text holds), and holes in the file are passed over, not read.
//
// Never fail: an unreadable journal reads as empty.
std::vector<JournalEntry> read_journal_file(const std::filesystem::path& journal);
// The same in blocks of `block` bytes (tests reach the block boundaries with small ones).
std::vector<JournalEntry> read_journal_file(const std::filesystem::path& journal, size_t block);
// The last n entries, oldest first: those read_journal_file ends with, found by reading backwards
// from the end in blocks, so that neither time nor memory grows with the journal's length. Past
// `read_limit` bytes read, the entries found so far are all there is.
std::vector<JournalEntry> read_journal_tail(const std::filesystem::path& journal, size_t n);
std::vector<JournalEntry> read_journal_tail(const std::filesystem::path& journal, size_t n, size_t block,
                                            uint64_t read_limit = JOURNAL_TAIL_READ_LIMIT);
std::vector<JournalEntry> read_journal_lines(std::string_view text);
// The entry one line reads as: a line no longer than JOURNAL_LINE_LIMIT, valid UTF-8, that
// parse_journal_line accepts.
std::optional<JournalEntry> read_journal_line(std::string_view line);
std::optional<JournalEntry> parse_journal_line(std::string_view line);

// Shortens every path inside an error text to "…\" and its last component: drive paths
// ("C:\..." or "C:/..."), and on this platform also absolute POSIX paths ("/" at the start of
// the text or after white space, a double quote, an apostrophe or an opening parenthesis).
std::string redact_paths(std::string_view text);
std::vector<std::string> redact_texts(std::vector<std::string> texts);

namespace journal_detail {
// A work returning T is handed back as Result<T>; one returning Result<T> as it is.
template <class T>
struct AsResult {
  using type = Result<T>;
  static type wrap(T&& value) { return type(std::move(value)); }
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
  static type wrap(Result<T>&& value) { return std::move(value); }
};
}  // namespace journal_detail

// The journaled-work frame. Runs `work()` timed (start on the system clock, duration on the
// monotonic one), then asks `record(outcome)` what to journal: nullopt journals nothing and hands
// the outcome back (a work whose failure is not journaled). Otherwise the entry is built and
// appended; when the append fails its error replaces the outcome, although the work stays done.
template <class Work, class Record>
auto run_journaled(const std::filesystem::path& journal, Work&& work, Record&& record) ->
    typename journal_detail::AsResult<std::invoke_result_t<Work&>>::type {
  using Wrap = journal_detail::AsResult<std::invoke_result_t<Work&>>;
  const uint64_t started = unix_time_now().seconds;
  const auto begun = std::chrono::steady_clock::now();
  auto outcome = work();
  std::optional<JournalRecord> fields = record(std::as_const(outcome));
  if (!fields) return Wrap::wrap(std::move(outcome));
  const uint64_t duration = elapsed_ms(begun, std::chrono::steady_clock::now());
  const JournalEntry entry = new_journal_entry(std::move(*fields), started, duration);
  QV_RETURN_IF_ERROR(append_journal_entry(journal, entry));
  return Wrap::wrap(std::move(outcome));
}

}  // namespace qv
