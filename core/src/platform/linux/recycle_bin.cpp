#include "platform/recycle_bin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/env.h"

namespace qv::platform {
namespace fs = std::filesystem;
namespace {

HResult hresult_from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kEFileNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kEAccessDenied;
    default:
      return kEFail;
  }
}

bool is_real_directory(const fs::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// /proc/self/mounts writes spaces, tabs, new lines and backslashes of a mount point as \ooo.
std::string unescape_mount_point(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out.push_back(static_cast<char>(std::stoi(digits, nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<fs::path> mount_points() {
  std::vector<fs::path> points;
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    const size_t first = line.find(' ');
    if (first == std::string::npos) continue;
    const size_t second = line.find(' ', first + 1);
    points.emplace_back(unescape_mount_point(line.substr(first + 1, second - first - 1)));
  }
  return points;
}

// Bytes of regular files under `path`, links not followed; unreadable parts count for nothing.
int64_t size_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return st.st_size;
  if (!S_ISDIR(st.st_mode)) return 0;
  int64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    total += size_of(it->path());
  }
  return total;
}

// Removes every entry of `folder`; returns the first failure's errno (0 when all went) and
// whether anything was there.
std::pair<int, bool> clear_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    const int err = ec.value();
    return {err == ENOENT ? 0 : err, false};
  }
  int first_error = 0;
  bool found = false;
  std::vector<fs::path> entries;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) first_error = ec.value();
  for (const fs::path& entry : entries) {
    found = true;
    std::error_code remove_ec;
    fs::remove_all(entry, remove_ec);  // never follows links
    if (remove_ec && first_error == 0) first_error = remove_ec.value();
  }
  return {first_error, found};
}

// Each candidate that is a real folder (not a link), once.
std::vector<fs::path> existing_folders(const std::vector<fs::path>& candidates) {
  std::vector<fs::path> trashes;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const fs::path& candidate : candidates) {
    struct stat st;
    if (!is_real_directory(candidate, st)) continue;
    if (seen.insert({st.st_dev, st.st_ino}).second) trashes.push_back(candidate);
  }
  return trashes;
}

}  // namespace

// Relative values are ignored (as the XDG rules say): they would name a trash under the current folder.
std::optional<fs::path> home_trash_folder() {
  if (auto data = env_raw("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
    return fs::path(*data) / "Trash";
  }
  if (auto home = env_raw("HOME"); home && fs::path(*home).is_absolute()) {
    return fs::path(*home) / ".local/share/Trash";
  }
  return std::nullopt;
}

std::vector<fs::path> default_trash_folders(const std::optional<fs::path>& home,
                                            const std::vector<fs::path>& mount_points) {
  std::vector<fs::path> candidates;
  if (home) candidates.push_back(*home);
  const std::string uid = std::to_string(::getuid());
  for (const fs::path& top : mount_points) {
    // A shared ".Trash" is trusted only when it is a real, sticky folder.
    struct stat shared;
    if (is_real_directory(top / ".Trash", shared) && (shared.st_mode & S_ISVTX) != 0) {
      candidates.push_back(top / ".Trash" / uid);
    }
    candidates.push_back(top / (".Trash-" + uid));
  }
  return existing_folders(candidates);
}

std::vector<fs::path> trash_folders() {
  const auto listed = env_raw(kTrashDirsVariable);
  if (!listed) return default_trash_folders(home_trash_folder(), mount_points());
  std::vector<fs::path> candidates;
  std::string_view rest = *listed;
  for (;;) {
    const size_t colon = rest.find(':');
    const fs::path entry(std::string(rest.substr(0, colon)));
    if (entry.is_absolute()) candidates.push_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return existing_folders(candidates);
}

RecycleBinInfo query_trash_folders(const std::vector<fs::path>& trashes) {
  RecycleBinInfo info;
  for (const fs::path& trash : trashes) {
    std::error_code ec;
    fs::directory_iterator it(trash / "files", ec);
    if (ec) {
      if (ec.value() == ENOENT) continue;
      return RecycleBinInfo{hresult_from_errno(ec.value()), 0, 0};
    }
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      ++info.item_count;
      info.size += size_of(it->path());
    }
    if (ec) return RecycleBinInfo{hresult_from_errno(ec.value()), 0, 0};
  }
  return info;
}

HResult empty_trash_folders(const std::vector<fs::path>& trashes) {
  int first_error = 0;
  bool found = false;
  for (const fs::path& trash : trashes) {
    for (const char* sub : {"files", "info"}) {
      const auto [err, any] = clear_folder(trash / sub);
      found = found || any;
      if (err != 0 && first_error == 0) first_error = err;
    }
    // The cached folder sizes describe the items just removed.
    std::error_code ec;
    if (fs::remove(trash / "directorysizes", ec)) found = true;
    if (ec && ec.value() != ENOENT && first_error == 0) first_error = ec.value();
  }
  if (first_error != 0) return hresult_from_errno(first_error);
  return found ? kSOk : kEUnexpected;
}

RecycleBinInfo query_recycle_bin() { return query_trash_folders(trash_folders()); }

HResult empty_recycle_bin() { return empty_trash_folders(trash_folders()); }

}  // namespace qv::platform
