#include "platform/registry_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "error.h"
#include "platform/confined_sqlite.h"
#include "platform/env.h"
#include "platform/folder.h"
#include "text.h"

namespace qv::platform {

namespace {

// A store another program holds is waited for this long at most, once per operation: every wait
// of an operation that holds a budget ends by its first wait's end.
constexpr std::chrono::milliseconds BUSY_WAIT{3000};

// The budget's end in steady-clock nanoseconds: 0 while no wait was made under it, -1 without a
// budget (each wait then has its own BUSY_WAIT).
std::atomic<int64_t> g_budget_end{-1};

int64_t steady_ns(std::chrono::steady_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// SQLite's busy handler: 1 to try again after a short sleep, 0 to give up (SQLITE_BUSY).
int wait_while_busy(void* event_end, int count) {
  auto& end = *static_cast<int64_t*>(event_end);
  const int64_t now = steady_ns(std::chrono::steady_clock::now());
  const int64_t wait = std::chrono::duration_cast<std::chrono::nanoseconds>(BUSY_WAIT).count();
  if (count == 0) end = now + wait;
  int64_t until = end;
  int64_t budget = g_budget_end.load();
  if (budget == 0 && g_budget_end.compare_exchange_strong(budget, now + wait)) budget = now + wait;
  if (budget > 0) until = std::min(until, budget);
  if (now >= until) return 0;
  const int64_t step = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::milliseconds(2 + std::min(count, 20))).count();
  std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(step, until - now)));
  return 1;
}
// Data up to this size is bound in one piece; larger data goes through the incremental blob
// calls, so that SQLite never builds a record holding all of it.
constexpr uint64_t WHOLE_BIND_LIMIT = uint64_t{1} << 20;

// Root keys are fixed rows 1 to 4, in RegistryRoot order; every other key has a parent.
constexpr const char* SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS reg_keys(
  id INTEGER PRIMARY KEY,
  parent INTEGER,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS reg_values(
  id INTEGER PRIMARY KEY,
  key_id INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  kind INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key_id, fold));
INSERT OR IGNORE INTO reg_keys(id, parent, name, fold) VALUES
  (1, NULL, 'HKCU', 'HKCU'), (2, NULL, 'HKLM', 'HKLM'),
  (3, NULL, 'HKU', 'HKU'), (4, NULL, 'HKCR', 'HKCR');
PRAGMA user_version = 1;
)sql";
constexpr int64_t SCHEMA_VERSION = 1;

int64_t root_id(RegistryRoot root) { return static_cast<int64_t>(root) + 1; }

// Windows orders subkeys by their upper-cased names; the fold is also the identity of a name.
std::string fold(std::string_view name) { return ascii_uppercase(name); }

uint32_t from_sqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return WIN32_ERROR_BUSY;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH: return WIN32_ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM: return WIN32_ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL: return WIN32_ERROR_DISK_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return WIN32_ERROR_REGISTRY_CORRUPT;
    case SQLITE_TOOBIG: return WIN32_ERROR_NO_SYSTEM_RESOURCES;
    default: return WIN32_ERROR_REGISTRY_IO_FAILED;
  }
}

uint32_t from_errno(int errnum) {
  switch (errnum) {
    case EACCES:
    case EPERM:
    case EROFS: return WIN32_ERROR_ACCESS_DENIED;
    case ENOSPC: return WIN32_ERROR_DISK_FULL;
    case ENOMEM: return WIN32_ERROR_NOT_ENOUGH_MEMORY;
    default: return WIN32_ERROR_REGISTRY_IO_FAILED;
  }
}

struct StatementCloser {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// Blobs of length 0 are bound as empty blobs, never as NULL.
int bind_bytes(sqlite3_stmt* stmt, int index, const void* data, size_t size) {
  if (size == 0) return sqlite3_bind_zeroblob(stmt, index, 0);
  return sqlite3_bind_blob64(stmt, index, data, size, SQLITE_TRANSIENT);
}
int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  return bind_bytes(stmt, index, text.data(), text.size());
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  const void* bytes = sqlite3_column_blob(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  if (bytes == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(bytes), static_cast<size_t>(size));
}

// Splits a key path below a root. An empty path is the root; one trailing "\" is ignored;
// any other empty segment makes the path invalid.
RegResult<std::vector<std::string_view>> split_key_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (path.empty()) return segments;
  if (path.back() == '\\') path.remove_suffix(1);
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (segment.empty()) return std::unexpected(WIN32_ERROR_BAD_PATHNAME);
    segments.push_back(segment);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

}  // namespace

struct RegistryConnection {
  // What confines SQLite to the store's folder; outlives the connection, closed first.
  std::unique_ptr<ConfinedVfs> vfs;
  sqlite3* db = nullptr;
  int64_t busy_end = 0;  // the end of the wait under way, for wait_while_busy
  // Statements a session runs again and again, prepared once (keyed by their text's address).
  mutable std::map<const char*, Statement> cached;
  RegistryConnection(std::unique_ptr<ConfinedVfs> confined, sqlite3* handle) : vfs(std::move(confined)), db(handle) {}
  RegistryConnection(const RegistryConnection&) = delete;
  RegistryConnection& operator=(const RegistryConnection&) = delete;
  ~RegistryConnection() {
    cached.clear();
    sqlite3_close_v2(db);
  }

