// Linux folder handles: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (and RESOLVE_NO_XDEV
// beneath a trusted folder) where the kernel has it, a descent of openat(O_NOFOLLOW) calls name by
// name where it does not, each folder's mount compared with its parent's; everything else
// relative to the folder's descriptor. An entry's metadata says whether another mount sits on it
// (statx's mount-root attribute), so walks and checks treat it like a link.
#include "platform/folder.h"
#include "platform/linux/os_error.h"
#include "platform/linux/posix_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace qv::platform {
namespace {

int retry_open(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Remembers that the kernel lacks openat2, so the fallback is chosen once.
std::atomic<bool> g_no_openat2{false};

// Whether two open files lie on the same mount: by mount identifier where the kernel gives one,
// else by device (which misses a bind mount of the same file system). Unknown counts as no.
bool same_mount(int a, int b) {
  struct statx sa;
  struct statx sb;
  constexpr int FLAGS = AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW;
  if (::statx(a, "", FLAGS, STATX_MNT_ID, &sa) != 0 || ::statx(b, "", FLAGS, STATX_MNT_ID, &sb) != 0) return false;
  if ((sa.stx_mask & STATX_MNT_ID) != 0 && (sb.stx_mask & STATX_MNT_ID) != 0) return sa.stx_mnt_id == sb.stx_mnt_id;
  return sa.stx_dev_major == sb.stx_dev_major && sa.stx_dev_minor == sb.stx_dev_minor;
}

// Keeps `next`, opened from `from`, only when it lies on the same mount; else EXDEV, as openat2
// says it.
int keep_on_mount(int from, int next) {
  if (next < 0 || same_mount(from, next)) return next;
  ::close(next);
  errno = EXDEV;
  return -1;
}

// The descent by hand: each name opened with O_NOFOLLOW from the one before; "..", "." and
// empty names are refused as a way out.
int descend_nofollow(int dir, std::string_view relative, int last_flags, Mounts mounts, mode_t mode) {
  int current = dir;
  bool owned = false;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    const std::string name(relative.substr(pos, end - pos));
    pos = end + 1;
    if (name.empty() || name == "." || name == "..") {
      if (owned) ::close(current);
      errno = name == ".." ? EXDEV : EINVAL;
      return -1;
    }
    const bool last = end == relative.size();
    const int flags = last ? last_flags : (O_RDONLY | O_DIRECTORY);
    int next = retry_open(current, name.c_str(), flags | O_NOFOLLOW, mode);
    int err = errno;
    if (next < 0 && err == ENOTDIR) {
      // O_NOFOLLOW with O_DIRECTORY on a link reports ENOTDIR: say what it is.
      struct stat st;
      if (::fstatat(current, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    if (next >= 0 && mounts == Mounts::Stay) {
      next = keep_on_mount(current, next);
      err = errno;
    }
    if (owned) ::close(current);
    if (next < 0) {
      errno = err;
      return -1;
    }
    current = next;
    owned = true;
    if (last) return current;
  }
  errno = EINVAL;
  return -1;
}

// Whether the entry read by `sx` from the folder `dir` has another mount on it (or waits for
// one: an automount point). Kernels too old to say so are answered by device.
bool is_mount_point(int dir, const struct statx& sx) {
  if ((sx.stx_attributes & STATX_ATTR_AUTOMOUNT) != 0) return true;
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat own;
  return ::fstat(dir, &own) != 0 || own.st_dev != makedev(sx.stx_dev_major, sx.stx_dev_minor);
}

Error bad_name() { return os_error(EINVAL); }

std::string c_name(std::string_view name) { return std::string(name); }

Status empty_folder_fd(int dir_fd, const std::filesystem::path& folder);

// Errors name the entry they were met on (`path`: the folder's path joined with `name`).
Status remove_entry(int dir_fd, const char* name, const std::filesystem::path& path) {
  struct stat st;
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_os_error(path));
  if (S_ISDIR(st.st_mode)) {
    // Another mount on the folder is refused, never emptied.
    const int child = open_beneath(dir_fd, name, O_RDONLY | O_DIRECTORY, Mounts::Stay);
    if (child < 0) return fail(last_os_error(path));
    QV_RETURN_IF_ERROR(empty_folder_fd(child, path));
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) return fail(last_os_error(path));
    return {};
  }
  if (::unlinkat(dir_fd, name, 0) != 0) return fail(last_os_error(path));
  return {};
}

// Empties the folder open at `dir_fd`, which it takes over. Iterative, so depth costs no stack.
Status empty_folder_fd(int dir_fd, const std::filesystem::path& folder) {
  struct Level {
    DIR* dir;
    std::filesystem::path path;
  };
  std::vector<Level> stack;
  DIR* first = ::fdopendir(dir_fd);
  if (first == nullptr) {
    const int err = errno;
    ::close(dir_fd);
    return fail(os_error(err, folder));
  }
  stack.push_back({first, folder});
  Status result;
  while (!stack.empty()) {
    DIR* dir = stack.back().dir;
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      const bool failed = err != 0;
      const std::filesystem::path done = std::move(stack.back().path);
      ::closedir(dir);
      stack.pop_back();
      if (failed) {
        for (Level& level : stack) ::closedir(level.dir);
        return fail(os_error(err, done));
      }
      continue;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const int fd = ::dirfd(dir);
    const std::filesystem::path path = stack.back().path / name;
    struct stat st;
    if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      result = fail(last_os_error(path));
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT) {
        result = fail(last_os_error(path));
        break;
      }
      continue;
    }
    // A folder: try the cheap way first, then empty it. Any refusal other than "not empty"
    // ends the removal (emptying again could not help).
    if (::unlinkat(fd, name, AT_REMOVEDIR) == 0) continue;
    if (errno != ENOTEMPTY && errno != EEXIST) {
      result = fail(last_os_error(path));
      break;
    }
    const int child = open_beneath(fd, name, O_RDONLY | O_DIRECTORY, Mounts::Stay);
    if (child < 0) {
      result = fail(last_os_error(path));
      break;
    }
    DIR* child_dir = ::fdopendir(child);
    if (child_dir == nullptr) {
      result = fail(last_os_error(path));
      ::close(child);
      break;
    }
    // Emptied now, removed when its parent is read again (the listing rewinds below).
    stack.push_back({child_dir, path});
    // After the child is emptied, the parent's listing is read on and meets the child again
    // only if rewound; rewind so the emptied child is removed by the AT_REMOVEDIR above.
    ::rewinddir(dir);
  }
  for (Level& level : stack) ::closedir(level.dir);
  return result;
}

}  // namespace

