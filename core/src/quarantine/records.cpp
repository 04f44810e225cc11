/*
 * Writes and reads the quarantine records: the pretty manifest and in-progress marker, the compact
 * entry and progress lines, and the payload names. Every record is written member by member
 * through ObjectText. The manifest is handed to a TextSink in pieces and is never built whole;
 * write_manifest passes that sink to replace_record. Reading uses json::Reader records built once
 * as function statics. read_manifest pulls the file through a source callback that also checks
 * UTF-8, while the JSON-lines readers drop any line that is not UTF-8 or does not parse.
 * apply_progress then lays the latest progress status over the entries read.
 */
#include "quarantine/records.h"

#include <array>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/write.h"
#include "platform/fs.h"
#include "data_folder.h"
#include "text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The manifest is handed on in pieces of about this size: its text is never held whole.
constexpr size_t MANIFEST_PIECE = size_t{64} * 1024;

// One record object written member by member in the records' two styles: pretty (the brace at
// `depth` levels of two spaces, each member on its own line one level in) or compact.
class ObjectText {
 public:
  // The opening brace is written at once, so close() must be called exactly once after the last
  // member or the text stays an unclosed object; depth sets only the indentation of the closing
  // brace.
  ObjectText(std::string& out, bool pretty, size_t depth = 0) : out_(out), pretty_(pretty), depth_(depth) {
    out_.push_back('{');
  }

