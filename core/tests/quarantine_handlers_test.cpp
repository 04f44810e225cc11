// The three item handlers: registry values and subtrees, Zone.Identifier streams and SQLite
// databases, on a registry store, extended attributes and databases in temporary folders.
#include <sqlite3.h>
#include <sys/xattr.h>

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/folder.h"
#include "platform/fs.h"
#include "quarantine/handlers.h"
#include "quarantine/operation.h"
#include "quarantine_fixture.h"
#include "registry.h"
#include "registry_address.h"
#include "registry_export.h"
#include "test_database.h"
#include "text.h"

namespace {

using namespace qv_test;
using qv::testing_support::row_count;

// Deleter for the Db handle: sqlite3_close_v2 is used so that closing still completes later if a
// statement is left unfinalized. It also accepts a null pointer.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// Opens or creates the database file. A failed open is only an EXPECT, so the test goes on.
// Whatever handle sqlite3_open handed back, even after an error, is still wrapped, so the closer
// releases it.
Db open_db(const fs::path& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  return Db(raw);
}

// Runs every semicolon-separated statement in sql, in order. On failure, sqlite's own message is
// added to the assertion output. sqlite3_free ignores the null that a successful run leaves in
// message.
void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
}

// Calls the three item handlers directly, with no whole operation. They share one encrypted
// payload folder (op/payload) and one entries log (op/entries.jsonl). The log is opened for
// appending, so lines from repeated calls within a test pile up.
class QuarantineHandlers : public QuarantineFixture {
 protected:
  void SetUp() override {
    // The base SetUp must run first. It creates temp_ and points TEMP at it, which the %TEMP%
    // targets below rely on.
    QuarantineFixture::SetUp();
    payload_ = base_ / "op" / "payload";
    fs::create_directories(payload_);
    auto file = qv::platform::File::open_append(base_ / "op" / "entries.jsonl");
    // An ASSERT inside SetUp ends the test before any body runs with a null log.
    ASSERT_TRUE(file);
    log_ = std::make_unique<qv::EntryLog>(std::move(*file));
    // The folder handle is opened only after create_directories, because the folder has to exist
    // by then. Tests that delete the folder must open a new handle.
    auto folder = qv::platform::Folder::open_path(payload_);
    ASSERT_TRUE(folder);
    payload_folder_.emplace(std::move(*folder));
  }
  // Reads the whole entries file back and parses each line. Comparing the result with a handler's
  // return value shows that every returned entry was also written to the log, in the same order.
  std::vector<qv::QuarantineEntry> log_lines() const {
    return qv::read_entries_lines(slurp(base_ / "op" / "entries.jsonl"));
  }

  // temp/db/x.sqlite with a table t holding ids 1 to 10.
  fs::path make_db() {
    // The database lies under temp_ so that the rule target %TEMP%\db\x.sqlite resolves to this
    // file.
    const fs::path path = temp_ / "db" / "x.sqlite";
    fs::create_directories(path.parent_path());
    Db db = open_db(path);
    // The recursive CTE counts i from 1 while i < 10, so t ends up holding exactly ten rows, with
    // ids 1 to 10.
    exec(db.get(), "CREATE TABLE t(id INTEGER); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10) INSERT INTO t SELECT i FROM n;");
    return path;
  }
  // Only id and action are set. The SQL handler reads its targets from the action.
  static qv::Rule sql_rule(std::vector<qv::SqlTarget> targets) {
    qv::Rule rule;
    rule.id = "test-sql";
    rule.action = qv::action::SqlDelete{std::move(targets)};
    return rule;
  }

  fs::path payload_;
  std::optional<qv::platform::Folder> payload_folder_;
  std::unique_ptr<qv::EntryLog> log_;
};

