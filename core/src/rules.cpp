/*
 * Turns rule files into Rule values and finds the folder they come from. Each reader below
 * declares, field by field, how one JSON shape maps onto the structs of rules.h; rule_reader nests
 * them, and parse_rule builds that tree once and applies it to a file's text. rules_dir picks the
 * folder from the environment or beside the program. load_rules_from lists its "windows"
 * subfolder, reads each "*.json" file within a size limit after checking what kind of file it is,
 * requires UTF-8, parses it, and sorts the rules by identifier. The first file that fails stops
 * the whole load.
 */
#include "rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "json/reader.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "text.h"

namespace qv {

// The switch names all four enumerators, so the return after it is reached only by a Hive value
// outside them, which is then named "HKCU".
std::string_view hive_name(Hive hive) {
  switch (hive) {
    case Hive::HKCU: return "HKCU";
    case Hive::HKLM: return "HKLM";
    case Hive::HKU: return "HKU";
    case Hive::HKCR: return "HKCR";
  }
  return "HKCU";
}

// The word is picked by the variant's index, so this array must list the words in the exact order
// of the Action alternatives: a SqlDelete holds index 5 and gives "sql_delete".
std::string_view action_type(const Action& action) {
  static constexpr std::string_view WORDS[] = {"delete_files", "empty_recycle_bin", "command",
                                                "delete_registry_values", "remove_ads", "sql_delete"};
  return WORDS[action.index()];
}

namespace {

using json::Presence;
using json::UnknownKeys;

json::Reader<std::vector<std::string>> string_list() { return json::list(json::string()); }

// A target refuses unknown keys; only "path" is required, and the other fields may be left out.
json::Reader<Target> target_reader() {
  return json::record(json::Record<Target>{
      .expecting = "struct Target",
      .unknown_keys = UnknownKeys::Refuse,
      .array_form = true,
      .fields = {
          json::field("path", &Target::path, json::string()),
          json::field("glob", &Target::glob, json::optional(json::string()), Presence::Optional),
          json::field("recursive", &Target::recursive, json::boolean(), Presence::Optional),
          json::field("keep_root", &Target::keep_root, json::boolean(), Presence::Optional),
          json::field("exclude", &Target::exclude, string_list(), Presence::Optional),
      }});
}

json::Reader<AdsTarget> ads_target_reader() {
  return json::record(json::Record<AdsTarget>{
      .expecting = "struct AdsTarget",
      .unknown_keys = UnknownKeys::Refuse,
      .array_form = true,
      .fields = {
          json::field("path", &AdsTarget::path, json::string()),
          json::field("recursive", &AdsTarget::recursive, json::boolean(), Presence::Optional),
      }});
}

// The four hive names are read as externally tagged unit variants, the same spellings hive_name
// writes back.
json::Reader<Hive> hive_reader() {
  return json::external_enum<Hive>({
      json::unit_variant("HKCU", Hive::HKCU),
      json::unit_variant("HKLM", Hive::HKLM),
      json::unit_variant("HKU", Hive::HKU),
      json::unit_variant("HKCR", Hive::HKCR),
  });
}

json::Reader<RegTarget> reg_target_reader() {
  return json::record(json::Record<RegTarget>{
      .expecting = "struct RegTarget",
      .unknown_keys = UnknownKeys::Refuse,
      .array_form = true,
      .fields = {
          json::field("hive", &RegTarget::hive, hive_reader()),
          json::field("path", &RegTarget::path, json::string()),
          json::field("values", &RegTarget::values, string_list(), Presence::Optional),
          json::field("recursive_subkeys", &RegTarget::recursive_subkeys, json::boolean(), Presence::Optional),
      }});
}

// Both fields are required; an empty "statements" list is still accepted by the list reader.
json::Reader<SqlTarget> sql_target_reader() {
  return json::record(json::Record<SqlTarget>{
      .expecting = "struct SqlTarget",
      .unknown_keys = UnknownKeys::Refuse,
      .array_form = true,
      .fields = {
          json::field("path", &SqlTarget::path, json::string()),
          json::field("statements", &SqlTarget::statements, string_list()),
      }});
}

json::Reader<CommandSpec> command_spec_reader() {
  // Other keys are ignored; in the array form the command must be given (null allowed).
  return json::record(json::Record<CommandSpec>{
      .expecting = "struct CommandSpec",
      .unknown_keys = UnknownKeys::Skip,
      .array_form = true,
      .fields = {
          json::field("windows", &CommandSpec::windows, json::optional(json::string()),
                      Presence::OptionalInObject),
      }});
}

// The variant is chosen by the "type" key, for example {"type": "empty_recycle_bin"} gives
// action::EmptyRecycleBin. Unlike Target and the other targets, these variant records skip keys
// they do not know. Each struct variant's single field is required.
json::Reader<Action> action_reader() {
  return json::internal_enum<Action>(
      "internally tagged enum Action", "type",
      {
          json::struct_variant<Action>("delete_files",
                                       json::Record<action::DeleteFiles>{
                                           .expecting = "struct variant Action::DeleteFiles",
                                           .unknown_keys = UnknownKeys::Skip,
                                           .array_form = true,
                                           .fields = {json::field("targets", &action::DeleteFiles::targets,
                                                                  json::list(target_reader()))}}),
          json::unit_variant<Action>("empty_recycle_bin", action::EmptyRecycleBin{},
                                     "unit variant Action::EmptyRecycleBin"),
          json::struct_variant<Action>("command",
                                       json::Record<action::Command>{
                                           .expecting = "struct variant Action::Command",
                                           .unknown_keys = UnknownKeys::Skip,
                                           .array_form = true,
                                           .fields = {json::field("command", &action::Command::command,
                                                                  command_spec_reader())}}),
          json::struct_variant<Action>(
              "delete_registry_values",
              json::Record<action::DeleteRegistryValues>{
                  .expecting = "struct variant Action::DeleteRegistryValues",
                  .unknown_keys = UnknownKeys::Skip,
                  .array_form = true,
                  .fields = {json::field("keys", &action::DeleteRegistryValues::keys,
                                         json::list(reg_target_reader()))}}),
          json::struct_variant<Action>("remove_ads",
                                       json::Record<action::RemoveAds>{
                                           .expecting = "struct variant Action::RemoveAds",
                                           .unknown_keys = UnknownKeys::Skip,
                                           .array_form = true,
                                           .fields = {json::field("targets", &action::RemoveAds::targets,
                                                                  json::list(ads_target_reader()))}}),
          json::struct_variant<Action>("sql_delete",
                                       json::Record<action::SqlDelete>{
                                           .expecting = "struct variant Action::SqlDelete",
                                           .unknown_keys = UnknownKeys::Skip,
                                           .array_form = true,
                                           .fields = {json::field("targets", &action::SqlDelete::targets,
                                                                  json::list(sql_target_reader()))}}),
      });
}

// Accepts only the lower-case words "auto", "warn" and "quarantine".
json::Reader<CleanupMode> cleanup_mode_reader() {
  return json::external_enum<CleanupMode>({
      json::unit_variant("auto", CleanupMode::Auto),
      json::unit_variant("warn", CleanupMode::Warn),
      json::unit_variant("quarantine", CleanupMode::Quarantine),
  });
}

// A rule refuses unknown keys. It requires id, name, category, explanation, os, risk,
// requires_admin, restorable and action. Version, recommended_frequency, enabled_by_default,
// peut_deconnecter and cleanup_mode may be left out.
json::Reader<Rule> rule_reader() {
  return json::record(json::Record<Rule>{
      .expecting = "struct Rule",
      .unknown_keys = UnknownKeys::Refuse,
      .array_form = true,
      .fields = {
          json::field("id", &Rule::id, json::string()),
          json::field("version", &Rule::version, json::u32(), Presence::Optional),
          json::field("name", &Rule::name, json::string()),
          json::field("category", &Rule::category, json::string()),
          json::field("explanation", &Rule::explanation, json::string()),
          json::field("os", &Rule::os, string_list()),
          json::field("risk", &Rule::risk, json::string()),
          json::field("requires_admin", &Rule::requires_admin, json::boolean()),
          json::field("restorable", &Rule::restorable, json::boolean()),
          json::field("recommended_frequency", &Rule::recommended_frequency, json::optional(json::string()),
                      Presence::Optional),
          json::field("enabled_by_default", &Rule::enabled_by_default, json::boolean(), Presence::Optional),
          json::field("peut_deconnecter", &Rule::peut_deconnecter, json::boolean(), Presence::Optional),
          json::field("cleanup_mode", &Rule::cleanup_mode, cleanup_mode_reader(), Presence::Optional),
          json::field("action", &Rule::action, action_reader()),
      }});
}

}  // namespace

Result<Rule> parse_rule(std::string_view text) {
  // Built on the first call only, and the language makes that first initialisation happen once
  // even when several threads call at the same time.
  static const json::Reader<Rule> RULE_READER = rule_reader();
  auto rule = json::parse(text, RULE_READER);
  // Only the reader's error text is kept; load_rules_from puts the file's path in front of it.
  if (!rule) return fail(rule.error().text());
  return std::move(*rule);
}

// With no program path, or one that has no relative part (empty, or a root alone), the relative
// "rules" is returned. Otherwise "rules" and then "resources/rules" beside the program are tried,
// and the first one whose "windows" is a folder wins. For example, "C:\app\qv.exe" gives
// "C:\app\resources\rules" only when "C:\app\rules\windows" is not a folder.
std::filesystem::path rules_dir_beside(const std::optional<std::filesystem::path>& program_file) {
  if (!program_file || !program_file->has_relative_path()) return "rules";
  const std::filesystem::path beside = program_file->parent_path();
  for (const auto& candidate : {beside / "rules", beside / "resources" / "rules"}) {
    auto windows = platform::metadata(candidate / "windows");  // links followed
    if (windows && windows->is_directory()) return candidate;
  }
  // Neither candidate fits, so this path is returned even though it may not exist, and the load
  // that follows fails while naming it.
  return beside / "rules";
}

std::filesystem::path rules_dir() {
  // Taken as it is, even empty: the files are then looked for in "windows" under the current folder.
  if (auto dir = platform::env_raw("QUORVANE_RULES_DIR")) return std::filesystem::path(*dir);
  return rules_dir_beside(platform::current_exe());
}

namespace {

// The part of a file name after its last dot; a name whose only dot leads it has none.
std::optional<std::string_view> extension_of(std::string_view name) {
  // The rfind below would find the second dot of ".." and give an empty extension. Examples:
  // "a.json" gives "json", ".json" and ".." give none, and "a." gives "".
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The whole text of one rule file. Its kind is looked at before it is opened (opening a FIFO
// would wait for a writer) and again once open (the file may have been exchanged meanwhile);
// reading stops past the size limit (a device such as /dev/zero never ends).
Result<std::string> read_rule_file(const std::filesystem::path& file) {
  const auto not_regular = [&] {
    return fail(fmt::format("{}: fichier de règle refusé : ce n'est pas un fichier ordinaire", path_text(file)));
  };
  const auto too_large = [&] {
    // The limit is shown in whole MiB: 16 * 1024 * 1024 divided by 1024 * 1024 prints 16.
    return fail(fmt::format("{}: fichier de règle refusé : plus de {} Mio", path_text(file),
                            RULE_FILE_MAX_BYTES / (1024 * 1024)));
  };
  const auto is_regular = [](const platform::FileMetadata& meta) {
    return !meta.is_directory() && !meta.is_reparse_point();
  };
  // When the metadata cannot be read, opening is still tried, and its own error is what gets
  // reported.
  if (auto meta = platform::metadata(file); meta && !is_regular(*meta)) return not_regular();
  QV_ASSIGN_OR_RETURN(platform::File opened, platform::File::open_read(file));
  QV_ASSIGN_OR_RETURN(const platform::FileMetadata meta, opened.metadata());
  if (!is_regular(meta)) return not_regular();
  // The size the file reports is checked first, but reading is bounded on its own as well, since a
  // device may report no size and a file may grow while it is read.
  if (meta.size > RULE_FILE_MAX_BYTES) return too_large();
  std::string content;
  std::byte chunk[65536];
  for (;;) {
    QV_ASSIGN_OR_RETURN(const size_t n, opened.read(chunk));
    if (n == 0) break;
    // With the 16 MiB limit (16777216 bytes), 16777000 bytes already read plus a full 65536-byte
    // chunk fails here, before that chunk is appended.
    if (content.size() + n > RULE_FILE_MAX_BYTES) return too_large();
    content.append(reinterpret_cast<const char*>(chunk), n);
  }
  return content;
}

}  // namespace

Result<std::vector<Rule>> load_rules_from(const std::filesystem::path& folder) {
  const std::filesystem::path rule_files = folder / "windows";
  auto listing = platform::DirListing::open(rule_files);
  // A missing or unreadable "windows" folder fails the load, and the message names that folder.
  if (!listing) return fail(fmt::format("lecture de {}: {}", path_text(rule_files), listing.error().message));

  std::vector<Rule> rules;
  while (auto entry = listing->next()) {
    if (!*entry) return fail(entry->error().message);
    const std::string& name = **entry;
    // The extension is compared exactly and with case: "rule.JSON", "rule.json.bak" and a file
    // named ".json" are all passed over.
    if (extension_of(name) != std::optional<std::string_view>("json")) continue;
    const std::filesystem::path file = rule_files / name;
    auto bytes = read_rule_file(file);
    if (!bytes) return fail(bytes.error().message);
    // The bytes are checked as UTF-8 before parsing. This message carries no path, unlike the
    // parse error below it.
    if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    auto rule = parse_rule(*bytes);
    if (!rule) return fail(fmt::format("{}: {}", path_text(file), rule.error().message));
    rules.push_back(std::move(*rule));
  }
  // Ids are ordered by their bytes. Rules that share an id keep the order in which the directory
  // listing gave their files.
  std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) { return a.id < b.id; });
  return rules;
}

// True only for the two alternatives that need no target list; every other action kind gives
// false.
bool is_direct_action(const Action& action) {
  return std::holds_alternative<action::EmptyRecycleBin>(action) || std::holds_alternative<action::Command>(action);
}

}  // namespace qv
