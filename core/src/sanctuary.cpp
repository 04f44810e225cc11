#include "sanctuary.h"

#include <cstddef>
#include <optional>

#include "text.h"
#include "winpath.h"

namespace qv {
namespace {

constexpr std::string_view PROTECTED_EXTENSIONS[] = {"kdb", "kdbx", "ost", "pst", "asc",
                                                     "gpg", "key",  "pem", "ppk", "wallet"};
constexpr std::string_view PROTECTED_FILE_NAMES[] = {
    "logins.json", "logins-backup.json", "key3.db",  "key4.db",
    "cert9.db",    "signons.sqlite",     "Login Data", "Login Data For Account",
    "Web Data",    "Affiliation Database", "Bookmarks", "Bookmarks.bak"};
constexpr std::string_view PROTECTED_NAME_SUFFIXES[] = {".bak", ".old", "-wal", "-shm", "-journal"};

// A run of consecutive folder names; `count` of the two slots are used.
struct ProtectedFolder {
  std::string_view names[2];
  size_t count;
};
constexpr ProtectedFolder PROTECTED_FOLDERS[] = {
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
constexpr std::string_view CLOUD_FOLDER_NAMES[] = {"dropbox", "onedrive", "googledrive", "google drive"};
constexpr std::string_view CLOUD_EXCEPTION_NAME = "appdata";

bool is_protected_name(std::string_view name) {
  // An extension or a name that is not UTF-8 skips its own test only: "\xFFsecret.pem" still has
  // the protected extension "pem".
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) {
    const std::string_view extension = name.substr(dot + 1);
    if (is_valid_utf8(extension) && ascii_iequal_any(extension, PROTECTED_EXTENSIONS)) return true;
  }
  if (!is_valid_utf8(name)) return false;
  if (ascii_iequal_any(name, PROTECTED_FILE_NAMES)) return true;
  for (std::string_view suffix : PROTECTED_NAME_SUFFIXES) {
    if (name.size() > suffix.size() && ascii_iequal(name.substr(name.size() - suffix.size()), suffix) &&
        ascii_iequal_any(name.substr(0, name.size() - suffix.size()), PROTECTED_FILE_NAMES)) {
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
static_assert(std::size(PROTECTED_FOLDERS) <= 64);

// Lengths and lower-cased first bytes of every folder-table name: most names of a real tree
// differ from all of them in one or the other, and are passed over without comparing text.
struct NameFilter {
  uint64_t lengths = 0;
  uint64_t first_bytes[4] = {};

  constexpr void add(std::string_view name) {
    if (name.size() < 64) lengths |= uint64_t{1} << name.size();
    const auto b = static_cast<unsigned char>(ascii_lower_byte(name.empty() ? '\0' : name[0]));
    first_bytes[b >> 6] |= uint64_t{1} << (b & 63);
  }
  constexpr bool may_match(std::string_view name) const {
    if (name.empty() || name.size() >= 64 || ((lengths >> name.size()) & 1) == 0) return false;
    const auto b = static_cast<unsigned char>(ascii_lower_byte(name[0]));
    return ((first_bytes[b >> 6] >> (b & 63)) & 1) != 0;
  }
  static constexpr char ascii_lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
};

constexpr NameFilter folder_name_filter() {
  NameFilter filter;
  for (const ProtectedFolder& f : PROTECTED_FOLDERS) {
    for (size_t k = 0; k < f.count; ++k) filter.add(f.names[k]);
  }
  return filter;
}
constexpr NameFilter FOLDER_NAMES = folder_name_filter();

constexpr NameFilter cloud_name_filter() {
  NameFilter filter;
  for (std::string_view name : CLOUD_FOLDER_NAMES) filter.add(name);
  filter.add(CLOUD_EXCEPTION_NAME);
  return filter;
}
constexpr NameFilter CLOUD_NAMES = cloud_name_filter();

}  // namespace

void SanctuaryState::add_name(std::string_view name) {
  uint64_t next_open = 0;
  if (FOLDER_NAMES.may_match(name)) {
    uint64_t row_bit = 1;
    for (const ProtectedFolder& folder : PROTECTED_FOLDERS) {
      if (folder.count == 1) {
        if (ascii_iequal(name, folder.names[0])) in_run_ = true;
      } else {
        if ((open_runs_ & row_bit) != 0 && ascii_iequal(name, folder.names[1])) in_run_ = true;
        if (ascii_iequal(name, folder.names[0])) next_open |= row_bit;
      }
      row_bit <<= 1;
    }
  }
  open_runs_ = next_open;
  if (!CLOUD_NAMES.may_match(name)) return;
  if (ascii_iequal(name, CLOUD_EXCEPTION_NAME)) appdata_ = true;
  if (ascii_iequal_any(name, CLOUD_FOLDER_NAMES)) cloud_ = true;
}

bool SanctuaryState::protects(std::string_view name) const {
  SanctuaryState state = *this;
  state.add_name(name);
  if (state.in_run_ || (state.cloud_ && !state.appdata_)) return true;
  return is_protected_name(name);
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
    if (state.in_run_) return true;
  }
  if (state.cloud_ && !state.appdata_) return true;
  return last && last->kind == ComponentKind::Normal && is_protected_name(last->text);
}

}  // namespace qv
