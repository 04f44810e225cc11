#include "security.h"

#include <string>

#include "platform/env.h"
#include "text.h"
#include "winpath.h"

namespace qv {
namespace {

// ascii_iequal, inlined here because the sanctuary compares every name against every table row.
inline bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

template <size_t N>
bool equals_any(std::string_view text, const std::string_view (&table)[N]) {
  for (std::string_view entry : table) {
    if (iequal(text, entry)) return true;
  }
  return false;
}

bool is_protected_name(std::string_view name) {
  // An extension or a name that is not UTF-8 skips its own test only: "\xFFsecret.pem" still has
  // the protected extension "pem".
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view extension = name.substr(dot + 1);
    if (is_valid_utf8(extension) && equals_any(extension, PROTECTED_EXTENSIONS)) return true;
  }
  if (!is_valid_utf8(name)) return false;
  if (equals_any(name, PROTECTED_FILE_NAMES)) return true;
  for (std::string_view suffix : PROTECTED_NAME_SUFFIXES) {
    if (name.size() > suffix.size() && ascii_iequal(name.substr(name.size() - suffix.size()), suffix) &&
        equals_any(name.substr(0, name.size() - suffix.size()), PROTECTED_FILE_NAMES)) {
      return true;
    }
  }
  return false;
}

constexpr size_t longest_protected_folder() {
  size_t longest = 0;
  for (const ProtectedFolder& f : PROTECTED_FOLDERS) longest = f.count > longest ? f.count : longest;
  return longest;
}

}  // namespace

// One pass over the components: folder runs and cloud folders on the way, the file name's tests
// at the end. The folder tables are ASCII, so comparing raw bytes gives the same answer as
// comparing the lossy forms.
bool is_protected_data(std::string_view path) {
  constexpr size_t kWindow = longest_protected_folder();
  std::string_view recent[kWindow];  // recent[0] is the newest name
  size_t seen = 0;
  bool cloud = false;
  bool appdata = false;
  std::optional<PathComponent> last;
  PathComponents it(path);
  while (auto c = it.next()) {
    last = c;
    if (c->kind != ComponentKind::Normal) continue;
    for (size_t i = kWindow - 1; i > 0; --i) recent[i] = recent[i - 1];
    recent[0] = c->text;
    ++seen;
    for (const ProtectedFolder& folder : PROTECTED_FOLDERS) {
      if (folder.count > seen) continue;
      // From the newest name back: it is the one that differs most often.
      bool match = true;
      for (size_t k = folder.count; k > 0 && match; --k) {
        match = iequal(recent[folder.count - k], folder.names[k - 1]);
      }
      if (match) return true;
    }
    if (iequal(c->text, CLOUD_EXCEPTION_NAME)) appdata = true;
    if (equals_any(c->text, CLOUD_FOLDER_NAMES)) cloud = true;
  }
  if (cloud && !appdata) return true;
  return last && last->kind == ComponentKind::Normal && is_protected_name(last->text);
}

