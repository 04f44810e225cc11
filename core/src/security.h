// Fixed guards that hold whatever the rule files say: the sanctuary, the allowed folders, stream
// syntax and network paths, the registry key guard and operation identifiers. No state is kept;
// every guard may run on any thread. Paths are given as their bytes (a std::string_view) or as
// std::filesystem::path, and are read by the Windows component rules of winpath.h.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace qv {

// Why a candidate path or an operation identifier is refused.
enum class SkipReason {
  ReparsePoint = 0,
  OutsideScope = 1,
  NetworkPath = 2,
  OtherVolume = 3,
  SuspiciousName = 4,
  ProtectedData = 5,
  InvalidOperationId = 6,
};

std::string_view skip_reason_text(SkipReason reason);

// Recorded for a file whose path cannot be canonicalized (not a SkipReason).
inline constexpr std::string_view UNCANONICALIZABLE_TEXT = "chemin non canonicalisable (verrouillé ?)";
// Recorded for an entry whose name holds "\" (a Linux name may): a path text reads "\" as a
// separator, so no path text names that entry, and one step taken by its text would reach
// another entry. Such a file is never taken and such a folder never entered.
inline constexpr std::string_view SEPARATOR_IN_NAME_TEXT = "nom contenant '\\' (séparateur de chemin) — refusé";
// Recorded for a file with more than one name: taking one name away would not take the data,
// and the quarantine leaves such a file in place, so the plan does not announce it.
inline constexpr std::string_view SEVERAL_NAMES_TEXT = "plusieurs liens physiques (hard links) — conservé";

inline constexpr std::string_view PROTECTED_EXTENSIONS[] = {"kdb", "kdbx", "ost", "pst", "asc",
                                                            "gpg", "key",  "pem", "ppk", "wallet"};
inline constexpr std::string_view PROTECTED_FILE_NAMES[] = {
    "logins.json", "logins-backup.json", "key3.db",  "key4.db",
    "cert9.db",    "signons.sqlite",     "Login Data", "Login Data For Account",
    "Web Data",    "Affiliation Database", "Bookmarks", "Bookmarks.bak"};
inline constexpr std::string_view PROTECTED_NAME_SUFFIXES[] = {".bak", ".old", "-wal", "-shm", "-journal"};

// A run of consecutive folder names; `count` of the two slots are used.
struct ProtectedFolder {
  std::string_view names[2];
  size_t count;
};
inline constexpr ProtectedFolder PROTECTED_FOLDERS[] = {
    {{"Microsoft", "Protect"}, 2},
    {{"Microsoft", "Crypto"}, 2},
    {{"Microsoft", "Credentials"}, 2},
    {{"Microsoft", "Vault"}, 2},
    {{"Microsoft", "SystemCertificates"}, 2},
    {{".ssh"}, 1},
    {{".gnupg"}, 1},
    {{"UsrClass.dat"}, 1},
    {{"NTUSER.DAT"}, 1},
    {{".config", "stripe"}, 2},
    {{"GitHub CLI"}, 1},
    {{"gh", "hosts.yml"}, 2},
    {{"pgadmin4"}, 1},
    {{"AnyDesk"}, 1},
    {{".aws"}, 1},
    {{".kube"}, 1},
    {{".docker", "config.json"}, 2},
    {{"gcloud"}, 1},
    {{"Exodus"}, 1},
    {{"Electrum"}, 1},
    {{"Ledger Live"}, 1},
    {{"Trezor Suite"}, 1},
    {{"Bitcoin"}, 1},
    {{"Monero"}, 1},
    {{"Sparrow"}, 1},
    {{"atomic"}, 1},
    {{"KeePass"}, 1},
    {{"KeePassXC"}, 1},
    {{"Bitwarden"}, 1},
    {{"1Password"}, 1},
    {{"Comms", "Unistore"}, 2},
    {{"Comms", "UnistoreDB"}, 2},
    {{"Thunderbird", "Profiles"}, 2},
    {{"Microsoft", "Outlook"}, 2},
    {{"Microsoft", "AAD.BrokerPlugin_cw5n1h2txyewy"}, 2},
    {{"Claude-3p"}, 1},
    {{"Claude Nest-3p"}, 1},
    {{"com.halvern.quorvane"}, 1},
    {{"Quorvane"}, 1},
};
inline constexpr std::string_view CLOUD_FOLDER_NAMES[] = {"dropbox", "onedrive", "googledrive", "google drive"};
inline constexpr std::string_view CLOUD_EXCEPTION_NAME = "appdata";

// --- path guards ---

// The sanctuary's reading of a path, one name at a time (names only: prefixes, roots, "." and
// ".." are not names). is_protected_data reads whole paths through it; a folder walk keeps the
// state of each folder so that an entry costs only its own name.
struct SanctuaryState {
  uint64_t open_runs = 0;  // two-name rows of PROTECTED_FOLDERS whose first name was added last
  bool in_run = false;     // a whole row of PROTECTED_FOLDERS has been met
  bool cloud = false;
  bool appdata = false;

  void add_name(std::string_view name);
  // The verdict on a path made of the names added so far, the last of them being `last_name`.
  bool holds(std::string_view last_name) const;
};

