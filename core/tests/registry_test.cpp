// Registry values, subtrees, export JSON, addresses and key patterns, over a real store.
#include "registry.h"
#include "registry_address.h"
#include "registry_export.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <filesystem>
#include <string>
#include <vector>

#include "test_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text both read and delete return for an absent key or value, the same one hresult_text gives
// for 0x80070002.
constexpr const char* NOT_FOUND = "The system cannot find the file specified. (0x80070002)";

// Widens each ASCII character to two bytes, low byte first, then adds a two-byte zero per
// terminator. So "ab" gives {97,0,98,0,0,0}, and ("x", 2) gives {120,0,0,0,0,0}.
std::vector<uint8_t> utf16(std::string_view ascii, int terminators = 1) {
  std::vector<uint8_t> out;
  for (const char c : ascii) out.insert(out.end(), {static_cast<uint8_t>(c), 0});
  for (int i = 0; i < terminators; ++i) out.insert(out.end(), {0, 0});
  return out;
}

// The base class constructs root_ before this class's members, so env_ can place the store
// directly in the test's temporary tree.
class RegistryTest : public qv::testing_support::TempTreeTest {
 protected:
  // An ASSERT inside this void helper returns only from the helper, so the calling test continues
  // after a failed write.
  static void put(Hive hive, std::string_view key, RegValue value) {
    auto status = write_reg_value(hive, key, value);
    ASSERT_TRUE(status.has_value()) << status.error().message;
  }
  static std::vector<std::string> names(const std::vector<RegValue>& values) {
    std::vector<std::string> out;
    for (const auto& value : values) out.push_back(value.name);
    return out;
  }

  qv::testing_support::ScopedEnv env_{"QUORVANE_REGISTRY", (root_ / "registry.db").string()};
};

// ---- Values

TEST_F(RegistryTest, EveryKindKeepsNumberAndBytesThroughExportJsonAndImport) {
  // Every kind number is present, including unlisted ones, an empty-data value, a doubly
  // terminated string and the default value with the empty name.
  const std::vector<RegValue> values{
      {"none", 0, {}},
      {"Last", 1, utf16("ab")},
      {"twice-ended", 1, utf16("x", 2)},
      {"dword", 4, {1, 0, 0, 0}},
      {"multi", 7, {97, 0, 0, 0, 98, 0, 0, 0, 0, 0}},
      {"qword", 11, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"odd", 4242, {0, 255, 0}},
      {"top", 0xFFFFFFFFu, {7}},
      {"", 1, utf16("default")},
  };
  for (const auto& value : values) put(Hive::HKCU, "Software\\Kinds", value);

  for (const auto& value : values) {
    auto read = read_reg_value(Hive::HKCU, "Software\\Kinds", value.name);
    ASSERT_TRUE(read.has_value()) << value.name;
    EXPECT_EQ(*read, value);
  }
  // Listing returns values in the order they were written, so the whole vector compares equal.
  EXPECT_EQ(list_reg_values(Hive::HKCU, "Software\\Kinds").value(), values);

  // Each value as a Value export, through JSON, written back into a fresh key.
  for (const auto& value : values) {
    // Each value goes through its own export, JSON text and parse, then is imported into
    // HKU\\Copy, which does not exist before the first import.
    const auto json = reg_export_to_json(RegExport{value});
    auto back = reg_export_from_json(json);
    ASSERT_TRUE(back.has_value()) << json << ": " << back.error().message;
    EXPECT_EQ(std::get<RegValue>(*back), value);
    ASSERT_TRUE(import_reg_export(Hive::HKU, "Copy", *back).has_value());
  }
  EXPECT_EQ(list_reg_values(Hive::HKU, "Copy").value(), values);
}

// The empty name is not implicitly present: a key with no default value reports it as not found,
// just like a missing value or key.
TEST_F(RegistryTest, NotFoundErrorsCarryTheSystemText) {
  put(Hive::HKCU, "Software\\App", {"present", 4, {1, 0, 0, 0}});
  const struct {
    const char* key;
    const char* name;
  } cases[] = {{"Software\\App", "absent"}, {"Software\\Missing", "present"}, {"Software\\App", ""}};
  for (const auto& c : cases) {
    auto read = read_reg_value(Hive::HKCU, c.key, c.name);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, NOT_FOUND) << c.key << "!" << c.name;
    auto removed = delete_reg_value(Hive::HKCU, c.key, c.name);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().message, NOT_FOUND);
  }
  EXPECT_EQ(list_reg_values(Hive::HKCU, "Software\\Missing").error().message, NOT_FOUND);
  EXPECT_EQ(list_reg_subkeys(Hive::HKCU, "Software\\Missing").error().message, NOT_FOUND);
  EXPECT_EQ(delete_reg_tree(Hive::HKCU, "Software\\Missing").error().message, NOT_FOUND);
}

// Reading returns the name as spelled in the request, under any ASCII case, with the stored kind
// and bytes.
TEST_F(RegistryTest, ReadValueCarriesTheNameAskedFor) {
  put(Hive::HKCU, "Software\\Case", {"LastVisited", 1, {97, 0, 0, 0}});
  for (const char* asked : {"LastVisited", "lastvisited", "LASTVISITED", "lAsTvIsItEd"}) {
    EXPECT_EQ(read_reg_value(Hive::HKCU, "software\\CASE", asked).value(), (RegValue{asked, 1, {97, 0, 0, 0}}))
        << asked;
  }
  // Listing shows the name as stored.
  EXPECT_THAT(names(list_reg_values(Hive::HKCU, "Software\\Case").value()), ElementsAre("LastVisited"));
}

