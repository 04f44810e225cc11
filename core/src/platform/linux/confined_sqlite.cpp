// SQLite's "unix" VFS does the work; a VFS of one connection's own stands before it and sees
// every opening, probe and deletion by name, and the "unix" VFS's own `open` call is replaced,
// once for the process, so that the files it opens without asking the VFS (the "-shm" file, the
// folder it flushes) are held to the same rule. That call has no other way to know which
// connection a path belongs to than the folder descriptor in it: the descriptors of the live
// confined connections are kept in one table behind its own lock.
#include "platform/confined_sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/linux/os_error.h"
#include "platform/linux/posix_common.h"

namespace qv::platform {

struct ConfinedVfs::State {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;  // SQLite's "unix" VFS
  int folder = -1;              // owned
  std::string database;         // the database's name in the folder
  std::string prefix;           // "/proc/self/fd/N/"
  std::string path;             // prefix + database
  std::string vfs_name;
  std::optional<SqliteRefusal> refusal;  // under g_lock: the replaced open call writes it too
};

namespace {

// /proc/self/fd/N is the open folder itself, not its path: the kernel looks a name up in the
// folder the descriptor holds.
constexpr std::string_view HANDLE_PATH_PREFIX = "/proc/self/fd/";
constexpr std::array<std::string_view, 3> SIDE_SUFFIXES = {"-journal", "-wal", "-shm"};

std::mutex g_lock;

std::map<int, ConfinedVfs::State*>& confined_folders() {
  static std::map<int, ConfinedVfs::State*> folders;
  return folders;
}

ConfinedVfs::State* state_of_folder(int folder) {
  std::lock_guard guard(g_lock);
  const auto found = confined_folders().find(folder);
  return found == confined_folders().end() ? nullptr : found->second;
}

ConfinedVfs::State& state_of(sqlite3_vfs* vfs) { return *static_cast<ConfinedVfs::State*>(vfs->pAppData); }

void refuse(ConfinedVfs::State& state, std::string_view file, SqliteRefusalReason reason) {
  std::lock_guard guard(g_lock);
  if (!state.refusal) state.refusal = SqliteRefusal{std::string(file), reason};
}

bool is_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The database itself or one of its side files.
bool is_own_file(const ConfinedVfs::State& state, std::string_view name) {
  if (name == state.database) return true;
  if (!name.starts_with(state.database)) return false;
  const std::string_view suffix = name.substr(state.database.size());
  for (const std::string_view side : SIDE_SUFFIXES) {
    if (suffix == side) return true;
  }
  return false;
}

// The name in the folder of a path SQLite gives, when it is one of the database's own files.
std::optional<std::string> own_name(const ConfinedVfs::State& state, const char* path) {
  if (path == nullptr) return std::nullopt;
  std::string_view text(path);
  if (!text.starts_with(state.prefix)) return std::nullopt;
  text.remove_prefix(state.prefix.size());
  if (!is_own_file(state, text)) return std::nullopt;
  return std::string(text);
}

// Why an entry found at one of the names may not be used, if it may not.
std::optional<SqliteRefusalReason> unusable(const FileMetadata& entry) {
  if (entry.is_mount_point()) return SqliteRefusalReason::MountPoint;
  if (entry.is_reparse_point()) {
    return entry.reparse_tag == REPARSE_TAG_SYMLINK ? SqliteRefusalReason::Link : SqliteRefusalReason::NotRegular;
  }
  if (entry.is_directory()) return SqliteRefusalReason::NotRegular;
  if (entry.hard_links > 1) return SqliteRefusalReason::SecondName;
  return std::nullopt;
}

// Opens one of the database's own files beneath the folder: no link followed, no other mount
// entered, never waiting (a FIFO opened for reading would wait for a writer), then only a regular
// file with a single name is kept.
int open_own_file(ConfinedVfs::State& state, const std::string& name, int flags, int mode) {
  const int fd = open_beneath(state.folder, name.c_str(), flags | O_NONBLOCK, Mounts::Stay, static_cast<mode_t>(mode));
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) refuse(state, name, SqliteRefusalReason::Link);
    if (err == EXDEV) refuse(state, name, SqliteRefusalReason::MountPoint);
    if (err == ENXIO || err == EISDIR) refuse(state, name, SqliteRefusalReason::NotRegular);
    errno = err;
    return -1;
  }
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    refuse(state, name, SqliteRefusalReason::NotRegular);
    err = ENXIO;
  } else if (st.st_nlink > 1) {
    // Its other name may lie outside: what SQLite writes here would be written there.
    refuse(state, name, SqliteRefusalReason::SecondName);
    err = EMLINK;
  } else if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The folder descriptor and what follows it in a path made by a ConfinedVfs.
struct HandlePath {
  int folder = -1;
  std::optional<std::string_view> rest;  // none: the folder itself
};

std::optional<HandlePath> parse_handle_path(std::string_view path) {
  if (!path.starts_with(HANDLE_PATH_PREFIX)) return std::nullopt;
  path.remove_prefix(HANDLE_PATH_PREFIX.size());
  const size_t slash = path.find('/');
  const std::string_view digits = path.substr(0, slash);
  HandlePath parsed;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed.folder);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (slash != std::string_view::npos) parsed.rest = path.substr(slash + 1);
  return parsed;
}