int open_beneath(int dir, const char* relative, int flags, Mounts mounts, mode_t mode) {
  const std::string_view text(relative);
  if (text == ".") return retry_open(dir, ".", flags, mode);
  if (text.empty() || text.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
    if ((flags & O_CREAT) != 0) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    if (mounts == Mounts::Stay) how.resolve |= RESOLVE_NO_XDEV;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) {
        // O_NOFOLLOW with O_DIRECTORY on a final link reports ENOTDIR: say what it is.
        if (errno == ENOTDIR) {
          struct stat st;
          if (::fstatat(dir, relative, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
        }
        return -1;
      }
      g_no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return descend_nofollow(dir, text, flags, mounts, mode);
}

Result<FileMetadata> entry_metadata_at(int dir, const char* name) {
  struct statx sx;
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0) {
    return fail(last_os_error());
  }
  return metadata_from_statx(sx, is_mount_point(dir, sx));
}

bool change_owner_write(int path_fd, bool writable) {
  struct stat st;
  if (::fstat(path_fd, &st) != 0) return false;
  if (!(S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1))) return false;
  const mode_t now = st.st_mode & 07777;
  const mode_t mode = writable ? (now | S_IWUSR) : (now & ~static_cast<mode_t>(S_IWUSR));
  if (mode == now) return true;
  const std::string through = "/proc/self/fd/" + std::to_string(path_fd);
  return ::chmod(through.c_str(), mode) == 0;
}