  // A prepared statement kept for the connection's life, reset and unbound for its next use.
  RegResult<sqlite3_stmt*> reuse(const char* sql) const {
    auto found = cached.find(sql);
    if (found != cached.end()) {
      sqlite3_reset(found->second.get());
      sqlite3_clear_bindings(found->second.get());
      return found->second.get();
    }
    QV_ASSIGN_OR_RETURN(Statement stmt, prepare(sql));
    sqlite3_stmt* raw = stmt.get();
    cached.emplace(sql, std::move(stmt));
    return raw;
  }

  RegResult<Statement> prepare(const char* sql) const {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(failure(rc));
    }
    return Statement(stmt);
  }

  RegStatus exec(const char* sql) const {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(failure(rc));
    return {};
  }

  // A side file SQLite was refused (a link, FIFO, second name or mount at "registry.db-journal"
  // and kin) reads as a store that cannot be opened.
  uint32_t failure(int rc) const { return vfs->refusal() ? WIN32_ERROR_CANT_OPEN : from_sqlite(rc); }
};

namespace {

using Connection = std::unique_ptr<RegistryConnection>;

// Rolls back unless committed; every change runs inside one of these.
class Transaction {
 public:
  static RegResult<Transaction> begin(const RegistryConnection& connection, bool write) {
    QV_RETURN_IF_ERROR(connection.exec(write ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(connection);
  }
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (connection_ != nullptr) (void)connection_->exec("ROLLBACK");
  }
  RegStatus commit() {
    auto status = connection_->exec("COMMIT");
    if (status) connection_ = nullptr;
    return status;
  }

 private:
  explicit Transaction(const RegistryConnection& connection) : connection_(&connection) {}
  const RegistryConnection* connection_;
};

// The store's path; no user folder to hold it is an error of its own.
RegResult<std::filesystem::path> store_path() {
  auto path = registry_store_path();
  if (!path) return std::unexpected(WIN32_ERROR_PATH_NOT_FOUND);
  return std::move(*path);
}

// What stands at the store's path: nothing (true), a regular file (false), or an error. Opened
// without blocking, so that a FIFO there is seen for what it is instead of waiting for a writer.
RegResult<bool> store_missing(const std::filesystem::path& path, struct stat* seen = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return true;
    if (error == ENXIO || error == EISDIR) return std::unexpected(WIN32_ERROR_CANT_OPEN);
    return std::unexpected(from_errno(error));
  }
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(from_errno(error));
  if (!S_ISREG(st.st_mode)) return std::unexpected(WIN32_ERROR_CANT_OPEN);
  if (seen != nullptr) *seen = st;
  return false;
}

// The store file's folder, opened, and its name there. A link at the setting's name is followed to
// the file it names (the setting names the store through it), whose side files lie beside it.
struct StorePlace {
  Folder folder;
  std::string name;
};

RegResult<StorePlace> store_place(const std::filesystem::path& path) {
  std::filesystem::path file = path;
  std::error_code error;
  if (std::filesystem::is_symlink(path, error)) {
    file = std::filesystem::canonical(path, error);
    if (error) return std::unexpected(from_errno(error.value()));
  }
  auto folder = Folder::open_path(file.has_parent_path() ? file.parent_path() : std::filesystem::path("."));
  if (!folder) return std::unexpected(from_errno(folder.error().os_code));
  return StorePlace{std::move(*folder), file.filename().native()};
}

RegResult<std::unique_ptr<ConfinedVfs>> confined_store(const std::filesystem::path& path) {
  QV_ASSIGN_OR_RETURN(const StorePlace place, store_place(path));
  auto vfs = ConfinedVfs::create(place.folder, place.name);
  if (!vfs) return std::unexpected(vfs.error().os_code != 0 ? from_errno(vfs.error().os_code) : WIN32_ERROR_CANT_OPEN);
  return std::move(*vfs);
}

// A connection that touches nothing but the store and its side files in the store's folder.
RegResult<Connection> open_connection(const std::filesystem::path& path, int flags) {
  QV_RETURN_IF_ERROR(store_missing(path));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<ConfinedVfs> vfs, confined_store(path));
  sqlite3* db = nullptr;
  const std::string confined_path = vfs->database_path();
  const char* const vfs_name = vfs->vfs_name();
  const int rc = sqlite3_open_v2(confined_path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, vfs_name);
  Connection connection = std::make_unique<RegistryConnection>(std::move(vfs), db);
  if (rc != SQLITE_OK) {
    if (connection->vfs->refusal()) return std::unexpected(WIN32_ERROR_CANT_OPEN);
    const int os_errno = db != nullptr ? sqlite3_system_errno(db) : 0;
    return std::unexpected(os_errno != 0 && (rc & 0xFF) == SQLITE_CANTOPEN ? from_errno(os_errno)
                                                                          : from_sqlite(rc));
  }
  sqlite3_busy_handler(db, wait_while_busy, &connection->busy_end);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_extended_result_codes(db, 1);
  // Some builds zero every freed page, which makes removing a large value write it out twice
  // more (journal and overwrite); the pages are reused all the same.
  (void)sqlite3_exec(db, "PRAGMA secure_delete = FAST", nullptr, nullptr, nullptr);
  // A temporary file would be made outside the store's folder.
  QV_RETURN_IF_ERROR(connection->exec("PRAGMA temp_store = MEMORY"));
  // The store's side files are looked at now (a leftover journal recovered, or refused).
  QV_RETURN_IF_ERROR(connection->exec("SELECT 1 FROM sqlite_master LIMIT 1"));
  return connection;
}

