/*
 * Puts the registry functions over the platform registry store. Most functions open a RegistryKey
 * with read or write access, call one store method, and turn the store's numeric failure code into
 * an Error through registry_result and registry_error. Names sent to the store and names read back
 * both go through lossy_utf8. check_registry_store looks at the store's file and its side files
 * before use. The import runs inside one store session, begun and committed around the whole
 * export.
 */
#include "registry.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/registry_store.h"
#include "registry_export.h"
#include "registry_guard.h"
#include "text.h"

namespace qv {

namespace {

using platform::KeyAccess;
using platform::RegistryKey;

// Names cross to the registry as Unicode text, as the UTF-16 conversion does on Windows.
std::string system_name(std::string_view name) { return lossy_utf8(name); }

// A value as the registry gives it back, its name as Unicode text.
RegValue stored_value(std::string name, uint32_t kind, std::vector<uint8_t> data) {
  return RegValue{lossy_utf8(name), kind, std::move(data)};
}


}  // namespace

// Four codes get their own ErrorKind and every other code becomes Other. The message is the system
// text of the code after its conversion to an HRESULT, whatever the kind.
Error registry_error(uint32_t code) {
  ErrorKind kind = ErrorKind::Other;
  switch (code) {
    case platform::WIN32_ERROR_FILE_NOT_FOUND: kind = ErrorKind::NotFound; break;
    case platform::WIN32_ERROR_ACCESS_DENIED: kind = ErrorKind::AccessDenied; break;
    case platform::WIN32_ERROR_DISK_FULL: kind = ErrorKind::NoSpace; break;
    case platform::WIN32_ERROR_BUSY: kind = ErrorKind::Busy; break;
    default: break;
  }
  return Error{platform::hresult_text(platform::hresult_from_win32(code)), 0, kind};
}

// Keeps the kind of registry_error and wraps its message. A busy store gets its own wording, and
// every other code reads as a failed write; both say the operation was stopped.
Error registry_store_error(uint32_t code) {
  Error error = registry_error(code);
  error.message = code == platform::WIN32_ERROR_BUSY
                      ? fmt::format("registre occupé par un autre programme — opération interrompue ({})", error.message)
                      : fmt::format("écriture du registre échouée — opération interrompue ({})", error.message);
  return error;
}

// The checks run in order: the store's path, then the store file, then its side files. The first
// refusal is returned and the rest are not looked at.
Status check_registry_store() {
  const auto store = platform::registry_store_path();
  if (!store) return fail("dossier personnel introuvable pour le registre : ni XDG_STATE_HOME ni HOME n'est un chemin absolu");
  if (auto usable = platform::registry_store_present(); !usable) {
    const std::string path = path_text(*store);
    // The presence check reports WIN32_ERROR_CANT_OPEN for a store that is not a regular file, so
    // it is worded apart; any other code keeps its system text.
    if (usable.error() == platform::WIN32_ERROR_CANT_OPEN)
      return fail(fmt::format("{}: registre refusé : ce n'est pas un fichier ordinaire", path));
    return fail(fmt::format("{}: registre illisible : {}", path, registry_error(usable.error()).message));
  }
  if (const auto side = platform::registry_store_refused_side_file()) {
    const std::string path = path_text(side->path);
    // Each known refusal reason has its own wording, and the default covers every other reason.
    // Only SuperJournal also names the file the journal points to.
    switch (side->refusal.reason) {
      case platform::SqliteRefusalReason::SuperJournal:
        return fail(fmt::format("{}: registre refusé : journal en suspens désignant un super-journal ({})", path,
                                side->refusal.file));
      case platform::SqliteRefusalReason::NotSqliteFile:
        return fail(fmt::format("{}: registre refusé : fichier annexe qui n'est pas un journal de SQLite", path));
      case platform::SqliteRefusalReason::SideFile:
        return fail(fmt::format("{}: registre refusé : fichier annexe d'une autre base", path));
      default:
        return fail(
            fmt::format("{}: registre refusé : fichier annexe qui n'est pas un fichier ordinaire à un seul nom", path));
    }
  }
  return {};
}

std::string join_key_path(std::string_view key_path, std::string_view name) {
  // An empty path stands for the hive root, so no backslash leads. For example, ("", "Software")
  // gives "Software" and ("Software", "App") gives "Software\App".
  if (key_path.empty()) return std::string(name);
  return fmt::format("{}\\{}", key_path, name);
}

// ---- Values and keys

namespace {

Result<RegistryKey> open_key(Hive hive, std::string_view key_path, KeyAccess access) {
  return registry_result(RegistryKey::open(root_of(hive), key_path, access));
}

// The names that `listing` gives of the key, as Unicode text.
Result<std::vector<std::string>> list_names(Hive hive, std::string_view key_path,
                                            platform::RegResult<std::vector<std::string>> (RegistryKey::*listing)()
                                                const) {
  // `listing` is a member pointer, and the two callers pass value_names or subkey_names. Failing
  // to open the key or to list it returns that failure.
  QV_ASSIGN_OR_RETURN(const RegistryKey key, open_key(hive, key_path, KeyAccess::Read));
  QV_ASSIGN_OR_RETURN(std::vector<std::string> names, registry_result((key.*listing)()));
  for (auto& name : names) name = lossy_utf8(name);
  return names;
}

}  // namespace

Result<RegValue> read_reg_value(Hive hive, std::string_view key_path, std::string_view name) {
  QV_ASSIGN_OR_RETURN(const RegistryKey key, open_key(hive, key_path, KeyAccess::Read));
  // The query uses the converted name, but the returned value keeps the caller's name;
  // stored_value still converts it with lossy_utf8.
  QV_ASSIGN_OR_RETURN(platform::StoredValue stored, registry_result(key.query_value(system_name(name))));
  // RegQueryValueExW gives no name back: the value carries the name it was asked for.
  return stored_value(std::string(name), stored.kind, std::move(stored.data));
}

Result<uint64_t> reg_value_size(Hive hive, std::string_view key_path, std::string_view name) {
  QV_ASSIGN_OR_RETURN(const RegistryKey key, open_key(hive, key_path, KeyAccess::Read));
  return registry_result(key.query_value_size(system_name(name)));
}

Result<std::vector<RegValue>> list_reg_values(Hive hive, std::string_view key_path) {
  QV_ASSIGN_OR_RETURN(const RegistryKey key, open_key(hive, key_path, KeyAccess::Read));
  QV_ASSIGN_OR_RETURN(std::vector<platform::StoredValue> stored, registry_result(key.values()));
  std::vector<RegValue> values;
  values.reserve(stored.size());
  for (auto& value : stored) values.push_back(stored_value(std::move(value.name), value.kind, std::move(value.data)));
  return values;
}

Result<std::vector<std::string>> list_reg_value_names(Hive hive, std::string_view key_path) {
  return list_names(hive, key_path, &RegistryKey::value_names);
}

Result<std::vector<std::string>> list_reg_subkeys(Hive hive, std::string_view key_path) {
  return list_names(hive, key_path, &RegistryKey::subkey_names);
}

uint64_t reg_subtree_size(Hive hive, std::string_view key_path) {
  // Measured by the store without reading the data, at any depth.
  auto size = platform::key_tree_data_size(root_of(hive), key_path);
  // A failed measurement counts as 0 bytes, the same as an absent key.
  return size ? *size : 0;
}

bool holds_protected_key(Hive hive, std::string_view key_path) {
  // Hands the guard's overload the hive's name and a lister that the guard calls for each key it
  // needs.
  return holds_protected_key(hive_name(hive), key_path,
                             [&](const std::string& key) -> std::optional<std::vector<std::string>> {
                               auto opened = RegistryKey::open(root_of(hive), key, KeyAccess::Read);
                               if (!opened) {
                                 // A key that is not found lists as having no subkeys. Any other
                                 // failure to open or list returns nullopt, which the guard counts
                                 // as holding a protected key.
                                 if (opened.error() == platform::WIN32_ERROR_FILE_NOT_FOUND)
                                   return std::vector<std::string>();
                                 return std::nullopt;
                               }
                               auto names = opened->subkey_names();
                               if (!names) return std::nullopt;
                               return std::move(*names);
                             });
}

RegSubtree export_reg_subtree(Hive hive, std::string_view key_path) {
  RegSubtree subtree;
  // Failures are not reported. An unreadable value list leaves `values` empty, and an unlistable
  // key stops the descent at that key.
  if (auto values = list_reg_values(hive, key_path)) subtree.values = std::move(*values);
  if (auto subkeys = list_reg_subkeys(hive, key_path)) {
    for (auto& name : *subkeys) {
      // Recurses once per subkey, so the depth of the recursion follows the depth of the key tree.
      // Each result is stored under its name as the RegSubtree alternative of the variant.
      RegSubtree below = export_reg_subtree(hive, join_key_path(key_path, name));
      subtree.subkeys.emplace_back(std::move(name), std::move(below));
    }
  }
  return subtree;
}

Status delete_reg_value(Hive hive, std::string_view key_path, std::string_view name) {
  QV_ASSIGN_OR_RETURN(RegistryKey key, open_key(hive, key_path, KeyAccess::Write));
  return registry_result(key.delete_value(system_name(name)));
}

Status delete_reg_tree(Hive hive, std::string_view key_path) {
  return registry_result(platform::delete_key_tree(root_of(hive), key_path));
}

Status write_reg_value(Hive hive, std::string_view key_path, const RegValue& value) {
  // Data larger than the uint32 range is refused before any key is created. For example,
  // 4294967296 bytes exceeds 4294967295 and fails with the invalid-data code.
  if (value.data.size() > std::numeric_limits<uint32_t>::max())
    return fail(registry_error(platform::WIN32_ERROR_INVALID_DATA));
  QV_ASSIGN_OR_RETURN(RegistryKey key, registry_result(RegistryKey::create(root_of(hive), key_path)));
  return registry_result(key.set_value(system_name(value.name), value.kind, value.data));
}

Status import_reg_export(Hive hive, std::string_view key_path, const RegExport& exported) {
  // One transaction for the whole export: one flush, and a failure leaves nothing half written.
  QV_ASSIGN_OR_RETURN(platform::RegistrySession session, registry_result(platform::RegistrySession::open_for_write()));
  // If the session cannot begin, nothing has been written yet. If the import fails, commit is
  // never reached.
  QV_RETURN_IF_ERROR(registry_result(session.begin()));
  // The session overload writes through this open session, so the commit below covers every key
  // and value of the export.
  QV_RETURN_IF_ERROR(import_reg_export(session, hive, key_path, exported));
  return registry_result(session.commit());
}

}  // namespace qv
