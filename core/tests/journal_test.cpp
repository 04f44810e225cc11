/*
 * Tests the journal. It covers how error texts are shortened by redacting paths, and how an entry
 * becomes one JSON line with keys in field order. It covers appending lines and the system error
 * texts when that fails, which lines parse and what defaults missing fields take, and whole and
 * tail reads. It also covers run_journaled, which runs a piece of work, appends the record built
 * from its outcome, and returns that outcome unless the append fails.
 */
#include "journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal_lines.h"
#include "test_env.h"
#include "test_files.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

using qv::testing_support::line_with;
using qv::testing_support::slurp;
using qv::testing_support::spit;
using qv::testing_support::TempTree;

// The record has only its kind set; every other field keeps its default.
JournalRecord record_of(std::string kind) {
  JournalRecord record;
  record.kind = std::move(kind);
  return record;
}

TEST(RedactPaths, DrivePathsKeepOnlyTheirLastComponent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"écriture KO : C:\\Users\\x\\a.txt (Accès refusé)", "écriture KO : …\\a.txt (Accès refusé)"},
      {"C:\\Program Files (x86)\\a", "…\\Program Files (x86)\\a"},
      {"conflit : \\\\?\\C:\\Users\\x\\Documents\\a.txt", "conflit : \\\\?\\…\\a.txt"},
      {"D:/data/f.txt", "…\\f.txt"},
      {"C:\\dossier\\", "…\\(sans nom)"},
      {"C:\\a,D:\\b", "…\\a,…\\b"},
      {"C:\\a\\b.txt: accès refusé", "…\\b.txt: accès refusé"},
      {"XC:\\a", "XC:\\a"},
      {"2C:\\a", "2C:\\a"},
      {"\\\\serveur\\partage\\a.txt", "\\\\serveur\\partage\\a.txt"},
      {"C:", "C:"},
      {"texte sans chemin", "texte sans chemin"},
      {"éC:\\a\\b", "é…\\b"},  // a non-ASCII letter before the drive letter does not stop it
      {"C:\\a\\b \t(x)", "…\\b \t(x)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(redact_paths(text), expected) << text;
}

// A POSIX path starts only at the text's start or after white space, a quote or a parenthesis. So
// in "/a/b,/c/d" only the first path is shortened. A lone "/" gives the placeholder, "/" followed
// by white space is no path, and "//" network paths stay whole.
TEST(RedactPaths, PosixPathsAfterASpaceQuoteOrParenthesis) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/x/a.txt: No such file or directory (os error 2)",
       "…\\a.txt: No such file or directory (os error 2)"},
      {"écriture KO : /home/u/a.txt (Permission denied (os error 13))",
       "écriture KO : …\\a.txt (Permission denied (os error 13))"},
      {"conflit : /home/u/dossier/", "conflit : …\\(sans nom)"},
      {"copie \"/var/tmp/f\" refusée", "copie \"…\\f\" refusée"},
      {"copie '/var/tmp/f' refusée", "copie '…\\f' refusée"},
      {"(/a/b)", "(…\\b)"},
      {"/a/b,/c/d", "…\\b,/c/d"},       // a comma is no start of a path
      {"1/2 et a/b", "1/2 et a/b"},     // a slash inside a word is no path
      {"x\u00A0/a/b", "x\u00A0…\\b"},   // any Unicode white space starts a path
      {"/", "…\\(sans nom)"},
      // A "/" followed by white space is no path.
      {"déchiffrement KO : …\\a.enc (données chiffrées trop courtes / corrompues)",
       "déchiffrement KO : …\\a.enc (données chiffrées trop courtes / corrompues)"},
      {"a / b", "a / b"},
      {"a /\u00A0b", "a /\u00A0b"},
      {"/ x", "/ x"},
      {"x /\ty", "x /\ty"},
      // "//" starts a network path, left alone like a UNC path.
      {"copie //serveur/partage/dossier/a.txt refusée", "copie //serveur/partage/dossier/a.txt refusée"},
      {"//serveur/partage/a.txt", "//serveur/partage/a.txt"},
      {"(//serveur/p/a) et /home/u/b.txt", "(//serveur/p/a) et …\\b.txt"},
      {"\\\\serveur\\partage\\a.txt", "\\\\serveur\\partage\\a.txt"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(redact_paths(text), expected) << text;
}