// Item numbers count only the items that are not excluded. Tracing the list: the unparsable
// address is 0, v1 is 1, the excluded item gets no number, "gone" is 2, QvTree is 3 and HKCU!kept
// is 4. Only numbers 1 and 3 are taken, which gives payloads 00001 and 00003.
TEST_F(QuarantineHandlers, RegistryValuesAndWholeKeysAreTakenAndSkippedItemsKeepTheirNumbers) {
  using qv::Hive;
  const qv::RegValue v1{"v1", 1, {'a', 0, 'b', 0}};
  const qv::RegValue kept{"kept", 4, {1, 2, 3, 4}};
  ASSERT_TRUE(qv::write_reg_value(Hive::HKCU, "Software\\QvTest", v1));
  ASSERT_TRUE(qv::write_reg_value(Hive::HKCU, "Software\\QvTest", kept));
  ASSERT_TRUE(qv::write_reg_value(Hive::HKCU, "Software\\QvTree", qv::RegValue{"top", 3, {9}}));
  ASSERT_TRUE(qv::write_reg_value(Hive::HKCU, "Software\\QvTree\\Sub", qv::RegValue{"deep", 3, {8, 7}}));
  // The subtree is exported before the handler runs, so its payload can later be compared with the
  // key as it was.
  const qv::RegSubtree tree_before = qv::export_reg_subtree(Hive::HKCU, "Software\\QvTree");

  const std::vector<qv::PlanItem> items = {
      item("pas une adresse", 1),                                               // 0: does not parse
      item(qv::format_registry_address(Hive::HKCU, "Software\\QvTest", "v1"), 42),  // 1: taken
      item("HKCU\\Software\\QvTest!x", 5, /*excluded=*/true),                   // no number
      item(qv::format_registry_address(Hive::HKCU, "Software\\QvTest", "gone"), 3),  // 2: missing
      item("HKCU\\Software\\QvTree", 77),                                       // 3: whole key
      item("HKCU!kept", 4),                                                      // 4: protected (root)
  };
  auto taken = qv::quarantine_registry_values(items, key(), *payload_folder_, *log_);
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), 2u);

  const qv::QuarantineEntry& value = (*taken)[0];
  // The payload name is the item's number padded to five digits, followed by __reg.enc.
  EXPECT_EQ(value.payload_name, "00001__reg.enc");
  EXPECT_EQ(value.bytes, 42u) << "the plan's figure, not the export's length";
  EXPECT_EQ(value.kind, qv::EntryKind::Registry);
  const auto value_json = open_payload(payload_, value);
  ASSERT_TRUE(value_json);
  // The plaintext of a value's payload is the JSON export of that single value. Its sha256 is what
  // the entry records.
  EXPECT_EQ(*value_json, qv::reg_export_to_json(qv::RegExport(v1)));
  EXPECT_EQ(value.sha256, qv::sha256_hex(*value_json));
  // Only the named value leaves the key. "kept" stays beside it.
  EXPECT_FALSE(qv::read_reg_value(Hive::HKCU, "Software\\QvTest", "v1"));
  EXPECT_TRUE(qv::read_reg_value(Hive::HKCU, "Software\\QvTest", "kept"));

  const qv::QuarantineEntry& subtree = (*taken)[1];
  EXPECT_EQ(subtree.payload_name, "00003__reg.enc");
  EXPECT_EQ(subtree.bytes, 77u);
  const auto subtree_json = open_payload(payload_, subtree);
  ASSERT_TRUE(subtree_json);
  // The whole-key payload parses back into an export equal to the one taken before. Both the key
  // and its Sub key are then gone.
  auto parsed = qv::reg_export_from_json(*subtree_json);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, qv::RegExport(tree_before));
  EXPECT_FALSE(qv::list_reg_values(Hive::HKCU, "Software\\QvTree"));
  EXPECT_FALSE(qv::list_reg_values(Hive::HKCU, "Software\\QvTree\\Sub"));

  // Exactly one payload file exists for each returned entry, so no file is left over from the
  // skipped items.
  EXPECT_EQ(count_entries(payload_), 2u);
  EXPECT_EQ(log_lines(), *taken);
}

