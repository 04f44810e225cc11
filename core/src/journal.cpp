#include "journal.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "data_folder.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "unicode_space.h"

namespace qv {
namespace {

// Decodes the UTF-8 character that ends just before `end`; U+FFFD for an ill-formed tail.
char32_t char_before(std::string_view text, size_t end) {
  size_t start = end;
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  const std::string_view bytes = text.substr(start, end - start);
  const auto lead = static_cast<unsigned char>(bytes[0]);
  size_t length = 1;
  char32_t c = lead;
  if (lead >= 0xF0) { length = 4; c = lead & 0x07; }
  else if (lead >= 0xE0) { length = 3; c = lead & 0x0F; }
  else if (lead >= 0xC0) { length = 2; c = lead & 0x1F; }
  else if (lead >= 0x80) return U'\uFFFD';
  if (bytes.size() != length) return U'\uFFFD';
  for (size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(bytes[i]) & 0x3F);
  return c;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }
bool is_path_stop(char c) { return c == '"' || c == '\'' || c == '(' || c == ')' || c == ','; }

// A drive path: a letter not preceded by an ASCII letter or digit, ":", then "\" or "/".
bool drive_path_starts_at(std::string_view text, size_t i) {
  if (i + 2 >= text.size() || !is_ascii_letter(text[i]) || text[i + 1] != ':') return false;
  if (text[i + 2] != '\\' && text[i + 2] != '/') return false;
  return i == 0 || !is_ascii_alnum(text[i - 1]);
}

// The character that starts at `i`; U+FFFD for an ill-formed one.
char32_t char_at(std::string_view text, size_t i) {
  size_t end = i + 1;
  while (end < text.size() && end - i < 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return char_before(text, end);
}

// A POSIX absolute path: "/" at the start or after white space, a quote or "(". A "/" followed by
// white space is a word of the text ("courtes / corrompues"), and "//" starts a network path,
// left alone like a UNC path.
bool posix_path_starts_at(std::string_view text, size_t i) {
  if (text[i] != '/') return false;
  if (i + 1 < text.size() && (text[i + 1] == '/' || is_unicode_space(char_at(text, i + 1)))) return false;
  if (i == 0) return true;
  const char before = text[i - 1];
  if (before == '"' || before == '\'' || before == '(') return true;
  return is_unicode_space(char_before(text, i));
}

}  // namespace

JournalEntry new_journal_entry(JournalRecord record, uint64_t started_unix, uint64_t duration_ms) {
  JournalEntry entry;
  entry.schema_version = 1;
  entry.kind = std::move(record.kind);
  entry.operation_id = std::move(record.operation_id);
  entry.rule_id = std::move(record.rule_id);
  entry.started_unix = started_unix;
  entry.duration_ms = duration_ms;
  entry.files = record.files;
  entry.bytes = record.bytes;
  entry.status = std::move(record.status);
  entry.code = record.code;
  entry.errors = redact_texts(std::move(record.errors));
  return entry;
}

Result<std::string> journal_line(const JournalEntry& entry) {
  try {
    nlohmann::ordered_json line;
    line["schema_version"] = entry.schema_version;
    line["kind"] = entry.kind;
    line["operation_id"] = entry.operation_id ? nlohmann::ordered_json(*entry.operation_id) : nullptr;
    line["rule_id"] = entry.rule_id ? nlohmann::ordered_json(*entry.rule_id) : nullptr;
    line["started_unix"] = entry.started_unix;
    line["duration_ms"] = entry.duration_ms;
    line["files"] = entry.files;
    line["bytes"] = entry.bytes;
    line["status"] = entry.status;
    line["code"] = entry.code;
    line["errors"] = entry.errors;
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Status append_journal_entry(const std::filesystem::path& journal, const JournalEntry& entry) {
  QV_ASSIGN_OR_RETURN(std::string line, journal_line(entry));
  line.push_back('\n');
  // The journal lies directly in the data folder, trusted as named; the journal itself is a record:
  // never reached through a link, and written only while it is a regular file with one name.
  QV_ASSIGN_OR_RETURN(const platform::Folder folder, open_trusted_data_folder(journal.parent_path(), true));
  auto file = folder.open_append(journal.filename().native());
  if (!file) return fail(data_folder_error(std::move(file).error(), journal));
  return file->write_all(line);
}

std::string redact_paths(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!drive_path_starts_at(text, i) && !posix_path_starts_at(text, i)) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    size_t stop = i;
    while (stop < text.size() && !is_path_stop(text[stop])) ++stop;
    const std::string_view run = text.substr(i, stop - i);
    const std::string_view path = trim_unicode_space_end(run);
    const size_t last_separator = path.find_last_of("\\/");
    const std::string_view last = path.substr(last_separator + 1);
    out += "…\\";
    out += last.empty() ? std::string_view("(sans nom)") : last;
    out += run.substr(path.size());
    i = stop;
  }
  return out;
}

std::vector<std::string> redact_texts(std::vector<std::string> texts) {
  for (std::string& text : texts) text = redact_paths(text);
  return texts;
}

}  // namespace qv