  // The value goes through json::append_string like the key, so quotes and control characters in
  // paths come out escaped; each member returns *this so calls chain.
  ObjectText& text(std::string_view key, std::string_view value) {
    name(key);
    json::append_string(out_, value);
    return *this;
  }
  // Written as bare decimal digits, no quotes: 1024 becomes 1024.
  ObjectText& number(std::string_view key, uint64_t value) {
    name(key);
    out_ += fmt::format_int(value).str();
    return *this;
  }
  ObjectText& boolean(std::string_view key, bool value) {
    name(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  // The member's key and separator; its value is the caller's to write.
  void name(std::string_view key) {
    // first_ puts a comma before every member but the first, so no trailing comma is ever written.
    if (!first_) out_.push_back(',');
    first_ = false;
    // In pretty style each member starts a new line (depth+1)*2 spaces in: a manifest entry at
    // depth 2 puts its members six spaces in, its brace four.
    if (pretty_) {
      out_.push_back('\n');
      out_.append((depth_ + 1) * 2, ' ');
    }
    json::append_string(out_, key);
    out_ += pretty_ ? ": " : ":";
  }
  void close() {
    // An object with no member closes as "{}" on one line; otherwise the brace gets its own line
    // at depth*2 spaces.
    if (pretty_ && !first_) {
      out_.push_back('\n');
      out_.append(depth_ * 2, ' ');
    }
    out_.push_back('}');
  }

 private:
  std::string& out_;
  bool pretty_;
  size_t depth_;
  bool first_ = true;
};

// One field order serves both styles: manifest entries are written pretty at depth 2, entry-log
// lines compact at depth 0, so a line and a manifest entry hold the same members.
void append_entry(std::string& out, const QuarantineEntry& entry, bool pretty, size_t depth) {
  ObjectText object(out, pretty, depth);
  object.text("original_path", entry.original_path)
      .text("payload_name", entry.payload_name)
      .number("bytes", entry.bytes)
      .text("sha256", entry.sha256)
      .boolean("encrypted", entry.encrypted)
      .text("kind", entry_kind_text(entry.kind))
      .number("moved_unix", entry.moved_unix)
      .text("status", entry.status)
      .close();
}

// The index is zero-padded to at least five digits and wider indexes keep every digit: 42 with
// "reg" gives "00042__reg.enc", 123456 gives "123456__reg.enc".
std::string indexed_name(uint64_t index, std::string_view tail) {
  return fmt::format("{:05}__{}.enc", index, tail);
}

}  // namespace

// The return after the switch covers a value outside the four enumerators, which is written as
// "file".
std::string_view entry_kind_text(EntryKind kind) {
  switch (kind) {
    case EntryKind::File: return "file";
    case EntryKind::Registry: return "registry";
    case EntryKind::Ads: return "ads";
    case EntryKind::SqlBackup: return "sql_backup";
  }
  return "file";
}

// Inverts entry_kind_text by trying each kind in turn; any other text gives nullopt.
std::optional<EntryKind> entry_kind_from_text(std::string_view text) {
  for (EntryKind kind : {EntryKind::File, EntryKind::Registry, EntryKind::Ads, EntryKind::SqlBackup}) {
    if (entry_kind_text(kind) == text) return kind;
  }
  return std::nullopt;
}

// The "entries" key is written through name() and its array by hand inside the same object, so
// close() still adds the final line break. After each entry, once the buffer holds MANIFEST_PIECE
// bytes or more, the piece goes to put and the buffer is cleared. A piece therefore ends on an
// entry boundary and may run past 64 KiB by up to one entry. The first failing put ends the
// writing with its error.
Status put_manifest_text(const Manifest& manifest, const TextSink& put) {
  std::string text;
  text.reserve(MANIFEST_PIECE + 4096);
  ObjectText object(text, true);
  object.number("manifest_version", manifest.manifest_version)
      .text("operation_id", manifest.operation_id)
      .text("rule_id", manifest.rule_id)
      .number("rule_version", manifest.rule_version)
      .number("created_unix", manifest.created_unix)
      .name("entries");
  // No entries gives "[]" on the key's line.
  if (manifest.entries.empty()) {
    text += "[]";
  } else {
    text.push_back('[');
    bool first = true;
    for (const QuarantineEntry& entry : manifest.entries) {
      // Each entry sits on its own line four spaces in, and the closing bracket goes on a line two
      // spaces in, at member level.
      text += first ? "\n    " : ",\n    ";
      first = false;
      append_entry(text, entry, true, 2);
      if (text.size() >= MANIFEST_PIECE) {
        QV_RETURN_IF_ERROR(put(text));
        text.clear();
      }
    }
    text += "\n  ]";
  }
  object.close();
  // The last put carries whatever remains, at least the closing bracket and brace, even when the
  // previous piece was just flushed.
  return put(text);
}

// The sink only appends and never fails, so the ignored status is always success.
std::string serialize_manifest(const Manifest& manifest) {
  std::string text;
  (void)put_manifest_text(manifest, [&](std::string_view piece) -> Status {
    text += piece;
    return {};
  });
  return text;
}

std::string serialize_in_progress(const InProgress& marker) {
  std::string text;
  ObjectText(text, true)
      .number("manifest_version", marker.manifest_version)
      .text("operation_id", marker.operation_id)
      .text("rule_id", marker.rule_id)
      .number("rule_version", marker.rule_version)
      .number("created_unix", marker.created_unix)
      .close();
  return text;
}

// No line feed is added here; the log writer appends it with the line.
std::string serialize_entry_line(const QuarantineEntry& entry) {
  std::string text;
  append_entry(text, entry, false, 0);
  return text;
}

std::string serialize_progress_line(const ProgressLine& line) {
  std::string text;
  ObjectText(text, false).text("payload_name", line.payload_name).text("status", line.status).close();
  return text;
}

// The manifest reaches replace_record as the pieces from put_manifest_text, never as one string.
Status write_manifest(const platform::Folder& operation_folder, const Manifest& manifest) {
  return replace_record(operation_folder, MANIFEST_FILE,
                        [&](const TextSink& put) { return put_manifest_text(manifest, put); });
}

Status write_manifest(const fs::path& operation_folder, const Manifest& manifest) {
  QV_ASSIGN_OR_RETURN(const platform::Folder folder, open_operation_folder(operation_folder, false));
  return write_manifest(folder, manifest);
}

Result<Manifest> read_manifest(const fs::path& operation_folder) {
  QV_ASSIGN_OR_RETURN(const platform::Folder folder, open_operation_folder(operation_folder, false));
  return read_manifest(folder);
}

namespace {

// Calls parse(line) for each line of a JSON-lines file (a carriage return before the line feed
// dropped, a last line without one included) and keeps what parses.
template <class T, class Parse>
std::vector<T> read_lines(std::string_view content, Parse&& parse) {
  // Example: "a\r\nb" yields the lines "a" and "b". A last line without a line feed keeps a
  // trailing '\r', because the carriage return is dropped only before a line feed.
  std::vector<T> read;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // A line that is not UTF-8 is never parsed; it is skipped like a line that fails to parse, so
    // one damaged line loses only itself.
    if (!is_valid_utf8(line)) continue;
    if (auto parsed = parse(line)) read.push_back(std::move(*parsed));
  }
  return read;
}

// Declared here because the readers it uses are defined further down.
Result<ProgressLine> parse_progress_line(std::string_view text);

}  // namespace