namespace {

bool first_component_is_unc(std::string_view path) {
  const auto prefix = path_prefix(path);
  return prefix && (prefix->prefix == PrefixKind::Unc || prefix->prefix == PrefixKind::VerbatimUnc);
}

std::optional<std::string> canonical_text(std::string_view path) {
  auto canonical = platform::canonicalize(std::filesystem::path(std::string(path)));
  if (!canonical) return std::nullopt;
  return std::move(canonical->native());
}

// Registry key paths: only "\" separates, empty pieces do not count.
std::vector<std::string_view> key_segments(std::string_view key_path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (size_t i = 0; i <= key_path.size(); ++i) {
    if (i == key_path.size() || key_path[i] == '\\') {
      if (i > start) segments.push_back(key_path.substr(start, i - start));
      start = i + 1;
    }
  }
  return segments;
}

struct KeyPrefix {
  std::string_view segments[5];
  size_t count;
};
constexpr KeyPrefix PROTECTED_HKLM_PREFIXES[] = {
    {{"SAM"}, 1},
    {{"SECURITY"}, 1},
    {{"BCD00000000"}, 1},
    {{"SYSTEM", "MountedDevices"}, 2},
    {{"SYSTEM", "Setup"}, 2},
    {{"SOFTWARE", "Microsoft", "Cryptography"}, 3},
    {{"SOFTWARE", "Microsoft", "SystemCertificates"}, 3},
    {{"SOFTWARE", "Policies", "Microsoft", "FVE"}, 4},
    {{"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion", "ProfileList"}, 5},
    {{"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion", "Winlogon"}, 5},
};
constexpr KeyPrefix CONTROL_SET_EXCEPTIONS[] = {
    {{"Services", "bam", "State"}, 3},
    {{"Services", "dam", "State"}, 3},
    {{"Enum", "USBSTOR"}, 2},
};
constexpr std::string_view CONTROL_SET_PROTECTED_SUBKEYS[] = {"Services", "Enum", "Control"};
constexpr std::string_view EXPLORER_KEY[] = {"Software", "Microsoft", "Windows", "CurrentVersion", "Explorer",
                                             "ComDlg32"};
constexpr std::string_view RESERVED_DEVICE_NAMES[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool begins_with(std::span<const std::string_view> segments, const KeyPrefix& prefix) {
  if (segments.size() < prefix.count) return false;
  for (size_t i = 0; i < prefix.count; ++i) {
    if (!ascii_iequal(segments[i], prefix.segments[i])) return false;
  }
  return true;
}

bool names_control_set(std::string_view segment) {
  return ascii_iequal(segment, "CurrentControlSet") ||
         (segment.size() == 13 && ascii_iequal(segment.substr(0, 10), "ControlSet"));
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::ReparsePoint:
      return "lien / jonction (reparse point) — non suivi";
    case SkipReason::OutsideScope:
      return "hors du périmètre autorisé";
    case SkipReason::NetworkPath:
      return "chemin réseau (UNC) — refusé";
    case SkipReason::OtherVolume:
      return "volume différent du périmètre — refusé";
    case SkipReason::SuspiciousName:
      return "nom suspect (flux ADS ':' ou '..') — refusé";
    case SkipReason::ProtectedData:
      return "donnée protégée (sanctuaire) — jamais supprimée";
    case SkipReason::InvalidOperationId:
      return "identifiant d'opération invalide — refusé";
  }
  return {};
}

bool is_suspicious_name(std::string_view path) {
  std::optional<PathComponent> last;
  PathComponents it(path);
  while (auto c = it.next()) {
    if (c->kind == ComponentKind::ParentDir) return true;
    last = c;
  }
  // ":" is ASCII: the lossy form holds one exactly where the bytes do.
  return last && last->kind == ComponentKind::Normal && last->text.find(':') != std::string_view::npos;
}

bool is_unc_path(std::string_view path) { return first_component_is_unc(path); }

std::vector<std::filesystem::path> environment_roots() {
  std::vector<std::filesystem::path> roots;
  for (const char* name : {"TEMP", "TMP", "LOCALAPPDATA", "APPDATA", "ProgramData", "SystemRoot"}) {
    auto value = platform::env_raw(name);
    if (value && !value->empty()) roots.emplace_back(std::move(*value));
  }
  if (auto profile = platform::env_raw("USERPROFILE")) {
    roots.push_back(std::filesystem::path(std::move(*profile)) / "Downloads");
  }
  return roots;
}

bool path_starts_with_ignore_case(std::string_view path, std::string_view root) {
  PathComponents p(path);
  PathComponents r(root);
  for (;;) {
    const auto rc = r.next();
    if (!rc) return true;
    const auto pc = p.next();
    if (!pc || !component_equal_ignore_case(*pc, *rc)) return false;
  }
}

bool is_under_environment_root(std::string_view path) {
  // The path is canonicalized at most once, and only when a text test has failed.
  std::optional<std::optional<std::string>> canonical_path;
  for (const std::filesystem::path& root : environment_roots()) {
    if (path_starts_with_ignore_case(path, root.native())) return true;
    if (!canonical_path) canonical_path = canonical_text(path);
    if (!*canonical_path) continue;
    const auto canonical_root = canonical_text(root.native());
    if (canonical_root && path_starts_with_ignore_case(**canonical_path, *canonical_root)) return true;
  }
  return false;
}

std::optional<SkipReason> skip_reason(std::string_view path, const platform::FileMetadata& metadata,
                                      std::span<const std::filesystem::path> roots) {
  if (is_protected_data(path)) return SkipReason::ProtectedData;
  if (metadata.is_reparse_point()) return SkipReason::ReparsePoint;
  if (first_component_is_unc(path)) return SkipReason::NetworkPath;
  if (is_suspicious_name(path)) return SkipReason::SuspiciousName;
  for (const std::filesystem::path& root : roots) {
    if (path_starts_with_exact(path, root.native())) return std::nullopt;
  }
  return SkipReason::OutsideScope;
}

bool is_protected_registry_key(std::string_view hive_name, std::string_view key_path) {
  const std::vector<std::string_view> segments = key_segments(key_path);
  if (segments.empty()) return true;
  if (ascii_iequal(hive_name, "HKLM")) {
    for (const KeyPrefix& prefix : PROTECTED_HKLM_PREFIXES) {
      if (begins_with(segments, prefix)) return true;
    }
    if (segments.size() == 1) return false;
    if (segments.size() >= 3 && ascii_iequal(segments[0], "SYSTEM") && names_control_set(segments[1]) &&
        equals_any(segments[2], CONTROL_SET_PROTECTED_SUBKEYS)) {
      const std::span<const std::string_view> rest(segments.begin() + 2, segments.end());
      bool below_exception = false;
      for (const KeyPrefix& exception : CONTROL_SET_EXCEPTIONS) {
        if (rest.size() > exception.count && begins_with(rest, exception)) below_exception = true;
      }
      if (!below_exception) return true;
    }
  }
  if (segments.size() == 5 || segments.size() == 6) {
    bool explorer = true;
    for (size_t i = 0; i < segments.size() && explorer; ++i) explorer = ascii_iequal(segments[i], EXPLORER_KEY[i]);
    if (explorer) return true;
  }
  return false;
}

bool is_valid_operation_id(std::string_view id) {
  if (id.empty() || id.size() > OPERATION_ID_MAX_LEN) return false;
  if (!is_ascii_alnum(id[0])) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  return !equals_any(id, RESERVED_DEVICE_NAMES);
}

std::expected<std::filesystem::path, SkipReason> safe_join_operation_id(const std::filesystem::path& base,
                                                                        std::string_view id) {
  if (!is_valid_operation_id(id)) return std::unexpected(SkipReason::InvalidOperationId);
  std::filesystem::path joined = base / std::string(id);
  const auto canonical_base = platform::canonicalize(base);
  const auto canonical_joined = platform::canonicalize(joined);
  // A folder that does not exist yet is checked later by the operation that uses it.
  if (!canonical_base || !canonical_joined) return joined;
  if (*canonical_joined == *canonical_base ||
      !path_starts_with_exact(canonical_joined->native(), canonical_base->native())) {
    return std::unexpected(SkipReason::InvalidOperationId);
  }
  const auto own = platform::symlink_metadata(joined);
  if (own && own->is_reparse_point()) return std::unexpected(SkipReason::InvalidOperationId);
  return joined;
}

}  // namespace qv