// Stands in for open(2) in SQLite's "unix" VFS. Paths through a confined connection's folder
// descriptor open only the database's own files there, or the folder itself (SQLite opens it to
// flush it); other paths are the process's other databases (none of the cleaning) and open as
// they are.
int open_for_sqlite(const char* path, int flags, int mode) {
  const auto handle = parse_handle_path(path);
  if (!handle) return ::open(path, flags, static_cast<mode_t>(mode));
  ConfinedVfs::State* state = state_of_folder(handle->folder);
  if (state == nullptr) {
    errno = EACCES;
    return -1;
  }
  if (!handle->rest) return ::openat(state->folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!is_own_file(*state, *handle->rest)) {
    refuse(*state, path, SqliteRefusalReason::ForeignFile);
    errno = EACCES;
    return -1;
  }
  return open_own_file(*state, std::string(*handle->rest), flags, mode);
}

// Where SQLite writes a super-journal's name into a journal: the name, then its length, a checksum
// and this number, the last 16 bytes of the file.
constexpr std::array<unsigned char, 8> JOURNAL_MAGIC = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};

uint32_t big_endian_32(const unsigned char* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

// The super-journal an open journal names, or nothing. Looser than SQLite's own reading (the
// checksum is not looked at): a name that SQLite would follow is always found.
std::optional<std::string> super_journal_named(sqlite3_file* journal, int longest_name) {
  sqlite3_int64 size = 0;
  if (journal->pMethods->xFileSize(journal, &size) != SQLITE_OK || size < 16) return std::nullopt;
  std::array<unsigned char, 16> tail{};
  if (journal->pMethods->xRead(journal, tail.data(), static_cast<int>(tail.size()), size - 16) != SQLITE_OK) {
    return std::nullopt;
  }
  if (std::memcmp(tail.data() + 8, JOURNAL_MAGIC.data(), JOURNAL_MAGIC.size()) != 0) return std::nullopt;
  const uint32_t length = big_endian_32(tail.data());
  if (length == 0 || length > static_cast<uint32_t>(longest_name) || length > size - 16) return std::nullopt;
  std::string name(length, '\0');
  if (journal->pMethods->xRead(journal, name.data(), static_cast<int>(length), size - 16 - length) != SQLITE_OK) {
    return std::string();  // named, but unreadable: refused all the same
  }
  name.resize(std::strlen(name.c_str()));
  return name;
}

int confined_open(sqlite3_vfs* vfs, sqlite3_filename path, sqlite3_file* file, int flags, int* out_flags) {
  ConfinedVfs::State& state = state_of(vfs);
  file->pMethods = nullptr;
  if (path == nullptr) {
    refuse(state, "", SqliteRefusalReason::TemporaryFile);
    return SQLITE_CANTOPEN;
  }
  if ((flags & SQLITE_OPEN_SUPER_JOURNAL) != 0) {
    refuse(state, path, SqliteRefusalReason::SuperJournal);
    return SQLITE_CANTOPEN;
  }
  const std::optional<std::string> name = own_name(state, path);
  if (!name) {
    refuse(state, path, SqliteRefusalReason::ForeignFile);
    return SQLITE_CANTOPEN;
  }
  const int rc = state.base->xOpen(state.base, path, file, flags, out_flags);
  if (rc != SQLITE_OK || (flags & SQLITE_OPEN_MAIN_JOURNAL) == 0) return rc;
  // A leftover journal that names a super-journal: SQLite would open that file and delete it by
  // its path, wherever it lies. Refused before SQLite reads the journal.
  if (const std::optional<std::string> named = super_journal_named(file, state.base->mxPathname)) {
    file->pMethods->xClose(file);
    file->pMethods = nullptr;
    refuse(state, named->empty() ? *name : *named, SqliteRefusalReason::SuperJournal);
    return SQLITE_CANTOPEN;
  }
  return SQLITE_OK;
}

int confined_access(sqlite3_vfs* vfs, const char* path, int flags, int* out) {
  ConfinedVfs::State& state = state_of(vfs);
  *out = 0;
  const std::optional<std::string> name = own_name(state, path);
  if (!name) {
    refuse(state, path != nullptr ? path : "", SqliteRefusalReason::ForeignFile);
    return SQLITE_IOERR_ACCESS;
  }
  const auto entry = entry_metadata_at(state.folder, name->c_str());
  if (!entry) return entry.error().os_code == ENOENT ? SQLITE_OK : SQLITE_IOERR_ACCESS;
  if (const auto reason = unusable(*entry)) {
    refuse(state, *name, *reason);
    return SQLITE_IOERR_ACCESS;
  }
  // As the "unix" VFS answers: an empty file counts as none.
  if (flags == SQLITE_ACCESS_EXISTS) {
    *out = entry->size > 0 ? 1 : 0;
    return SQLITE_OK;
  }
  return state.base->xAccess(state.base, path, flags, out);
}

int confined_delete(sqlite3_vfs* vfs, const char* path, int sync_folder) {
  ConfinedVfs::State& state = state_of(vfs);
  const std::optional<std::string> name = own_name(state, path);
  if (!name || *name == state.database) {
    refuse(state, path != nullptr ? path : "", SqliteRefusalReason::ForeignFile);
    return SQLITE_IOERR_DELETE;
  }
  const auto entry = entry_metadata_at(state.folder, name->c_str());
  if (!entry) return entry.error().os_code == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
  if (const auto reason = unusable(*entry)) {
    refuse(state, *name, *reason);
    return SQLITE_IOERR_DELETE;
  }
  if (::unlinkat(state.folder, name->c_str(), 0) != 0) {
    return errno == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
  }
  if ((sync_folder & 1) != 0 && ::fsync(state.folder) != 0) return SQLITE_IOERR_DIR_FSYNC;
  return SQLITE_OK;
}

// The "unix" VFS turns a name into a full path by reading every link on the way, /proc/self/fd/N
// included, and would then open the folder's path text again: the very race the descriptor is
// there to close. The name is kept as given.
int keep_full_path(sqlite3_vfs*, const char* path, int out_size, char* out) {
  const size_t length = std::strlen(path);
  if (path[0] != '/' || length >= static_cast<size_t>(out_size)) return SQLITE_CANTOPEN;
  std::memcpy(out, path, length + 1);
  return SQLITE_OK;
}

// SQLite's "unix" VFS with its opening call replaced, or null when it cannot be had (then no
// confined connection is opened at all).
sqlite3_vfs* unix_vfs() {
  static sqlite3_vfs* const found = []() -> sqlite3_vfs* {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return nullptr;
    const auto replacement = reinterpret_cast<sqlite3_syscall_ptr>(&open_for_sqlite);
    if (vfs->xSetSystemCall(vfs, "open", replacement) != SQLITE_OK) return nullptr;
    return vfs;
  }();
  return found;
}

}  // namespace