TEST_F(RegistryTest, DeleteValueAndTree) {
  put(Hive::HKCU, "A", {"keep", 1, {}});
  put(Hive::HKCU, "A", {"drop", 1, {}});
  put(Hive::HKCU, "A\\B\\C", {"deep", 3, {1}});
  // Value deletion folds case, so "DROP" removes "drop".
  ASSERT_TRUE(delete_reg_value(Hive::HKCU, "A", "DROP").has_value());
  EXPECT_THAT(names(list_reg_values(Hive::HKCU, "A").value()), ElementsAre("keep"));
  ASSERT_TRUE(delete_reg_tree(Hive::HKCU, "A\\B").has_value());
  // Deleting A\\B takes C with it, and A keeps only its own values.
  EXPECT_THAT(list_reg_subkeys(Hive::HKCU, "A").value(), IsEmpty());
  EXPECT_EQ(read_reg_value(Hive::HKCU, "A\\B\\C", "deep").error().message, NOT_FOUND);
}

// ---- Subtrees

TEST_F(RegistryTest, SubtreeSizeAndExportOfAMissingKey) {
  // A missing key has size 0 and exports as an empty subtree, with no error.
  EXPECT_EQ(reg_subtree_size(Hive::HKLM, "SOFTWARE\\Nothing"), 0u);
  EXPECT_EQ(export_reg_subtree(Hive::HKLM, "SOFTWARE\\Nothing"), RegSubtree{});
  EXPECT_EQ(reg_export_to_json(RegExport{export_reg_subtree(Hive::HKLM, "X")}),
            R"({"Subtree":{"values":[],"subkeys":[]}})");

  put(Hive::HKLM, "SOFTWARE\\Sized", {"four", 4, {1, 0, 0, 0}});
  put(Hive::HKLM, "SOFTWARE\\Sized\\Sub", {"name-not-counted", 3, {1, 2, 3}});
  put(Hive::HKLM, "SOFTWARE\\Sized\\Sub\\Deeper", {"", 0, {}});
  // Only data bytes count: 4 + 3 + 0 = 7. Neither value names nor key names add anything.
  EXPECT_EQ(reg_subtree_size(Hive::HKLM, "SOFTWARE\\Sized"), 7u);
}

TEST_F(RegistryTest, SubtreeGoesThroughExportJsonAndImportIntoAnotherKey) {
  const std::string src = "Software\\Vendor\\App";
  put(Hive::HKCU, src, {"", 1, utf16("root default")});
  put(Hive::HKCU, src, {"Shared", 4, {2, 0, 0, 0}});
  put(Hive::HKCU, src + "\\Recent", {"MRUList", 1, utf16("ba")});
  put(Hive::HKCU, src + "\\Recent", {"a", 3, {}});
  put(Hive::HKCU, src + "\\Recent\\Deep\\Deeper", {"n", 4242, {9}});
  // Importing an empty subtree still creates the key, so "Empty" shows up in the export below.
  ASSERT_TRUE(import_reg_export(Hive::HKCU, src + "\\Empty", RegExport{RegSubtree{}}).has_value());

  const RegSubtree exported = export_reg_subtree(Hive::HKCU, src);
  // Subkeys are exported in name order: "Empty" before "Recent", though "Recent" was made first.
  ASSERT_EQ(exported.subkeys.size(), 2u);
  EXPECT_EQ(exported.subkeys[0].first, "Empty");
  EXPECT_EQ(exported.subkeys[1].first, "Recent");
  // UTF-16 "root default" is 12 × 2 + 2 = 26 bytes, "Shared" 4, "ba" 6, "a" 0, and "n" 1, for 37
  // bytes.
  EXPECT_EQ(reg_subtree_size(Hive::HKCU, src), 26u + 4u + 6u + 0u + 1u);

  const std::string json = reg_export_to_json(RegExport{exported});
  // The writer emits no spaces, tabs or newlines at all.
  EXPECT_EQ(json.find_first_of(" \n\t"), std::string::npos);
  auto read_back = reg_export_from_json(json);
  ASSERT_TRUE(read_back.has_value()) << read_back.error().message;
  EXPECT_EQ(std::get<RegSubtree>(*read_back), exported);

  // The target has extra values, one of the same name, and missing parents.
  const std::string dst = "Restore\\Under\\New";
  put(Hive::HKCR, dst, {"Extra", 1, utf16("stays")});
  // "shared" differs from the source's "Shared" only in case.
  put(Hive::HKCR, dst, {"shared", 4, {0xFF, 0, 0, 0}});
  put(Hive::HKCR, dst + "\\Recent", {"Other", 3, {5}});
  // Import merges into the existing key. It replaces the bytes of the case-folded "shared" but
  // keeps the target's spelling and position, and it creates the missing parents "Restore\\Under".
  ASSERT_TRUE(import_reg_export(Hive::HKCR, dst, *read_back).has_value());

  // The extra value keeps its place; the value of the same name is replaced in place.
  EXPECT_EQ(list_reg_values(Hive::HKCR, dst).value(),
            (std::vector<RegValue>{{"Extra", 1, utf16("stays")}, {"shared", 4, {2, 0, 0, 0}}, {"", 1, utf16("root default")}}));
  // In a merged subkey, the target's own values stay first and the imported ones follow in export
  // order.
  EXPECT_THAT(names(list_reg_values(Hive::HKCR, dst + "\\Recent").value()), ElementsAre("Other", "MRUList", "a"));
  EXPECT_EQ(read_reg_value(Hive::HKCR, dst + "\\Recent\\Deep\\Deeper", "n").value(), (RegValue{"n", 4242, {9}}));
  EXPECT_TRUE(list_reg_values(Hive::HKCR, dst + "\\Empty").value().empty());

  // A Value export whose key is gone recreates it.
  ASSERT_TRUE(delete_reg_tree(Hive::HKCR, "Restore").has_value());
  // A single-value import creates the whole missing path.
  ASSERT_TRUE(import_reg_export(Hive::HKCR, "Restore\\Again", RegExport{RegValue{"v", 1, {}}}).has_value());
  EXPECT_EQ(read_reg_value(Hive::HKCR, "Restore\\Again", "v").value(), (RegValue{"v", 1, {}}));
}

