// Registry items: reading, listing, measuring, exporting, deleting and writing back values and
// whole keys. Keys are named by a hive and a "\"-separated path below its root. The export's JSON
// form is in registry_export.h, addresses and target expansion in registry_address.h. Nothing
// here keeps state; every key opened is closed before a function returns.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// "path\\name", or the name alone below a hive's root.
std::string join_key_path(std::string_view key_path, std::string_view name);

// A failure of the store as the system words it: "<system message> (0x8007xxxx)".
Error registry_error(uint32_t code);
// The error that stops an operation on the store: a store another program holds longer than the
// wait, or a store that cannot be written (a full disk).
Error registry_store_error(uint32_t code);
// A result of the store (a value, or the Windows code of its failure) with its failure worded so.
template <class T>
Result<T> registry_result(std::expected<T, uint32_t> result) {
  if (!result) return fail(registry_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}
// Whether the store can be opened: missing, or a regular file (a link in its path is followed,
// as the setting names it) whose side files are regular files with a single name or missing.
// Anything else is refused with its path, before anything waits on it.
Status check_registry_store();

// ---- Values and keys. Failures carry "<system message> (0x8007xxxx)".

Result<RegValue> read_reg_value(Hive hive, std::string_view key_path, std::string_view name);
// The size of a value's data, without reading the data.
Result<uint64_t> reg_value_size(Hive hive, std::string_view key_path, std::string_view name);
Result<std::vector<RegValue>> list_reg_values(Hive hive, std::string_view key_path);
Result<std::vector<std::string>> list_reg_subkeys(Hive hive, std::string_view key_path);
// The names list_reg_values would give, without reading any data.
Result<std::vector<std::string>> list_reg_value_names(Hive hive, std::string_view key_path);
// Total data bytes of the key and every key below it; what cannot be read counts as absent.
uint64_t reg_subtree_size(Hive hive, std::string_view key_path);
// Whether a key the guard protects lies below the key, as the store is now; a key on the way that
// cannot be listed counts as holding one. Such a key is never taken whole.
bool holds_protected_key(Hive hive, std::string_view key_path);
// Never fails: a missing or unreadable key exports as an empty subtree.
RegSubtree export_reg_subtree(Hive hive, std::string_view key_path);
Status delete_reg_value(Hive hive, std::string_view key_path, std::string_view name);
// Removes the key and everything below it. Callers pass only keys the key guard allows.
Status delete_reg_tree(Hive hive, std::string_view key_path);
// Creates the key and any missing parent, then sets the value (replacing one of that name).
Status write_reg_value(Hive hive, std::string_view key_path, const RegValue& value);
// Adds and overwrites, never removes; in one transaction of the store, so that a failure leaves
// nothing of it written.
Status import_reg_export(Hive hive, std::string_view key_path, const RegExport& exported);

}  // namespace qv