using SharedConnection = std::shared_ptr<RegistryConnection>;

// The reading connection of this thread, kept from one call to the next while the store's path
// leads to the same file: reads one after another (a plan weighing 200,000 values) then cost no
// opening each. While it is open its file cannot be freed, so no new file can take its identity.
struct KeptReader {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  SharedConnection connection;
};

// A reading connection, or null when the store does not exist yet (an empty registry).
RegResult<SharedConnection> open_for_read() {
  thread_local KeptReader kept;
  QV_ASSIGN_OR_RETURN(const std::filesystem::path path, store_path());
  struct stat seen {};
  QV_ASSIGN_OR_RETURN(const bool missing, store_missing(path, &seen));
  if (missing) return SharedConnection();
  if (!kept.connection || kept.path != path.native() || kept.device != seen.st_dev || kept.inode != seen.st_ino) {
    kept.connection.reset();
    QV_ASSIGN_OR_RETURN(Connection connection, open_connection(path, SQLITE_OPEN_READONLY));
    kept = KeptReader{path.native(), seen.st_dev, seen.st_ino, SharedConnection(std::move(connection))};
  }
  // A store whose tables another process has not written yet is still empty.
  QV_ASSIGN_OR_RETURN(sqlite3_stmt* const stmt,
                      kept.connection->reuse("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'reg_values'"));
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc == SQLITE_DONE) return SharedConnection();
  if (rc != SQLITE_ROW) return std::unexpected(from_sqlite(rc));
  return kept.connection;
}

// A store that cannot be looked at counts as present: opening it then gives the error.
bool store_exists() {
  auto path = store_path();
  if (!path) return true;
  auto missing = store_missing(*path);
  return !missing || !*missing;
}

// A writing connection, the store created with its folders when missing.
RegResult<Connection> open_for_write() {
  QV_ASSIGN_OR_RETURN(const std::filesystem::path path, store_path());
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(from_errno(error.value()));
  }
  QV_ASSIGN_OR_RETURN(Connection connection, open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  // The rollback journal is emptied after each commit rather than removed: removing and making
  // it again costs two more waits on the disk per transaction.
  (void)connection->exec("PRAGMA journal_mode = TRUNCATE");
  QV_ASSIGN_OR_RETURN(Statement version, connection->prepare("PRAGMA user_version"));
  if (const int rc = sqlite3_step(version.get()); rc != SQLITE_ROW) return std::unexpected(from_sqlite(rc));
  if (sqlite3_column_int64(version.get(), 0) == SCHEMA_VERSION) return connection;
  version.reset();
  QV_ASSIGN_OR_RETURN(Transaction transaction, Transaction::begin(*connection, true));
  QV_RETURN_IF_ERROR(connection->exec(SCHEMA_SQL));
  QV_RETURN_IF_ERROR(transaction.commit());
  return connection;
}

RegResult<std::optional<int64_t>> find_child(const RegistryConnection& connection, int64_t parent,
                                             std::string_view name) {
  QV_ASSIGN_OR_RETURN(sqlite3_stmt* const stmt, connection.reuse("SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2"));
  const std::string folded = fold(name);
  sqlite3_bind_int64(stmt, 1, parent);
  bind_text(stmt, 2, folded);
  const int rc = sqlite3_step(stmt);
  std::optional<int64_t> found;
  if (rc == SQLITE_ROW) found = sqlite3_column_int64(stmt, 0);
  sqlite3_reset(stmt);
  if (rc == SQLITE_ROW || rc == SQLITE_DONE) return found;
  return std::unexpected(from_sqlite(rc));
}

// The id of an existing key, or WIN32_ERROR_FILE_NOT_FOUND.
RegResult<int64_t> find_key(const RegistryConnection& connection, RegistryRoot root,
                            const std::vector<std::string_view>& segments) {
  int64_t id = root_id(root);
  for (const auto segment : segments) {
    QV_ASSIGN_OR_RETURN(const std::optional<int64_t> child, find_child(connection, id, segment));
    if (!child) return std::unexpected(WIN32_ERROR_FILE_NOT_FOUND);
    id = *child;
  }
  return id;
}

RegStatus require_key(const RegistryConnection& connection, int64_t id) {
  // Asked once per key opened: compiled once per connection, and reset before the transaction ends.
  QV_ASSIGN_OR_RETURN(sqlite3_stmt* const stmt, connection.reuse("SELECT 1 FROM reg_keys WHERE id = ?1"));
  sqlite3_bind_int64(stmt, 1, id);
  const int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (rc == SQLITE_ROW) return {};
  if (rc == SQLITE_DONE) return std::unexpected(WIN32_ERROR_KEY_DELETED);
  return std::unexpected(from_sqlite(rc));
}

// A transaction in which the key `id` still exists (WIN32_ERROR_KEY_DELETED when another connection
// removed it since it was opened).
RegResult<Transaction> begin_on_key(const RegistryConnection& connection, int64_t id, bool write) {
  QV_ASSIGN_OR_RETURN(Transaction transaction, Transaction::begin(connection, write));
  QV_RETURN_IF_ERROR(require_key(connection, id));
  return transaction;
}

RegStatus step_done(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(from_sqlite(rc));
  return {};
}

struct BlobCloser {
  void operator()(sqlite3_blob* blob) const { sqlite3_blob_close(blob); }
};
using Blob = std::unique_ptr<sqlite3_blob, BlobCloser>;