// A whole key holding a protected key below it, at any depth and in any letter case, is left in
// place with everything in it, whatever the plan said: the store may have changed since. Its
// number is kept; a value of such a key and the other keys are taken.
TEST_F(QuarantineHandlers, AWholeKeyHoldingAProtectedKeyIsLeftInPlace) {
  using qv::Hive;
  struct Seeded {
    Hive hive;
    const char* key;
  };
  // The letter case is mixed on purpose (software\microsoft, EXPLORER, control). The protection
  // check has to match whatever the case.
  const Seeded seeded[] = {
      {Hive::HKLM, R"(software\microsoft\Cryptography)"},
      {Hive::HKLM, R"(SOFTWARE\Vendor)"},
      {Hive::HKLM, "SOFTWARE"},
      {Hive::HKLM, R"(HARDWARE\Description)"},
      {Hive::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\EXPLORER)"},
      {Hive::HKLM, R"(SYSTEM\ControlSet002\control\Lsa)"},
      {Hive::HKLM, R"(SYSTEM\ControlSet002\Hardware Profiles)"},
  };
  // Each seeded key gets a value "v". This lets the loop at the end tell which keys survived.
  for (const Seeded& s : seeded) ASSERT_TRUE(qv::write_reg_value(s.hive, s.key, qv::RegValue{"v", 3, {7}}));
  const qv::RegSubtree software = qv::export_reg_subtree(Hive::HKLM, "SOFTWARE");

  const std::vector<qv::PlanItem> items = {
      item(R"(HKLM\SOFTWARE)", 1),                   // 0: holds Microsoft\Cryptography
      item(R"(HKLM\HARDWARE)", 1),                   // 1: taken
      item(R"(HKCU\Software)", 1),                   // 2: holds the Explorer key
      item(R"(HKLM\SYSTEM\ControlSet002)", 1),       // 3: holds a control set's Control
      item(R"(HKLM\SYSTEM)", 1),                     // 4: the same, one level further up
      item(qv::format_registry_address(Hive::HKLM, "SOFTWARE", "v"), 1),  // 5: a value, taken
  };
  auto taken = qv::quarantine_registry_values(items, key(), *payload_folder_, *log_);
  ASSERT_TRUE(taken) << taken.error().message;
  std::vector<std::string> names;
  for (const auto& entry : *taken) names.push_back(entry.payload_name);
  // Only item 1 (HARDWARE) and item 5 (SOFTWARE's own value) are taken. Items 0, 2, 3 and 4 each
  // hold a protected key and leave their numbers unused.
  EXPECT_EQ(names, (std::vector<std::string>{"00001__reg.enc", "00005__reg.enc"}));
  EXPECT_EQ(count_entries(payload_), 2u);
  EXPECT_EQ(log_lines(), *taken);

  qv::RegSubtree software_left = software;
  // The expected SOFTWARE is the earlier snapshot with only its own values removed. All of its
  // subkeys must still be there.
  software_left.values.clear();  // only the value "v" of SOFTWARE itself was taken
  EXPECT_EQ(qv::export_reg_subtree(Hive::HKLM, "SOFTWARE"), software_left);
  for (const Seeded& s : seeded) {
    // Only two values are expected to be gone: "v" of the key SOFTWARE itself, and the one under
    // HARDWARE\Description. Every other seeded value must remain.
    const bool gone = std::string_view(s.key) == "SOFTWARE" || std::string_view(s.key).starts_with("HARDWARE");
    EXPECT_EQ(qv::read_reg_value(s.hive, s.key, "v").has_value(), !gone) << s.key;
  }
}

