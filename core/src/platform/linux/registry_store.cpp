#include "platform/registry_store.h"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/env.h"
#include "text.h"

namespace qv::platform {

namespace {

constexpr int kBusyTimeoutMs = 10000;

// Root keys are fixed rows 1 to 4, in RegistryRoot order; every other key has a parent.
constexpr const char* kSchema = R"sql(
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
constexpr int64_t kSchemaVersion = 1;

int64_t root_id(RegistryRoot root) { return static_cast<int64_t>(root) + 1; }

// Windows orders subkeys by their upper-cased names; the fold is also the identity of a name.
std::string fold(std::string_view name) { return ascii_uppercase(name); }

uint32_t from_sqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return kErrorBusy;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH: return kErrorAccessDenied;
    case SQLITE_NOMEM: return kErrorNotEnoughMemory;
    case SQLITE_FULL: return kErrorDiskFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return kErrorRegistryCorrupt;
    case SQLITE_TOOBIG: return kErrorNoSystemResources;
    default: return kErrorRegistryIoFailed;
  }
}

uint32_t from_errno(int errnum) {
  switch (errnum) {
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case ENOSPC: return kErrorDiskFull;
    case ENOMEM: return kErrorNotEnoughMemory;
    default: return kErrorRegistryIoFailed;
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

std::vector<uint8_t> column_bytes(sqlite3_stmt* stmt, int column) {
  const void* bytes = sqlite3_column_blob(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  if (bytes == nullptr || size <= 0) return {};
  const auto* begin = static_cast<const uint8_t*>(bytes);
  return std::vector<uint8_t>(begin, begin + size);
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
    if (segment.empty()) return std::unexpected(kErrorBadPathname);
    segments.push_back(segment);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return segments;
}

}  // namespace

struct RegistryConnection {
  sqlite3* db = nullptr;
  explicit RegistryConnection(sqlite3* handle) : db(handle) {}
  RegistryConnection(const RegistryConnection&) = delete;
  RegistryConnection& operator=(const RegistryConnection&) = delete;
  ~RegistryConnection() { sqlite3_close_v2(db); }

  RegResult<Statement> prepare(const char* sql) const {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(from_sqlite(rc));
    }
    return Statement(stmt);
  }

  RegStatus exec(const char* sql) const {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(from_sqlite(rc));
    return {};
  }
};

namespace {

using Connection = std::unique_ptr<RegistryConnection>;

// Rolls back unless committed; every change runs inside one of these.
class Transaction {
 public:
  static RegResult<Transaction> begin(const RegistryConnection& connection, bool write) {
    if (auto status = connection.exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); !status)
      return std::unexpected(status.error());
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

RegResult<Connection> open_connection(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Connection connection = std::make_unique<RegistryConnection>(db);
  if (rc != SQLITE_OK) {
    const int os_errno = db != nullptr ? sqlite3_system_errno(db) : 0;
    return std::unexpected(os_errno != 0 && (rc & 0xFF) == SQLITE_CANTOPEN ? from_errno(os_errno)
                                                                          : from_sqlite(rc));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

// A reading connection, or null when the store does not exist yet (an empty registry).
RegResult<Connection> open_for_read() {
  const auto path = registry_store_path();
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) {
    if (error.value() == ENOENT || error.value() == ENOTDIR) return Connection();
    return std::unexpected(from_errno(error.value()));
  }
  if (!std::filesystem::exists(status)) return Connection();
  auto connection = open_connection(path, SQLITE_OPEN_READONLY);
  if (!connection) return connection;
  // A store whose tables another process has not written yet is still empty.
  auto stmt = (*connection)->prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'reg_values'");
  if (!stmt) return std::unexpected(stmt.error());
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return Connection();
  if (rc != SQLITE_ROW) return std::unexpected(from_sqlite(rc));
  return connection;
}

bool store_exists() {
  std::error_code error;
  return std::filesystem::exists(registry_store_path(), error);
}

// A writing connection, the store created with its folders when missing.
RegResult<Connection> open_for_write() {
  const auto path = registry_store_path();
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(from_errno(error.value()));
  }
  auto connection = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!connection) return connection;
  auto version = (*connection)->prepare("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (const int rc = sqlite3_step(version->get()); rc != SQLITE_ROW) return std::unexpected(from_sqlite(rc));
  if (sqlite3_column_int64(version->get(), 0) == kSchemaVersion) return connection;
  version->reset();
  auto transaction = Transaction::begin(**connection, true);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto status = (*connection)->exec(kSchema); !status) return std::unexpected(status.error());
  if (auto status = transaction->commit(); !status) return std::unexpected(status.error());
  return connection;
}

RegResult<std::optional<int64_t>> find_child(const RegistryConnection& connection, int64_t parent,
                                             std::string_view name) {
  auto stmt = connection.prepare("SELECT id FROM reg_keys WHERE parent = ?1 AND fold = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  const std::string folded = fold(name);
  sqlite3_bind_int64(stmt->get(), 1, parent);
  bind_text(stmt->get(), 2, folded);
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return sqlite3_column_int64(stmt->get(), 0);
  if (rc == SQLITE_DONE) return std::nullopt;
  return std::unexpected(from_sqlite(rc));
}

// The id of an existing key, or kErrorFileNotFound.
RegResult<int64_t> find_key(const RegistryConnection& connection, RegistryRoot root,
                            const std::vector<std::string_view>& segments) {
  int64_t id = root_id(root);
  for (const auto segment : segments) {
    auto child = find_child(connection, id, segment);
    if (!child) return std::unexpected(child.error());
    if (!*child) return std::unexpected(kErrorFileNotFound);
    id = **child;
  }
  return id;
}

RegStatus require_key(const RegistryConnection& connection, int64_t id) {
  auto stmt = connection.prepare("SELECT 1 FROM reg_keys WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_bind_int64(stmt->get(), 1, id);
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return {};
  if (rc == SQLITE_DONE) return std::unexpected(kErrorKeyDeleted);
  return std::unexpected(from_sqlite(rc));
}

RegStatus step_done(const RegResult<Statement>& stmt) {
  const int rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(from_sqlite(rc));
  return {};
}

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<RegistryConnection> connection, int64_t id, KeyAccess access)
    : connection_(std::move(connection)), id_(id), access_(access) {}
RegistryKey::RegistryKey(RegistryKey&& other) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept = default;
RegistryKey::~RegistryKey() = default;

RegResult<RegistryKey> RegistryKey::open(RegistryRoot root, std::string_view path, KeyAccess access) {
  auto segments = split_key_path(path);
  if (!segments) return std::unexpected(segments.error());
  Connection connection;
  if (access == KeyAccess::Write && store_exists()) {
    auto opened = open_for_write();
    if (!opened) return std::unexpected(opened.error());
    connection = std::move(*opened);
  } else {
    auto opened = open_for_read();
    if (!opened) return std::unexpected(opened.error());
    connection = std::move(*opened);
  }
  if (!connection) {
    if (!segments->empty()) return std::unexpected(kErrorFileNotFound);
    return RegistryKey(nullptr, root_id(root), access);
  }
  auto id = find_key(*connection, root, *segments);
  if (!id) return std::unexpected(id.error());
  return RegistryKey(std::move(connection), *id, access);
}

RegResult<RegistryKey> RegistryKey::create(RegistryRoot root, std::string_view path) {
  auto segments = split_key_path(path);
  if (!segments) return std::unexpected(segments.error());
  auto connection = open_for_write();
  if (!connection) return std::unexpected(connection.error());
  auto transaction = Transaction::begin(**connection, true);
  if (!transaction) return std::unexpected(transaction.error());
  int64_t id = root_id(root);
  for (const auto segment : *segments) {
    auto child = find_child(**connection, id, segment);
    if (!child) return std::unexpected(child.error());
    if (*child) {
      id = **child;
      continue;
    }
    auto insert = (*connection)->prepare("INSERT INTO reg_keys(parent, name, fold) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(insert.error());
    const std::string folded = fold(segment);
    sqlite3_bind_int64(insert->get(), 1, id);
    bind_text(insert->get(), 2, segment);
    bind_text(insert->get(), 3, folded);
    if (auto status = step_done(insert); !status) return std::unexpected(status.error());
    id = sqlite3_last_insert_rowid((*connection)->db);
  }
  if (auto status = transaction->commit(); !status) return std::unexpected(status.error());
  return RegistryKey(std::move(*connection), id, KeyAccess::Write);
}

RegResult<std::vector<std::string>> RegistryKey::subkey_names() const {
  std::vector<std::string> names;
  if (!connection_) return names;
  auto transaction = Transaction::begin(*connection_, false);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto status = require_key(*connection_, id_); !status) return std::unexpected(status.error());
  auto stmt = connection_->prepare("SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY fold, name");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_bind_int64(stmt->get(), 1, id_);
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) names.push_back(column_text(stmt->get(), 0));
  if (rc != SQLITE_DONE) return std::unexpected(from_sqlite(rc));
  return names;
}

RegResult<std::vector<StoredValue>> RegistryKey::values() const {
  std::vector<StoredValue> values;
  if (!connection_) return values;
  auto transaction = Transaction::begin(*connection_, false);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto status = require_key(*connection_, id_); !status) return std::unexpected(status.error());
  auto stmt = connection_->prepare("SELECT name, kind, data FROM reg_values WHERE key_id = ?1 ORDER BY id");
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_bind_int64(stmt->get(), 1, id_);
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    values.push_back(StoredValue{column_text(stmt->get(), 0),
                                 static_cast<uint32_t>(sqlite3_column_int64(stmt->get(), 1)),
                                 column_bytes(stmt->get(), 2)});
  }
  if (rc != SQLITE_DONE) return std::unexpected(from_sqlite(rc));
  return values;
}