// Each text is redacted on its own and the order is kept; texts with no path are unchanged.
TEST(RedactTexts, AppliesToEachTextInOrder) {
  EXPECT_EQ(redact_texts({"C:\\a\\b", "rien", "/x/y"}),
            (std::vector<std::string>{"…\\b", "rien", "…\\y"}));
}

// The two numbers are started_unix and duration_ms. Errors are redacted when the entry is built,
// bytes left unset is written as 0, and tab and quotes are escaped in JSON while "é" stays as
// UTF-8.
TEST(JournalWrite, EntryShortensErrorsAndWritesKeysInFieldOrder) {
  const JournalEntry entry =
      new_journal_entry({.kind = "restore",
                         .operation_id = "op-1-2-3",
                         .rule_id = "rule.x",
                         .files = 3,
                         .status = "partial",
                         .code = 1,
                         .errors = {"écriture KO : C:\\Users\\x\\a.txt (Accès refusé)", "ligne\t\"citée\""}},
                        1700000000, 42);
  EXPECT_EQ(entry.schema_version, 1u);
  EXPECT_EQ(entry.errors[0], "écriture KO : …\\a.txt (Accès refusé)");
  EXPECT_EQ(journal_line(entry).value(),
            R"({"schema_version":1,"kind":"restore","operation_id":"op-1-2-3","rule_id":"rule.x",)"
            R"("started_unix":1700000000,"duration_ms":42,"files":3,"bytes":0,"status":"partial",)"
            R"j("code":1,"errors":["écriture KO : …\\a.txt (Accès refusé)","ligne\t\"citée\""]})j");
  // A bare scan entry with times 5 and 2 equals line_with(0): null identifiers, status "success",
  // code 0 and an empty errors array are the defaults.
  const JournalEntry scan = new_journal_entry({.kind = "scan"}, 5, 2);
  EXPECT_EQ(journal_line(scan).value(), line_with(0));
}

// The missing folders a and b are created, and each append adds exactly one line ended by "\n".
TEST(JournalWrite, AppendCreatesFoldersAndAddsOneLinePerEntry) {
  TempTree dir;
  const fs::path journal = dir.root() / "a" / "b" / "journal.jsonl";
  const JournalEntry entry = new_journal_entry({.kind = "scan", .files = 7}, 5, 2);
  ASSERT_TRUE(append_journal_entry(journal, entry));
  ASSERT_TRUE(append_journal_entry(journal, entry));
  EXPECT_EQ(slurp(journal), line_with(7) + "\n" + line_with(7) + "\n");
}

// The error message is the path, ": ", then the system text with its error number. When the
// journal is a folder, that path is the journal itself. When a file stands in the way, it is the
// folder that could not be made, one level below that file.
TEST(JournalWrite, AppendFailsWithTheSystemTextNamingItsPath) {
  TempTree dir;
  spit(dir.root() / "file", "x");
  const JournalEntry entry = new_journal_entry({.kind = "scan"}, 0, 0);
  // The journal is a folder.
  fs::create_directory(dir.root() / "folder");
  auto is_folder = append_journal_entry(dir.root() / "folder", entry);
  ASSERT_FALSE(is_folder);
  EXPECT_EQ(is_folder.error().message, (dir.root() / "folder").string() + ": Is a directory (os error 21)");
  // The data folder's place is taken by a file.
  auto blocked = append_journal_entry(dir.root() / "file" / "Quorvane" / "journal.jsonl", entry);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, (dir.root() / "file" / "Quorvane").string() + ": Not a directory (os error 20)");
}