// An export that does not read back as it was written ends the handler before its key is
// removed; what the group took before stays taken.
TEST_F(QuarantineHandlers, RegistryExportThatDoesNotReadBackLeavesItsKeyAndSaysSo) {
  using qv::Hive;
  ASSERT_TRUE(qv::write_reg_value(Hive::HKCU, "Software\\First", qv::RegValue{"a", 3, {1}}));
  ASSERT_TRUE(qv::write_reg_value(Hive::HKCU, "Software\\Second", qv::RegValue{"b", 3, {2}}));
  ASSERT_TRUE(qv::write_reg_value(Hive::HKCU, "Software\\Third", qv::RegValue{"c", 3, {3}}));
  const std::vector<qv::PlanItem> items = {item("HKCU\\Software\\First", 1), item("HKCU\\Software\\Second", 1),
                                           item("HKCU\\Software\\Third", 1)};
  // The seam's before_verify receives each sealed payload's path after it is written and before it
  // is read back. This lets the test corrupt one payload on disk.
  qv::RegistryTakeSeam seam;
  seam.before_verify = [](const fs::path& payload) {
    // 00001 is the second item (Software\Second). The first item's payload is left intact, so that
    // item is taken normally.
    if (payload.filename() != "00001__reg.enc") return;
    std::string sealed = slurp(payload);
    // Toggling one bit in the middle of the sealed bytes is enough to make decryption or the
    // integrity check fail on read-back.
    sealed[sealed.size() / 2] ^= 0x20;  // what the disk gives back is not what was written
    std::ofstream(payload, std::ios::binary | std::ios::trunc) << sealed;
  };
  auto taken = qv::quarantine_registry_values(items, key(), *payload_folder_, *log_, seam);
  ASSERT_FALSE(taken);
  // The message names the item whose read-back failed, and it ends by saying that the key was left
  // in place.
  EXPECT_THAT(taken.error().message, ::testing::StartsWith(
      "export registre illisible à la relecture : HKCU\\Software\\Second (déchiffrement/intégrité échoué"));
  EXPECT_THAT(taken.error().message, ::testing::EndsWith("— clé laissée en place"));
  // Second was never removed and Third was never reached. First was removed before the failure,
  // and that removal stands.
  EXPECT_TRUE(qv::list_reg_values(Hive::HKCU, "Software\\Second")) << "never removed";
  EXPECT_TRUE(qv::list_reg_values(Hive::HKCU, "Software\\Third")) << "never looked at";
  EXPECT_FALSE(qv::list_reg_values(Hive::HKCU, "Software\\First")) << "taken before, and committed";
  // Only the first item has its line and its payload.
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_EQ(log_lines()[0].original_path, "HKCU\\Software\\First");
  EXPECT_EQ(count_entries(payload_), 1u);
}

// More items than one group: every group's removals are committed, items in plan order, the
// numbers kept; a value under a key taken earlier in the same group is gone with it.
TEST_F(QuarantineHandlers, RegistryItemsAreTakenInGroupsInPlanOrder) {
  using qv::Hive;
  std::vector<qv::PlanItem> items;
  qv::RegSubtree many;
  // 600 values make up items 0 to 599. Together with the two items added below, the plan has 602
  // items, more than one group.
  for (int i = 0; i < 600; ++i) {
    const std::string name = "v" + std::to_string(i);
    many.values.push_back(qv::RegValue{name, 3, {static_cast<uint8_t>(i)}});
    items.push_back(item(qv::format_registry_address(Hive::HKCU, "Software\\Many", name), 1));
  }
  // All 600 values are written in one import under Software\Many.
  ASSERT_TRUE(qv::import_reg_export(Hive::HKCU, "Software\\Many", qv::RegExport{many}));
  ASSERT_TRUE(qv::write_reg_value(Hive::HKCU, "Software\\Tree\\Sub", qv::RegValue{"x", 3, {5}}));
  // Item 600 is the whole key Tree. Item 601 is a value under Tree\Sub, which taking item 600 will
  // already have removed.
  items.push_back(item("HKCU\\Software\\Tree", 1));
  items.push_back(item(qv::format_registry_address(Hive::HKCU, "Software\\Tree\\Sub", "x"), 1));

  auto taken = qv::quarantine_registry_values(items, key(), *payload_folder_, *log_);
  ASSERT_TRUE(taken) << taken.error().message;
  // 601 entries are expected: the 600 values plus Tree. Item 601 finds nothing to read and is
  // skipped.
  ASSERT_EQ(taken->size(), 601u);
  EXPECT_EQ((*taken)[599].payload_name, "00599__reg.enc");
  EXPECT_EQ((*taken)[600].original_path, "HKCU\\Software\\Tree");
  // Removing all 600 values leaves Software\Many in place, with no values.
  EXPECT_TRUE(qv::list_reg_values(Hive::HKCU, "Software\\Many").value().empty());
  EXPECT_FALSE(qv::list_reg_values(Hive::HKCU, "Software\\Tree"));
  // The last item's value went with its key, earlier in the same group: nothing to read, skipped.
  EXPECT_EQ(log_lines().size(), 601u);
  EXPECT_EQ(count_entries(payload_), 601u);
  // Every payload, including those from later groups, opens with the fixture key and matches its
  // recorded hash.
  for (const qv::QuarantineEntry& entry : *taken) {
    const auto json = open_payload(payload_, entry);
    ASSERT_TRUE(json) << entry.payload_name;
    EXPECT_EQ(entry.sha256, qv::sha256_hex(*json));
  }
}

