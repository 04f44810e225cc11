// The registry key guard: a hive's root and the system's core keys (accounts, security, boot,
// devices, services, certificates, logon, the Explorer key) are never cleaned, whatever the rule
// files say. No state is kept; it may run on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// `hive_name` is "HKCU", "HKLM", "HKU" or "HKCR" (any case); `key_path` the path below it,
// segments separated by "\".
bool is_protected_registry_key(std::string_view hive_name, std::string_view key_path);

// Whether some key strictly below `key_path` could be protected, judged by the names alone: a
// search for one needs to list no other key.
bool protected_key_may_lie_below(std::string_view hive_name, std::string_view key_path);

// The names of a key's immediate subkeys: empty for a key that does not exist, nullopt when the
// key cannot be listed.
using SubkeyNames = std::function<std::optional<std::vector<std::string>>(const std::string& key_path)>;

// Whether a protected key lies strictly below `key_path`. A key taken whole takes everything
// below it, so such a key is never taken whole. Only the keys whose names can lead to a protected
// one are listed; a key that cannot be listed, or a name that no key path can hold, counts as
// holding one.
bool holds_protected_key(std::string_view hive_name, std::string_view key_path, const SubkeyNames& subkeys);

}  // namespace qv