RegResult<Blob> open_blob(const RegistryConnection& connection, int64_t row, bool write) {
  sqlite3_blob* blob = nullptr;
  const int rc = sqlite3_blob_open(connection.db, "main", "reg_values", "data", row, write ? 1 : 0, &blob);
  Blob owned(blob);
  if (rc != SQLITE_OK) return std::unexpected(from_sqlite(rc));
  return owned;
}

// A value's data read through the blob calls, in pieces: SQLite never holds a copy of its own.
RegStatus read_blob_pieces(const RegistryConnection& connection, int64_t row, uint64_t size, size_t piece_size,
                           const DataPiece& piece) {
  if (size == 0) return {};
  QV_ASSIGN_OR_RETURN(const Blob blob, open_blob(connection, row, false));
  if (static_cast<uint64_t>(sqlite3_blob_bytes(blob.get())) != size) return std::unexpected(WIN32_ERROR_REGISTRY_IO_FAILED);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(size, piece_size)));
  for (uint64_t at = 0; at < size;) {
    const int step = static_cast<int>(std::min<uint64_t>(size - at, buffer.size()));
    if (const int rc = sqlite3_blob_read(blob.get(), buffer.data(), step, static_cast<int>(at)); rc != SQLITE_OK)
      return std::unexpected(from_sqlite(rc));
    QV_RETURN_IF_ERROR(piece(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(step))));
    at += static_cast<uint64_t>(step);
  }
  return {};
}

// The whole data of a value in one buffer of exactly its size.
RegResult<std::vector<uint8_t>> read_blob(const RegistryConnection& connection, int64_t row, uint64_t size) {
  std::vector<uint8_t> data;
  if (size == 0) return data;
  QV_ASSIGN_OR_RETURN(const Blob blob, open_blob(connection, row, false));
  data.resize(static_cast<size_t>(sqlite3_blob_bytes(blob.get())));
  constexpr size_t PIECE = size_t{1} << 20;
  for (size_t at = 0; at < data.size();) {
    const int step = static_cast<int>(std::min(data.size() - at, PIECE));
    if (const int rc = sqlite3_blob_read(blob.get(), data.data() + at, step, static_cast<int>(at)); rc != SQLITE_OK)
      return std::unexpected(from_sqlite(rc));
    at += static_cast<size_t>(step);
  }
  return data;
}

// The value of the row `stmt` stands on (id, name, kind, length(data)), read with its data.
RegResult<StoredValue> stored_value(const RegistryConnection& connection, sqlite3_stmt* stmt) {
  QV_ASSIGN_OR_RETURN(std::vector<uint8_t> data, read_blob(connection, sqlite3_column_int64(stmt, 0),
                                                           static_cast<uint64_t>(sqlite3_column_int64(stmt, 3))));
  return StoredValue{column_text(stmt, 1), static_cast<uint32_t>(sqlite3_column_int64(stmt, 2)), std::move(data)};
}

// Makes the keys of `segments` below `parent` where missing; the id of the last one.
RegResult<int64_t> create_path(const RegistryConnection& connection, int64_t parent,
                               const std::vector<std::string_view>& segments) {
  int64_t id = parent;
  for (const auto segment : segments) {
    QV_ASSIGN_OR_RETURN(const std::optional<int64_t> child, find_child(connection, id, segment));
    if (child) {
      id = *child;
      continue;
    }
    QV_ASSIGN_OR_RETURN(sqlite3_stmt* const insert,
                        connection.reuse("INSERT INTO reg_keys(parent, name, fold) VALUES (?1, ?2, ?3)"));
    const std::string folded = fold(segment);
    sqlite3_bind_int64(insert, 1, id);
    bind_text(insert, 2, segment);
    bind_text(insert, 3, folded);
    QV_RETURN_IF_ERROR(step_done(insert));
    id = sqlite3_last_insert_rowid(connection.db);
  }
  return id;
}

// The names in the first column of what `sql` selects for the key `id` (?1); none while the
// store does not exist.
RegResult<std::vector<std::string>> key_names(const RegistryConnection* connection, int64_t id, const char* sql) {
  std::vector<std::string> names;
  if (connection == nullptr) return names;
  QV_ASSIGN_OR_RETURN(const Transaction transaction, begin_on_key(*connection, id, false));
  QV_ASSIGN_OR_RETURN(const Statement stmt, connection->prepare(sql));
  sqlite3_bind_int64(stmt.get(), 1, id);
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) names.push_back(column_text(stmt.get(), 0));
  if (rc != SQLITE_DONE) return std::unexpected(from_sqlite(rc));
  return names;
}

}  // namespace

RegistryKey::RegistryKey(std::shared_ptr<RegistryConnection> connection, int64_t id, KeyAccess access)
    : connection_(std::move(connection)), id_(id), access_(access) {}
RegistryKey::RegistryKey(RegistryKey&& other) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept = default;
RegistryKey::~RegistryKey() = default;

RegResult<RegistryKey> RegistryKey::open(RegistryRoot root, std::string_view path, KeyAccess access) {
  QV_ASSIGN_OR_RETURN(const std::vector<std::string_view> segments, split_key_path(path));
  SharedConnection connection;
  if (access == KeyAccess::Write && store_exists()) {
    QV_ASSIGN_OR_RETURN(connection, open_for_write());
  } else {
    QV_ASSIGN_OR_RETURN(connection, open_for_read());
  }
  if (!connection) {
    if (!segments.empty()) return std::unexpected(WIN32_ERROR_FILE_NOT_FOUND);
    return RegistryKey(nullptr, root_id(root), access);
  }
  QV_ASSIGN_OR_RETURN(const int64_t id, find_key(*connection, root, segments));
  return RegistryKey(std::move(connection), id, access);
}

