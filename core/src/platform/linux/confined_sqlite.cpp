// SQLite's "unix" VFS does the work; a VFS of one connection's own stands before it and sees
// every opening, probe and deletion by name, and the "unix" VFS's own `open` call is replaced,
// once for the process, so that the files it opens without asking the VFS (the "-shm" file, the
// folder it flushes) are held to the same rule; its `stat` call is replaced too, since SQLite
// takes an open descriptor of the database again, without opening it, for the file that call
// finds at the name. These calls have no other way to know which connection a path belongs to
// than the folder descriptor in it: the descriptors of the live confined connections are kept in
// one table behind its own lock.
#include "platform/confined_sqlite.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  std::optional<FileMetadata> expected;  // the database file to be found at its name
  // Under g_lock, like the refusal: the replaced calls write them too.
  bool verified = false;
  std::optional<SqliteRefusal> refusal;
};

namespace {

// /proc/self/fd/N is the open folder itself, not its path: the kernel looks a name up in the
// folder the descriptor holds.
constexpr std::string_view HANDLE_PATH_PREFIX = "/proc/self/fd/";
constexpr std::string_view JOURNAL_SUFFIX = SQLITE_SIDE_SUFFIXES[0];
constexpr std::string_view LOG_SUFFIX = SQLITE_SIDE_SUFFIXES[1];
// The longest name SQLite gives a super-journal it may read from a journal (its "unix" VFS's limit).
constexpr int LONGEST_SQLITE_PATH = 512;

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

void mark_verified(ConfinedVfs::State& state) {
  std::lock_guard guard(g_lock);
  state.verified = true;
}

// The side suffix that makes `name` one of the database's side files, or nothing.
std::optional<std::string_view> side_suffix_of(std::string_view database, std::string_view name) {
  if (!name.starts_with(database)) return std::nullopt;
  const std::string_view suffix = name.substr(database.size());
  for (const std::string_view side : SQLITE_SIDE_SUFFIXES) {
    if (suffix == side) return side;
  }
  return std::nullopt;
}

// The database itself or one of its side files.
bool is_own_file(const ConfinedVfs::State& state, std::string_view name) {
  return name == state.database || side_suffix_of(state.database, name).has_value();
}

bool same_file(const struct stat& st, const FileMetadata& expected) {
  return static_cast<uint64_t>(st.st_dev) == expected.volume_id && static_cast<uint64_t>(st.st_ino) == expected.file_id;
}

// Where SQLite writes a super-journal's name into a journal: the name, then its length, a checksum
// and this number, the last 16 bytes of the file. A journal in use also begins with it.
constexpr std::array<unsigned char, 8> JOURNAL_MAGIC = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
// A write-ahead log begins with one of these two numbers (big-endian).
constexpr std::array<unsigned char, 4> LOG_MAGIC = {0x37, 0x7f, 0x06, 0x82};
// The bytes of a journal's or log's header looked at.
constexpr size_t JOURNAL_HEADER_BYTES = 8;

// Whether a side file whose first bytes are `head` (zeros past the end of a shorter file) and
// whose size is `size` is what SQLite leaves at that suffix: empty, a journal (its magic number
// zeroed while it is written, and in one kept once done with), or a log. SQLite takes any file at
// these names as its own and would empty, rewrite or delete it.
bool begins_as_sqlite_own(std::string_view suffix, const std::array<unsigned char, JOURNAL_HEADER_BYTES>& head,
                          uint64_t size) {
  if (size == 0) return true;
  if (suffix == JOURNAL_SUFFIX) {
    if (std::equal(JOURNAL_MAGIC.begin(), JOURNAL_MAGIC.end(), head.begin())) return true;
    // Its magic number still zero: a journal not yet synced, or kept and marked done with.
    return std::all_of(head.begin(), head.begin() + JOURNAL_MAGIC.size(), [](unsigned char byte) { return byte == 0; });
  }
  if (suffix == LOG_SUFFIX) {
    return std::equal(LOG_MAGIC.begin(), LOG_MAGIC.end() - 1, head.begin()) && (head[3] == 0x82 || head[3] == 0x83);
  }
  return true;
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
  } else if (name == state.database && state.expected && !same_file(st, *state.expected)) {
    refuse(state, name, SqliteRefusalReason::Replaced);
    err = ESTALE;
  }
  if (err == 0 && name == state.database) mark_verified(state);
  if (err == 0 && (flags & O_NONBLOCK) == 0) {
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

// Stands in for stat(2) in SQLite's "unix" VFS. SQLite looks the database's name up this way to
// take again a descriptor of that file that it keeps open from an earlier connection of the
// process, without opening it: the file found must then be the one expected.
int stat_for_sqlite(const char* path, struct stat* buf) {
  const auto handle = parse_handle_path(path);
  if (!handle) return ::stat(path, buf);
  ConfinedVfs::State* state = state_of_folder(handle->folder);
  if (state == nullptr) {
    errno = EACCES;
    return -1;
  }
  if (!handle->rest) return ::fstat(state->folder, buf);
  const std::string name(*handle->rest);
  if (!is_own_file(*state, name)) {
    refuse(*state, path, SqliteRefusalReason::ForeignFile);
    errno = EACCES;
    return -1;
  }
  if (::fstatat(state->folder, name.c_str(), buf, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (name == state->database && S_ISREG(buf->st_mode)) {
    if (state->expected && !same_file(*buf, *state->expected)) {
      refuse(*state, name, SqliteRefusalReason::Replaced);
      errno = ESTALE;
      return -1;
    }
    mark_verified(*state);
  }
  return 0;
}

uint32_t big_endian_32(const unsigned char* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
}

// The super-journal a journal of `size` bytes names, or nothing, `read(buffer, count, offset)`
// reading it. Looser than SQLite's own reading (the checksum is not looked at): a name that SQLite
// would follow is always found.
template <class Read>
std::optional<std::string> super_journal_named(int64_t size, Read&& read) {
  if (size < 16) return std::nullopt;
  std::array<unsigned char, 16> tail{};
  if (!read(tail.data(), static_cast<int>(tail.size()), size - 16)) return std::nullopt;
  if (std::memcmp(tail.data() + 8, JOURNAL_MAGIC.data(), JOURNAL_MAGIC.size()) != 0) return std::nullopt;
  const uint32_t length = big_endian_32(tail.data());
  if (length == 0 || length > static_cast<uint32_t>(LONGEST_SQLITE_PATH) || length > size - 16) return std::nullopt;
  std::string name(length, '\0');
  if (!read(name.data(), static_cast<int>(length), size - 16 - length)) {
    return std::string();  // named, but unreadable: refused all the same
  }
  name.resize(std::strlen(name.c_str()));
  return name;
}

// Reads from a file SQLite opened.
auto reader_of(sqlite3_file* file) {
  return [file](void* buffer, int count, int64_t offset) {
    return file->pMethods->xRead(file, buffer, count, offset) == SQLITE_OK;
  };
}

// Reads from a descriptor: a short read fails.
auto reader_of(int fd) {
  return [fd](void* buffer, int count, int64_t offset) {
    return ::pread(fd, buffer, static_cast<size_t>(count), offset) == count;
  };
}

// The first bytes of a file, zeros past its end.
template <class Read>
std::array<unsigned char, JOURNAL_HEADER_BYTES> head_of(int64_t size, Read&& read) {
  std::array<unsigned char, JOURNAL_HEADER_BYTES> head{};
  const auto count = static_cast<int>(std::min<int64_t>(size, static_cast<int64_t>(head.size())));
  if (count > 0 && !read(head.data(), count, 0)) head.fill(0xff);  // unreadable: never taken as SQLite's
  return head;
}

// What is wrong with the content of the side file `name` (suffix `suffix`), opened as `fd`: not
// SQLite's, or a journal naming a super-journal.
std::optional<SqliteRefusal> refused_content(int fd, const std::string& name, std::string_view suffix) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const int64_t size = st.st_size;
  if (suffix == JOURNAL_SUFFIX) {
    if (const auto named = super_journal_named(size, reader_of(fd))) {
      return SqliteRefusal{named->empty() ? name : *named, SqliteRefusalReason::SuperJournal};
    }
  }
  if (!begins_as_sqlite_own(suffix, head_of(size, reader_of(fd)), static_cast<uint64_t>(size))) {
    return SqliteRefusal{name, SqliteRefusalReason::NotSqliteFile};
  }
  return std::nullopt;
}

// What is refused of the side file `name` of a folder, looked at without blocking: the entry
// itself, then its content. Nothing for a name that is not there.
std::optional<SqliteRefusal> refused_side_entry(int folder, const std::string& name, std::string_view suffix) {
  const auto entry = entry_metadata_at(folder, name.c_str());
  if (!entry) return std::nullopt;
  if (const auto reason = unusable(*entry)) return SqliteRefusal{name, *reason};
  if (suffix != JOURNAL_SUFFIX && suffix != LOG_SUFFIX) return std::nullopt;
  const int fd = open_beneath(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, Mounts::Stay);
  if (fd < 0) return std::nullopt;
  auto refused = refused_content(fd, name, suffix);
  ::close(fd);
  return refused;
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
  if (rc != SQLITE_OK || (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) == 0) return rc;
  // A journal or log SQLite did not write is emptied, rewritten or deleted once SQLite reads it as
  // its own; a leftover journal that names a super-journal makes SQLite open that file and delete
  // it by its path, wherever it lies. Both are refused before SQLite reads them.
  const std::string_view suffix = (flags & SQLITE_OPEN_WAL) != 0 ? LOG_SUFFIX : JOURNAL_SUFFIX;
  std::optional<SqliteRefusal> refused;
  sqlite3_int64 size = 0;
  const auto named = suffix == JOURNAL_SUFFIX && file->pMethods->xFileSize(file, &size) == SQLITE_OK
                         ? super_journal_named(size, reader_of(file))
                         : std::nullopt;
  if (named) {
    refused = SqliteRefusal{named->empty() ? *name : *named, SqliteRefusalReason::SuperJournal};
  } else if (file->pMethods->xFileSize(file, &size) != SQLITE_OK ||
             !begins_as_sqlite_own(suffix, head_of(size, reader_of(file)), static_cast<uint64_t>(size))) {
    refused = SqliteRefusal{*name, SqliteRefusalReason::NotSqliteFile};
  }
  if (!refused) return SQLITE_OK;
  file->pMethods->xClose(file);
  file->pMethods = nullptr;
  refuse(state, refused->file, refused->reason);
  return SQLITE_CANTOPEN;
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
  // A journal or log SQLite did not write is not its to delete (it deletes one beside an empty
  // database without reading it).
  if (const auto refused = refused_side_entry(state.folder, *name, *side_suffix_of(state.database, *name))) {
    refuse(state, refused->file, refused->reason);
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

// SQLite's "unix" VFS with its opening and stat calls replaced, or null when it cannot be had
// (then no confined connection is opened at all).
sqlite3_vfs* unix_vfs() {
  static sqlite3_vfs* const found = []() -> sqlite3_vfs* {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return nullptr;
    if (vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_for_sqlite)) != SQLITE_OK ||
        vfs->xSetSystemCall(vfs, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&stat_for_sqlite)) != SQLITE_OK) {
      return nullptr;
    }
    return vfs;
  }();
  return found;
}

}  // namespace

bool side_file_names_fit(std::string_view database) {
  size_t longest = 0;
  for (const std::string_view suffix : SQLITE_SIDE_SUFFIXES) longest = std::max(longest, suffix.size());
  return database.size() + longest <= NAME_MAX;
}

Result<std::unique_ptr<ConfinedVfs>> ConfinedVfs::create(const Folder& folder, std::string_view name,
                                                         const std::optional<FileMetadata>& expected) {
  if (!is_entry_name(name)) return fail(os_error(EINVAL));
  sqlite3_vfs* base = unix_vfs();
  if (base == nullptr) return fail("SQLite sans son système de fichiers « unix » remplaçable : base non ouverte");
  const int fd = ::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(last_os_error());
  auto state = std::make_unique<State>();
  state->base = base;
  state->folder = fd;
  state->database = std::string(name);
  state->expected = expected;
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

bool ConfinedVfs::database_verified() const {
  std::lock_guard guard(g_lock);
  return state_->verified;
}

std::optional<SqliteRefusal> ConfinedVfs::refusal() const {
  std::lock_guard guard(g_lock);
  return state_->refusal;
}

std::optional<SqliteRefusal> refused_side_file(const Folder& folder, std::string_view database) {
  // Another program's SQLite opening that file would take this one for its leftover.
  for (const std::string_view suffix : SQLITE_SIDE_SUFFIXES) {
    if (database.size() <= suffix.size() || !database.ends_with(suffix)) continue;
    const std::string owner(database.substr(0, database.size() - suffix.size()));
    if (entry_metadata_at(folder.fd(), owner.c_str())) return SqliteRefusal{std::string(database), SqliteRefusalReason::SideFile};
  }
  for (const std::string_view suffix : SQLITE_SIDE_SUFFIXES) {
    const std::string name = std::string(database) + std::string(suffix);
    if (auto refused = refused_side_entry(folder.fd(), name, suffix)) return refused;
  }
  return std::nullopt;
}

}  // namespace qv::platform