TEST_F(QuarantineHandlers, StreamsAreTakenFromFilesThatStayAndGoneStreamsAreSkipped) {
  const fs::path dl = temp_ / "dl";
  spit(dl / "a.exe", "program a");
  spit(dl / "b.zip", "archive b");
  spit(dl / "c.pdf", "document c");
  // The stream content is 26 bytes: "[ZoneTransfer]" is 14, each \r\n is 2, and "ZoneId=3" is 8,
  // so 14 + 2 + 8 + 2 = 26.
  mark_downloaded(dl / "a.exe", "[ZoneTransfer]\r\nZoneId=3\r\n");
  // An empty mark still counts as a stream. It is taken, with 0 bytes and an empty payload.
  mark_downloaded(dl / "b.zip", "");
  // c.pdf has no mark. It is item 1, so b.zip keeps number 2 and its payload is 00002.
  const std::vector<qv::PlanItem> items = {item(qv::path_text(dl / "a.exe")), item(qv::path_text(dl / "c.pdf")),
                                           item(qv::path_text(dl / "b.zip"))};

  auto taken = qv::quarantine_ads_streams(items, key(), *payload_folder_, *log_);
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), 2u);
  EXPECT_EQ((*taken)[0].payload_name, "00000__ads.enc");
  EXPECT_EQ((*taken)[0].bytes, 26u);
  EXPECT_EQ(open_payload(payload_, (*taken)[0]), "[ZoneTransfer]\r\nZoneId=3\r\n");
  EXPECT_EQ((*taken)[1].payload_name, "00002__ads.enc");
  EXPECT_EQ((*taken)[1].bytes, 0u);
  EXPECT_EQ(open_payload(payload_, (*taken)[1]), "");
  EXPECT_EQ((*taken)[1].kind, qv::EntryKind::Ads);
  for (const char* name : {"a.exe", "b.zip"}) EXPECT_FALSE(zone_of(dl / name)) << name;
  // Only the marks go. The files' own contents stay byte for byte.
  EXPECT_EQ(slurp(dl / "a.exe"), "program a");
  EXPECT_EQ(slurp(dl / "c.pdf"), "document c");
  EXPECT_EQ(log_lines().size(), 2u);
}

// A file given a second name after the plan keeps its stream: it is shared by every name.
TEST_F(QuarantineHandlers, AStreamOfAFileWithASecondNameStays) {
  const fs::path dl = temp_ / "dl";
  spit(dl / "a.exe", "program a");
  mark_downloaded(dl / "a.exe", "[ZoneTransfer]\r\nZoneId=3\r\n");
  // The second name is made before the handler runs. The stream belongs to the file, so removing
  // it would remove it under both names.
  fs::create_hard_link(dl / "a.exe", temp_ / "second-name.exe");
  auto taken = qv::quarantine_ads_streams({item(qv::path_text(dl / "a.exe"))}, key(), *payload_folder_, *log_);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_TRUE(taken->empty());
  EXPECT_EQ(zone_of(dl / "a.exe"), "[ZoneTransfer]\r\nZoneId=3\r\n");
  // No line is written for a stream that is left alone.
  EXPECT_TRUE(log_lines().empty());
}