RegResult<RegistryKey> RegistryKey::create(RegistryRoot root, std::string_view path) {
  QV_ASSIGN_OR_RETURN(const std::vector<std::string_view> segments, split_key_path(path));
  QV_ASSIGN_OR_RETURN(Connection connection, open_for_write());
  QV_ASSIGN_OR_RETURN(Transaction transaction, Transaction::begin(*connection, true));
  QV_ASSIGN_OR_RETURN(const int64_t id, create_path(*connection, root_id(root), segments));
  QV_RETURN_IF_ERROR(transaction.commit());
  return RegistryKey(std::move(connection), id, KeyAccess::Write);
}

RegResult<std::vector<std::string>> RegistryKey::subkey_names() const {
  return key_names(connection_.get(), id_, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY fold, name");
}

RegResult<std::vector<StoredValue>> RegistryKey::values() const {
  std::vector<StoredValue> values;
  if (!connection_) return values;
  QV_ASSIGN_OR_RETURN(const Transaction transaction, begin_on_key(*connection_, id_, false));
  QV_ASSIGN_OR_RETURN(const Statement stmt, connection_->prepare(
      "SELECT id, name, kind, length(data) FROM reg_values WHERE key_id = ?1 ORDER BY id"));
  sqlite3_bind_int64(stmt.get(), 1, id_);
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    QV_ASSIGN_OR_RETURN(StoredValue value, stored_value(*connection_, stmt.get()));
    values.push_back(std::move(value));
  }
  if (rc != SQLITE_DONE) return std::unexpected(from_sqlite(rc));
  return values;
}

RegResult<std::vector<std::string>> RegistryKey::value_names() const {
  return key_names(connection_.get(), id_, "SELECT name FROM reg_values WHERE key_id = ?1 ORDER BY id");
}

namespace {

// Steps a query of one value of `key` (its parameters: the key, then the folded name) to that
// value's row; WIN32_ERROR_FILE_NOT_FOUND when there is none.
RegStatus step_to_value(sqlite3_stmt* stmt, int64_t key, std::string_view name) {
  const std::string folded = fold(name);
  sqlite3_bind_int64(stmt, 1, key);
  bind_text(stmt, 2, folded);
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return std::unexpected(WIN32_ERROR_FILE_NOT_FOUND);
  if (rc != SQLITE_ROW) return std::unexpected(from_sqlite(rc));
  return {};
}

// Deletes the value `name` of `key`, inside the caller's transaction; WIN32_ERROR_FILE_NOT_FOUND
// when there is none.
RegStatus delete_value_row(const RegistryConnection& connection, int64_t key, std::string_view name) {
  QV_ASSIGN_OR_RETURN(sqlite3_stmt* const stmt, connection.reuse("DELETE FROM reg_values WHERE key_id = ?1 AND fold = ?2"));
  const std::string folded = fold(name);
  sqlite3_bind_int64(stmt, 1, key);
  bind_text(stmt, 2, folded);
  QV_RETURN_IF_ERROR(step_done(stmt));
  if (sqlite3_changes(connection.db) == 0) return std::unexpected(WIN32_ERROR_FILE_NOT_FOUND);
  return {};
}

}  // namespace

RegResult<StoredValue> RegistryKey::query_value(std::string_view name) const {
  if (!connection_) return std::unexpected(WIN32_ERROR_FILE_NOT_FOUND);
  QV_ASSIGN_OR_RETURN(const Transaction transaction, begin_on_key(*connection_, id_, false));
  QV_ASSIGN_OR_RETURN(const Statement stmt, connection_->prepare(
      "SELECT id, name, kind, length(data) FROM reg_values WHERE key_id = ?1 AND fold = ?2"));
  QV_RETURN_IF_ERROR(step_to_value(stmt.get(), id_, name));
  return stored_value(*connection_, stmt.get());
}

RegResult<uint64_t> RegistryKey::query_value_size(std::string_view name) const {
  if (!connection_) return std::unexpected(WIN32_ERROR_FILE_NOT_FOUND);
  QV_ASSIGN_OR_RETURN(const Transaction transaction, begin_on_key(*connection_, id_, false));
  // Asked once per value planned: compiled once per connection, and reset before the transaction ends.
  QV_ASSIGN_OR_RETURN(sqlite3_stmt* const stmt, connection_->reuse(
      "SELECT length(data) FROM reg_values WHERE key_id = ?1 AND fold = ?2"));
  QV_RETURN_IF_ERROR(step_to_value(stmt, id_, name));
  const auto size = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
  sqlite3_reset(stmt);
  return size;
}