// kind, started_unix, duration_ms, files, bytes, status and code are required. A key may appear
// only once, even an unknown one. Counts must be non-negative numbers, code must fit 32 signed
// bits and schema_version 32 unsigned bits. Identifiers must be text or null and errors an array
// of texts. A trailing CR and surrounding white space are accepted.
TEST(JournalRead, LineTable) {
  struct Case {
    std::string name;
    std::string line;
    bool parses;
  };
  const std::string full = line_with(1);
  const std::vector<Case> cases = {
      {"complete", full, true},
      {"extra key", R"({"kind":"scan","extra":[1,{"a":2}],"started_unix":1,"duration_ms":2,"files":3,"bytes":4,"status":"success","code":0})", true},
      {"minimal", R"({"kind":"x","started_unix":1,"duration_ms":2,"files":3,"bytes":4,"status":"y","code":-7})", true},
      {"crlf", full + "\r", true},
      {"white space around", " \t" + full + " ", true},
      {"no kind", R"({"started_unix":1,"duration_ms":2,"files":3,"bytes":4,"status":"success","code":0})", false},
      {"no started_unix", R"({"kind":"scan","duration_ms":2,"files":3,"bytes":4,"status":"success","code":0})", false},
      {"no duration_ms", R"({"kind":"scan","started_unix":1,"files":3,"bytes":4,"status":"success","code":0})", false},
      {"no files", R"({"kind":"scan","started_unix":1,"duration_ms":2,"bytes":4,"status":"success","code":0})", false},
      {"no bytes", R"({"kind":"scan","started_unix":1,"duration_ms":2,"files":3,"status":"success","code":0})", false},
      {"no status", R"({"kind":"scan","started_unix":1,"duration_ms":2,"files":3,"bytes":4,"code":0})", false},
      {"no code", R"({"kind":"scan","started_unix":1,"duration_ms":2,"files":3,"bytes":4,"status":"success"})", false},
      {"key twice", R"({"kind":"scan","kind":"plan","started_unix":1,"duration_ms":2,"files":3,"bytes":4,"status":"success","code":0})", false},
      {"unknown key twice", R"({"kind":"scan","v":2,"started_unix":1,"duration_ms":2,"files":3,"bytes":4,"status":"success","code":0,"v":2})", false},
      {"two objects", full + full, false},
      {"negative count", R"({"kind":"scan","started_unix":1,"duration_ms":2,"files":-3,"bytes":4,"status":"success","code":0})", false},
      {"code beyond 32 bits", R"({"kind":"scan","started_unix":1,"duration_ms":2,"files":3,"bytes":4,"status":"success","code":2147483648})", false},
      {"count as text", R"({"kind":"scan","started_unix":"1","duration_ms":2,"files":3,"bytes":4,"status":"success","code":0})", false},
      {"errors not texts", R"({"kind":"scan","started_unix":1,"duration_ms":2,"files":3,"bytes":4,"status":"success","code":0,"errors":[1]})", false},
      {"identifier a number", R"({"kind":"scan","operation_id":5,"started_unix":1,"duration_ms":2,"files":3,"bytes":4,"status":"success","code":0})", false},
      {"schema beyond 32 bits", R"({"schema_version":4294967296,"kind":"scan","started_unix":1,"duration_ms":2,"files":3,"bytes":4,"status":"success","code":0})", false},
      {"array", "[]", false},
      {"empty", "", false},
      {"cut short", full.substr(0, full.size() - 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_journal_line(c.line).has_value(), c.parses) << c.name;
}

// Missing fields take defaults: schema 1, no identifiers, no errors. The full uint64 range of
// started_unix and the lowest int32 code are accepted, and unknown kind and status texts are kept
// as written.
TEST(JournalRead, MissingFieldsTakeTheirDefaults) {
  const auto entry = parse_journal_line(
      R"({"kind":"nouveau","rule_id":null,"started_unix":18446744073709551615,"duration_ms":2,"files":3,"bytes":4,"status":"autre","code":-2147483648})");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->schema_version, 1u);
  EXPECT_EQ(entry->kind, "nouveau");
  EXPECT_EQ(entry->status, "autre");
  EXPECT_FALSE(entry->operation_id.has_value());
  EXPECT_FALSE(entry->rule_id.has_value());
  EXPECT_EQ(entry->started_unix, 18446744073709551615ull);
  EXPECT_EQ(entry->code, INT32_MIN);
  EXPECT_TRUE(entry->errors.empty());
}

// A newline and quotes in an error survive escaping and reading back, as do both identifiers.
TEST(JournalRead, WrittenEntryReadsBackWhole) {
  TempTree dir;
  const fs::path journal = dir.root() / "journal.jsonl";
  const JournalEntry written = new_journal_entry(
      {.kind = "quarantine", .operation_id = "op-a-b-0", .rule_id = "r", .files = 7, .bytes = 6, .status = "error",
       .code = 1, .errors = {"é \"x\"\n"}},
      9, 8);
  ASSERT_TRUE(append_journal_entry(journal, written));
  const auto read = read_journal_file(journal);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].operation_id, written.operation_id);
  EXPECT_EQ(read[0].rule_id, written.rule_id);
  EXPECT_EQ(read[0].errors, written.errors);
  EXPECT_EQ(read[0].files, 7u);
  EXPECT_EQ(read[0].bytes, 6u);
  EXPECT_EQ(read[0].code, 1);
}