// More marks than one group: every one is taken, in plan order, numbers kept past a skipped one.
TEST_F(QuarantineHandlers, MarksAreTakenInGroupsInPlanOrder) {
  const fs::path dl = temp_ / "dl";
  std::vector<qv::PlanItem> items;
  for (int i = 0; i < 300; ++i) {
    // The 300 files are spread over seven folders, d0 to d6, with i % 7 choosing the folder.
    const fs::path file = dl / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i));
    spit(file, "content");
    if (i != 150) mark_downloaded(file, "ZoneId=" + std::to_string(i));  // one mark gone since the plan
    items.push_back(item(qv::path_text(file)));
  }
  auto taken = qv::quarantine_ads_streams(items, key(), *payload_folder_, *log_);
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), 299u);
  EXPECT_EQ((*taken)[149].payload_name, "00149__ads.enc");
  // Item 150 has no mark, so the entry at position 150 is item 151, whose payload is 00151.
  EXPECT_EQ((*taken)[150].payload_name, "00151__ads.enc");
  EXPECT_EQ(log_lines().size(), 299u);
  EXPECT_EQ(count_entries(payload_), 299u);
  for (const qv::QuarantineEntry& entry : *taken) {
    // The first five characters of the payload name are the item number. This maps each entry back
    // to its plan item and its expected mark.
    const int i = std::stoi(entry.payload_name.substr(0, 5));
    EXPECT_EQ(entry.original_path, items[static_cast<size_t>(i)].path);
    EXPECT_EQ(open_payload(payload_, entry), "ZoneId=" + std::to_string(i));
    EXPECT_FALSE(zone_of(entry.original_path)) << entry.original_path;
  }
}

// Between a group's flush and its removals a mark may be rewritten, or its file given a second
// name: such a mark stays as it is now, its copy dropped, its line kept; the others go.
TEST_F(QuarantineHandlers, AMarkChangedOrLinkedBeforeItsRemovalStays) {
  const fs::path dl = temp_ / "dl";
  std::vector<qv::PlanItem> items;
  for (const char* name : {"a.exe", "b.zip", "c.pdf"}) {
    spit(dl / name, name);
    mark_downloaded(dl / name, std::string("ZoneId=3 ") + name);
    items.push_back(item(qv::path_text(dl / name)));
  }
  qv::MarkTakeSeam seam;
  // This runs after the group's copies and lines are written and before any mark is removed.
  // a.exe's mark changes, and c.pdf gains a second name outside dl.
  seam.before_removal = [&] {
    mark_downloaded(dl / "a.exe", "ZoneId=3 rewritten");
    fs::create_hard_link(dl / "c.pdf", base_ / "second-name.pdf");
  };
  auto taken = qv::quarantine_ads_streams(items, key(), *payload_folder_, *log_, seam);
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), 1u);
  // Only b.zip, item 1, is taken. The copies for a.exe and c.pdf are dropped, which leaves one
  // payload.
  EXPECT_EQ((*taken)[0].payload_name, "00001__ads.enc");
  EXPECT_FALSE(zone_of(dl / "b.zip"));
  EXPECT_EQ(zone_of(dl / "a.exe"), "ZoneId=3 rewritten");
  EXPECT_EQ(zone_of(dl / "c.pdf"), "ZoneId=3 c.pdf");
  EXPECT_EQ(count_entries(payload_), 1u);
  // All three lines remain in the log, so there are more log lines than returned entries.
  EXPECT_EQ(log_lines().size(), 3u);
}

// A file reached through two targets is listed twice: its mark is taken once, with one copy.
TEST_F(QuarantineHandlers, AMarkListedTwiceIsTakenOnce) {
  const fs::path file = temp_ / "dl" / "a.exe";
  spit(file, "program a");
  mark_downloaded(file, "ZoneId=3");
  // The same path appears as items 0 and 1. The result holds one entry and one payload file.
  auto taken = qv::quarantine_ads_streams({item(qv::path_text(file)), item(qv::path_text(file))}, key(),
                                          *payload_folder_, *log_);
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ(open_payload(payload_, (*taken)[0]), "ZoneId=3");
  EXPECT_EQ(count_entries(payload_), 1u);
  EXPECT_FALSE(zone_of(file));
}

