// Registry items: reading, listing, measuring, exporting, deleting and writing back values and
// whole keys; the export's JSON form; registry address texts and the expansion of registry
// targets into addresses. Keys are named by a hive and a "\"-separated path below its root.
// Nothing here keeps state; every key opened is closed before a function returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "rules.h"

namespace qv {

// One registry value. `kind` is the type number exactly as stored, never interpreted;
// `data` the raw bytes. An empty name is the key's default value.
struct RegValue {
  std::string name;
  uint32_t kind = 0;
  std::vector<uint8_t> data;

  bool operator==(const RegValue&) const = default;
};

// A key with everything below it, in the registry's enumeration order. Each subkey's
// export is itself a RegSubtree.
struct RegSubtree {
  std::vector<RegValue> values;
  std::vector<std::pair<std::string, std::variant<RegValue, RegSubtree>>> subkeys;

  bool operator==(const RegSubtree&) const = default;
};

// What a registry item was before it was deleted: one value, or a whole key.
using RegExport = std::variant<RegValue, RegSubtree>;

// ---- Values and keys. Failures carry "<system message> (0x8007xxxx)".

Result<RegValue> read_reg_value(Hive hive, std::string_view key_path, std::string_view name);
Result<std::vector<RegValue>> list_reg_values(Hive hive, std::string_view key_path);
Result<std::vector<std::string>> list_reg_subkeys(Hive hive, std::string_view key_path);
// Total data bytes of the key and every key below it; what cannot be read counts as absent.
uint64_t reg_subtree_size(Hive hive, std::string_view key_path);
// Never fails: a missing or unreadable key exports as an empty subtree.
RegSubtree export_reg_subtree(Hive hive, std::string_view key_path);
Status delete_reg_value(Hive hive, std::string_view key_path, std::string_view name);
// Removes the key and everything below it. Callers pass only keys the key guard allows.
Status delete_reg_tree(Hive hive, std::string_view key_path);
// Creates the key and any missing parent, then sets the value (replacing one of that name).
Status write_reg_value(Hive hive, std::string_view key_path, const RegValue& value);
// Adds and overwrites, never removes; what was written before a failure stays written.
Status import_reg_export(Hive hive, std::string_view key_path, const RegExport& exported);

// Compact JSON: {"Value":{"name":..,"kind":..,"data":[..]}} or
// {"Subtree":{"values":[..],"subkeys":[["name",{..}],..]}}.
std::string reg_export_to_json(const RegExport& exported);
// The strict reader's failure text (message with line and column) on error.
Result<RegExport> reg_export_from_json(std::string_view json);

// ---- Addresses: HIVE\key\path for a whole key, HIVE\key\path!value for one value,
// with U+0000, "!" and "%" inside names and key segments written %00, %21 and %25.

struct RegAddress {
  std::string key_path;              // decoded, may be empty
  Hive hive = Hive::HKCU;
  std::optional<std::string> value;  // absent: the whole key; empty: the default value
};

// Any ASCII case: hkcu, Hkcu and HKCU all give HKCU.
std::optional<Hive> parse_hive(std::string_view text);
std::string percent_encode_segment(std::string_view text);
// Decodes every %XX (hex digits in any case); invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_segment(std::string_view text);
std::string encode_key_path(std::string_view key_path);
// Always a value address.
std::string format_registry_address(Hive hive, std::string_view key_path, std::string_view value_name);
// nullopt when the text is not a registry address.
std::optional<RegAddress> parse_registry_address(std::string_view text);

// The key paths a target path names; "*" and "?" segments are matched against existing
// subkeys. A ".." segment gives nothing. Never fails.
std::vector<std::string> expand_key_pattern(Hive hive, std::string_view pattern);
// The addresses of a target's values (protected keys give none) and, when it asks for
// subkeys, of each unprotected immediate subkey as a whole key. Never fails.
std::vector<std::string> expand_reg_target(const RegTarget& target);

}  // namespace qv