// The path lies in the sanctuary: never cleaned.
bool is_protected_data(std::string_view path);
// The name stands as one name in a path text: it holds no separator ("\" or "/").
bool name_fits_path_text(std::string_view name);
// The path's text canonicalizes to itself: the system resolves a path that long, and its bytes
// are UTF-8, the form of every item's text (a lossy text would name another file or none).
bool path_text_canonicalizable(std::string_view path);
// Every name of the path, as the file system separates them, stands as one name in its text:
// read by the path rules, the text names the very entries the file system has.
bool path_names_fit_path_text(const std::filesystem::path& path);
// The file name holds ":" (a stream) or a component is "..".
bool is_suspicious_name(std::string_view path);
// The path begins with a UNC or verbatim UNC prefix.
bool is_unc_path(std::string_view path);
// The allowed folders as the environment gives them now: TEMP, TMP, LOCALAPPDATA, APPDATA,
// ProgramData, SystemRoot (set and not empty), then USERPROFILE joined with "Downloads".
std::vector<std::filesystem::path> environment_roots();
// The components of `root` begin those of `path`, as text, ASCII case-insensitively.
bool path_starts_with_ignore_case(std::string_view path, std::string_view root);
// The allowed folders as they really are: environment_roots() canonicalized, those that exist.
std::vector<std::filesystem::path> canonical_environment_roots();
// The canonical path `canonical` lies in one of `canonical_roots` (or is one), compared exactly.
bool is_inside_roots(std::string_view canonical, std::span<const std::filesystem::path> canonical_roots);
// The canonical path of `path` when it exists and lies in one of `canonical_roots`: a path
// that leads outside through a link, anywhere on it, gives nothing.
std::optional<std::filesystem::path> canonical_inside_roots(const std::filesystem::path& path,
                                                            std::span<const std::filesystem::path> canonical_roots);
// The path lies in an allowed folder. An existing path is judged where it really is, by its
// canonical form against the canonical allowed folders (so a link on the way that leads outside
// refuses it). A missing path (a wildcard pattern among them) is judged by its text alone against
// the allowed folders as written, a link on its way not looked at: whatever is later found
// through it is judged by its own canonical path, when wildcards are matched and items walked.
bool is_under_environment_root(std::string_view path);
// Why a candidate may not be handled, or nullopt. `path` is its canonical path, `metadata` read
// without following a link, `roots` the folders it must lie in (compared exactly).
std::optional<SkipReason> skip_reason(std::string_view path, const platform::FileMetadata& metadata,
                                      std::span<const std::filesystem::path> roots);

// The guards' reading of one folder's path, so that each entry of the folder is judged by its
// name alone, at a cost that does not grow with the path. For an entry `name` of the folder and
// `path` the folder's text joined with it by a separator:
//   is_protected(path, name)            == is_protected_data(path)
//   skip_reason(path, name, metadata)   == skip_reason(path, metadata, roots)
// Paths that do not read as the folder's components plus one name (a name holding a
// separator, a verbatim folder, a prefix the name would complete) are judged whole instead.
class FolderGuards {
 public:
  // `folder` is the folder's path text; `roots` must outlive the guards and their children.
  FolderGuards(std::string_view folder, std::span<const std::filesystem::path> roots);
  // The guards of the subfolder `name`, whose path text is `path`.
  FolderGuards child(std::string_view path, std::string_view name) const;

  bool is_protected(std::string_view path, std::string_view name) const;
  std::optional<SkipReason> skip_reason(std::string_view path, std::string_view name,
                                        const platform::FileMetadata& metadata) const;

 private:
  FolderGuards() = default;
  // The entry's path must be judged whole.
  bool by_path(std::string_view name) const;

  std::span<const std::filesystem::path> roots_;
  SanctuaryState sanctuary_;
  bool whole_paths_ = false;  // joined names may not read as names of their own
  bool network_ = false;      // the folder's text begins with a network prefix
  bool parent_dir_ = false;   // ".." is one of the folder's components
  bool inside_root_ = false;  // the folder lies in one of the roots
};

// The same guards for path values (only std::filesystem::path binds here, so strings and
// literals go to the text forms above without ambiguity).
template <std::same_as<std::filesystem::path> P>
bool is_protected_data(const P& path) { return is_protected_data(std::string_view(path.native())); }
template <std::same_as<std::filesystem::path> P>
bool is_suspicious_name(const P& path) { return is_suspicious_name(std::string_view(path.native())); }
template <std::same_as<std::filesystem::path> P>
bool is_unc_path(const P& path) { return is_unc_path(std::string_view(path.native())); }
template <std::same_as<std::filesystem::path> P>
bool path_starts_with_ignore_case(const P& path, const P& root) {
  return path_starts_with_ignore_case(std::string_view(path.native()), std::string_view(root.native()));
}
template <std::same_as<std::filesystem::path> P>
bool is_under_environment_root(const P& path) {
  return is_under_environment_root(std::string_view(path.native()));
}
template <std::same_as<std::filesystem::path> P>
std::optional<SkipReason> skip_reason(const P& path, const platform::FileMetadata& metadata,
                                      std::span<const std::filesystem::path> roots) {
  return skip_reason(std::string_view(path.native()), metadata, roots);
}

// --- registry key guard and operation identifiers ---

inline constexpr size_t OPERATION_ID_MAX_LEN = 128;

// `hive_name` is "HKCU", "HKLM", "HKU" or "HKCR" (any case); `key_path` the path below it,
// segments separated by "\".
bool is_protected_registry_key(std::string_view hive_name, std::string_view key_path);
// 1 to 128 bytes of ASCII letters, digits, "-" and "_", beginning with a letter or digit, and
// not a reserved device name.
bool is_valid_operation_id(std::string_view id);
// `base` joined with `id` (as written, never canonicalized), or InvalidOperationId when the id
// is invalid or the joined folder resolves to the base, outside it, or is a link.
std::expected<std::filesystem::path, SkipReason> safe_join_operation_id(const std::filesystem::path& base,
                                                                        std::string_view id);

}  // namespace qv
