#include "quarantine/records.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

QuarantineEntry sample_entry() {
  QuarantineEntry e;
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
const std::string kSamplePathJson = R"("\\\\?\\C:\\Users\\zoé\\\"q\"\t\u0001\u001f)" "\x7f" R"(.txt")";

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
  EXPECT_EQ(serialize_entry_line(sample_entry()),
            R"({"original_path":)" + kSamplePathJson +
                R"(,"payload_name":"00007__zoé.txt.enc","bytes":18446744073709551615,"sha256":")" +
                std::string(64, 'a') +
                R"(","encrypted":true,"kind":"sql_backup","moved_unix":1700000001,"status":"quarantined"})");
}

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
            "      \"original_path\": " + kSamplePathJson + ",\n"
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

TEST(RecordsWriteTest, InvalidUtf8IsReplacedNotThrown) {
  QuarantineEntry e;
  e.original_path = "a\xff" "b";
  EXPECT_NE(serialize_entry_line(e).find("\"a\xEF\xBF\xBD" "b\""), std::string::npos);
}

// ---- names ----

TEST(RecordsNamesTest, PayloadNames) {
  EXPECT_EQ(file_payload_name(0, "/home/u/a.txt"), "00000__a.txt.enc");
  EXPECT_EQ(file_payload_name(7, "/tmp/data_1"), "00007__data_1.enc");
  EXPECT_EQ(file_payload_name(42, "/"), "00042__fichier.enc");
  EXPECT_EQ(ads_payload_name(3), "00003__ads.enc");
  EXPECT_EQ(sql_backup_payload_name(12), "00012__sqlbak.enc");
  EXPECT_EQ(registry_payload_name(99999), "99999__reg.enc");
  EXPECT_EQ(registry_payload_name(100000), "100000__reg.enc");
  EXPECT_EQ(registry_payload_name(123456), "123456__reg.enc");
}

TEST(RecordsNamesTest, OriginalFileName) {
  struct Case {
    std::string path;
    std::string name;
  };
  for (const Case& c : {Case{"/home/u/a.txt", "a.txt"}, Case{"a.txt", "a.txt"}, Case{"/home/u/dir/", "dir"},
                        Case{"/home/u/dir/.", "dir"}, Case{"/home/u/..", "fichier"}, Case{"/", "fichier"},
                        Case{"", "fichier"}, Case{".", "fichier"}, Case{"/x/caf\xC3\xA9", "caf\xC3\xA9"},
                        Case{"/x/bad\xFFname", "bad\xEF\xBF\xBDname"}, Case{"/x/a\\b", "a\\b"}}) {
    EXPECT_EQ(original_file_name(c.path), c.name) << c.path;
  }
}

// ---- files ----

class RecordsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-records-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(RecordsFileTest, WriteManifestTruncatesInPlace) {
  const fs::path file = root_ / "manifest.json";
  ASSERT_TRUE(platform::write_file(file, std::string(5000, 'x')));
  const Manifest m = sample_manifest();
  ASSERT_TRUE(write_manifest(root_, m));
  EXPECT_EQ(slurp(file), serialize_manifest(m));
}

TEST_F(RecordsFileTest, WriteManifestGivesTheSystemError) {
  auto status = write_manifest(root_ / "missing", sample_manifest());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "No such file or directory (os error 2)");
}

}  // namespace
