/*
 * Converts between registry addresses in text form and their hive, key path and optional value
 * name. The text form is the hive name, a backslash, the key path, then optionally '!' and a value
 * name. Within key segments and the value name, NUL, '!' and '%' are percent-encoded, so the first
 * '!' is always the value separator. Rule targets with wildcard segments are expanded by listing
 * subkeys one level at a time. Keys the guard protects are left out of the addresses produced.
 */
#include "registry_address.h"

#include <algorithm>

#include <fmt/format.h>

#include "expansion.h"
#include "registry_guard.h"
#include "text.h"

namespace qv {
namespace {

// Every piece between backslashes, empty pieces kept.
std::vector<std::string_view> split_segments(std::string_view text) {
  // Example: "A\\B" gives "A", "", "B". Empty text gives one empty segment.
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\\', start);
    if (end == std::string_view::npos) {
      segments.push_back(text.substr(start));
      return segments;
    }
    segments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool has_wildcard(std::string_view segment) { return segment.find_first_of("*?") != std::string_view::npos; }

}  // namespace

// ---- Addresses

std::optional<Hive> parse_hive(std::string_view text) {
  // The match ignores ASCII case and compares against hive_name for the four hives; any other text
  // gives nullopt.
  const std::string upper = ascii_uppercase(text);
  for (const Hive hive : {Hive::HKCU, Hive::HKLM, Hive::HKU, Hive::HKCR})
    if (upper == hive_name(hive)) return hive;
  return std::nullopt;
}

std::string percent_encode_segment(std::string_view text) {
  // Example: "a!b%" becomes "a%21b%25". A backslash is left as it is.
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\0': out += "%00"; break;
      case '!': out += "%21"; break;
      case '%': out += "%25"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string percent_decode_segment(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Needs two hex digits after '%'. Any other '%', such as the one in "%zz" or a '%' among the
    // last two characters, is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  // Decoded bytes may not form valid UTF-8, so they go through lossy_utf8.
  return lossy_utf8(bytes);
}

std::string encode_key_path(std::string_view key_path) {
  std::string out;
  bool first = true;
  // Each segment is encoded on its own and the backslashes between them are restored, so empty
  // segments survive.
  for (const auto segment : split_segments(key_path)) {
    if (!first) out.push_back('\\');
    first = false;
    out += percent_encode_segment(segment);
  }
  return out;
}

std::string format_registry_address(Hive hive, std::string_view key_path, std::string_view value_name) {
  // Example: HKCU, "Software\A!B" and an empty value name give the hive name, then
  // "\Software\A%21B!". The '!' is always written, even for the default value.
  return fmt::format("{}\\{}!{}", hive_name(hive), encode_key_path(key_path), percent_encode_segment(value_name));
}

std::optional<RegAddress> parse_registry_address(std::string_view text) {
  RegAddress address;
  std::string_view key_part = text;
  // Text with no '!' names a whole key and leaves `value` unset.
  if (const size_t bang = text.find('!'); bang != std::string_view::npos) {
    address.value = percent_decode_segment(text.substr(bang + 1));
    key_part = text.substr(0, bang);
  }
  const size_t slash = key_part.find('\\');
  // The hive must be followed by a backslash, so a hive name alone is rejected.
  if (slash == std::string_view::npos) return std::nullopt;
  const auto hive = parse_hive(key_part.substr(0, slash));
  if (!hive) return std::nullopt;
  address.hive = *hive;
  bool first = true;
  for (const auto segment : split_segments(key_part.substr(slash + 1))) {
    if (!first) address.key_path.push_back('\\');
    first = false;
    address.key_path += percent_decode_segment(segment);
  }
  return address;
}

std::vector<std::string> expand_key_pattern(Hive hive, std::string_view pattern) {
  const auto segments = split_segments(pattern);
  bool wildcard = false;
  for (const auto segment : segments) {
    // Any ".." segment makes the pattern expand to nothing.
    if (segment == "..") return {};
    wildcard = wildcard || has_wildcard(segment);
  }
  // Without wildcards the pattern is returned as written, whether or not the key exists.
  if (!wildcard) return {std::string(pattern)};

  // Starts from the hive root and extends every partial key one segment at a time. Example:
  // "Software\*\Run" gives "Software", then each subkey of "Software", then each of those joined
  // with "Run". A key that cannot be listed is dropped, and a step that matches nothing empties
  // the result.
  std::vector<std::string> keys{std::string()};
  for (const auto segment : segments) {
    if (!has_wildcard(segment)) {
      for (auto& key : keys) key = join_key_path(key, segment);
      continue;
    }
    std::vector<std::string> matched;
    for (const auto& key : keys) {
      auto subkeys = list_reg_subkeys(hive, key);
      if (!subkeys) continue;
      for (const auto& name : *subkeys)
        if (wildcard_match(name, segment)) matched.push_back(join_key_path(key, name));
    }
    if (matched.empty()) return {};
    keys = std::move(matched);
  }
  return keys;
}

std::vector<std::string> expand_reg_target(const RegTarget& target) {
  const std::string_view hive_text = hive_name(target.hive);
  std::vector<std::string> addresses;
  for (const auto& key_path : expand_key_pattern(target.hive, target.path)) {
    if (!is_protected_registry_key(hive_text, key_path)) {
      // A "*" anywhere in `values` takes every value name of the key. Otherwise each listed name
      // is addressed, whether or not the key holds it.
      const bool every_value =
          std::any_of(target.values.begin(), target.values.end(), [](const std::string& name) { return name == "*"; });
      if (every_value) {
        // Only the names are needed: a large value's data is not read here.
        if (auto names = list_reg_value_names(target.hive, key_path))
          for (const auto& name : *names) addresses.push_back(format_registry_address(target.hive, key_path, name));
      } else {
        for (const auto& name : target.values)
          addresses.push_back(format_registry_address(target.hive, key_path, name));
      }
    }
    // Only direct subkeys are added, each as a whole-key address without '!'. They are listed even
    // when the parent key is protected.
    if (!target.recursive_subkeys) continue;
    auto subkeys = list_reg_subkeys(target.hive, key_path);
    if (!subkeys) continue;
    for (const auto& name : *subkeys) {
      const std::string full = join_key_path(key_path, name);
      if (!is_protected_registry_key(hive_text, full))
        addresses.push_back(fmt::format("{}\\{}", hive_text, encode_key_path(full)));
    }
  }
  return addresses;
}

bool whole_key_holds_protected_key(std::string_view address) {
  const auto parsed = parse_registry_address(address);
  // True only for an address that parses, names no value, and whose key holds a protected key.
  // Text that does not parse gives false.
  return parsed && !parsed->value && holds_protected_key(parsed->hive, parsed->key_path);
}

}  // namespace qv
