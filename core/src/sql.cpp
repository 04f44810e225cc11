#include "sql.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>

#include "text.h"
#include "unicode_space.h"

namespace qv {
namespace {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

Error sqlite_error(sqlite3* db, int rc) {
  return Error{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), 0};
}

// ---- the VFS that opens a path through a folder's handle ----
//
// SQLite's "unix" VFS turns a file name into a full path by reading every link on the way itself,
// /proc/self/fd/N included, then opens that text: the folder's path again, with the very race a
// path through the handle is there to close (and SQLITE_OPEN_NOFOLLOW then refuses the name
// outright). This VFS is the "unix" one with the name kept as given, so that the kernel resolves
// /proc/self/fd/N to the open folder; the database and its side files are all opened there.
//
// The side files ("-journal", "-wal", "-shm") are opened by name, and SQLite writes into or cuts
// whatever file stands there; one planted as a second name of an outside file would be
// overwritten. So the unix VFS's opening call is replaced, once, by one that refuses a file with
// a second name reached through a folder's handle (every other path opens as before).
constexpr const char* PINNED_VFS_NAME = "quorvane-pinned";

int keep_full_path(sqlite3_vfs*, const char* path, int out_size, char* out) {
  const size_t length = std::strlen(path);
  if (path[0] != '/' || length >= static_cast<size_t>(out_size)) return SQLITE_CANTOPEN;
  std::memcpy(out, path, length + 1);
  return SQLITE_OK;
}

// Registered once, never the default; null (and no database is opened) when SQLite has no "unix"
// VFS or its opening call cannot be replaced.
const sqlite3_vfs* pinned_vfs() {
  static sqlite3_vfs vfs;
  static const sqlite3_vfs* const registered = []() -> const sqlite3_vfs* {
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    if (unix_vfs == nullptr || unix_vfs->iVersion < 3 || unix_vfs->xSetSystemCall == nullptr) return nullptr;
    const auto open_call = reinterpret_cast<sqlite3_syscall_ptr>(&platform::open_single_named);
    if (unix_vfs->xSetSystemCall(unix_vfs, "open", open_call) != SQLITE_OK) return nullptr;
    vfs = *unix_vfs;  // the same functions and the same private data
    vfs.pNext = nullptr;
    vfs.zName = PINNED_VFS_NAME;
    vfs.xFullPathname = keep_full_path;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return &vfs;
  }();
  return registered;
}

// The descriptor of the main database file of a connection of `vfs`. SQLite publishes no way to
// reach it: its unix file record starts with three pointers (its methods, the VFS that opened it,
// its lock record) followed by the descriptor, a layout it has kept for many years. The
// descriptor is read only when the second pointer is `vfs` itself, so a changed layout gives no
// descriptor (and the database is refused) rather than a misread one.
std::optional<int> main_file_descriptor(sqlite3* db, const sqlite3_vfs* vfs) {
  constexpr size_t DESCRIPTOR_OFFSET = 3 * sizeof(void*);
  if (vfs == nullptr || static_cast<size_t>(vfs->szOsFile) < DESCRIPTOR_OFFSET + sizeof(int)) return std::nullopt;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return std::nullopt;
  }
  const auto* record = reinterpret_cast<const unsigned char*>(file);
  const void* opener = nullptr;
  std::memcpy(&opener, record + sizeof(void*), sizeof opener);
  if (opener != vfs) return std::nullopt;
  int fd = -1;
  std::memcpy(&fd, record + DESCRIPTOR_OFFSET, sizeof fd);
  if (fd < 0) return std::nullopt;
  return fd;
}

Error database_error(std::string_view what, const PinnedDatabase& database) {
  return Error{fmt::format("{} : {}", what, path_text(database.folder.path() / database.name)), 0};
}

// The file SQLite holds must be the expected one: another file put at the name since, and nothing
// is run. (One with a second name was refused by the opening call itself.)
Status check_opened_file(sqlite3* db, const sqlite3_vfs* vfs, const PinnedDatabase& database) {
  std::optional<platform::FileMetadata> held;
  if (const std::optional<int> fd = main_file_descriptor(db, vfs)) {
    if (auto meta = platform::borrowed_descriptor_metadata(*fd)) held = *meta;
  }
  if (!held) return fail(database_error("fichier ouvert par SQLite invérifiable — base laissée intacte", database));
  if (held->volume_id != database.identity.volume_id || held->file_id != database.identity.file_id) {
    return fail(database_error("base de données remplacée entre-temps — laissée intacte", database));
  }
  return {};
}

