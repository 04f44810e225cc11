/*
 * Tests the quarantine record layer: how entries, manifests, in-progress markers and progress
 * lines are written as JSON, how they are parsed back, how payload file names are built, and how
 * manifest files are written and read. Entry-log and progress lines use a compact one-line form;
 * manifests and markers use a pretty form with two-space indentation. Manifest and marker parsing
 * is strict and reports the first fault with its line and column. The line readers instead drop
 * any line they cannot parse and keep the rest in order. Reading a manifest from disk must fail
 * exactly as parsing the whole text in memory fails.
 */
#include "quarantine/records.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/write.h"
#include <fmt/format.h>

#include "platform/fs.h"
#include "text.h"
#include "test_env.h"
#include "test_files.h"
#include "text.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

using qv::testing_support::slurp;

// One entry that exercises every writer path: a path with backslashes, a quote, a tab, the control
// bytes 0x01 and 0x1f and a DEL byte; bytes at the uint64 maximum; and a kind other than the
// default, so the kind word is really written.
QuarantineEntry sample_entry() {
  QuarantineEntry e;
  // In the JSON form the tab and the two control bytes are escaped, while the DEL byte is copied
  // raw; SAMPLE_PATH_JSON below shows both.
  e.original_path = "\\\\?\\C:\\Users\\zoé\\\"q\"\t\x01\x1f\x7f.txt";
  e.payload_name = "00007__zoé.txt.enc";
  e.bytes = 18446744073709551615ull;
  e.sha256 = std::string(64, 'a');
  e.encrypted = true;
  e.kind = EntryKind::SqlBackup;
  e.moved_unix = 1700000001;
  e.status = "quarantined";
  return e;
}

// The escaped form of sample_entry().original_path.
const std::string SAMPLE_PATH_JSON = R"("\\\\?\\C:\\Users\\zoé\\\"q\"\t\u0001\u001f)" "\x7f" R"(.txt")";

// rule_version is the largest u32 value, 4294967295, so the writer and the reader both handle the
// top of the range.
Manifest sample_manifest() {
  Manifest m;
  m.manifest_version = 2;
  m.operation_id = "20240101-120000-abcd";
  m.rule_id = "temp.files";
  m.rule_version = 4294967295u;
  m.created_unix = 1700000000;
  return m;
}

// ---- writing ----

TEST(RecordsWriteTest, EntryLineIsCompactWithStandardEscapes) {
  // The compact form puts no spaces between keys and values and writes the keys in a fixed order
  // that the test spells out in full.
  EXPECT_EQ(serialize_entry_line(sample_entry()),
            R"({"original_path":)" + SAMPLE_PATH_JSON +
                R"(,"payload_name":"00007__zoé.txt.enc","bytes":18446744073709551615,"sha256":")" +
                std::string(64, 'a') +
                R"(","encrypted":true,"kind":"sql_backup","moved_unix":1700000001,"status":"quarantined"})");
}

// Kind words are lower case with an underscore, and entry_kind_from_text matches them exactly, so
// a capitalised "File" or a hyphenated "sql-backup" gives nullopt.
TEST(RecordsWriteTest, KindWords) {
  struct Case {
    EntryKind kind;
    std::string word;
  };
  for (const Case& c : {Case{EntryKind::File, "file"}, Case{EntryKind::Registry, "registry"},
                        Case{EntryKind::Ads, "ads"}, Case{EntryKind::SqlBackup, "sql_backup"}}) {
    QuarantineEntry e;
    e.kind = c.kind;
    EXPECT_NE(serialize_entry_line(e).find(R"("kind":")" + c.word + "\""), std::string::npos);
    EXPECT_EQ(entry_kind_from_text(c.word), c.kind);
  }
  EXPECT_EQ(entry_kind_from_text("File"), std::nullopt);
  EXPECT_EQ(entry_kind_from_text("sql-backup"), std::nullopt);
}

