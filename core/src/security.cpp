/*
 * Implements the fixed guards declared in security.h: the sanctuary test on path names, scope and
 * syntax checks on path text, the registry key guard and operation identifier checks. Sanctuary
 * tests feed each Normal component into a SanctuaryState. Its add_name tracks two-name folder runs
 * in a bitmask and sets cloud and AppData flags, and holds adds the file-name tests on the last
 * name. FolderGuards keeps that state and the scope facts of one folder, so a walk judges each
 * entry by its name alone. It falls back to the whole-path functions whenever a joined name might
 * not read as one more component. Both skip_reason forms test in the same order, so they report
 * the same reason for the same path.
 */
#include "security.h"

#include <string>

#include "platform/env.h"
#include "platform/fs.h"
#include "text.h"
#include "winpath.h"

namespace qv {
namespace {

// A linear scan with ascii_iequal, so "KEY" matches the table entry "key".
template <size_t N>
bool equals_any(std::string_view text, const std::string_view (&table)[N]) {
  for (std::string_view entry : table) {
    if (ascii_iequal(text, entry)) return true;
  }
  return false;
}

// Tests one name: a protected extension ("notes.KDBX"), a protected file name, or a protected name
// followed by a listed suffix ("logins.json.bak", "Login Data-journal"). A leading dot is not an
// extension, so ".pem" is judged as a whole name only.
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
  // The part before the suffix must be non-empty and itself a protected name: "Bookmarks.old"
  // splits into "Bookmarks" and ".old" and matches, while "x.bak" does not.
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
// SanctuaryState remembers one name back: runs of at most two names.
static_assert(longest_protected_folder() <= 2);
// open_runs is a uint64_t with one bit per row of PROTECTED_FOLDERS, so the table may not grow
// past 64 rows.
static_assert(std::size(PROTECTED_FOLDERS) <= 64);

// Lengths and lower-cased first bytes of every folder-table name: most names of a real tree
// differ from all of them in one or the other, and are passed over without comparing text.
struct NameFilter {
  // Bit n is set when some table name is n bytes long; names of 64 bytes or more are not recorded,
  // and may_match refuses those lengths.
  uint64_t lengths = 0;
  // A 256-bit set over lower-cased first bytes: byte b lives in word b >> 6, bit b & 63.
  uint64_t first_bytes[4] = {};