TEST_F(QuarantineHandlers, WalDatabaseIsCheckpointedBeforeItsCopy) {
  const fs::path path = make_db();
  Db writer = open_db(path);
  // WAL mode with automatic checkpoints turned off keeps committed rows in the -wal file. The main
  // file alone does not hold them.
  exec(writer.get(), "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  // After this insert the database holds 12 rows: the 10 from make_db plus ids 11 and 12.
  exec(writer.get(), "INSERT INTO t VALUES (11), (12);");  // held in the log only
  ASSERT_GT(fs::file_size(path.string() + "-wal"), 0u);

  const auto items = std::vector<qv::PlanItem>{item(qv::path_text(path))};
  auto taken = qv::quarantine_sql_databases(items, sql_rule({{"%TEMP%\\db\\x.sqlite", {"DELETE FROM t"}}}),
                                            key(), *payload_folder_, *log_);
  // The writer connection stays open while the handler runs. It is closed before the results are
  // checked.
  writer.reset();
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), 1u);
  const qv::QuarantineEntry& entry = (*taken)[0];
  EXPECT_EQ(entry.payload_name, "00000__sqlbak.enc");
  EXPECT_EQ(entry.kind, qv::EntryKind::SqlBackup);
  const auto copy = open_payload(payload_, entry);
  ASSERT_TRUE(copy);
  // bytes is the size of the plaintext copy, unlike the registry handler, which records the plan's
  // figure.
  EXPECT_EQ(entry.bytes, copy->size());
  EXPECT_EQ(entry.sha256, qv::sha256_hex(*copy));
  spit(base_ / "copy.sqlite", *copy);
  // The copy restored to a separate file counts 12 rows, so the checkpoint brought the WAL rows
  // into it. The live database has 0 rows after DELETE FROM t.
  EXPECT_EQ(row_count(base_ / "copy.sqlite"), 12) << "the copy holds what the log held";
  EXPECT_EQ(row_count(path), 0);
}

TEST_F(QuarantineHandlers, DatabaseStatementCases) {
  struct Case {
    const char* name;
    std::vector<qv::SqlTarget> targets;
    bool entry;     // listed in the result, payload kept
    int rows_after;
  };
  const std::string db_target = "%TEMP%\\db\\x.sqlite";
  // Tracing the cases: with no matching target, nothing runs and 10 rows remain. In the second,
  // the glob matches nothing, the second target deletes ids 1 to 3 leaving 7 rows, and the third
  // target never runs. In the third, the DROP is refused before anything runs, so 10 rows remain.
  // In the fourth, id 1 is deleted, the second statement fails and the third never runs, leaving 9
  // rows.
  const std::vector<Case> cases = {
      {"no target resolves to the database", {{"%TEMP%\\db\\other.sqlite", {"DELETE FROM t"}}}, true, 10},
      {"only the first matching target's statements run",
       {{"%TEMP%\\nothing\\*.sqlite", {"DELETE FROM t"}},
        {db_target, {"DELETE FROM t WHERE id <= 3"}},
        {db_target, {"DELETE FROM t"}}},
       true, 7},
      {"a refused statement: nothing runs, the copy goes",
       {{db_target, {"DELETE FROM t WHERE id = 1", "DROP TABLE t"}}}, false, 10},
      {"the second of three fails: the first stays applied, the copy stays",
       {{db_target, {"DELETE FROM t WHERE id = 1", "DELETE FROM missing", "DELETE FROM t"}}}, true, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh database and an empty payload folder. The folder handle is
    // reopened because the old folder was removed. The log is not reset, hence lines_before.
    fs::remove_all(temp_ / "db");
    fs::remove_all(payload_);
    fs::create_directories(payload_);
    payload_folder_.emplace(std::move(*qv::platform::Folder::open_path(payload_)));
    const fs::path path = make_db();
    // The bytes before any statement runs are what the copy must hold.
    const std::string before = slurp(path);
    const size_t lines_before = log_lines().size();

    auto taken = qv::quarantine_sql_databases({item(qv::path_text(path))}, sql_rule(c.targets), key(), *payload_folder_, *log_);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->size(), c.entry ? 1u : 0u);
    EXPECT_EQ(count_entries(payload_), c.entry ? 1u : 0u);
    // Every case adds exactly one line, even the case whose copy is removed.
    EXPECT_EQ(log_lines().size(), lines_before + 1) << "the line stays in every case";
    EXPECT_EQ(row_count(path), c.rows_after);
    if (c.entry) {
      EXPECT_EQ(open_payload(payload_, (*taken)[0]), before);
    }
  }
}

