// Reading one journal line through the strict reader: the entry's record described as data.
#include "journal.h"
#include "json/reader.h"

namespace qv {
namespace {

// Keys outside the record are passed over, but a line whose keys are not all distinct is
// skipped whichever key comes twice; a missing schema_version reads as 1, missing identifiers as
// absent and missing errors as none (JournalEntry's defaults).
const json::Reader<JournalEntry>& journal_entry_reader() {
  using json::Presence;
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

}  // namespace

std::optional<JournalEntry> parse_journal_line(std::string_view line) {
  auto entry = json::parse(line, journal_entry_reader());
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

}  // namespace qv