// A missing file, an empty file and a folder all read as no entries; only the broken lines are
// skipped, the others are kept.
TEST(JournalRead, FileReadingTable) {
  TempTree dir;
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    size_t entries;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 0},
      {"empty", "", 0},
      {"invalid UTF-8 skips its own line", line_with(1) + "\n\xff\n" + line_with(2) + "\n", 2},
      {"last line without line feed", line_with(1) + "\n" + line_with(2), 2},
      {"bad lines skipped", line_with(1) + "\n{\n\n" + line_with(2) + "\r\n", 2},
  };
  for (const Case& c : cases) {
    const fs::path journal = dir.root() / (c.name + ".jsonl");
    if (c.content) spit(journal, *c.content);
    EXPECT_EQ(read_journal_file(journal).size(), c.entries) << c.name;
  }
  EXPECT_TRUE(read_journal_file(dir.root()).empty());  // a folder reads as empty
}

// Of 60 lines the tail keeps 11..60 oldest first; 0 gives none and 100 gives all 60.
TEST(JournalRead, TailKeepsTheLastEntriesOldestFirst) {
  TempTree dir;
  const fs::path journal = dir.root() / "journal.jsonl";
  std::string text;
  for (int i = 1; i <= 60; ++i) text += line_with(i) + "\n";
  spit(journal, text);
  const auto tail = read_journal_tail(journal, JOURNAL_READ_LIMIT);
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front().files, 11u);
  EXPECT_EQ(tail.back().files, 60u);
  EXPECT_TRUE(read_journal_tail(journal, 0).empty());
  EXPECT_EQ(read_journal_tail(journal, 100).size(), 60u);
}

TEST(JournaledWork, FrameJournalsTheOutcomeAndReturnsIt) {
  TempTree dir;
  const fs::path journal = dir.root() / "Quorvane" / "journal.jsonl";
  // run_journaled passes the work's value, 41, to the record builder, writes the record, then
  // returns the same value.
  const Result<int> outcome = run_journaled(
      journal, [] { return 41; },
      [](const int& value) {
        JournalRecord record;
        record.kind = "purge";
        record.operation_id = "op-1-2-3";
        record.files = static_cast<uint64_t>(value);
        record.errors = {"C:\\x\\y.txt"};
        return std::optional<JournalRecord>(record);
      });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, 41);
  const auto entries = read_journal_file(journal);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "purge");
  EXPECT_EQ(entries[0].files, 41u);
  // The record's error is redacted on writing, like errors given to new_journal_entry.
  EXPECT_EQ(entries[0].errors, std::vector<std::string>{"…\\y.txt"});
  // The record never set started_unix, so run_journaled fills it from the clock; the check is only
  // a lower bound.
  EXPECT_GT(entries[0].started_unix, 1600000000u);
}

// The record builder receives the failed result. A record is written and the work's own error is
// still returned; no record means nothing is written and the error is returned.
TEST(JournaledWork, FailedWorkIsJournaledOrPassedOnAsAsked) {
  TempTree dir;
  const fs::path journal = dir.root() / "journal.jsonl";
  auto failing = [] { return Result<int>(fail("opération impossible")); };
  // Journaled failure: the work's own error comes back after the line is written.
  auto journaled = run_journaled(journal, failing, [](const Result<int>&) {
    JournalRecord record = record_of("quarantine");
    record.status = "error";
    record.code = 1;
    return std::optional<JournalRecord>(record);
  });
  ASSERT_FALSE(journaled);
  EXPECT_EQ(journaled.error().message, "opération impossible");
  EXPECT_EQ(read_journal_file(journal).size(), 1u);
  // Unjournaled failure: returned at once, no line.
  auto silent = run_journaled(journal, failing, [](const Result<int>&) { return std::optional<JournalRecord>(); });
  ASSERT_FALSE(silent);
  EXPECT_EQ(read_journal_file(journal).size(), 1u);
}

// The work runs before the append, so it is done even though creating the journal's folder fails
// on the existing file. That failure replaces the work's value "fait" in the result.
TEST(JournaledWork, AppendFailureReplacesTheResultButTheWorkIsDone) {
  TempTree dir;
  spit(dir.root() / "occupied", "");
  bool done = false;
  auto result = run_journaled(
      dir.root() / "occupied" / "journal.jsonl",
      [&] {
        done = true;
        return std::string("fait");
      },
      [](const std::string&) { return std::optional<JournalRecord>(record_of("scan")); });
  EXPECT_TRUE(done);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, (dir.root() / "occupied").string() + ": File exists (os error 17)");
}

}  // namespace