Result<Folder> Folder::open_path(const std::filesystem::path& folder) {
  const int fd = retry_open(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(last_os_error(folder));
  return Folder(fd, folder);
}

Result<Folder> Folder::open_canonical(const std::filesystem::path& canonical) {
  const std::string& text = canonical.native();
  if (text.empty() || text.front() != '/') return fail(os_error(EINVAL));
  size_t start = 0;
  while (start < text.size() && text[start] == '/') ++start;
  const int root = retry_open(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY);
  if (root < 0) return fail(last_os_error());
  if (start == text.size()) return Folder(root, canonical);
  std::string relative = text.substr(start);
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  // The way down to a trusted folder may cross mounts: it may sit on any drive.
  const int fd = open_beneath(root, relative.c_str(), O_RDONLY | O_DIRECTORY, Mounts::Cross);
  const int err = errno;
  ::close(root);
  if (fd < 0) return fail(os_error(err));
  return Folder(fd, canonical);
}

Folder::Folder(Folder&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Folder> Folder::open_folder(std::string_view relative) const {
  const std::string text(relative);
  const int fd = open_beneath(fd_, text.c_str(), O_RDONLY | O_DIRECTORY, Mounts::Stay);
  if (fd < 0) return fail(last_os_error(path_ / text));
  return Folder(fd, path_ / text);
}

Result<Folder> Folder::create_folder(std::string_view name) const {
  if (!is_entry_name(name)) return fail(bad_name());
  const std::string entry = c_name(name);
  if (::mkdirat(fd_, entry.c_str(), 0777) != 0 && errno != EEXIST) return fail(last_os_error(path_ / entry));
  return open_folder(name);
}

Result<Folder> Folder::create_folders(std::string_view relative) const {
  // The common case first: everything is already there.
  if (auto found = open_folder(relative)) return found;
  std::optional<Folder> current;
  size_t pos = 0;
  while (pos < relative.size()) {
    size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view name = relative.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    QV_ASSIGN_OR_RETURN(Folder next, (current ? *current : *this).create_folder(name));
    current.emplace(std::move(next));
  }
  if (!current) return fail(bad_name());
  return std::move(*current);
}

Result<FileMetadata> Folder::metadata() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail(last_os_error(path_));
  return metadata_from_stat(st);
}

Result<FileMetadata> Folder::entry_metadata(std::string_view name) const {
  if (!is_entry_name(name)) return fail(bad_name());
  const std::string entry = c_name(name);
  auto meta = entry_metadata_at(fd_, entry.c_str());
  if (!meta) return fail(os_error(meta.error().os_code, path_ / entry));
  return meta;
}

namespace {

Error special_file_error() { return Error{"ce n'est pas un fichier ordinaire", 0, ErrorKind::SpecialFile}; }

// An entry looked at before it is opened: a path-only descriptor first (which opens nothing: a
// FIFO's writer is not released, a device does not act), its type read from it, and only then
// the real opening, through that descriptor, so that the file opened is the one looked at.
struct LookedAt {
  int path_fd = -1;
  struct stat st{};
  ~LookedAt() {
    if (path_fd >= 0) ::close(path_fd);
  }
};

// -1 with errno set, or the descriptor of exactly the file `looked` holds, opened with `flags`.
int open_looked_at(const LookedAt& looked, int flags) {
  const std::string through = "/proc/self/fd/" + std::to_string(looked.path_fd);
  const int fd = retry_open(AT_FDCWD, through.c_str(), (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != looked.st.st_dev || st.st_ino != looked.st.st_ino) {
    ::close(fd);
    errno = EAGAIN;
    return -1;
  }
  return fd;
}

// Looks at `name` beneath `dir` without opening it; errno set on failure.
bool look_at(int dir, const std::string& name, LookedAt& looked) {
  looked.path_fd = open_beneath(dir, name.c_str(), O_PATH, Mounts::Stay);
  if (looked.path_fd < 0) return false;
  if (::fstat(looked.path_fd, &looked.st) != 0) return false;
  // Without openat2 a final link is opened as itself: it is still a link.
  if (S_ISLNK(looked.st.st_mode)) {
    errno = ELOOP;
    return false;
  }
  return true;
}

// Opens an entry that must be a regular file; anything else is refused without being opened.
// Errors name `path`, the entry's.
Result<int> open_regular(int dir, std::string_view name, int flags, const std::filesystem::path& path) {
  if (!is_entry_name(name)) return fail(bad_name());
  const std::string entry(name);
  LookedAt looked;
  if (!look_at(dir, entry, looked)) return fail(last_os_error(path));
  if (!S_ISREG(looked.st.st_mode)) return fail(os_error(S_ISDIR(looked.st.st_mode) ? EISDIR : EINVAL, path));
  const int fd = open_looked_at(looked, flags);
  if (fd < 0) return fail(last_os_error(path));
  return fd;
}

// Takes over `fd` when it holds a record: a regular file with no other name.
Result<File> checked_record(int fd, const std::filesystem::path& path) {
  File file = File::adopt(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(last_os_error(path));
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR, path));
  if (!S_ISREG(st.st_mode)) return fail(special_file_error());
  if (st.st_nlink > 1) return fail(second_name_error());
  return file;
}

// A record opened beneath `dir`: looked at first, so that a FIFO, socket or device is refused
// without ever being opened, and a second name before a byte is read or written. With O_CREAT a
// missing record is made new.
Result<File> open_record_at(int dir, std::string_view name, int flags, const std::filesystem::path& path) {
  if (!is_entry_name(name)) return fail(bad_name());
  const std::string entry(name);
  for (int attempt = 0;; ++attempt) {
    LookedAt looked;
    if (!look_at(dir, entry, looked)) {
      if (errno != ENOENT || (flags & O_CREAT) == 0) return fail(last_os_error(path));
      const int fd = open_beneath(dir, entry.c_str(), flags | O_EXCL | O_NONBLOCK, Mounts::Stay, 0666);
      if (fd >= 0) return checked_record(fd, path);
      // Made by another process at the same moment: looked at again.
      if (errno != EEXIST || attempt > 0) return fail(last_os_error(path));
      continue;
    }
    if (S_ISDIR(looked.st.st_mode)) return fail(os_error(EISDIR, path));
    if (!S_ISREG(looked.st.st_mode)) return fail(special_file_error());
    if (looked.st.st_nlink > 1) return fail(second_name_error());
    const int fd = open_looked_at(looked, flags);
    if (fd < 0) return fail(last_os_error(path));
    return checked_record(fd, path);
  }
}

}  // namespace

Result<File> Folder::open_file(std::string_view name) const {
  QV_ASSIGN_OR_RETURN(const int fd, open_regular(fd_, name, O_RDONLY, path_ / std::string(name)));
  return File::adopt(fd);
}

Result<File> Folder::create_file(std::string_view name) const {
  if (!is_entry_name(name)) return fail(bad_name());
  const std::string entry = c_name(name);
  const int fd = open_beneath(fd_, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL, Mounts::Stay, 0666);
  if (fd < 0) return fail(last_os_error(path_ / entry));
  // New, so regular with one name; said on the descriptor all the same, as for every record.
  return checked_record(fd, path_ / entry);
}

Result<File> Folder::open_record(std::string_view name) const {
  return open_record_at(fd_, name, O_RDONLY, path_ / std::string(name));
}

Result<File> Folder::open_file_rw(std::string_view name) const {
  return open_record_at(fd_, name, O_RDWR, path_ / std::string(name));
}

Result<File> Folder::open_append(std::string_view name) const {
  return open_record_at(fd_, name, O_WRONLY | O_CREAT | O_APPEND, path_ / std::string(name));
}

Status Folder::remove_file(std::string_view name) const {
  if (!is_entry_name(name)) return fail(bad_name());
  const std::string entry = c_name(name);
  if (::unlinkat(fd_, entry.c_str(), 0) != 0) return fail(last_os_error(path_ / entry));
  return {};
}

Status Folder::remove_folder(std::string_view name) const {
  if (!is_entry_name(name)) return fail(bad_name());
  const std::string entry = c_name(name);
  if (::unlinkat(fd_, entry.c_str(), AT_REMOVEDIR) != 0) return fail(last_os_error(path_ / entry));
  return {};
}

Status Folder::remove_tree(std::string_view name) const {
  if (!is_entry_name(name)) return fail(bad_name());
  const std::string entry = c_name(name);
  return remove_entry(fd_, entry.c_str(), path_ / entry);
}

Status Folder::rename_no_replace(std::string_view from, const Folder& target, std::string_view to) const {
  if (!is_entry_name(from) || !is_entry_name(to)) return fail(bad_name());
  const std::string a = c_name(from);
  const std::string b = c_name(to);
  if (::renameat2(fd_, a.c_str(), target.fd_, b.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(last_os_error(target.path_ / b));
  // File systems without the flag: a hard link claims the name atomically, then the old one goes.
  if (::linkat(fd_, a.c_str(), target.fd_, b.c_str(), 0) != 0) return fail(last_os_error(target.path_ / b));
  if (::unlinkat(fd_, a.c_str(), 0) != 0) {
    const int err = errno;
    (void)::unlinkat(target.fd_, b.c_str(), 0);
    return fail(os_error(err, path_ / a));
  }
  return {};
}

Status Folder::replace(std::string_view from, std::string_view to) const {
  if (!is_entry_name(from) || !is_entry_name(to)) return fail(bad_name());
  const std::string a = c_name(from);
  const std::string b = c_name(to);
  if (::renameat(fd_, a.c_str(), fd_, b.c_str()) != 0) return fail(last_os_error(path_ / b));
  return {};
}

Status Folder::sync() const {
  if (::fsync(fd_) != 0) return fail(last_os_error(path_));
  return {};
}

void Folder::remove_files(std::span<const std::string> names) const {
  // Removals kept in flight at once: the waits are the device's, not the processor's.
  constexpr size_t IN_FLIGHT = 32;
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next.fetch_add(1); i < names.size(); i = next.fetch_add(1)) (void)remove_file(names[i]);
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min(IN_FLIGHT, names.size());
  try {
    while (helpers.size() + 1 < wanted) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer helpers than wished: the work is shared among those there are.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

Status Folder::sync_file_system() const {
  // Since Linux 5.8 a write-back error met on the file system since this folder was opened is
  // reported here too.
  if (::syncfs(fd_) != 0) return fail(last_os_error(path_));
  return {};
}

Result<DirEntries> Folder::list() const {
  const int fd = retry_open(fd_, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(last_os_error());
  return DirEntries::adopt(fd);
}

void Folder::clear_readonly(std::string_view name) const {
  if (!is_entry_name(name)) return;
  const std::string entry = c_name(name);
  const int fd = open_beneath(fd_, entry.c_str(), O_PATH, Mounts::Stay);
  if (fd < 0) return;
  change_owner_write(fd, true);
  ::close(fd);
}

bool Folder::clear_readonly(std::string_view name, const FileMetadata& checked) const {
  if (!is_entry_name(name)) return false;
  const std::string entry = c_name(name);
  const int fd = open_beneath(fd_, entry.c_str(), O_PATH, Mounts::Stay);
  if (fd < 0) return false;
  // The descriptor holds whatever the name leads to now: only the file that was checked, with no
  // second name, is changed.
  struct stat st;
  const bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                    static_cast<uint64_t>(st.st_dev) == checked.volume_id &&
                    static_cast<uint64_t>(st.st_ino) == checked.file_id;
  const bool changed = same && change_owner_write(fd, true);
  ::close(fd);
  return changed;
}

void Folder::set_readonly(std::string_view name) const {
  if (!is_entry_name(name)) return;
  const std::string entry = c_name(name);
  const int fd = open_beneath(fd_, entry.c_str(), O_PATH, Mounts::Stay);
  if (fd < 0) return;
  change_owner_write(fd, false);
  ::close(fd);
}

}  // namespace qv::platform