Result<std::unique_ptr<ConfinedVfs>> ConfinedVfs::create(const Folder& folder, std::string_view name) {
  if (!is_entry_name(name)) return fail(os_error(EINVAL));
  sqlite3_vfs* base = unix_vfs();
  if (base == nullptr) return fail("SQLite sans son système de fichiers « unix » remplaçable : base non ouverte");
  const int fd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error());
  auto state = std::make_unique<State>();
  state->base = base;
  state->folder = fd;
  state->database = std::string(name);
  state->prefix = std::string(HANDLE_PATH_PREFIX) + std::to_string(fd) + "/";
  state->path = state->prefix + state->database;
  // Named after its descriptor, which no other live ConfinedVfs can hold.
  state->vfs_name = "quorvane-confined-" + std::to_string(fd);
  sqlite3_vfs& vfs = state->vfs;
  vfs = *base;  // the same size of file record, path limit, clock, randomness, sleep
  vfs.pNext = nullptr;
  vfs.zName = state->vfs_name.c_str();
  vfs.pAppData = state.get();
  vfs.xOpen = confined_open;
  vfs.xDelete = confined_delete;
  vfs.xAccess = confined_access;
  vfs.xFullPathname = keep_full_path;
  vfs.xSetSystemCall = nullptr;
  vfs.xGetSystemCall = nullptr;
  vfs.xNextSystemCall = nullptr;
  {
    std::lock_guard guard(g_lock);
    confined_folders()[fd] = state.get();
  }
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) {
    {
      std::lock_guard guard(g_lock);
      confined_folders().erase(fd);
    }
    ::close(fd);
    return fail("SQLite : système de fichiers confiné non enregistré : base non ouverte");
  }
  return std::unique_ptr<ConfinedVfs>(new ConfinedVfs(std::move(state)));
}

ConfinedVfs::ConfinedVfs(std::unique_ptr<State> state) : state_(std::move(state)) {}

ConfinedVfs::~ConfinedVfs() {
  sqlite3_vfs_unregister(&state_->vfs);
  {
    std::lock_guard guard(g_lock);
    confined_folders().erase(state_->folder);
  }
  // Closed only once out of the table: its number may be handed out again at once.
  ::close(state_->folder);
}

const std::string& ConfinedVfs::database_path() const { return state_->path; }

const char* ConfinedVfs::vfs_name() const { return state_->vfs_name.c_str(); }

const sqlite3_vfs* ConfinedVfs::file_opener() const { return state_->base; }

std::optional<SqliteRefusal> ConfinedVfs::refusal() const {
  std::lock_guard guard(g_lock);
  return state_->refusal;
}

std::optional<SqliteRefusal> refused_side_file(const Folder& folder, std::string_view database) {
  for (const std::string_view suffix : SIDE_SUFFIXES) {
    const std::string name = std::string(database) + std::string(suffix);
    const auto entry = entry_metadata_at(folder.fd(), name.c_str());
    if (!entry) continue;
    if (const auto reason = unusable(*entry)) return SqliteRefusal{name, *reason};
  }
  return std::nullopt;
}

}  // namespace qv::platform