RegStatus RegistryKey::set_value(std::string_view name, uint32_t kind, std::span<const uint8_t> data) {
  if (access_ != KeyAccess::Write) return std::unexpected(WIN32_ERROR_ACCESS_DENIED);
  if (data.size() > UINT32_MAX) return std::unexpected(WIN32_ERROR_INVALID_DATA);
  if (!connection_) {
    // The root of a store that did not exist when the key was opened.
    QV_ASSIGN_OR_RETURN(connection_, open_for_write());
  }
  QV_ASSIGN_OR_RETURN(Transaction transaction, begin_on_key(*connection_, id_, true));
  // An existing value keeps its row, so its place in the enumeration and its written name.
  QV_ASSIGN_OR_RETURN(const Statement stmt, connection_->prepare(
      "INSERT INTO reg_values(key_id, name, fold, kind, data) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(key_id, fold) DO UPDATE SET kind = excluded.kind, data = excluded.data"));
  const std::string folded = fold(name);
  sqlite3_bind_int64(stmt.get(), 1, id_);
  bind_text(stmt.get(), 2, name);
  bind_text(stmt.get(), 3, folded);
  sqlite3_bind_int64(stmt.get(), 4, kind);
  if (const int rc = bind_bytes(stmt.get(), 5, data.data(), data.size()); rc != SQLITE_OK)
    return std::unexpected(from_sqlite(rc));
  QV_RETURN_IF_ERROR(step_done(stmt.get()));
  return transaction.commit();
}

RegStatus RegistryKey::delete_value(std::string_view name) {
  if (access_ != KeyAccess::Write) return std::unexpected(WIN32_ERROR_ACCESS_DENIED);
  if (!connection_) return std::unexpected(WIN32_ERROR_FILE_NOT_FOUND);
  QV_ASSIGN_OR_RETURN(Transaction transaction, begin_on_key(*connection_, id_, true));
  QV_RETURN_IF_ERROR(delete_value_row(*connection_, id_, name));
  return transaction.commit();
}

namespace {

// Removes the key `id` with its values and every key below it, inside the caller's transaction.
RegStatus delete_tree_rows(RegistryConnection& connection, int64_t id) {
  // The values go first, while the keys that own them can still be found.
  static constexpr const char* DELETE_VALUES_SQL =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM reg_keys k JOIN tree t ON k.parent = t.id) "
      "DELETE FROM reg_values WHERE key_id IN tree";
  static constexpr const char* DELETE_KEYS_SQL =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM reg_keys k JOIN tree t ON k.parent = t.id) "
      "DELETE FROM reg_keys WHERE id IN tree";
  for (const char* sql : {DELETE_VALUES_SQL, DELETE_KEYS_SQL}) {
    QV_ASSIGN_OR_RETURN(sqlite3_stmt* const stmt, connection.reuse(sql));
    sqlite3_bind_int64(stmt, 1, id);
    QV_RETURN_IF_ERROR(step_done(stmt));
  }
  return {};
}

}  // namespace

RegStatus delete_key_tree(RegistryRoot root, std::string_view path) {
  QV_ASSIGN_OR_RETURN(const std::vector<std::string_view> segments, split_key_path(path));
  // Emptying a whole root is never what a caller means.
  if (segments.empty()) return std::unexpected(WIN32_ERROR_ACCESS_DENIED);
  if (!store_exists()) return std::unexpected(WIN32_ERROR_FILE_NOT_FOUND);
  QV_ASSIGN_OR_RETURN(const Connection connection, open_for_write());
  QV_ASSIGN_OR_RETURN(Transaction transaction, Transaction::begin(*connection, true));
  QV_ASSIGN_OR_RETURN(const int64_t id, find_key(*connection, root, segments));
  QV_RETURN_IF_ERROR(delete_tree_rows(*connection, id));
  return transaction.commit();
}

RegResult<uint64_t> key_tree_data_size(RegistryRoot root, std::string_view path) {
  QV_ASSIGN_OR_RETURN(const std::vector<std::string_view> segments, split_key_path(path));
  QV_ASSIGN_OR_RETURN(const SharedConnection connection, open_for_read());
  if (!connection) return uint64_t{0};
  QV_ASSIGN_OR_RETURN(const Transaction transaction, Transaction::begin(*connection, false));
  auto id = find_key(*connection, root, segments);
  if (!id) return id.error() == WIN32_ERROR_FILE_NOT_FOUND ? RegResult<uint64_t>(0) : std::unexpected(id.error());
  QV_ASSIGN_OR_RETURN(const Statement stmt, connection->prepare(
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM reg_keys k JOIN tree t ON k.parent = t.id) "
      "SELECT COALESCE(SUM(length(data)), 0) FROM reg_values WHERE key_id IN tree"));
  sqlite3_bind_int64(stmt.get(), 1, *id);
  if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_ROW) return std::unexpected(from_sqlite(rc));
  return static_cast<uint64_t>(sqlite3_column_int64(stmt.get(), 0));
}

RegResult<bool> registry_store_present() {
  QV_ASSIGN_OR_RETURN(const std::filesystem::path path, store_path());
  QV_ASSIGN_OR_RETURN(const bool missing, store_missing(path));
  return !missing;
}

std::optional<RefusedStoreSideFile> registry_store_refused_side_file() {
  const auto path = registry_store_path();
  if (!path) return std::nullopt;
  auto place = store_place(*path);
  if (!place) return std::nullopt;
  auto refused = refused_side_file(place->folder, place->name);
  if (!refused) return std::nullopt;
  // A super-journal is named by the store's journal, which is the file refused here.
  const std::string side = refused->reason == SqliteRefusalReason::SuperJournal
                               ? place->name + std::string(SQLITE_SIDE_SUFFIXES[0])
                               : refused->file;
  return RefusedStoreSideFile{place->folder.path() / side, std::move(*refused)};
}

// ---- Sessions

