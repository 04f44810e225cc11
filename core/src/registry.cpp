#include "registry.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "json/reader.h"
#include "platform/registry_store.h"
#include "scanner.h"
#include "security.h"
#include "text.h"

namespace qv {

namespace {

using platform::KeyAccess;
using platform::RegistryKey;

platform::RegistryRoot root_of(Hive hive) { return static_cast<platform::RegistryRoot>(hive); }

Error registry_error(uint32_t code) {
  return Error{platform::hresult_text(platform::hresult_from_win32(code)), 0};
}

// Names cross to the registry as Unicode text, as the UTF-16 conversion does on Windows.
std::string system_name(std::string_view name) { return lossy_utf8(name); }

RegValue reg_kind_of(std::string name, uint32_t kind, std::vector<uint8_t> data) {
  return RegValue{lossy_utf8(name), kind, std::move(data)};
}

std::string join_key(std::string_view key_path, std::string_view name) {
  if (key_path.empty()) return std::string(name);
  return fmt::format("{}\\{}", key_path, name);
}

// Every piece between backslashes, empty pieces kept.
std::vector<std::string_view> split_segments(std::string_view text) {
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

// ---- JSON writing: compact, fixed key order.

void write_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : lossy_utf8(text)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void write_json_value(std::string& out, const RegValue& value) {
  out += "{\"name\":";
  write_json_string(out, value.name);
  out += fmt::format(",\"kind\":{},\"data\":[", value.kind);
  for (size_t i = 0; i < value.data.size(); ++i) {
    if (i != 0) out.push_back(',');
    fmt::format_to(std::back_inserter(out), "{}", value.data[i]);
  }
  out += "]}";
}

void write_json_export(std::string& out, const RegExport& exported) {
  if (const auto* value = std::get_if<RegValue>(&exported)) {
    out += "{\"Value\":";
    write_json_value(out, *value);
    out.push_back('}');
    return;
  }
  const auto& subtree = std::get<RegSubtree>(exported);
  out += "{\"Subtree\":{\"values\":[";
  for (size_t i = 0; i < subtree.values.size(); ++i) {
    if (i != 0) out.push_back(',');
    write_json_value(out, subtree.values[i]);
  }
  out += "],\"subkeys\":[";
  for (size_t i = 0; i < subtree.subkeys.size(); ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('[');
    write_json_string(out, subtree.subkeys[i].first);
    out.push_back(',');
    write_json_export(out, subtree.subkeys[i].second);
    out.push_back(']');
  }
  out += "]}}";
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- JSON reading, through the shared strict reader.

using Subkey = std::pair<std::string, RegExport>;

const json::Kind<RegExport>& export_kind();

json::Kind<RegValue> value_kind() {
  return json::record(json::Record<RegValue>{
      .expecting = "struct RegValue",
      .unknown_keys = json::UnknownKeys::Skip,
      .array_form = true,
      .fields = {
          json::field("name", &RegValue::name, json::string()),
          json::field("kind", &RegValue::kind, json::u32()),
          json::field("data", &RegValue::data, json::list(json::u8())),
      }});
}

json::Error subkey_length_error(size_t count) {
  return json::Error{fmt::format("invalid length {}, expected a tuple of size 2", count)};
}

// A subkey is the pair [name, export]; the export's reading is looked up at call time,
// which lets the description refer to itself.
json::Kind<Subkey> subkey_kind() {
  return json::Kind<Subkey>{
      [](json::Deserializer& de) -> json::Parsed<Subkey> {
        Subkey out;
        size_t count = 0;
        auto done = json::detail::seq_from_stream(de, [&](json::Deserializer& element) -> json::Done {
          if (count == 0) {
            auto name = json::detail::string_from_stream(element);
            if (!name) return std::unexpected(std::move(name).error());
            out.first = std::move(*name);
          } else if (count == 1) {
            auto below = export_kind().stream(element);
            if (!below) return std::unexpected(std::move(below).error());
            out.second = std::move(*below);
          } else {
            return std::unexpected(json::Error{"trailing characters"});
          }
          ++count;
          return {};
        });
        if (!done) return std::unexpected(std::move(done).error());
        if (count < 2) return std::unexpected(subkey_length_error(count));
        return out;
      },
      [](json::Content&& content) -> json::Parsed<Subkey> {
        Subkey out;
        size_t count = 0;
        auto done = json::detail::seq_from_content(std::move(content), [&](json::Content&& element) -> json::Done {
          if (count == 0) {
            auto name = json::detail::string_from_content(std::move(element));
            if (!name) return std::unexpected(std::move(name).error());
            out.first = std::move(*name);
          } else if (count == 1) {
            auto below = export_kind().buffered(std::move(element));
            if (!below) return std::unexpected(std::move(below).error());
            out.second = std::move(*below);
          } else {
            return std::unexpected(json::Error{"trailing characters"});
          }
          ++count;
          return {};
        });
        if (!done) return std::unexpected(std::move(done).error());
        if (count < 2) return std::unexpected(subkey_length_error(count));
        return out;
      }};
}

const json::Kind<RegExport>& export_kind() {
  static const json::Kind<RegExport> kind = json::external_enum<RegExport>({
      json::newtype_variant<RegExport, RegValue>("Value", value_kind()),
      json::struct_variant<RegExport, RegSubtree>(
          "Subtree", json::Record<RegSubtree>{
                         .expecting = "struct variant RegExport::Subtree",
                         .unknown_keys = json::UnknownKeys::Skip,
                         .array_form = true,
                         .fields = {
                             json::field("values", &RegSubtree::values, json::list(value_kind())),
                             json::field("subkeys", &RegSubtree::subkeys, json::list(subkey_kind())),
                         }}),
  });
  return kind;
}

bool has_wildcard(std::string_view segment) { return segment.find_first_of("*?") != std::string_view::npos; }

}  // namespace

// ---- Values and keys

Result<RegValue> read_reg_value(Hive hive, std::string_view key_path, std::string_view name) {
  auto key = RegistryKey::open(root_of(hive), key_path, KeyAccess::Read);
  if (!key) return fail(registry_error(key.error()));
  auto stored = key->query_value(system_name(name));
  if (!stored) return fail(registry_error(stored.error()));
  // RegQueryValueExW gives no name back: the value carries the name it was asked for.
  return reg_kind_of(std::string(name), stored->kind, std::move(stored->data));
}

Result<std::vector<RegValue>> list_reg_values(Hive hive, std::string_view key_path) {
  auto key = RegistryKey::open(root_of(hive), key_path, KeyAccess::Read);
  if (!key) return fail(registry_error(key.error()));
  auto stored = key->values();
  if (!stored) return fail(registry_error(stored.error()));
  std::vector<RegValue> values;
  values.reserve(stored->size());
  for (auto& value : *stored) values.push_back(reg_kind_of(std::move(value.name), value.kind, std::move(value.data)));
  return values;
}

Result<std::vector<std::string>> list_reg_subkeys(Hive hive, std::string_view key_path) {
  auto key = RegistryKey::open(root_of(hive), key_path, KeyAccess::Read);
  if (!key) return fail(registry_error(key.error()));
  auto names = key->subkey_names();
  if (!names) return fail(registry_error(names.error()));
  for (auto& name : *names) name = lossy_utf8(name);
  return std::move(*names);
}

uint64_t reg_subtree_size(Hive hive, std::string_view key_path) {
  uint64_t total = 0;
  if (auto values = list_reg_values(hive, key_path))
    for (const auto& value : *values) total += value.data.size();
  if (auto subkeys = list_reg_subkeys(hive, key_path))
    for (const auto& name : *subkeys) total += reg_subtree_size(hive, join_key(key_path, name));
  return total;
}

RegSubtree export_reg_subtree(Hive hive, std::string_view key_path) {
  RegSubtree subtree;
  if (auto values = list_reg_values(hive, key_path)) subtree.values = std::move(*values);
  if (auto subkeys = list_reg_subkeys(hive, key_path)) {
    for (auto& name : *subkeys) {
      RegSubtree below = export_reg_subtree(hive, join_key(key_path, name));
      subtree.subkeys.emplace_back(std::move(name), std::move(below));
    }
  }
  return subtree;
}

Status delete_reg_value(Hive hive, std::string_view key_path, std::string_view name) {
  auto key = RegistryKey::open(root_of(hive), key_path, KeyAccess::Write);
  if (!key) return fail(registry_error(key.error()));
  if (auto status = key->delete_value(system_name(name)); !status) return fail(registry_error(status.error()));
  return {};
}

Status delete_reg_tree(Hive hive, std::string_view key_path) {
  if (auto status = platform::delete_key_tree(root_of(hive), key_path); !status)
    return fail(registry_error(status.error()));
  return {};
}

Status write_reg_value(Hive hive, std::string_view key_path, const RegValue& value) {
  if (value.data.size() > std::numeric_limits<uint32_t>::max())
    return fail(registry_error(platform::kErrorInvalidData));
  auto key = RegistryKey::create(root_of(hive), key_path);
  if (!key) return fail(registry_error(key.error()));
  if (auto status = key->set_value(system_name(value.name), value.kind, value.data); !status)
    return fail(registry_error(status.error()));
  return {};
}

Status import_reg_export(Hive hive, std::string_view key_path, const RegExport& exported) {
  if (const auto* value = std::get_if<RegValue>(&exported)) return write_reg_value(hive, key_path, *value);
  const auto& subtree = std::get<RegSubtree>(exported);
  {
    // The key exists afterwards even when the export holds nothing.
    auto key = RegistryKey::create(root_of(hive), key_path);
    if (!key) return fail(registry_error(key.error()));
  }
  for (const auto& value : subtree.values) QV_RETURN_IF_ERROR(write_reg_value(hive, key_path, value));
  for (const auto& [name, below] : subtree.subkeys)
    QV_RETURN_IF_ERROR(import_reg_export(hive, join_key(key_path, name), below));
  return {};
}

std::string reg_export_to_json(const RegExport& exported) {
  std::string out;
  write_json_export(out, exported);
  return out;
}

Result<RegExport> reg_export_from_json(std::string_view json) {
  auto parsed = json::parse(json, export_kind());
  if (!parsed) return fail(parsed.error().text());
  return std::move(*parsed);
}

// ---- Addresses

std::optional<Hive> parse_hive(std::string_view text) {
  const std::string upper = ascii_uppercase(text);
  for (const Hive hive : {Hive::HKCU, Hive::HKLM, Hive::HKU, Hive::HKCR})
    if (upper == hive_name(hive)) return hive;
  return std::nullopt;
}

std::string percent_encode_segment(std::string_view text) {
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
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return lossy_utf8(bytes);
}

std::string encode_key_path(std::string_view key_path) {
  std::string out;
  bool first = true;
  for (const auto segment : split_segments(key_path)) {
    if (!first) out.push_back('\\');
    first = false;
    out += percent_encode_segment(segment);
  }
  return out;
}

std::string format_registry_address(Hive hive, std::string_view key_path, std::string_view value_name) {
  return fmt::format("{}\\{}!{}", hive_name(hive), encode_key_path(key_path), percent_encode_segment(value_name));
}

std::optional<RegAddress> parse_registry_address(std::string_view text) {
  RegAddress address;
  std::string_view key_part = text;
  if (const size_t bang = text.find('!'); bang != std::string_view::npos) {
    address.value = percent_decode_segment(text.substr(bang + 1));
    key_part = text.substr(0, bang);
  }
  const size_t slash = key_part.find('\\');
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
    if (segment == "..") return {};
    wildcard = wildcard || has_wildcard(segment);
  }
  if (!wildcard) return {std::string(pattern)};

  std::vector<std::string> keys{std::string()};
  for (const auto segment : segments) {
    if (!has_wildcard(segment)) {
      for (auto& key : keys) key = join_key(key, segment);
      continue;
    }
    std::vector<std::string> matched;
    for (const auto& key : keys) {
      auto subkeys = list_reg_subkeys(hive, key);
      if (!subkeys) continue;
      for (const auto& name : *subkeys)
        if (wildcard_match(name, segment)) matched.push_back(join_key(key, name));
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
      const bool every_value =
          std::any_of(target.values.begin(), target.values.end(), [](const std::string& name) { return name == "*"; });
      if (every_value) {
        if (auto values = list_reg_values(target.hive, key_path))
          for (const auto& value : *values)
            addresses.push_back(format_registry_address(target.hive, key_path, value.name));
      } else {
        for (const auto& name : target.values)
          addresses.push_back(format_registry_address(target.hive, key_path, name));
      }
    }
    if (!target.recursive_subkeys) continue;
    auto subkeys = list_reg_subkeys(target.hive, key_path);
    if (!subkeys) continue;
    for (const auto& name : *subkeys) {
      const std::string full = join_key(key_path, name);
      if (!is_protected_registry_key(hive_text, full))
        addresses.push_back(fmt::format("{}\\{}", hive_text, encode_key_path(full)));
    }
  }
  return addresses;
}

}  // namespace qv