TEST(RecordsWriteTest, ManifestPrettyForm) {
  Manifest m = sample_manifest();
  EXPECT_EQ(serialize_manifest(m),
            "{\n"
            "  \"manifest_version\": 2,\n"
            "  \"operation_id\": \"20240101-120000-abcd\",\n"
            "  \"rule_id\": \"temp.files\",\n"
            "  \"rule_version\": 4294967295,\n"
            "  \"created_unix\": 1700000000,\n"
            "  \"entries\": []\n"
            "}");
  // The second entry sets only its path and status, so the expected text shows each field's
  // default: empty strings, 0, false and the kind "file". Status is free text and is written as
  // given.
  m.entries.push_back(sample_entry());
  QuarantineEntry second;
  second.original_path = "/a";
  second.status = "libre texte";
  m.entries.push_back(second);
  EXPECT_EQ(serialize_manifest(m),
            "{\n"
            "  \"manifest_version\": 2,\n"
            "  \"operation_id\": \"20240101-120000-abcd\",\n"
            "  \"rule_id\": \"temp.files\",\n"
            "  \"rule_version\": 4294967295,\n"
            "  \"created_unix\": 1700000000,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"original_path\": " + SAMPLE_PATH_JSON + ",\n"
            "      \"payload_name\": \"00007__zoé.txt.enc\",\n"
            "      \"bytes\": 18446744073709551615,\n"
            "      \"sha256\": \"" + std::string(64, 'a') + "\",\n"
            "      \"encrypted\": true,\n"
            "      \"kind\": \"sql_backup\",\n"
            "      \"moved_unix\": 1700000001,\n"
            "      \"status\": \"quarantined\"\n"
            "    },\n"
            "    {\n"
            "      \"original_path\": \"/a\",\n"
            "      \"payload_name\": \"\",\n"
            "      \"bytes\": 0,\n"
            "      \"sha256\": \"\",\n"
            "      \"encrypted\": false,\n"
            "      \"kind\": \"file\",\n"
            "      \"moved_unix\": 0,\n"
            "      \"status\": \"libre texte\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

// p never sets manifest_version, yet the marker text shows 2, so 2 is that field's default.
TEST(RecordsWriteTest, InProgressPrettyForm) {
  InProgress p;
  p.operation_id = "op";
  p.rule_id = "r";
  p.rule_version = 7;
  p.created_unix = 12;
  EXPECT_EQ(serialize_in_progress(p),
            "{\n"
            "  \"manifest_version\": 2,\n"
            "  \"operation_id\": \"op\",\n"
            "  \"rule_id\": \"r\",\n"
            "  \"rule_version\": 7,\n"
            "  \"created_unix\": 12\n"
            "}");
}

// The byte 0xFF is not valid UTF-8; the writer puts U+FFFD (EF BF BD) in its place instead of
// throwing.
TEST(RecordsWriteTest, InvalidUtf8IsReplacedNotThrown) {
  QuarantineEntry e;
  e.original_path = "a\xff" "b";
  EXPECT_NE(serialize_entry_line(e).find("\"a\xEF\xBF\xBD" "b\""), std::string::npos);
}

// ---- names ----

TEST(RecordsNamesTest, PayloadNames) {
  // Numbers are zero-padded to five digits, and wider numbers are written in full. A path with no
  // file name, such as "/", uses "fichier".
  EXPECT_EQ(file_payload_name(0, "/home/u/a.txt"), "00000__a.txt.enc");
  EXPECT_EQ(file_payload_name(7, "/tmp/data_1"), "00007__data_1.enc");
  EXPECT_EQ(file_payload_name(42, "/"), "00042__fichier.enc");
  EXPECT_EQ(ads_payload_name(3), "00003__ads.enc");
  EXPECT_EQ(sql_backup_payload_name(12), "00012__sqlbak.enc");
  EXPECT_EQ(registry_payload_name(99999), "99999__reg.enc");
  EXPECT_EQ(registry_payload_name(100000), "100000__reg.enc");
  EXPECT_EQ(registry_payload_name(123456), "123456__reg.enc");
}

// A payload name always fits one folder entry (255 bytes): the file's name is cut only as far as
// that needs, at a character boundary, so the name stays valid text; names that fit are kept.
TEST(RecordsNamesTest, PayloadNamesOfLongFileNamesFitAtACharacterBoundary) {
  // The limit works out as follows: "00000__" and ".enc" take 11 bytes, leaving 244 for the name,
  // and index 123456 leaves 243. For "a" followed by 127 é, 1+243 bytes would split an é, so the
  // name stops at 1+121×2=243. For the four-byte case, 2+60×4=242 fits, while 2+61×4=246 does not.
  // 100 bytes of 0xFF become 300 bytes, and 81×3=243 is the most that fits.
  const std::string two_byte = "\xC3\xA9";    // é
  const std::string four_byte = "\xF0\x9F\x98\x80";  // U+1F600
  const auto repeat = [](const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  struct Case {
    uint64_t index;
    std::string name;
    std::string kept;  // the part of the name the payload name holds
  };
  const std::string n244(244, 'n');
  const std::string n255(255, 'n');
  const Case cases[] = {
      {0, n244, n244},                                                // fits exactly: unchanged
      {0, n244 + "x", n244},                                          // one byte over
      {0, n255, n244},
      {123456, n255, std::string(243, 'n')},                          // a longer index leaves less room
      {0, "a" + repeat(two_byte, 127), "a" + repeat(two_byte, 121)},  // byte 244 would split an é
      {0, "ab" + repeat(four_byte, 63) + "c", "ab" + repeat(four_byte, 60)},
      // Ill-formed bytes become U+FFFD (three bytes each) before the cut.
      {0, repeat("\xFF", 100), repeat("\xEF\xBF\xBD", 81)},
  };
  for (const Case& c : cases) {
    // The names are hundreds of bytes long, so the trace shows only their size.
    SCOPED_TRACE(c.name.size());
    const std::string payload = file_payload_name(c.index, "/t/" + c.name);
    EXPECT_EQ(payload, fmt::format("{:05}__{}.enc", c.index, c.kept));
    EXPECT_LE(payload.size(), 255u);
    EXPECT_TRUE(qv::is_valid_utf8(payload));
  }
}

TEST(RecordsNamesTest, OriginalFileName) {
  struct Case {
    std::string path;
    std::string name;
  };
  // A trailing "/" or "/." gives the folder's own name. "..", "/", "" and "." have no usable name
  // and fall back to "fichier". A backslash stays an ordinary character, and an invalid byte
  // becomes U+FFFD.
  for (const Case& c : {Case{"/home/u/a.txt", "a.txt"}, Case{"a.txt", "a.txt"}, Case{"/home/u/dir/", "dir"},
                        Case{"/home/u/dir/.", "dir"}, Case{"/home/u/..", "fichier"}, Case{"/", "fichier"},
                        Case{"", "fichier"}, Case{".", "fichier"}, Case{"/x/caf\xC3\xA9", "caf\xC3\xA9"},
                        Case{"/x/bad\xFFname", "bad\xEF\xBF\xBDname"}, Case{"/x/a\\b", "a\\b"}}) {
    EXPECT_EQ(original_file_name(c.path), c.name) << c.path;
  }
}

// ---- files ----

using RecordsFileTest = qv::testing_support::TempTreeTest;

TEST_F(RecordsFileTest, WriteManifestTruncatesInPlace) {
  const fs::path file = root_ / "manifest.json";
  // The old file is 5000 bytes, longer than the new manifest, so any bytes left past the new text
  // would break the equality below.
  ASSERT_TRUE(platform::write_file(file, std::string(5000, 'x')));
  const Manifest m = sample_manifest();
  ASSERT_TRUE(write_manifest(root_, m));
  EXPECT_EQ(slurp(file), serialize_manifest(m));
}

TEST_F(RecordsFileTest, WriteManifestGivesTheSystemError) {
  auto status = write_manifest(root_ / "missing", sample_manifest());
  ASSERT_FALSE(status);
  // The error names the path, then the system's text and number in the form "text (os error N)".
  EXPECT_EQ(status.error().message, (root_ / "missing").string() + ": No such file or directory (os error 2)");
}

// ---- reading ----

// Column just past the first `marker` in a one-line text.
std::string at_end_of(const std::string& text, const std::string& marker) {
  // text.find(marker) + marker.size() is the 0-based end of the marker, which equals the 1-based
  // column of its last character. For example, "{}" with marker "}" gives 1+1, column 2.
  return " at line 1 column " + std::to_string(text.find(marker) + marker.size());
}

// Leaves out "encrypted" and "kind" so that tests can see the defaults those keys take when
// absent.
const std::string ENTRY_JSON =
    R"({"original_path":"/a","payload_name":"00000__a.enc","bytes":3,"sha256":"ab","moved_unix":9,"status":"quarantined"})";

TEST(RecordsReadTest, WrittenRecordsReadBackEqual) {
  Manifest m = sample_manifest();
  EXPECT_EQ(parse_manifest(serialize_manifest(m)), m);
  m.entries = {sample_entry(), QuarantineEntry{}};
  m.entries[1].status = "whatever";
  EXPECT_EQ(parse_manifest(serialize_manifest(m)), m);
  EXPECT_EQ(parse_entry(serialize_entry_line(sample_entry())), sample_entry());
  // The five values give manifest_version, operation_id, rule_id, rule_version and created_unix,
  // the same keys that InProgressNeedsAllFiveKeys removes one by one.
  InProgress p{2, "op", "r", 5, 77};
  EXPECT_EQ(parse_in_progress(serialize_in_progress(p)), p);
}

TEST(RecordsReadTest, AbsentOptionalKeysTakeTheirDefaults) {
  const std::string text = R"({"operation_id":"o","rule_id":"r","created_unix":5,"entries":[)" + ENTRY_JSON + "]}";
  auto m = parse_manifest(text);
  ASSERT_TRUE(m) << m.error().message;
  // An absent manifest_version reads as 1, unlike the 2 a new marker gets. An absent rule_version
  // reads as 0, and a rewrite writes these values back out rather than dropping them.
  EXPECT_EQ(m->manifest_version, 1u);
  EXPECT_EQ(m->rule_version, 0u);
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_FALSE(m->entries[0].encrypted);
  EXPECT_EQ(m->entries[0].kind, EntryKind::File);
  // A rewrite keeps what was read.
  const std::string again = serialize_manifest(*m);
  EXPECT_NE(again.find("\"manifest_version\": 1,"), std::string::npos);
  EXPECT_NE(again.find("\"rule_version\": 0,"), std::string::npos);
}

TEST(RecordsReadTest, UnknownKeysAreSkippedWhateverTheirValue) {
  // Unknown keys may hold nested objects, arrays, numbers or null, and may come before, between or
  // after the known ones.
  const std::string entry = R"({"future":{"a":[1,-2.5e3,{"b":null}],"c":"x"},"original_path":"/a","payload_name":"p",)"
                            R"("bytes":1,"sha256":"s","encrypted":true,"kind":"ads","extra":[],"moved_unix":2,"status":"restored","z":false})";
  auto e = parse_entry(entry);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(e->kind, EntryKind::Ads);
  EXPECT_TRUE(e->encrypted);
  EXPECT_EQ(e->status, "restored");
  auto m = parse_manifest(R"({"manifest_version":3,"operation_id":"o","rule_id":"r","rule_version":1,)"
                          R"("created_unix":5,"entries":[],"signed_by":"later"})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->manifest_version, 3u);
  EXPECT_TRUE(m->entries.empty());
  // Unknown keys are skipped, not kept, so rewriting a read manifest loses them.
  EXPECT_EQ(serialize_manifest(*m).find("signed_by"), std::string::npos);
  auto p = parse_in_progress(R"({"x":1,"manifest_version":2,"operation_id":"o","rule_id":"r","rule_version":1,"created_unix":5})");
  EXPECT_TRUE(p) << p.error().message;
}

// Each case sets a fault and the exact message expected. A repeated key is reported at the end of
// its second occurrence. A leading byte-order mark is refused at column 1. Empty text fails at
// column 0.
TEST(RecordsReadTest, ManifestRefusals) {
  const std::string head = R"({"operation_id":"o","rule_id":"r","created_unix":5)";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {head + "}", "missing field `entries`" + at_end_of(head + "}", "}")},
      {R"({"rule_id":"a","rule_id":"b","operation_id":"o","created_unix":5,"entries":[]})",
       "duplicate field `rule_id`" + at_end_of(R"({"rule_id":"a","rule_id")", R"("rule_id":"a","rule_id")")},
      // A key the record does not know is skipped, but not twice.
      {R"({"x":1,"x":2,"operation_id":"o","rule_id":"r","created_unix":5,"entries":[]})",
       "duplicate field `x`" + at_end_of(R"({"x":1,"x")", R"("x":1,"x")")},
      {"\xEF\xBB\xBF" + head + R"(,"entries":[]})", "expected value at line 1 column 1"},
      {head + R"(,"entries":[],"rule_version":-1})", "invalid value: integer `-1`, expected u32" +
                                                        at_end_of(head + R"(,"entries":[],"rule_version":-1)", "-1")},
      {head + R"(,"entries":[],"rule_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32" + at_end_of(head + R"(,"entries":[],"rule_version":4294967296)", "4294967296")},
      {R"({"operation_id":"o","rule_id":"r","created_unix":1.5,"entries":[]})",
       "invalid type: floating point `1.5`, expected u64" + at_end_of(R"({"operation_id":"o","rule_id":"r","created_unix":1.5)", "1.5")},
      // A value of the wrong kind is reported where it starts.
      {head + R"(,"entries":{}})", "invalid type: map, expected a sequence" + at_end_of(head + R"(,"entries":)", R"(,"entries":)")},
      {head + R"(,"entries":[]} {})", "trailing characters" + at_end_of(head + R"(,"entries":[]} {)", "} {")},
      {"[\"o\",\"r\",5,[]]", "invalid type: sequence, expected struct Manifest at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message, c.error) << c.text;
  }
}

// Unlike the entry log, which skips a bad line, the manifest refuses all its entries when any one
// of them is bad.
TEST(RecordsReadTest, OneBadEntryMakesTheManifestUnreadable) {
  const std::string bad_kind = R"({"original_path":"/a","payload_name":"p","bytes":1,"sha256":"s","kind":"File","moved_unix":2,"status":"q"})";
  auto m = parse_manifest(R"({"operation_id":"o","rule_id":"r","created_unix":5,"entries":[)" + ENTRY_JSON + "," + bad_kind + "]}");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message.find("unknown variant `File`, expected one of `file`, `registry`, `ads`, `sql_backup`"),
            std::string::npos)
      << m.error().message;
}

TEST(RecordsReadTest, InProgressNeedsAllFiveKeys) {
  for (const std::string key : {"manifest_version", "operation_id", "rule_id", "rule_version", "created_unix"}) {
    InProgress p{2, "op", "r", 5, 77};
    std::string text = serialize_in_progress(p);
    // Drop the key's line (and the comma that ends the line before when it was the last).
    const size_t at = text.find("\"" + key + "\"");
    const size_t line_start = text.rfind('\n', at);
    const size_t line_end = text.find('\n', at);
    text.erase(line_start, line_end - line_start);
    if (key == "created_unix") text.erase(text.rfind(','), 1);
    auto parsed = parse_in_progress(text);
    ASSERT_FALSE(parsed) << text;
    // Only the part before " at line" is compared, since the column differs with each key removed.
    EXPECT_EQ(parsed.error().message.substr(0, parsed.error().message.find(" at line")),
              "missing field `" + key + "`");
  }
}

// Removes the first occurrence of byte; callers use it to drop the second byte of an é so the line
// is no longer valid UTF-8.
std::string without_byte(std::string s, char byte) {
  s.erase(s.find(byte), 1);
  return s;
}

TEST(RecordsReadTest, EntryLogKeepsGoodLinesInOrder) {
  auto line = [](const std::string& path) {
    QuarantineEntry e;
    e.original_path = path;
    e.status = "quarantined";
    return serialize_entry_line(e);
  };
  const std::string good = line("/1");
  // The expected result keeps /1 (CRLF accepted), /2, /3, /4é and /6. Every other line is dropped:
  // empty or blank lines, a non-object, a missing key, a duplicate key, a wrong kind word, bytes
  // given as a string, trailing text, an invalid UTF-8 byte, and cut-short lines, even the last
  // one.
  const std::string content =
      line("/1") + "\r\n" +                                   // CRLF
      "\n" +                                                  // empty line
      line("/2") + "\n" +
      "   \n" +                                               // blank line
      "[1,2]\n" +                                             // not an object
      R"({"payload_name":"p","bytes":1,"sha256":"s","moved_unix":2,"status":"q"})" "\n" +  // missing key
      R"({"original_path":"/d","original_path":"/d","payload_name":"p","bytes":1,"sha256":"s","moved_unix":2,"status":"q"})" "\n" +
      R"({"original_path":"/k","payload_name":"p","bytes":1,"sha256":"s","kind":"Registry","moved_unix":2,"status":"q"})" "\n" +
      R"({"original_path":"/t","payload_name":"p","bytes":"1","sha256":"s","moved_unix":2,"status":"q"})" "\n" +
      good + "x\n" +                                          // trailing text
      line("/3") + "\r\n" +
      line("/4\xC3\xA9") + "\n" +
      without_byte(line("/5\xC3\xA9"), '\xA9') + "\n" +      // whole object, but a character cut
      good.substr(0, good.size() / 2) + "\n" +                 // cut short, then a good line
      line("/6") + "\n" +
      line("/7").substr(0, 30);                              // cut short at the end
  std::vector<std::string> paths;
  for (const QuarantineEntry& e : read_entries_lines(content)) paths.push_back(e.original_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/1", "/2", "/3", "/4\xC3\xA9", "/6"}));
}

QuarantineEntry entry_at(const std::string& path) {
  QuarantineEntry e;
  e.original_path = path;
  return e;
}

TEST(RecordsReadTest, EntryLogLineEndings) {
  const std::string a = serialize_entry_line(entry_at("/a"));
  const std::string b = serialize_entry_line(entry_at("/b"));
  struct Case {
    std::string content;
    size_t count;
  };
  // A lone CR after an object counts as white space, so that line still parses. Any run of empty
  // lines is skipped.
  for (const Case& c : {Case{"", 0}, Case{"\n", 0}, Case{a, 1}, Case{a + "\n", 1}, Case{a + "\r\n" + b, 2},
                        Case{a + "\n" + b + "\r\n", 2}, Case{a + "\r", 1} /* a lone CR is white space after the object */, Case{a + "\n\n\n" + b, 2}}) {
    EXPECT_EQ(read_entries_lines(c.content).size(), c.count) << c.content;
  }
}

TEST_F(RecordsFileTest, ReadManifest) {
  Manifest m = sample_manifest();
  m.entries.push_back(sample_entry());
  ASSERT_TRUE(write_manifest(root_, m));
  EXPECT_EQ(read_manifest(root_), m);

  auto missing = read_manifest(root_ / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, (root_ / "nowhere").string() + ": No such file or directory (os error 2)");

  // The UTF-8 check fails before any parsing, and its message carries no path or column.
  ASSERT_TRUE(platform::write_file(root_ / "manifest.json", "{\"operation_id\":\"\xFF\"}"));
  auto not_utf8 = read_manifest(root_);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message, "stream did not contain valid UTF-8");
}

// Records are written as the JSON writer of the command answers writes strings, invalid UTF-8
// replaced the same way: a text read back or shown elsewhere is the same text.
TEST(RecordsWriteTest, StringsAreEscapedAsTheJsonWriterEscapesThem) {
  std::vector<std::string> texts = {"", "plain", "quote \" and backslash \\", "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                    "\x7F del stays", "a\xFF" "b", "\xC3(", "\xE2\x82", "\xED\xA0\x80",
                                    "\xF4\x90\x80\x80", "\xF0\x9F\x98"};
  std::string controls;
  // Every control byte from 0x00 to 0x1f goes into one text, so each escape is checked.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  texts.push_back(controls);
  for (const std::string& text : texts) {
    std::string written;
    json::append_string(written, text);
    // The reference is nlohmann's dump with no indentation, ensure_ascii off and bad UTF-8
    // replaced; append_string must give exactly the same bytes.
    EXPECT_EQ(written, nlohmann::ordered_json(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
        << text;
  }
}

// Entries enough for the manifest to be written, then read, in many pieces.
Manifest many_entries(size_t count) {
  Manifest m = sample_manifest();
  for (size_t i = 0; i < count; ++i) {
    QuarantineEntry e = sample_entry();
    // Paths cycle through 17 folders and carry an é plus the index, so every path and payload name
    // differs. The status alternates so that not every entry is alike.
    e.original_path = "/home/u/tmp/d" + std::to_string(i % 17) + "/f\xC3\xA9" + std::to_string(i);
    e.payload_name = file_payload_name(i, e.original_path);
    e.bytes = i;
    e.status = i % 3 == 0 ? "restored" : "quarantined";
    m.entries.push_back(std::move(e));
  }
  return m;
}

TEST_F(RecordsFileTest, AManifestOfManyEntriesIsWrittenAndReadBackInPieces) {
  const Manifest m = many_entries(3000);
  ASSERT_TRUE(write_manifest(root_, m));
  const std::string text = slurp(root_ / "manifest.json");
  // 512 KiB is enough text that writing and reading both take many buffer-sized pieces.
  ASSERT_GT(text.size(), size_t{512} << 10);  // many pieces each way
  EXPECT_EQ(text, serialize_manifest(m));
  EXPECT_EQ(read_manifest(root_), m);
}

// Read in pieces, a manifest gives the error reading it whole gives, placed alike, wherever the
// fault lies; bytes that are not UTF-8 anywhere in the file are reported first, as before any
// parsing.
TEST_F(RecordsFileTest, AManifestReadInPiecesFailsAsReadWhole) {
  const std::string good = serialize_manifest(many_entries(3000));
  // By default the last occurrence is replaced, which puts the fault deep in the file, after many
  // pieces; passing false picks the first occurrence instead.
  const auto replaced = [&](const std::string& what, const std::string& with, bool last = true) {
    std::string text = good;
    const size_t at = last ? text.rfind(what) : text.find(what);
    return text.replace(at, what.size(), with);
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a negative size deep inside", replaced("\"bytes\": 2998", "\"bytes\": -2998")},
      {"an unknown kind in the last entry", replaced("\"kind\": \"sql_backup\"", "\"kind\": \"Sql\"")},
      {"a key given twice at the end", replaced("\n  ]\n}", "\n  ],\n  \"rule_id\": \"again\"\n}")},
      {"a key missing in one entry", replaced(",\n      \"moved_unix\": 1700000001", "")},
      {"cut short", good.substr(0, good.size() - 40)},
      {"trailing characters", good + "\n\n  ]"},
      {"an early fault, then bytes that are not UTF-8", replaced("\"rule_id\"", "\"rule_id\": 1, \"x", false) + "\xFF"},
      {"well formed but not UTF-8 at the very end", replaced("f\xC3\xA9", "f\xC3")},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::write_file(root_ / "manifest.json", c.text));
    auto whole = parse_manifest(c.text);
    // Each case must be a fault for the parser, for the UTF-8 check, or for both; otherwise the
    // test itself is wrong.
    ASSERT_FALSE(whole && is_valid_utf8(c.text)) << c.name << " is no fault";
    auto read = read_manifest(root_);
    ASSERT_FALSE(read) << c.name;
    // Valid UTF-8 must give the in-memory parser's message and column. Any invalid byte must give
    // the UTF-8 message instead.
    EXPECT_EQ(read.error().message, is_valid_utf8(c.text) ? whole.error().message : "stream did not contain valid UTF-8")
        << c.name;
  }
}

}  // namespace

namespace {

TEST(PayloadFile, OnlyAPlainFileNameIsJoined) {
  const std::filesystem::path folder = "/q/op/payload";
  // The backslash is a plain character in a POSIX path, so a name containing one is still a single
  // file name and is joined.
  EXPECT_EQ(qv::payload_file(folder, "00001__a.txt.enc"), folder / "00001__a.txt.enc");
  EXPECT_EQ(qv::payload_file(folder, "00001__a\\b.enc"), folder / "00001__a\\b.enc");
  // Empty, ".", "..", any name containing "/" and absolute paths all give no value, so a name from
  // a record cannot point outside the payload folder.
  for (const char* bad : {"", ".", "..", "../x.enc", "a/b.enc", "/etc/passwd"}) {
    EXPECT_FALSE(qv::payload_file(folder, bad).has_value()) << bad;
  }
}

}  // namespace

namespace {

// ---- the progress log ----

TEST(ProgressLogTest, LinesReadBackAndCutOrForeignLinesAreDropped) {
  // The newline inside the name must be escaped, as the expected line shows.
  const ProgressLine a{"00001__a b\n.enc", "restored"};
  const ProgressLine b{"00002__é.enc", "purged"};
  EXPECT_EQ(serialize_progress_line(a), R"({"payload_name":"00001__a b\n.enc","status":"restored"})");
  // Only a and b survive. CRLF and empty lines are tolerated, while non-JSON text, a line missing
  // "status" and a cut-short final line are dropped.
  const std::string content = serialize_progress_line(a) + "\r\n" + "\n" + "pas du json\n" +
                              R"({"payload_name":"x"})" + "\n" + serialize_progress_line(b) + "\n" +
                              R"({"payload_name":"00003__c.enc","stat)";
  EXPECT_EQ(read_progress_lines(content), (std::vector<ProgressLine>{a, b}));
  EXPECT_TRUE(read_progress_lines("").empty());
}

TEST(ProgressLogTest, TheLastLineForAPayloadWinsAndOnlyQuarantinedEntriesChange) {
  std::vector<QuarantineEntry> entries(4);
  const char* names[] = {"p0", "p1", "p2", "p3"};
  for (size_t i = 0; i < entries.size(); ++i) {
    entries[i].payload_name = names[i];
    entries[i].status = "quarantined";
  }
  entries[3].status = "restored";
  // Lines for the same payload apply in order, so p1 ends "quarantined". Only entries whose status
  // is still "quarantined" take a new one, so p3 stays "restored". A line naming no known payload
  // ("inconnu") changes nothing.
  apply_progress(entries, {{"p0", "purged"},
                           {"p1", "purged"},
                           {"p1", "quarantined"},
                           {"p2", "restored"},
                           {"p3", "purged"},
                           {"inconnu", "restored"}});
  EXPECT_EQ(entries[0].status, "purged");
  EXPECT_EQ(entries[1].status, "quarantined");
  EXPECT_EQ(entries[2].status, "restored");
  EXPECT_EQ(entries[3].status, "restored");
}

TEST(ProgressLogTest, AMarkerIsReadLenientlyAsFarAsItGoes) {
  // Unknown keys are ignored and missing keys keep their defaults, so operation_id stays empty.
  // Unfinished JSON or a value of the wrong type still fails.
  auto partial = parse_in_progress_leniently(R"({"rule_id": "r", "autre": [1]})");
  ASSERT_TRUE(partial) << partial.error().message;
  EXPECT_EQ(partial->rule_id, "r");
  EXPECT_EQ(partial->operation_id, "");
  EXPECT_FALSE(parse_in_progress_leniently("{"));
  EXPECT_FALSE(parse_in_progress_leniently(R"({"rule_id": 3})"));
}

}  // namespace