RegistrySession::RegistrySession(std::unique_ptr<RegistryConnection> connection)
    : connection_(std::move(connection)) {}
RegistrySession::RegistrySession(RegistrySession&&) noexcept = default;
RegistrySession& RegistrySession::operator=(RegistrySession&&) noexcept = default;
RegistrySession::~RegistrySession() {
  if (connection_) rollback();
}

RegResult<RegistrySession> RegistrySession::open_for_write() {
  QV_ASSIGN_OR_RETURN(Connection connection, ::qv::platform::open_for_write());
  return RegistrySession(std::move(connection));
}

RegStatus RegistrySession::begin() { return connection_->exec("BEGIN IMMEDIATE"); }

RegStatus RegistrySession::commit() { return connection_->exec("COMMIT"); }

void RegistrySession::rollback() {
  if (in_transaction()) (void)connection_->exec("ROLLBACK");
}

bool RegistrySession::in_transaction() const { return sqlite3_get_autocommit(connection_->db) == 0; }

RegStatus RegistrySession::savepoint() { return connection_->exec("SAVEPOINT item"); }

void RegistrySession::release_savepoint() { (void)connection_->exec("RELEASE item"); }

void RegistrySession::rollback_savepoint() {
  (void)connection_->exec("ROLLBACK TO item");
  (void)connection_->exec("RELEASE item");
}

RegResult<int64_t> RegistrySession::find_key(RegistryRoot root, std::string_view path) {
  QV_ASSIGN_OR_RETURN(const std::vector<std::string_view> segments, split_key_path(path));
  return ::qv::platform::find_key(*connection_, root, segments);
}

RegResult<int64_t> RegistrySession::create_key(RegistryRoot root, std::string_view path) {
  return create_key_below(root_id(root), path);
}

RegResult<int64_t> RegistrySession::create_key_below(int64_t parent, std::string_view path) {
  QV_ASSIGN_OR_RETURN(const std::vector<std::string_view> segments, split_key_path(path));
  return create_path(*connection_, parent, segments);
}

RegResult<std::vector<std::pair<std::string, int64_t>>> RegistrySession::subkeys(int64_t key) {
  QV_ASSIGN_OR_RETURN(sqlite3_stmt* const stmt,
                      connection_->reuse("SELECT name, id FROM reg_keys WHERE parent = ?1 ORDER BY fold, name"));
  sqlite3_bind_int64(stmt, 1, key);
  std::vector<std::pair<std::string, int64_t>> children;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) children.emplace_back(column_text(stmt, 0), sqlite3_column_int64(stmt, 1));
  if (rc != SQLITE_DONE) return std::unexpected(from_sqlite(rc));
  return children;
}

namespace {

ValueInfo value_info(sqlite3_stmt* stmt) {
  return ValueInfo{sqlite3_column_int64(stmt, 0), column_text(stmt, 1), static_cast<uint32_t>(sqlite3_column_int64(stmt, 2)),
                   static_cast<uint64_t>(sqlite3_column_int64(stmt, 3))};
}

}  // namespace

RegResult<std::vector<ValueInfo>> RegistrySession::values(int64_t key) {
  QV_ASSIGN_OR_RETURN(sqlite3_stmt* const stmt,
                      connection_->reuse("SELECT id, name, kind, length(data) FROM reg_values WHERE key_id = ?1 ORDER BY id"));
  sqlite3_bind_int64(stmt, 1, key);
  std::vector<ValueInfo> values;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) values.push_back(value_info(stmt));
  if (rc != SQLITE_DONE) return std::unexpected(from_sqlite(rc));
  return values;
}

RegResult<ValueInfo> RegistrySession::find_value(int64_t key, std::string_view name) {
  QV_ASSIGN_OR_RETURN(sqlite3_stmt* const stmt,
                      connection_->reuse("SELECT id, name, kind, length(data) FROM reg_values WHERE key_id = ?1 AND fold = ?2"));
  QV_RETURN_IF_ERROR(step_to_value(stmt, key, name));
  ValueInfo info = value_info(stmt);
  sqlite3_reset(stmt);
  return info;
}

RegStatus RegistrySession::read_data(const ValueInfo& value, size_t piece_size, const DataPiece& piece) {
  return read_blob_pieces(*connection_, value.row, value.size, std::max<size_t>(piece_size, 1), piece);
}