// ---- Export JSON

TEST_F(RegistryTest, JsonTextIsCompactWithFixedKeyOrder) {
  // A single value is wrapped in "Value", with fields always in the order name, kind, data, and
  // data written as decimal bytes.
  EXPECT_EQ(reg_export_to_json(RegExport{RegValue{"Last", 1, utf16("ab")}}),
            R"({"Value":{"name":"Last","kind":1,"data":[97,0,98,0,0,0]}})");
  RegSubtree subtree;
  subtree.values.push_back({"N", 4, {1, 0, 0, 0}});
  subtree.subkeys.emplace_back("S", RegSubtree{});
  // Subkeys are written as [name, export] pairs, with each nested tree wrapped again in
  // {"Subtree":...}.
  EXPECT_EQ(reg_export_to_json(RegExport{subtree}),
            R"({"Subtree":{"values":[{"name":"N","kind":4,"data":[1,0,0,0]}],)"
            R"("subkeys":[["S",{"Subtree":{"values":[],"subkeys":[]}}]]}})");
  EXPECT_EQ(reg_export_to_json(RegExport{RegValue{"", 0, {}}}), R"({"Value":{"name":"","kind":0,"data":[]}})");
}

TEST_F(RegistryTest, JsonStringEscapes) {
  const std::string name = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f", 14) + std::string(1, '\0') + "\xC3\xA9";
  EXPECT_EQ(reg_export_to_json(RegExport{RegValue{name, 1, {}}}),
            "{\"Value\":{\"name\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\\u0000\xC3\xA9\",\"kind\":1,\"data\":[]}}");
  // The escaped text reads back to the original bytes, NUL included.
  auto back = reg_export_from_json(reg_export_to_json(RegExport{RegValue{name, 1, {}}}));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(std::get<RegValue>(*back).name, name);
}

TEST(RegistryExportJson, ReadingIsTolerantInTheUsualWay) {
  const struct {
    const char* json;
    RegExport expected;
  } cases[] = {
      {R"({"Value":{"data":[1,2],"kind":3,"name":"n"}})", RegValue{"n", 3, {1, 2}}},
      {" {\n \"Value\" : { \"name\" : \"n\" , \"extra\" : {\"x\":[1,{}]}, \"kind\" : 4294967295 , \"data\" : [ ] } } \n",
       RegValue{"n", 0xFFFFFFFFu, {}}},
      {R"({"Value":["n",7,[0,255]]})", RegValue{"n", 7, {0, 255}}},
      {R"({"Subtree":{"subkeys":[],"more":null,"values":[{"name":"","kind":1,"data":[0,0]}]}})",
       RegSubtree{{{"", 1, {0, 0}}}, {}}},
      {R"({"Subtree":[[["a",1,[]]],[["S",{"Subtree":[[],[]]}]]]})",
       RegSubtree{{{"a", 1, {}}}, {{"S", RegSubtree{}}}}},
      {R"({"Value":{"name":"\u00e9\"\\\/\n","kind":1,"data":[]}})", RegValue{"\xC3\xA9\"\\/\n", 1, {}}},
  };
  for (const auto& c : cases) {
    auto read = reg_export_from_json(c.json);
    ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.json;
  }
}