RegResult<StoredValue> RegistryKey::query_value(std::string_view name) const {
  if (!connection_) return std::unexpected(kErrorFileNotFound);
  auto transaction = Transaction::begin(*connection_, false);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto status = require_key(*connection_, id_); !status) return std::unexpected(status.error());
  auto stmt = connection_->prepare("SELECT name, kind, data FROM reg_values WHERE key_id = ?1 AND fold = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  const std::string folded = fold(name);
  sqlite3_bind_int64(stmt->get(), 1, id_);
  bind_text(stmt->get(), 2, folded);
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::unexpected(kErrorFileNotFound);
  if (rc != SQLITE_ROW) return std::unexpected(from_sqlite(rc));
  return StoredValue{column_text(stmt->get(), 0), static_cast<uint32_t>(sqlite3_column_int64(stmt->get(), 1)),
                     column_bytes(stmt->get(), 2)};
}

RegStatus RegistryKey::set_value(std::string_view name, uint32_t kind, std::span<const uint8_t> data) {
  if (access_ != KeyAccess::Write) return std::unexpected(kErrorAccessDenied);
  if (data.size() > UINT32_MAX) return std::unexpected(kErrorInvalidData);
  if (!connection_) {
    // The root of a store that did not exist when the key was opened.
    auto opened = open_for_write();
    if (!opened) return std::unexpected(opened.error());
    connection_ = std::move(*opened);
  }
  auto transaction = Transaction::begin(*connection_, true);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto status = require_key(*connection_, id_); !status) return std::unexpected(status.error());
  // An existing value keeps its row, so its place in the enumeration and its written name.
  auto stmt = connection_->prepare(
      "INSERT INTO reg_values(key_id, name, fold, kind, data) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(key_id, fold) DO UPDATE SET kind = excluded.kind, data = excluded.data");
  if (!stmt) return std::unexpected(stmt.error());
  const std::string folded = fold(name);
  sqlite3_bind_int64(stmt->get(), 1, id_);
  bind_text(stmt->get(), 2, name);
  bind_text(stmt->get(), 3, folded);
  sqlite3_bind_int64(stmt->get(), 4, kind);
  if (const int rc = bind_bytes(stmt->get(), 5, data.data(), data.size()); rc != SQLITE_OK)
    return std::unexpected(from_sqlite(rc));
  if (auto status = step_done(stmt); !status) return std::unexpected(status.error());
  return transaction->commit();
}