TEST_F(QuarantineHandlers, ADatabaseWithASecondNameIsLeftAsItIs) {
  // The second name lies outside the allowed folders: cleaning the file would clean it there too.
  const fs::path path = make_db();
  // The second name lies under base_, outside temp_.
  fs::create_hard_link(path, base_ / "elsewhere.sqlite");
  const std::string before = slurp(path);
  auto taken = qv::quarantine_sql_databases({item(qv::path_text(path))},
                                            sql_rule({{"%TEMP%\\db\\x.sqlite", {"DELETE FROM t"}}}), key(),
                                            *payload_folder_, *log_);
  ASSERT_TRUE(taken) << taken.error().message;
  EXPECT_TRUE(taken->empty());
  EXPECT_EQ(count_entries(payload_), 0u);
  EXPECT_TRUE(log_lines().empty()) << "nothing is written for it";
  EXPECT_EQ(slurp(base_ / "elsewhere.sqlite"), before);
  // The link count stays at 2, so the handler neither replaced nor unlinked the file.
  EXPECT_EQ(fs::hard_link_count(path), 2u);
}

TEST_F(QuarantineHandlers, PayloadFailureOnTheThirdItemLeavesTheOperationInterrupted) {
  const fs::path dl = temp_ / "dl";
  std::vector<qv::PlanItem> items;
  for (int i = 0; i < 5; ++i) {
    const fs::path file = dl / ("f" + std::to_string(i));
    spit(file, "content");
    mark_downloaded(file, "ZoneId=" + std::to_string(i));
    items.push_back(item(qv::path_text(file)));
  }
  qv::Rule rule;
  rule.id = "test-ads";
  // The rule's action removes streams under %TEMP%\dl. That folder resolves to dl through TEMP.
  rule.action = qv::action::RemoveAds{{qv::AdsTarget{"%TEMP%\\dl", true}}};
  const qv::Plan plan = plan_of(items, "op-ads-1");
  // The operation's folder is the quarantine root joined with the plan's operation_id.
  const fs::path op = quarantine_ / plan.operation_id;
  // A directory sits where item 2's payload file would go, so creating that file fails because the
  // path already exists.
  fs::create_directories(op / "payload" / qv::ads_payload_name(2));  // the third payload cannot be written

  auto outcome = qv::quarantine_operation(plan, rule, quarantine_);
  ASSERT_FALSE(outcome);
  // The error is the payload path followed by the OS error text.
  EXPECT_EQ(outcome.error().message,
            (op / "payload" / qv::ads_payload_name(2)).string() + ": File exists (os error 17)");
  // A failed operation keeps inprogress.json and writes no manifest.json.
  EXPECT_TRUE(fs::exists(op / "inprogress.json"));
  EXPECT_FALSE(fs::exists(op / "manifest.json"));
  const auto lines = qv::read_entries_lines(slurp(op / "entries.jsonl"));
  // Items 0 and 1 were written and logged before the failure. Items 2 to 4 have no line.
  ASSERT_EQ(lines.size(), 2u);
  for (int i = 0; i < 5; ++i) {
    const auto zone = zone_of(dl / ("f" + std::to_string(i)));
    // The first two marks are gone and their payloads open to the original content. The remaining
    // three marks are untouched.
    if (i < 2) {
      EXPECT_FALSE(zone) << i;
      EXPECT_EQ(open_payload(op / "payload", lines[static_cast<size_t>(i)]), "ZoneId=" + std::to_string(i));
    } else {
      EXPECT_EQ(zone, "ZoneId=" + std::to_string(i)) << i;
    }
  }
}

}  // namespace