// The column is where the problem is detected. For the missing kind, column 31 is the inner
// closing brace; for the duplicate, column 46 is the closing quote of the second "data".
TEST(RegistryExportJson, ReadingRefusals) {
  const struct {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"Value":{"name":"a","data":[]}})", "missing field `kind` at line 1 column 31"},
      {R"({"Value":{"name":"a","kind":1,"data":[],"data":[]}})", "duplicate field `data` at line 1 column 46"},
      {R"({"Value":{"name":"a","kind":-1,"data":[]}})", "invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {R"({"Value":{"name":"a","kind":4294967296,"data":[]}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {R"({"Value":{"name":"a","kind":1,"data":[256]}})", "invalid value: integer `256`, expected u8 at line 1 column 41"},
      // A bare member word: placed just after it, like every other reading failure.
      {R"("Value")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"("Subtree")", "invalid type: unit variant, expected struct variant at line 1 column 9"},
      {R"(  "Value"  )", "invalid type: unit variant, expected newtype variant at line 1 column 9"},
      {R"({"Other":{}})", "unknown variant `Other`, expected `Value` or `Subtree` at line 1 column 8"},
      {R"({"Value":5})", "invalid type: integer `5`, expected struct RegValue at line 1 column 10"},
      {R"({"Subtree":5})", "invalid type: integer `5`, expected struct variant RegExport::Subtree at line 1 column 12"},
      {R"({"Subtree":{"subkeys":[]}})", "missing field `values` at line 1 column 25"},
      {R"({"Value":{"name":"a","kind":1,"data":[]}} x)", "trailing characters at line 1 column 43"},
  };
  for (const auto& c : cases) {
    auto read = reg_export_from_json(c.json);
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error().message, c.message) << c.json;
  }
  // Refused without a fixed text here: two members, a short subkey pair, a pair with a third item.
  for (const char* json : {R"({"Value":{"name":"a","kind":1,"data":[]},"Subtree":[[],[]]})",
                           R"({"Subtree":{"values":[],"subkeys":[["S"]]}})",
                           R"({"Subtree":{"values":[],"subkeys":[["S",{"Subtree":[[],[]]},1]]}})",
                           R"({"Subtree":{"values":[],"subkeys":[{"S":{"Subtree":[[],[]]}}]}})", "", "{}"}) {
    // The empty text and the empty object are refused as well.
    EXPECT_FALSE(reg_export_from_json(json).has_value()) << json;
  }
}

// ---- Export JSON as a stream

// The text a value's export must have, built here byte by byte.
std::string expected_value_json(const RegValue& value) {
  // No escaping is done, so this matches the writer only for names with no character needing an
  // escape, such as "Big".
  std::string text = "{\"Value\":{\"name\":\"" + value.name + "\",\"kind\":" + std::to_string(value.kind) + ",\"data\":[";
  for (size_t i = 0; i < value.data.size(); ++i) text += (i ? "," : "") + std::to_string(value.data[i]);
  return text + "]}}";
}

// `text` handed out as a stream's source; `piece` (when given) bounds each call's share by the
// call's number.
TextSource source_of(const std::string& text, std::function<size_t(size_t)> piece = {}) {
  // The closure holds text by reference, so the string must outlive the source. Each call copies
  // the smallest of the room, the remainder and piece(call), and returns 0 once at reaches the
  // end.
  return [&text, piece = std::move(piece), at = size_t{0}, call = size_t{0}](std::span<char> room) mutable -> Result<size_t> {
    size_t take = std::min(room.size(), text.size() - at);
    if (piece) take = std::min(take, piece(call++));
    std::memcpy(room.data(), text.data() + at, take);
    at += take;
    return take;
  };
}

// A writer of the export's text that appends it to `out`.
RegExportWriter writer_into(std::string& out) {
  // Captures out by reference, so the string must outlive the writer.
  return RegExportWriter([&out](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
}

// A value larger than every buffer of the stream (text pieces of 256 KiB, data blocks of 1 MiB)
// goes through the writer and the stream reader byte for byte, read in small uneven pieces.
TEST(RegistryExportStream, ValueLargerThanTheBuffersRoundTripsByteForByte) {
  // Three full MiB plus 17 bytes, so the last data block is partial. The fill mixes i*131 with
  // i/977 so the byte pattern does not repeat with a short period.
  RegValue big{"Big", 3, std::vector<uint8_t>(3 * 1024 * 1024 + 17)};
  for (size_t i = 0; i < big.data.size(); ++i) big.data[i] = static_cast<uint8_t>((i * 131 + i / 977) & 0xFF);
  const std::string json = reg_export_to_json(RegExport{big});
  ASSERT_EQ(json, expected_value_json(big));

  // Piece sizes run 1 + (call × 7919) mod 70000: 1, then 7920, then 15839, so reads break numbers
  // and escapes at shifting places.
  const TextSource source = source_of(json, [](size_t call) { return size_t{1} + (call * 7919) % 70000; });
  std::string again;
  RegExportWriter writer = writer_into(again);
  // The copy turns the reader's events back into writer calls, and finish must follow the read
  // before the text in again is complete.
  RegExportCopy copy(writer);
  ASSERT_TRUE(read_reg_export_stream(source, copy).has_value());
  ASSERT_TRUE(writer.finish());
  EXPECT_TRUE(again == json);
  auto back = reg_export_from_json(json);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(std::get<RegValue>(*back) == big);
}

// Every form a byte of the data may take, at the start, in the middle and at the end of a long
// array (the stream reader has a fast path for long runs): taken exactly when the whole-text
// reader takes it, with the same bytes.
TEST(RegistryExportStream, ByteFormsAgreeWithTheWholeTextReader) {
  // A run of 16 valid bytes surrounds each tried form, putting it at the start, in the middle and
  // at the end of a long array.
  const std::string run = "1,22,255,0,9,10,99,100,199,200,249,250,254,7,7,7";
  for (const std::string form : {"0", "9", "10", "99", "100", "255", "256", "300", "999", "1000", "00", "01", "007",
                                 "-1", "1.0", "1e2", "2E1", "+1", "0x1", "\"1\"", " 5 ", "5 ,6", "", "1,,2", "[1]",
                                 "null", "true", "2\x00", "\xC3\xA9", ":", "/", "12a"}) {
    for (const std::string& data : {form + "," + run, run + "," + form + "," + run, run + "," + form}) {
      const std::string json = R"({"Value":{"name":"v","kind":3,"data":[)" + data + "]}}";
      SCOPED_TRACE(json);
      const auto whole = read_reg_export_whole(json);
      std::string again;
      RegExportWriter writer = writer_into(again);
      RegExportCopy copy(writer);
      const bool taken = read_reg_export_stream(source_of(json), copy).has_value() && writer.finish().has_value();
      EXPECT_EQ(taken, whole.has_value());
      // Where both readers accept, the stream's re-written text must equal the writer's form of
      // the whole-text result.
      if (taken && whole) {
        EXPECT_EQ(again, reg_export_to_json(*whole));
      }
    }
  }
}

// A subtree far deeper than the whole-text reader's nesting limit reads back through the stream.
TEST(RegistryExportStream, SubtreesOfAnyDepthReadBack) {
  // Only depths above 31 must fail the whole-text reader; depth 31 is checked only through the
  // stream.
  for (const size_t depth : {31u, 40u, 2000u}) {
    RegSubtree root;
    RegSubtree* at = &root;
    for (size_t level = 0; level < depth; ++level) {
      at->values.push_back(RegValue{"level", 4, {static_cast<uint8_t>(level), 0, 0, 0}});
      at->subkeys.emplace_back("L" + std::to_string(level), RegSubtree{});
      // at points into the newest subkey. Only that deeper node's vector grows afterwards, so the
      // pointer stays valid.
      at = &std::get<RegSubtree>(at->subkeys.back().second);
    }
    at->values.push_back(RegValue{"bottom", 1, utf16("end")});
    const std::string json = reg_export_to_json(RegExport{root});
    auto back = reg_export_from_json(json);
    ASSERT_TRUE(back.has_value()) << depth << ": " << back.error().message;
    EXPECT_TRUE(std::get<RegSubtree>(*back) == root) << depth;
    // Writing the read-back tree gives exactly the original text.
    EXPECT_EQ(reg_export_to_json(*back), json);
    if (depth > 31) {
      auto whole = read_reg_export_whole(json);
      ASSERT_FALSE(whole.has_value());
      EXPECT_THAT(whole.error().message, ::testing::StartsWith("recursion limit exceeded"));
    }
    // Taken apart one level at a time: a deep tree must not be freed by recursion either.
    while (!root.subkeys.empty()) {
      RegSubtree below = std::move(std::get<RegSubtree>(root.subkeys.back().second));
      root = std::move(below);
    }
  }
}

// Random exports in the writer's form, with white space and damage: whenever the stream reader
// takes a text, the whole-text reader takes it too and reads the same export; and
// reg_export_from_json always answers as the whole-text reader does.
TEST(RegistryExportStream, StreamReaderAgreesWithTheWholeTextReader) {
  // A fixed seed makes any failing text repeat on every run.
  std::mt19937 random(20261215);
  const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  // The names exercise escapes, an embedded NUL, multi-byte UTF-8 and control bytes.
  const std::vector<std::string> names = {"", "a", "Last", "q\"b", "back\\slash", "tab\tnl\n", std::string("nul\0x", 5),
                                          "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80", "\x01\x1f", "slash/"};
  // Builds zero to two values per level, each with a random 32-bit kind and zero to four data
  // bytes, or up to 47 bytes one time in four. Below depth 0 there are no subkeys.
  std::function<RegSubtree(int)> make = [&](int depth) {
    RegSubtree tree;
    for (size_t i = pick(3); i > 0; --i) {
      RegValue value{names[pick(names.size())], static_cast<uint32_t>(random()), {}};
      // Now and then a longer run of bytes, so that damage lands inside the reader's fast path.
      for (size_t n = pick(4) == 0 ? pick(48) : pick(5); n > 0; --n) value.data.push_back(static_cast<uint8_t>(random()));
      tree.values.push_back(std::move(value));
    }
    if (depth > 0) {
      for (size_t i = pick(3); i > 0; --i) {
        if (pick(4) == 0) {
          // One subkey in four holds a Value export rather than a subtree, since either form may
          // follow a subkey name.
          tree.subkeys.emplace_back(names[pick(names.size())], RegValue{names[pick(names.size())], 1, {7}});
        } else {
          tree.subkeys.emplace_back(names[pick(names.size())], make(depth - 1));
        }
      }
    }
    return tree;
  };
  // Noise is drawn from JSON structure, digits, escape and number characters, so damage often
  // still looks like JSON.
  const std::string noise = " \t\n\r,:[]{}\"\\0123456789e.-xu";
  size_t streamed = 0;
  for (int round = 0; round < 3000; ++round) {
    // One round in four uses a lone value export; the rest use a subtree up to depth 4.
    const RegExport exported = pick(4) == 0 ? RegExport{RegValue{names[pick(names.size())], 5, {1, 2, 255}}}
                                            : RegExport{make(4)};
    std::string json = reg_export_to_json(exported);
    // White space around the structural characters (inside a string or a number it is damage).
    if (pick(2) == 0) {
      std::string spaced;
      bool in_string = false, escaped = false;
      for (const char c : json) {
        spaced.push_back(c);
        // Escape tracking keeps a \" inside a name from ending the string, so no space is added
        // inside it.
        if (in_string) {
          if (escaped) escaped = false;
          else if (c == '\\') escaped = true;
          else if (c == '"') in_string = false;
          continue;
        }
        if (c == '"') in_string = true;
        else if (std::string_view("{}[],:").find(c) != std::string_view::npos && pick(3) == 0)
          spaced += std::string(" \n\t\r").substr(pick(4), 1 + pick(2));
      }
      json = spaced;
    }
    // Zero to three edits: cutting 1 to 3 characters, inserting a noise character, or overwriting
    // one.
    const size_t damages = pick(4);
    for (size_t damage = damages; damage > 0 && !json.empty(); --damage) {
      const size_t at = pick(json.size());
      switch (pick(3)) {
        case 0: json.erase(at, 1 + pick(3)); break;
        case 1: json.insert(at, 1, noise[pick(noise.size())]); break;
        default: json[at] = noise[pick(noise.size())];
      }
    }
    auto whole = read_reg_export_whole(json);
    auto answer = reg_export_from_json(json);
    // reg_export_from_json must match the whole-text reader in acceptance, result and error
    // message, whatever the stream reader does.
    ASSERT_EQ(answer.has_value(), whole.has_value()) << json;
    if (whole) {
      EXPECT_TRUE(*answer == *whole) << json;
    } else {
      EXPECT_EQ(answer.error().message, whole.error().message) << json;
    }
    // Discards every event, so only whether the stream reader accepts the text is checked.
    struct Ignore : RegExportEvents {
      Status value(std::string_view, uint32_t, std::span<const std::span<const uint8_t>>, uint64_t, bool) override { return {}; }
      Status begin_subtree() override { return {}; }
      Status end_subtree() override { return {}; }
      Status begin_subkey(std::string_view) override { return {}; }
      Status end_subkey() override { return {}; }
    } ignore;
    const bool taken = read_reg_export_stream(source_of(json), ignore).has_value();
    if (taken) {
      ++streamed;
      // Acceptance by the stream reader implies acceptance by the whole-text reader; the reverse
      // is not required here.
      ASSERT_TRUE(whole.has_value()) << "the stream reader took what the strict reader refuses: " << json;
    }
    if (damages == 0) {
      // Undamaged text must pass, even with the added white space.
      EXPECT_TRUE(taken) << "the writer's own form goes through the stream reader: " << json;
    }
  }
  // At least 500 of the 3000 rounds must be streamed, so the implication above is actually
  // exercised.
  EXPECT_GT(streamed, 500u);
}

// ---- Addresses

TEST(RegistryAddress, Parsing) {
  // The hive name is matched in any case and must be followed by a backslash. The key path runs up
  // to the first '!', and everything after it is the value, with later '!' kept. A trailing '!'
  // gives an empty value, not none. Valid %XX escapes decode in either hex case, malformed ones
  // stay literal, and a decoded byte that is not valid UTF-8 becomes a fixed three-byte sequence.
  const struct {
    const char* text;
    bool valid;
    Hive hive;
    const char* key_path;
    std::optional<std::string> value;
  } cases[] = {
      {"HKCU\\Software\\App\\Recent!Last", true, Hive::HKCU, "Software\\App\\Recent", "Last"},
      {"hklm\\SOFTWARE\\X", true, Hive::HKLM, "SOFTWARE\\X", std::nullopt},
      {"Hku\\S-1-5\\K", true, Hive::HKU, "S-1-5\\K", std::nullopt},
      {"hKcR\\.txt!", true, Hive::HKCR, ".txt", ""},
      {"HKCU\\", true, Hive::HKCU, "", std::nullopt},
      {"HKCU\\!v", true, Hive::HKCU, "", "v"},
      {"HKCU\\Software\\X!", true, Hive::HKCU, "Software\\X", ""},
      {"HKCU\\A!b!c", true, Hive::HKCU, "A", "b!c"},
      {"HKCU\\A%5CB", true, Hive::HKCU, "A\\B", std::nullopt},
      {"HKCU\\Ver%212!a%21b%25c", true, Hive::HKCU, "Ver!2", "a!b%c"},
      {"HKCU\\K!a%00b", true, Hive::HKCU, "K", std::string("a\0b", 3)},
      {"HKCU\\A\\\\B\\", true, Hive::HKCU, "A\\\\B\\", std::nullopt},
      {"HKCU\\%41%4a%4A", true, Hive::HKCU, "AJJ", std::nullopt},
      {"HKCU\\100%!%zz%4", true, Hive::HKCU, "100%", "%zz%4"},
      {"HKCU\\%e9", true, Hive::HKCU, "\xEF\xBF\xBD", std::nullopt},
      {"HKCU\\%FF!%c3%a9", true, Hive::HKCU, "\xEF\xBF\xBD", "\xC3\xA9"},
      {"HKCU", false, Hive::HKCU, "", std::nullopt},
      {"HKCU!x\\y", false, Hive::HKCU, "", std::nullopt},
      {"HKXX\\Software", false, Hive::HKCU, "", std::nullopt},
      {"\\Software", false, Hive::HKCU, "", std::nullopt},
      {"HKEY_CURRENT_USER\\Software", false, Hive::HKCU, "", std::nullopt},
      {"", false, Hive::HKCU, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto address = parse_registry_address(c.text);
    ASSERT_EQ(address.has_value(), c.valid) << c.text;
    if (!address) continue;
    EXPECT_EQ(address->hive, c.hive) << c.text;
    EXPECT_EQ(address->key_path, c.key_path) << c.text;
    EXPECT_EQ(address->value, c.value) << c.text;
  }
}

// Formatting writes '!' as %21 and '%' as %25 in both parts, and NUL as %00 in the value.
// Backslashes stay literal, as in "HKU\\K!a%00b\\c", and a space or non-ASCII byte is left as is.
TEST(RegistryAddress, FormattingRoundTrips) {
  EXPECT_EQ(format_registry_address(Hive::HKCU, "Software\\App\\Recent", "Last"), "HKCU\\Software\\App\\Recent!Last");
  EXPECT_EQ(format_registry_address(Hive::HKLM, "Ver!2\\100%", "a!b%c"), "HKLM\\Ver%212\\100%25!a%21b%25c");
  EXPECT_EQ(format_registry_address(Hive::HKU, "K", std::string("a\0b\\c", 5)), "HKU\\K!a%00b\\c");
  EXPECT_EQ(format_registry_address(Hive::HKCR, "", ""), "HKCR\\!");
  EXPECT_EQ(encode_key_path("\\A!\\\\B\\"), "\\A%21\\\\B\\");
  EXPECT_EQ(percent_encode_segment("%41 é"), "%2541 é");

  for (const std::string& name : {std::string("a!b%c"), std::string("x\0y", 3), std::string("back\\slash"),
                                 std::string(""), std::string("%41")}) {
    // Each awkward value name, and a key path holding both '!' and '%', survives format then
    // parse.
    const auto address = parse_registry_address(format_registry_address(Hive::HKCR, "K!1\\%2", name));
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->hive, Hive::HKCR);
    EXPECT_EQ(address->key_path, "K!1\\%2");
    EXPECT_EQ(address->value, name);
  }
}

// Only the four short names match, after ASCII case folding, with no trimming and no long HKEY_
// forms.
TEST(RegistryAddress, HiveNamesInAnyAsciiCase) {
  EXPECT_EQ(parse_hive("hkcu"), Hive::HKCU);
  EXPECT_EQ(parse_hive("Hkcu"), Hive::HKCU);
  EXPECT_EQ(parse_hive("hklm"), Hive::HKLM);
  EXPECT_EQ(parse_hive("HKU"), Hive::HKU);
  EXPECT_EQ(parse_hive("hkcr"), Hive::HKCR);
  EXPECT_EQ(parse_hive(""), std::nullopt);
  EXPECT_EQ(parse_hive("HKCU "), std::nullopt);
  EXPECT_EQ(parse_hive("HKEY_USERS"), std::nullopt);
}

// ---- Key patterns and target expansion

class RegistryPatternTest : public RegistryTest {
 protected:
  // app3 is stored in lower case and has no subkeys. Only App2 has Other.
  void SetUp() override {
    RegistryTest::SetUp();
    for (const char* key : {"Software\\App1\\Recent", "Software\\App2\\Recent", "Software\\App2\\Other",
                            "Software\\Zed\\Recent", "Software\\app3", "Other\\App9\\Recent"})
      put(Hive::HKCU, key, {"v", 4, {1, 0, 0, 0}});
  }
};

// A path without wildcards comes back as given, even if missing, and a ".." segment yields
// nothing. A '*' or '?' segment matches existing keys case-insensitively, sorted by folded name.
// Literal segments after a match are not checked, so "Software\\*\\Other" lists App1\\Other, which
// does not exist.
TEST_F(RegistryPatternTest, ExpandKeyPattern) {
  const struct {
    const char* pattern;
    std::vector<std::string> keys;
  } cases[] = {
      {"Software\\App1\\Recent", {"Software\\App1\\Recent"}},
      {"Software\\Absent\\Key", {"Software\\Absent\\Key"}},
      {"", {""}},
      {"Software\\..\\App1", {}},
      {"Software\\App*\\..", {}},
      {"Software\\APP*", {"Software\\App1", "Software\\App2", "Software\\app3"}},
      {"Software\\App?\\Recent", {"Software\\App1\\Recent", "Software\\App2\\Recent", "Software\\app3\\Recent"}},
      {"Software\\*\\Other", {"Software\\App1\\Other", "Software\\App2\\Other", "Software\\app3\\Other",
                              "Software\\Zed\\Other"}},
      {"*\\App?", {"Other\\App9", "Software\\App1", "Software\\App2", "Software\\app3"}},
      {"*", {"Other", "Software"}},
      {"Software\\Q*", {}},
      {"Software\\Q*\\Recent", {}},
      {"Software\\App2\\*", {"Software\\App2\\Other", "Software\\App2\\Recent"}},
      {"Missing\\*", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_key_pattern(Hive::HKCU, c.pattern), c.keys) << c.pattern;
  EXPECT_THAT(expand_key_pattern(Hive::HKLM, "Software\\*"), IsEmpty());
}

TEST_F(RegistryPatternTest, ExpandTargetValues) {
  put(Hive::HKCU, "Software\\App1\\Recent", {"w!x", 1, {}});
  put(Hive::HKCU, "Software\\App1\\Recent", {"", 1, {}});

  // With '*' among the names, the existing values of each matched key are listed in creation
  // order. The literal "Other", which no key holds, adds nothing, and app3\\Recent, a missing key,
  // adds nothing either.
  RegTarget every{Hive::HKCU, "Software\\App?\\Recent", {"Other", "*"}, false};
  // '!' in a value name is encoded as %21, and the empty default name leaves a bare trailing '!'.
  EXPECT_THAT(expand_reg_target(every),
              ElementsAre("HKCU\\Software\\App1\\Recent!v", "HKCU\\Software\\App1\\Recent!w%21x",
                          "HKCU\\Software\\App1\\Recent!", "HKCU\\Software\\App2\\Recent!v"));

  // Without '*', each literal name gives one address in the order given, absent names and
  // duplicates included.
  RegTarget named{Hive::HKCU, "Software\\App1\\Recent", {"absent", "v", "absent"}, false};
  EXPECT_THAT(expand_reg_target(named),
              ElementsAre("HKCU\\Software\\App1\\Recent!absent", "HKCU\\Software\\App1\\Recent!v",
                          "HKCU\\Software\\App1\\Recent!absent"));

  // No names means no addresses. '*' on a missing key yields none even with subkeys requested, but
  // a literal name still yields its address.
  EXPECT_THAT(expand_reg_target(RegTarget{Hive::HKCU, "Software\\App1\\Recent", {}, false}), IsEmpty());
  EXPECT_THAT(expand_reg_target(RegTarget{Hive::HKCU, "Software\\Missing", {"*"}, true}), IsEmpty());
  EXPECT_THAT(expand_reg_target(RegTarget{Hive::HKCU, "Software\\Missing", {"x"}, true}),
              ElementsAre("HKCU\\Software\\Missing!x"));
}

TEST_F(RegistryPatternTest, ExpandTargetSubkeys) {
  put(Hive::HKCU, "Software\\App2\\Sub!1", {"", 1, {}});
  // The final true adds one value-less address per direct subkey, after the values and in name
  // order.
  RegTarget target{Hive::HKCU, "Software\\App2", {"v"}, true};
  const auto addresses = expand_reg_target(target);
  EXPECT_THAT(addresses, ElementsAre("HKCU\\Software\\App2!v", "HKCU\\Software\\App2\\Other",
                                     "HKCU\\Software\\App2\\Recent", "HKCU\\Software\\App2\\Sub%211"));
  // A subtree address names no value.
  const auto subtree = parse_registry_address(addresses.back());
  ASSERT_TRUE(subtree.has_value());
  EXPECT_EQ(subtree->key_path, "Software\\App2\\Sub!1");
  EXPECT_EQ(subtree->value, std::nullopt);
}

// A protected key contributes no values, literal or wildcard, and none of its protected subkeys.
// Its other subkeys are listed, and so are unprotected keys below a protected one, such as
// OpenSavePidlMRU under ComDlg32.
TEST_F(RegistryPatternTest, ProtectedKeysGiveNoValuesButTheirUnprotectedSubkeys) {
  const std::string explorer = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
  put(Hive::HKCU, explorer, {"ShellState", 3, {1, 2}});
  put(Hive::HKCU, explorer + "\\RecentDocs", {"MRUListEx", 3, {1}});
  put(Hive::HKCU, explorer + "\\ComDlg32", {"x", 3, {1}});
  put(Hive::HKCU, explorer + "\\ComDlg32\\OpenSavePidlMRU", {"0", 3, {1}});

  EXPECT_THAT(expand_reg_target(RegTarget{Hive::HKCU, explorer, {"*"}, true}),
              ElementsAre("HKCU\\" + explorer + "\\RecentDocs"));
  EXPECT_THAT(expand_reg_target(RegTarget{Hive::HKCU, explorer, {"ShellState"}, false}), IsEmpty());
  EXPECT_THAT(expand_reg_target(RegTarget{Hive::HKCU, explorer + "\\ComDlg32", {"*"}, true}),
              ElementsAre("HKCU\\" + explorer + "\\ComDlg32\\OpenSavePidlMRU"));

  // The root of a hive is protected: only its subkeys that are not protected themselves.
  put(Hive::HKLM, "SAM\\Domains", {"d", 1, {}});
  put(Hive::HKLM, "SOFTWARE\\Vendor", {"v", 1, {}});
  put(Hive::HKLM, "", {"rootval", 1, {}});
  // SAM is protected and left out, and the root's own value is not listed.
  EXPECT_THAT(expand_reg_target(RegTarget{Hive::HKLM, "", {"*"}, true}), ElementsAre("HKLM\\SOFTWARE"));
  EXPECT_THAT(expand_reg_target(RegTarget{Hive::HKLM, "", {"*"}, false}), IsEmpty());
  // A wildcard reaching a protected key: its values are left out, its sibling's are not.
  put(Hive::HKLM, "SAM", {"samval", 1, {}});
  put(Hive::HKLM, "SOFTWARE", {"sw", 1, {}});
  // "S*" matches both SAM and SOFTWARE, but only SOFTWARE gives its value.
  EXPECT_THAT(expand_reg_target(RegTarget{Hive::HKLM, "S*", {"*"}, false}), ElementsAre("HKLM\\SOFTWARE!sw"));
}

// Which addresses name a whole key holding a protected key below it, as the store is: those the
// plan keeps out and the scan does not count.
TEST_F(RegistryPatternTest, WholeKeysHoldingAProtectedKey) {
  // The path is stored in mixed case, and the lookup still folds it.
  put(Hive::HKLM, R"(software\MICROSOFT\cryptography)", {"MachineGuid", 1, {}});
  put(Hive::HKLM, R"(SOFTWARE\Vendor\App)", {"v", 1, {}});
  put(Hive::HKLM, "SOFTWARE", {"sw", 1, {}});
  put(Hive::HKLM, R"(SYSTEM\ControlSet002\Hardware Profiles)", {"p", 1, {}});
  put(Hive::HKCU, R"(Software\Microsoft\Windows\CurrentVersion\explorer\RecentDocs)", {"r", 1, {}});
  const struct {
    const char* address;
    bool holds;
  } cases[] = {
      {R"(HKLM\SOFTWARE)", true},
      {R"(hklm\Software\Microsoft)", true},
      {R"(HKLM\SOFTWARE!sw)", false},  // a value of the key is not below it
      {R"(HKLM\SOFTWARE\Vendor)", false},
      {R"(HKLM\SYSTEM)", false},  // a control set holding no protected subkey
      {R"(HKLM\Missing)", false},
      {R"(HKCU\Software)", true},
      {R"(HKCU\Software\Microsoft\Windows\CurrentVersion)", true},
      {R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\RecentDocs)", false},
      {R"(HKCU\Software\App1)", false},
      {"pas une adresse", false},
  };
  // True only for an address that names a whole key, not a value, and has a protected key stored
  // somewhere below it. Text that is not an address is false.
  for (const auto& c : cases) EXPECT_EQ(whole_key_holds_protected_key(c.address), c.holds) << c.address;
  put(Hive::HKLM, R"(SYSTEM\ControlSet002\Control)", {"c", 1, {}});
  // Once ControlSet002 holds Control, SYSTEM counts, so Control under a control set is protected
  // and Hardware Profiles is not.
  EXPECT_TRUE(whole_key_holds_protected_key(R"(HKLM\SYSTEM)"));
}

}  // namespace
}  // namespace qv