// Opens the existing database read-write through its folder's handle, never through a link at its
// name, checks that it is the expected file, and sets the busy timeout with extension loading off.
Result<Connection> open_database(const PinnedDatabase& database) {
  const sqlite3_vfs* vfs = pinned_vfs();
  QV_ASSIGN_OR_RETURN(const std::string path, database.folder.path_through_handle(database.name));
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, PINNED_VFS_NAME);
  Connection db(raw);  // sqlite3_open_v2 may hand back a handle even when it fails
  if (rc != SQLITE_OK) return fail(sqlite_error(db.get(), rc));
  // Checked before any statement runs, and before anything is written to it.
  QV_RETURN_IF_ERROR(check_opened_file(db.get(), vfs, database));
  const int config_rc =
      sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, static_cast<int*>(nullptr));
  if (config_rc != SQLITE_OK) return fail(sqlite_error(db.get(), config_rc));
  const int busy_rc = sqlite3_busy_timeout(db.get(), SQL_BUSY_TIMEOUT_MS);
  if (busy_rc != SQLITE_OK) return fail(sqlite_error(db.get(), busy_rc));
  return db;
}

bool is_word_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || u >= 0x80;
}

// True when the statement holds the keyword INTO outside quoted text and comments.
bool holds_into_keyword(std::string_view sql) {
  size_t i = 0;
  const auto skip_past = [&](std::string_view closing) {
    const size_t end = sql.find(closing, i);
    i = end == std::string_view::npos ? sql.size() : end + closing.size();
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      ++i;
      skip_past(std::string_view(&c, 1));  // a doubled quote reads as two quoted runs: same effect
    } else if (c == '[') {
      ++i;
      skip_past("]");
    } else if (sql.substr(i, 2) == "--") {
      skip_past("\n");
    } else if (sql.substr(i, 2) == "/*") {
      i += 2;
      skip_past("*/");
    } else if (is_word_char(c)) {
      const size_t start = i;
      while (i < sql.size() && is_word_char(sql[i])) ++i;
      if (ascii_iequal(sql.substr(start, i - start), "INTO")) return true;
    } else {
      ++i;
    }
  }
  return false;
}

// How many virtual-machine steps SQLite takes between two looks at the clock.
constexpr int PROGRESS_STEPS = 1000;

// Asks SQLite to interrupt the running statement once its deadline has passed.
int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

}  // namespace

Status checkpoint_wal(const PinnedDatabase& database) {
  QV_ASSIGN_OR_RETURN(Connection db, open_database(database));
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", -1, &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return fail(sqlite_error(db.get(), rc));
  // The row tells how much was folded in; only whether the statement ran matters here.
  const int step_rc = sqlite3_step(stmt.get());
  if (step_rc != SQLITE_ROW && step_rc != SQLITE_DONE) return fail(sqlite_error(db.get(), step_rc));
  return {};
}

bool is_allowed_sql_statement(std::string_view statement) {
  std::string_view text = trim_unicode_space(statement);
  while (text.ends_with(';')) text.remove_suffix(1);
  text = trim_unicode_space(text);
  if (text.find(';') != std::string_view::npos) return false;
  const std::string_view first_word = text.substr(0, find_unicode_space(text));
  if (first_word.empty()) return false;
  const std::string keyword = ascii_uppercase(first_word);
  if (keyword == "DELETE") return true;
  // VACUUM INTO writes a copy of the database to any file named in the statement.
  if (keyword == "VACUUM") return !holds_into_keyword(text);
  return false;
}

std::expected<void, SqlApplyError> apply_sql_statements(const PinnedDatabase& database,
                                                        const std::vector<std::string>& statements,
                                                        std::chrono::milliseconds time_limit) {
  for (const std::string& statement : statements) {
    if (!is_allowed_sql_statement(statement)) {
      return std::unexpected(SqlApplyError{
          Error{fmt::format("instruction SQL refusée (seuls DELETE/VACUUM sont permis) : {}", statement), 0},
          SqlFailureStage::BeforeRunning});
    }
  }
  std::chrono::steady_clock::time_point deadline;  // outlives the connection that reads it
  auto db = open_database(database);
  if (!db) return std::unexpected(SqlApplyError{std::move(db).error(), SqlFailureStage::BeforeRunning});
  sqlite3_progress_handler(db->get(), PROGRESS_STEPS, past_deadline, &deadline);
  for (const std::string& statement : statements) {
    deadline = std::chrono::steady_clock::now() + time_limit;
    char* message = nullptr;
    const int rc = sqlite3_exec(db->get(), statement.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
      std::string text = message != nullptr ? message : sqlite3_errmsg(db->get());
      sqlite3_free(message);
      return std::unexpected(SqlApplyError{Error{std::move(text), 0}, SqlFailureStage::WhileRunning});
    }
  }
  return {};
}

void remove_database_sidecars(const platform::Folder& folder, std::string_view name) {
  (void)folder.remove_file(std::string(name) + "-journal");
  (void)folder.remove_file(std::string(name) + "-wal");
  (void)folder.remove_file(std::string(name) + "-shm");
}

}  // namespace qv