std::vector<QuarantineEntry> read_entries_lines(std::string_view content) {
  return read_lines<QuarantineEntry>(content, [](std::string_view line) { return parse_entry(line); });
}

std::vector<ProgressLine> read_progress_lines(std::string_view content) {
  return read_lines<ProgressLine>(content, [](std::string_view line) { return parse_progress_line(line); });
}

// Map assignment keeps the last status given for each payload name, so a later progress line
// overrides an earlier one. Only entries still marked quarantined change; any other status an
// entry already holds stays. The string_view keys point into lines, which outlive the map.
void apply_progress(std::vector<QuarantineEntry>& entries, const std::vector<ProgressLine>& lines) {
  if (lines.empty()) return;
  std::unordered_map<std::string_view, std::string_view> latest;
  for (const ProgressLine& line : lines) latest[line.payload_name] = line.status;
  for (QuarantineEntry& entry : entries) {
    if (entry.status != STATUS_QUARANTINED) continue;
    const auto found = latest.find(entry.payload_name);
    if (found != latest.end()) entry.status = std::string(found->second);
  }
}

std::string original_file_name(const fs::path& path) {
  // The last named component: trailing separators and "." are not components, and a final
  // ".." or a bare root names nothing.
  std::string_view text = path.native();
  std::string_view last;
  while (!text.empty()) {
    // Only '/' separates components. Traces: "a/b/" gives "b", "/" leaves nothing and gives
    // "fichier", and "a/.." ends on ".." and also gives "fichier".
    const size_t slash = text.rfind('/');
    const std::string_view component =
        slash == std::string_view::npos ? text : text.substr(slash + 1);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
    if (component.empty() || component == ".") continue;
    last = component;
    break;
  }
  if (last.empty() || last == "..") return "fichier";
  return lossy_utf8(last);
}

std::string file_payload_name(uint64_t index, const fs::path& path) {
  std::string name = original_file_name(path);
  // The whole payload name must fit one entry of the payload folder, or a file the plan accepts
  // could never be taken. The name is valid UTF-8 by now: it is cut at a character boundary, and
  // the index keeps cut names apart.
  const size_t frame = indexed_name(index, "").size();
  if (frame + name.size() > PAYLOAD_NAME_MAX_BYTES) {
    // If the frame alone exceeds the limit, keep is 0 and the payload name is the bare frame.
    size_t keep = frame < PAYLOAD_NAME_MAX_BYTES ? PAYLOAD_NAME_MAX_BYTES - frame : 0;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
  }
  return indexed_name(index, name);
}
// Fixed tails: only the index tells these payloads apart.
std::string ads_payload_name(uint64_t index) { return indexed_name(index, "ads"); }
std::string sql_backup_payload_name(uint64_t index) { return indexed_name(index, "sqlbak"); }
std::string registry_payload_name(uint64_t index) { return indexed_name(index, "reg"); }

// Reads the digits before the first "__": "00042__reg.enc" gives 42. An empty prefix, no "__", a
// non-digit or more than 19 digits gives nullopt; 19 digits stay below the uint64_t maximum, so
// the sum never overflows.
std::optional<uint64_t> payload_index(std::string_view payload_name) {
  const size_t end = payload_name.find("__");
  if (end == 0 || end == std::string_view::npos || end > 19) return std::nullopt;
  uint64_t index = 0;
  for (const char c : payload_name.substr(0, end)) {
    if (c < '0' || c > '9') return std::nullopt;
    index = index * 10 + static_cast<uint64_t>(c - '0');
  }
  return index;
}

