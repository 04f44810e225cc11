// The registry key guard: a hive's root and the system's core keys (accounts, security, boot,
// devices, services, certificates, logon, the Explorer key) are never cleaned, whatever the rule
// files say. No state is kept; it may run on any thread.
#pragma once

#include <string_view>

namespace qv {

// `hive_name` is "HKCU", "HKLM", "HKU" or "HKCR" (any case); `key_path` the path below it,
// segments separated by "\".
bool is_protected_registry_key(std::string_view hive_name, std::string_view key_path);

}  // namespace qv
