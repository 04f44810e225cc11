#include "registry_export.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/stream.h"
#include "text.h"

namespace qv {
namespace {

using ordered_json = nlohmann::ordered_json;

// Names are made valid UTF-8 first, so the writer never meets a byte it must replace.
ordered_json value_json(const RegValue& value) {
  ordered_json j = ordered_json::object();
  j["name"] = lossy_utf8(value.name);
  j["kind"] = value.kind;
  j["data"] = value.data;
  return j;
}

ordered_json export_json(const RegExport& exported) {
  ordered_json j = ordered_json::object();
  if (const auto* value = std::get_if<RegValue>(&exported)) {
    j["Value"] = value_json(*value);
    return j;
  }
  const auto& subtree = std::get<RegSubtree>(exported);
  ordered_json values = ordered_json::array();
  for (const RegValue& value : subtree.values) values.push_back(value_json(value));
  ordered_json subkeys = ordered_json::array();
  for (const auto& [name, below] : subtree.subkeys) {
    subkeys.push_back(ordered_json::array({lossy_utf8(name), export_json(below)}));
  }
  j["Subtree"] = ordered_json{{"values", std::move(values)}, {"subkeys", std::move(subkeys)}};
  return j;
}

// ---- JSON reading, through the shared strict reader.

using Subkey = std::pair<std::string, RegExport>;

const json::Reader<RegExport>& export_reader();

json::Reader<RegValue> value_reader() {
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
json::Reader<Subkey> subkey_reader() {
  return json::Reader<Subkey>{
      [](json::Deserializer& de) -> json::Parsed<Subkey> {
        Subkey out;
        size_t count = 0;
        auto done = json::detail::seq_from_stream(de, [&](json::Deserializer& element) -> json::Done {
          if (count == 0) {
            auto name = json::detail::string_from_stream(element);
            if (!name) return std::unexpected(std::move(name).error());
            out.first = std::move(*name);
          } else if (count == 1) {
            auto below = export_reader().stream(element);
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
            auto below = export_reader().buffered(std::move(element));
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

const json::Reader<RegExport>& export_reader() {
  static const json::Reader<RegExport> kind = json::external_enum<RegExport>({
      json::newtype_variant<RegExport, RegValue>("Value", value_reader()),
      json::struct_variant<RegExport, RegSubtree>(
          "Subtree", json::Record<RegSubtree>{
                         .expecting = "struct variant RegExport::Subtree",
                         .unknown_keys = json::UnknownKeys::Skip,
                         .array_form = true,
                         .fields = {
                             json::field("values", &RegSubtree::values, json::list(value_reader())),
                             json::field("subkeys", &RegSubtree::subkeys, json::list(subkey_reader())),
                         }}),
  });
  return kind;
}

}  // namespace

std::string reg_export_to_json(const RegExport& exported) {
  return export_json(exported).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

Result<RegExport> reg_export_from_json(std::string_view json) {
  auto parsed = json::parse(json, export_reader());
  if (!parsed) return fail(parsed.error().text());
  return std::move(*parsed);
}

}  // namespace qv