RegStatus RegistryKey::delete_value(std::string_view name) {
  if (access_ != KeyAccess::Write) return std::unexpected(kErrorAccessDenied);
  if (!connection_) return std::unexpected(kErrorFileNotFound);
  auto transaction = Transaction::begin(*connection_, true);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto status = require_key(*connection_, id_); !status) return std::unexpected(status.error());
  auto stmt = connection_->prepare("DELETE FROM reg_values WHERE key_id = ?1 AND fold = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  const std::string folded = fold(name);
  sqlite3_bind_int64(stmt->get(), 1, id_);
  bind_text(stmt->get(), 2, folded);
  if (auto status = step_done(stmt); !status) return std::unexpected(status.error());
  if (sqlite3_changes(connection_->db) == 0) return std::unexpected(kErrorFileNotFound);
  return transaction->commit();
}

RegStatus delete_key_tree(RegistryRoot root, std::string_view path) {
  auto segments = split_key_path(path);
  if (!segments) return std::unexpected(segments.error());
  // Emptying a whole root is never what a caller means.
  if (segments->empty()) return std::unexpected(kErrorAccessDenied);
  if (!store_exists()) return std::unexpected(kErrorFileNotFound);
  auto connection = open_for_write();
  if (!connection) return std::unexpected(connection.error());
  auto transaction = Transaction::begin(**connection, true);
  if (!transaction) return std::unexpected(transaction.error());
  auto id = find_key(**connection, root, *segments);
  if (!id) return std::unexpected(id.error());
  // The values go first, while the keys that own them can still be found.
  for (const char* sql : {
           "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM reg_keys k JOIN tree t ON k.parent = t.id) "
           "DELETE FROM reg_values WHERE key_id IN tree",
           "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM reg_keys k JOIN tree t ON k.parent = t.id) "
           "DELETE FROM reg_keys WHERE id IN tree"}) {
    auto stmt = (*connection)->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    sqlite3_bind_int64(stmt->get(), 1, *id);
    if (auto status = step_done(stmt); !status) return std::unexpected(status.error());
  }
  return transaction->commit();
}

std::filesystem::path registry_store_path() {
  if (auto explicit_path = env_raw("QUORVANE_REGISTRY"); explicit_path && !explicit_path->empty())
    return std::filesystem::path(*explicit_path);
  std::filesystem::path state;
  if (auto xdg = env_raw("XDG_STATE_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') {
    state = *xdg;
  } else {
    std::filesystem::path home;
    if (auto value = env_raw("HOME"); value && !value->empty()) {
      home = *value;
    } else {
      std::array<char, 4096> buffer{};
      passwd entry{};
      passwd* found = nullptr;
      if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        home = found->pw_dir;
    }
    state = home / ".local" / "state";
  }
  return state / "Quorvane" / "registry.db";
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
  static constexpr Entry kMessages[] = {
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
  for (const auto& entry : kMessages)
    if (entry.code == code) return std::string(entry.text);
  return std::nullopt;
}

std::string hresult_text(uint32_t hresult) {
  if (auto message = hresult_message(hresult)) return fmt::format("{} (0x{:08X})", *message, hresult);
  return fmt::format("0x{:08X}", hresult);
}

}  // namespace qv::platform
