// Registry address texts and the expansion of a rule's registry targets into addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry.h"
#include "rules.h"

namespace qv {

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
// Whether the address names a whole key that holds a protected key below it: the plan keeps such
// a key out and the scan does not count it, since taking it would take the protected key too.
bool whole_key_holds_protected_key(std::string_view address);

}  // namespace qv