  // Example: adding "Crypto" sets bit 6 of lengths; 'c' is 99, so it sets word 1, bit 35.
  constexpr void add(std::string_view name) {
    if (name.size() < 64) lengths |= uint64_t{1} << name.size();
    const auto b = static_cast<unsigned char>(ascii_lower_byte(name.empty() ? '\0' : name[0]));
    first_bytes[b >> 6] |= uint64_t{1} << (b & 63);
  }
  // False means no recorded name can be equal under ascii_iequal; true only means the full
  // comparison must still run. An empty name never passes.
  constexpr bool may_match(std::string_view name) const {
    if (name.empty() || name.size() >= 64 || ((lengths >> name.size()) & 1) == 0) return false;
    const auto b = static_cast<unsigned char>(ascii_lower_byte(name[0]));
    return ((first_bytes[b >> 6] >> (b & 63)) & 1) != 0;
  }
  // Lower-cases only 'A'..'Z', so a non-ASCII first byte is recorded and tested as it is.
  static constexpr char ascii_lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
};

constexpr NameFilter folder_name_filter() {
  NameFilter filter;
  for (const ProtectedFolder& f : PROTECTED_FOLDERS) {
    for (size_t k = 0; k < f.count; ++k) filter.add(f.names[k]);
  }
  return filter;
}
constexpr NameFilter kFolderNames = folder_name_filter();

constexpr NameFilter cloud_name_filter() {
  NameFilter filter;
  for (std::string_view name : CLOUD_FOLDER_NAMES) filter.add(name);
  // Without this, "AppData" would fail the filter and never set `appdata`.
  filter.add(CLOUD_EXCEPTION_NAME);
  return filter;
}
constexpr NameFilter kCloudNames = cloud_name_filter();

}  // namespace

// Runs are rebuilt on every call: next_open keeps only rows whose first name is this name, so any
// other name in between closes every open row. Example: "Microsoft" then "Crypto" sets in_run, but
// "Microsoft", "Temp", "Crypto" does not.
void SanctuaryState::add_name(std::string_view name) {
  uint64_t next_open = 0;
  // A name the filter rejects can match no row, so skipping the loop correctly leaves next_open at
  // 0 and closes all runs.
  if (kFolderNames.may_match(name)) {
    uint64_t row_bit = 1;
    for (const ProtectedFolder& folder : PROTECTED_FOLDERS) {
      if (folder.count == 1) {
        if (ascii_iequal(name, folder.names[0])) in_run = true;
      } else {
        // Tested against the previous name's open rows, so one name can close one row and open
        // another.
        if ((open_runs & row_bit) != 0 && ascii_iequal(name, folder.names[1])) in_run = true;
        if (ascii_iequal(name, folder.names[0])) next_open |= row_bit;
      }
      row_bit <<= 1;
    }
  }
  open_runs = next_open;
  if (!kCloudNames.may_match(name)) return;
  // Both flags stay set for the rest of the path: an "AppData" component anywhere, before or after
  // the cloud folder, lifts the cloud rule. For example, ...\AppData\Local\Microsoft\OneDrive\logs
  // is not held by it.
  if (ascii_iequal(name, CLOUD_EXCEPTION_NAME)) appdata = true;
  if (equals_any(name, CLOUD_FOLDER_NAMES)) cloud = true;
}

// For a state fed with every name of a path, this gives the verdict is_protected_data gives for
// that path.
bool SanctuaryState::holds(std::string_view last_name) const {
  if (in_run || (cloud && !appdata)) return true;
  return is_protected_name(last_name);
}

// One pass over the components: folder runs and cloud folders on the way, the file name's tests
// at the end. The folder tables are ASCII, so comparing raw bytes gives the same answer as
// comparing the lossy forms.
bool is_protected_data(std::string_view path) {
  SanctuaryState state;
  std::optional<PathComponent> last;
  PathComponents it(path);
  while (auto c = it.next()) {
    last = c;
    if (c->kind != ComponentKind::Normal) continue;
    state.add_name(c->text);
    // in_run never clears, so the walk may stop at the first complete row.
    if (state.in_run) return true;
  }
  if (state.cloud && !state.appdata) return true;
  // Only the final component gets the file-name tests, and only when it is a name: a path ending
  // in ".." or at its root is never held by them.
  return last && last->kind == ComponentKind::Normal && is_protected_name(last->text);
}

bool path_text_canonicalizable(std::string_view path) {
  return platform::path_length_resolvable(path.size()) && is_valid_utf8(path);
}

bool name_fits_path_text(std::string_view name) { return name.find_first_of("\\/") == std::string_view::npos; }

bool path_names_fit_path_text(const std::filesystem::path& path) {
  // relative_path leaves out the root name and root directory, so a drive or server prefix is not
  // tested for separators.
  for (const std::filesystem::path& name : path.relative_path()) {
    if (!name_fits_path_text(name.native())) return false;
  }
  return true;
}

namespace {

bool first_component_is_unc(std::string_view path) {
  const auto prefix = path_prefix(path);
  return prefix && (prefix->prefix == PrefixKind::Unc || prefix->prefix == PrefixKind::VerbatimUnc);
}

// Nullopt whenever platform::canonicalize gives nothing; is_under_environment_root then judges the
// path by its text.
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
// Each entry protects that HKLM key and every key below it.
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
// Read from the segment after the control set name on; only keys strictly below an exception are
// let through, never the exception key itself.
constexpr KeyPrefix CONTROL_SET_EXCEPTIONS[] = {
    {{"Services", "bam", "State"}, 3},
    {{"Services", "dam", "State"}, 3},
    {{"Enum", "USBSTOR"}, 2},
};
constexpr std::string_view CONTROL_SET_PROTECTED_SUBKEYS[] = {"Services", "Enum", "Control"};
// Matched from the start of the key path in every hive, for the Explorer key itself (five
// segments) or its ComDlg32 subkey (six) only, not keys below them.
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

// "CurrentControlSet", or any 13-byte segment beginning with "ControlSet", such as
// "ControlSet001"; the last three bytes may be anything.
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

// A ".." component anywhere refuses the path. A ':' counts only in the last component and only
// when it is a name, so a colon inside a prefix component does not.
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

// Read from the environment again on every call; USERPROFILE is joined with "Downloads" whenever
// it is set.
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
  return path_starts_with(path, root, true);
}

// A root that does not canonicalize is dropped, so this list may be shorter than
// environment_roots().
std::vector<std::filesystem::path> canonical_environment_roots() {
  std::vector<std::filesystem::path> roots;
  for (const std::filesystem::path& root : environment_roots()) {
    if (auto canonical = platform::canonicalize(root)) roots.push_back(std::move(*canonical));
  }
  return roots;
}

bool is_inside_roots(std::string_view canonical, std::span<const std::filesystem::path> canonical_roots) {
  for (const std::filesystem::path& root : canonical_roots) {
    if (path_starts_with_exact(canonical, root.native())) return true;
  }
  return false;
}

std::optional<std::filesystem::path> canonical_inside_roots(const std::filesystem::path& path,
                                                            std::span<const std::filesystem::path> canonical_roots) {
  auto canonical = platform::canonicalize(path);
  if (!canonical || !is_inside_roots(canonical->native(), canonical_roots)) return std::nullopt;
  return std::move(*canonical);
}

// Both branches read the environment again on each call. The text fallback folds ASCII case, so a
// missing C:\TEMP\*.log still matches a TEMP of c:\temp.
bool is_under_environment_root(std::string_view path) {
  // What exists is judged where it really is: a link on the way may lead anywhere.
  if (auto canonical = canonical_text(path)) {
    return is_inside_roots(*canonical, canonical_environment_roots());
  }
  for (const std::filesystem::path& root : environment_roots()) {
    if (path_starts_with_ignore_case(path, root.native())) return true;
  }
  return false;
}

// The order fixes which reason is reported. A path in the sanctuary gives ProtectedData even when
// it is also a link, a network path or outside scope. Only a path passing every earlier test
// reaches the roots.
std::optional<SkipReason> skip_reason(std::string_view path, const platform::FileMetadata& metadata,
                                      std::span<const std::filesystem::path> roots) {
  if (is_protected_data(path)) return SkipReason::ProtectedData;
  if (metadata.is_reparse_point()) return SkipReason::ReparsePoint;
  if (first_component_is_unc(path)) return SkipReason::NetworkPath;
  if (is_suspicious_name(path)) return SkipReason::SuspiciousName;
  // A path equal to a root counts as inside it.
  for (const std::filesystem::path& root : roots) {
    if (path_starts_with_exact(path, root.native())) return std::nullopt;
  }
  return SkipReason::OutsideScope;
}

namespace {

// A name joined to the folder's text with "/" may not read as one more name: in a verbatim path
// "/" does not separate, and a prefix missing its last part (a server without its share, a
// device without its name) takes the name as that part.
bool joined_names_may_not_read_as_names(std::string_view folder) {
  // In a verbatim prefix '/' does not separate, so a name joined with '/' does not read as a name
  // of its own.
  const auto prefix = path_prefix(folder);
  if (prefix && (prefix->prefix == PrefixKind::Verbatim || prefix->prefix == PrefixKind::VerbatimUnc ||
                 prefix->prefix == PrefixKind::VerbatimDisk)) {
    return true;
  }
  // The probe appends one byte and asks path_prefix again. Any change in whether there is a
  // prefix, its kind or its text means text written after the folder would be taken into the
  // prefix.
  std::string probe(folder);
  probe.push_back('x');
  const auto extended = path_prefix(probe);
  if (prefix.has_value() != extended.has_value()) return true;
  return prefix && (prefix->prefix != extended->prefix || prefix->text != extended->text);
}

}  // namespace

FolderGuards::FolderGuards(std::string_view folder, std::span<const std::filesystem::path> roots)
    : roots_(roots), whole_paths_(joined_names_may_not_read_as_names(folder)), network_(first_component_is_unc(folder)) {
  PathComponents it(folder);
  while (auto c = it.next()) {
    if (c->kind == ComponentKind::ParentDir) parent_dir_ = true;
    if (c->kind == ComponentKind::Normal) sanctuary_.add_name(c->text);
  }
  for (const std::filesystem::path& root : roots_) {
    if (path_starts_with_exact(folder, root.native())) inside_root_ = true;
  }
}

// An empty name, ".", ".." or a name holding a separator would not add exactly one Normal
// component. Such names, and every name under a whole_paths_ folder, go to the whole-path
// functions.
bool FolderGuards::by_path(std::string_view name) const {
  return whole_paths_ || name.empty() || name == "." || name == ".." ||
         name.find_first_of("/\\") != std::string_view::npos;
}

FolderGuards FolderGuards::child(std::string_view path, std::string_view name) const {
  if (by_path(name)) return FolderGuards(path, roots_);
  // The copy keeps network_ and parent_dir_: a name that passed by_path holds no separator and is
  // not "..", so it can change neither.
  FolderGuards guards = *this;
  guards.sanctuary_.add_name(name);
  // Once a folder is inside a root, every deeper path is too, so the roots are rechecked only
  // while outside.
  if (!guards.inside_root_) {
    for (const std::filesystem::path& root : roots_) {
      if (path_starts_with_exact(path, root.native())) guards.inside_root_ = true;
    }
  }
  return guards;
}

bool FolderGuards::is_protected(std::string_view path, std::string_view name) const {
  if (by_path(name)) return is_protected_data(path);
  // Works on a copy so this folder's state stays ready for its next entry.
  SanctuaryState state = sanctuary_;
  state.add_name(name);
  return state.holds(name);
}

std::optional<SkipReason> FolderGuards::skip_reason(std::string_view path, std::string_view name,
                                                    const platform::FileMetadata& metadata) const {
  if (by_path(name)) return qv::skip_reason(path, metadata, roots_);
  // The same order as qv::skip_reason, so both forms report the same reason.
  if (is_protected(path, name)) return SkipReason::ProtectedData;
  if (metadata.is_reparse_point()) return SkipReason::ReparsePoint;
  if (network_) return SkipReason::NetworkPath;
  // ".." only in the folder, ":" only in the name.
  if (parent_dir_ || name.find(':') != std::string_view::npos) return SkipReason::SuspiciousName;
  if (inside_root_) return std::nullopt;
  // A root may still be the entry itself.
  for (const std::filesystem::path& root : roots_) {
    if (path_starts_with_exact(path, root.native())) return std::nullopt;
  }
  return SkipReason::OutsideScope;
}

bool is_protected_registry_key(std::string_view hive_name, std::string_view key_path) {
  const std::vector<std::string_view> segments = key_segments(key_path);
  // An empty key path, the hive itself, is always protected.
  if (segments.empty()) return true;
  if (ascii_iequal(hive_name, "HKLM")) {
    for (const KeyPrefix& prefix : PROTECTED_HKLM_PREFIXES) {
      if (begins_with(segments, prefix)) return true;
    }
    // A single HKLM segment missing from the table, such as "SOFTWARE" alone, is not protected.
    if (segments.size() == 1) return false;
    // Example: SYSTEM\ControlSet001\Services\bam\State\UserSettings leaves rest
    // Services\bam\State\UserSettings, four segments against the exception's three, so it passes
    // here. SYSTEM\ControlSet001\Services\bam\State itself stays protected.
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
  // Example: "run_01" passes; "_run" and "-x" fail on their first byte.
  if (!is_ascii_alnum(id[0])) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  // The whole id is compared, case-insensitively: "nul" and "COM1" are refused.
  return !equals_any(id, RESERVED_DEVICE_NAMES);
}

// The id is checked first as text, then, when both paths resolve, by where the joined path really
// leads. The path returned is the joined text, never its canonical form.
std::expected<std::filesystem::path, SkipReason> safe_join_operation_id(const std::filesystem::path& base,
                                                                        std::string_view id) {
  if (!is_valid_operation_id(id)) return std::unexpected(SkipReason::InvalidOperationId);
  std::filesystem::path joined = base / std::string(id);
  const auto canonical_base = platform::canonicalize(base);
  const auto canonical_joined = platform::canonicalize(joined);
  // A folder that does not exist yet is checked later by the operation that uses it.
  if (!canonical_base || !canonical_joined) return joined;
  // The result must name an entry strictly below the base, so a joined path that resolves to the
  // base itself is refused along with one that resolves outside.
  if (*canonical_joined == *canonical_base ||
      !path_starts_with_exact(canonical_joined->native(), canonical_base->native())) {
    return std::unexpected(SkipReason::InvalidOperationId);
  }
  // Read without following a link, so a link or junction that resolves inside the base is still
  // refused.
  const auto own = platform::symlink_metadata(joined);
  if (own && own->is_reparse_point()) return std::unexpected(SkipReason::InvalidOperationId);
  return joined;
}

}  // namespace qv