RegStatus RegistrySession::set_value(int64_t key, std::string_view name, uint32_t kind,
                                     std::span<const std::span<const uint8_t>> pieces, uint64_t total) {
  if (total > UINT32_MAX) return std::unexpected(WIN32_ERROR_INVALID_DATA);
  const bool whole = total <= WHOLE_BIND_LIMIT;
  std::vector<uint8_t> joined;
  std::span<const uint8_t> data;
  if (whole) {
    if (pieces.size() == 1) {
      data = pieces[0];
    } else {
      joined.reserve(static_cast<size_t>(total));
      for (const auto& piece : pieces) joined.insert(joined.end(), piece.begin(), piece.end());
      data = joined;
    }
  }
  const std::string folded = fold(name);
  // An existing value keeps its row, so its place in the enumeration and its written name.
  QV_ASSIGN_OR_RETURN(sqlite3_stmt* const find,
                      connection_->reuse("SELECT id FROM reg_values WHERE key_id = ?1 AND fold = ?2"));
  sqlite3_bind_int64(find, 1, key);
  bind_text(find, 2, folded);
  const int rc = sqlite3_step(find);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(from_sqlite(rc));
  int64_t row = 0;
  sqlite3_stmt* write = nullptr;
  if (rc == SQLITE_ROW) {
    row = sqlite3_column_int64(find, 0);
    sqlite3_reset(find);
    QV_ASSIGN_OR_RETURN(write, connection_->reuse(whole ? "UPDATE reg_values SET kind = ?2, data = ?3 WHERE id = ?1"
                                                        : "UPDATE reg_values SET kind = ?2, data = zeroblob(?3) WHERE id = ?1"));
    sqlite3_bind_int64(write, 1, row);
  } else {
    QV_ASSIGN_OR_RETURN(write, connection_->reuse(whole ? "INSERT INTO reg_values(key_id, name, fold, kind, data) VALUES (?1, ?4, ?5, ?2, ?3)"
                                                        : "INSERT INTO reg_values(key_id, name, fold, kind, data) VALUES (?1, ?4, ?5, ?2, zeroblob(?3))"));
    sqlite3_bind_int64(write, 1, key);
    bind_text(write, 4, name);
    bind_text(write, 5, folded);
  }
  sqlite3_bind_int64(write, 2, kind);
  const int bound = whole ? (data.empty() ? sqlite3_bind_zeroblob(write, 3, 0)
                                          : sqlite3_bind_blob64(write, 3, data.data(), data.size(), SQLITE_STATIC))
                          : sqlite3_bind_int64(write, 3, static_cast<sqlite3_int64>(total));
  if (bound != SQLITE_OK) return std::unexpected(from_sqlite(bound));
  QV_RETURN_IF_ERROR(step_done(write));
  if (rc != SQLITE_ROW) row = sqlite3_last_insert_rowid(connection_->db);
  sqlite3_reset(write);
  sqlite3_clear_bindings(write);
  if (whole) return {};
  QV_ASSIGN_OR_RETURN(const Blob blob, open_blob(*connection_, row, true));
  uint64_t at = 0;
  for (const auto& piece : pieces) {
    if (piece.empty()) continue;
    if (const int written = sqlite3_blob_write(blob.get(), piece.data(), static_cast<int>(piece.size()), static_cast<int>(at));
        written != SQLITE_OK)
      return std::unexpected(from_sqlite(written));
    at += piece.size();
  }
  return {};
}

RegStatus RegistrySession::delete_value(int64_t key, std::string_view name) {
  return delete_value_row(*connection_, key, name);
}

RegStatus RegistrySession::delete_tree(RegistryRoot root, std::string_view path) {
  QV_ASSIGN_OR_RETURN(const std::vector<std::string_view> segments, split_key_path(path));
  if (segments.empty()) return std::unexpected(WIN32_ERROR_ACCESS_DENIED);
  QV_ASSIGN_OR_RETURN(const int64_t id, ::qv::platform::find_key(*connection_, root, segments));
  return delete_tree_rows(*connection_, id);
}

std::optional<std::filesystem::path> registry_store_path() {
  if (auto explicit_path = env_raw("QUORVANE_REGISTRY"); explicit_path && !explicit_path->empty())
    return std::filesystem::path(*explicit_path);
  auto state = user_state_folder();
  if (!state) return std::nullopt;
  return *state / "Quorvane" / "registry.db";
}

uint32_t hresult_from_win32(int64_t code) {
  if (code <= 0) return static_cast<uint32_t>(code);
  return 0x80070000u | (static_cast<uint32_t>(code) & 0xFFFFu);
}

std::optional<std::string> hresult_message(uint32_t hresult) {
  struct Entry {
    uint32_t code;
    const char* text;
  };
  // English system messages of the codes this store and its callers produce.
  static constexpr Entry MESSAGES[] = {
      {0, "The operation completed successfully."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {8, "Not enough memory resources are available to process this command."},
      {13, "The data is invalid."},
      {14, "Not enough memory resources are available to complete this operation."},
      {87, "The parameter is incorrect."},
      {112, "There is not enough space on the disk."},
      {161, "The specified path is invalid."},
      {170, "The requested resource is in use."},
      {1011, "The configuration registry key could not be opened."},
      {1015, "The registry is corrupted. The structure of one of the files containing registry data is "
             "corrupted, or the system's memory image of the file is corrupted, or the file could not be "
             "recovered because the alternate copy or log was absent or corrupted."},
      {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could not read "
             "in, or write out, or flush, one of the files that contain the system's image of the registry."},
      {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
      {1450, "Insufficient system resources exist to complete the requested service."},
  };
  uint32_t code;
  if (hresult == 0) {
    code = 0;
  } else if ((hresult & 0xFFFF0000u) == 0x80070000u) {
    code = hresult & 0xFFFFu;
  } else {
    return std::nullopt;
  }
  for (const auto& entry : MESSAGES)
    if (entry.code == code) return std::string(entry.text);
  return std::nullopt;
}

std::string hresult_text(uint32_t hresult) {
  if (auto message = hresult_message(hresult)) return fmt::format("{} (0x{:08X})", *message, hresult);
  return fmt::format("0x{:08X}", hresult);
}

RegistryWaitBudget::RegistryWaitBudget() {
  int64_t none = -1;
  owner_ = g_budget_end.compare_exchange_strong(none, 0);
}

RegistryWaitBudget::~RegistryWaitBudget() {
  if (owner_) g_budget_end.store(-1);
}

}  // namespace qv::platform