std::optional<std::filesystem::path> payload_file(const std::filesystem::path& payload_folder,
                                                  std::string_view payload_name) {
  // Only a name that is a single entry of the folder gives a path: empty, ".", "..", any '/' and
  // any NUL are refused.
  if (payload_name.empty() || payload_name == "." || payload_name == ".." ||
      payload_name.find('/') != std::string_view::npos ||
      payload_name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return payload_folder / payload_name;
}

// ---- reading ----

namespace {

// The manifest as read: a file without manifest_version is version 1, whereas a new
// Manifest is written as the current version.
struct ManifestRead : Manifest {
  ManifestRead() { manifest_version = 1; }
};
template <class M>
M ManifestRead::*read_member(M Manifest::*member) {
  return member;
}

const json::Reader<EntryKind>& entry_kind_reader() {
  // Built once; its texts match entry_kind_text's, so each written kind reads back as itself.
  static const json::Reader<EntryKind> kind = json::external_enum<EntryKind>({
      json::unit_variant("file", EntryKind::File),
      json::unit_variant("registry", EntryKind::Registry),
      json::unit_variant("ads", EntryKind::Ads),
      json::unit_variant("sql_backup", EntryKind::SqlBackup),
  });
  return kind;
}

// All three records skip keys they do not know (a later version's fields), refuse any key given
// twice, known or not, and are objects only.
const json::Reader<QuarantineEntry>& entry_reader() {
  using json::Presence;
  // encrypted and kind may be missing; every other member is required.
  static const json::Reader<QuarantineEntry> kind = json::record(json::Record<QuarantineEntry>{
      .expecting = "struct QuarantineEntry",
      .unknown_keys = json::UnknownKeys::SkipDistinct,
      .array_form = false,
      .fields = {
          json::field("original_path", &QuarantineEntry::original_path, json::string()),
          json::field("payload_name", &QuarantineEntry::payload_name, json::string()),
          json::field("bytes", &QuarantineEntry::bytes, json::u64()),
          json::field("sha256", &QuarantineEntry::sha256, json::string()),
          json::field("encrypted", &QuarantineEntry::encrypted, json::boolean(), Presence::Optional),
          json::field("kind", &QuarantineEntry::kind, entry_kind_reader(), Presence::Optional),
          json::field("moved_unix", &QuarantineEntry::moved_unix, json::u64()),
          json::field("status", &QuarantineEntry::status, json::string()),
      }});
  return kind;
}

const json::Reader<ManifestRead>& manifest_reader() {
  using json::Presence;
  static const json::Reader<ManifestRead> kind = json::record(json::Record<ManifestRead>{
      .expecting = "struct Manifest",
      .unknown_keys = json::UnknownKeys::SkipDistinct,
      .array_form = false,
      .fields = {
          json::field("manifest_version", read_member(&Manifest::manifest_version), json::u32(),
                      Presence::Optional),
          json::field("operation_id", read_member(&Manifest::operation_id), json::string()),
          json::field("rule_id", read_member(&Manifest::rule_id), json::string()),
          json::field("rule_version", read_member(&Manifest::rule_version), json::u32(), Presence::Optional),
          json::field("created_unix", read_member(&Manifest::created_unix), json::u64()),
          json::field("entries", read_member(&Manifest::entries), json::list(entry_reader())),
      }});
  return kind;
}

// The strict marker reader needs all five members.
const json::Reader<InProgress>& in_progress_reader() {
  static const json::Reader<InProgress> kind = json::record(json::Record<InProgress>{
      .expecting = "struct InProgress",
      .unknown_keys = json::UnknownKeys::SkipDistinct,
      .array_form = false,
      .fields = {
          json::field("manifest_version", &InProgress::manifest_version, json::u32()),
          json::field("operation_id", &InProgress::operation_id, json::string()),
          json::field("rule_id", &InProgress::rule_id, json::string()),
          json::field("rule_version", &InProgress::rule_version, json::u32()),
          json::field("created_unix", &InProgress::created_unix, json::u64()),
      }});
  return kind;
}

// Every field optional: what a damaged marker still tells.
const json::Reader<InProgress>& lenient_in_progress_reader() {
  using json::Presence;
  // Unlike the other readers it uses UnknownKeys::Skip rather than SkipDistinct, and it accepts a
  // marker missing any member.
  static const json::Reader<InProgress> kind = json::record(json::Record<InProgress>{
      .expecting = "struct InProgress",
      .unknown_keys = json::UnknownKeys::Skip,
      .array_form = false,
      .fields = {
          json::field("manifest_version", &InProgress::manifest_version, json::u32(), Presence::Optional),
          json::field("operation_id", &InProgress::operation_id, json::string(), Presence::Optional),
          json::field("rule_id", &InProgress::rule_id, json::string(), Presence::Optional),
          json::field("rule_version", &InProgress::rule_version, json::u32(), Presence::Optional),
          json::field("created_unix", &InProgress::created_unix, json::u64(), Presence::Optional),
      }});
  return kind;
}

const json::Reader<ProgressLine>& progress_line_reader() {
  static const json::Reader<ProgressLine> kind = json::record(json::Record<ProgressLine>{
      .expecting = "struct ProgressLine",
      .unknown_keys = json::UnknownKeys::SkipDistinct,
      .array_form = false,
      .fields = {
          json::field("payload_name", &ProgressLine::payload_name, json::string()),
          json::field("status", &ProgressLine::status, json::string()),
      }});
  return kind;
}

template <class T, class Out = T>
Result<Out> parse_with(std::string_view text, const json::Reader<T>& kind) {
  auto parsed = json::parse(text, kind);
  if (!parsed) return fail(parsed.error().text());
  return Out(std::move(*parsed));
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view text) {
  // Parsed as ManifestRead so an absent manifest_version reads as 1, then moved into a plain
  // Manifest.
  return parse_with<ManifestRead, Manifest>(text, manifest_reader());
}

Result<Manifest> read_manifest(const platform::Folder& operation_folder) {
  // Read in pieces: a manifest of many entries is never held as text beside its entries.
  QV_ASSIGN_OR_RETURN(platform::File file, open_record(operation_folder, MANIFEST_FILE));
  std::optional<Error> read_failure;
  Utf8Check utf8;
  // Returns 0 at end of file and after a read failure, and keeps returning 0 once a failure is
  // stored. Every byte read is fed to the UTF-8 check before the parser sees it.
  const json::Source source = [&](std::span<char> buffer) -> size_t {
    if (read_failure) return 0;
    auto got = file.read(std::as_writable_bytes(buffer));
    if (!got) {
      read_failure = std::move(got).error();
      return 0;
    }
    utf8.feed(std::string_view(buffer.data(), *got));
    return *got;
  };
  auto parsed = json::parse_source(source, manifest_reader());
  // The whole file is read, as before any parsing: a failed read or bytes that are not UTF-8
  // anywhere in it take precedence over what the parsing found.
  std::array<char, 4096> rest;
  while (source(rest) > 0) {
  }
  // Errors rank: a read failure first, then invalid UTF-8, then the parse error.
  if (read_failure) return fail(std::move(*read_failure));
  if (!utf8.valid()) return fail("stream did not contain valid UTF-8");
  if (!parsed) return fail(parsed.error().text());
  return Manifest(std::move(*parsed));
}

Result<InProgress> parse_in_progress(std::string_view text) { return parse_with(text, in_progress_reader()); }
Result<QuarantineEntry> parse_entry(std::string_view text) { return parse_with(text, entry_reader()); }
Result<InProgress> parse_in_progress_leniently(std::string_view text) {
  return parse_with(text, lenient_in_progress_reader());
}

namespace {
Result<ProgressLine> parse_progress_line(std::string_view text) { return parse_with(text, progress_line_reader()); }
}  // namespace

}  // namespace qv
