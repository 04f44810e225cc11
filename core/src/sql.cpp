#include "sql.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>

#include "platform/confined_sqlite.h"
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

// ---- a connection confined to the database's folder ----

// A connection and the VFS that confines it; declared in this order, so that the connection is
// closed before its VFS goes.
struct PinnedConnection {
  std::unique_ptr<platform::ConfinedVfs> vfs;
  Connection db;

  sqlite3* get() const { return db.get(); }
};

// The descriptor of the main database file of a connection whose files `opener` opened. SQLite
// publishes no way to reach it: its unix file record starts with three pointers (its methods, the
// VFS that opened it, its lock record) followed by the descriptor, a layout it has kept for many
// years. The descriptor is read only when the second pointer is `opener` itself, so a changed
// layout gives no descriptor (and the database is refused) rather than a misread one.
std::optional<int> main_file_descriptor(sqlite3* db, const sqlite3_vfs* opener) {
  constexpr size_t DESCRIPTOR_OFFSET = 3 * sizeof(void*);
  if (opener == nullptr || static_cast<size_t>(opener->szOsFile) < DESCRIPTOR_OFFSET + sizeof(int)) {
    return std::nullopt;
  }
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr) {
    return std::nullopt;
  }
  const auto* record = reinterpret_cast<const unsigned char*>(file);
  const void* recorded = nullptr;
  std::memcpy(&recorded, record + sizeof(void*), sizeof recorded);
  if (recorded != opener) return std::nullopt;
  int fd = -1;
  std::memcpy(&fd, record + DESCRIPTOR_OFFSET, sizeof fd);
  if (fd < 0) return std::nullopt;
  return fd;
}

Error database_error(std::string_view what, const PinnedDatabase& database) {
  return Error{fmt::format("{} : {}", what, path_text(database.folder.path() / database.name)), 0};
}

// What SQLite was refused, said of the database it was refused for.
Error refusal_error(const platform::SqliteRefusal& refusal, const PinnedDatabase& database) {
  using Reason = platform::SqliteRefusalReason;
  std::string what;
  switch (refusal.reason) {
    case Reason::SuperJournal:
      what = fmt::format("journal en suspens désignant un super-journal ({})", refusal.file);
      break;
    case Reason::ForeignFile:
      what = fmt::format("fichier étranger à la base demandé par SQLite ({})", refusal.file);
      break;
    case Reason::TemporaryFile: what = "fichier temporaire hors du dossier de la base demandé par SQLite"; break;
    case Reason::Link: what = fmt::format("{} refusé : lien symbolique", refusal.file); break;
    case Reason::SecondName: what = fmt::format("{} refusé : fichier à plusieurs noms", refusal.file); break;
    case Reason::MountPoint: what = fmt::format("{} refusé : point de montage", refusal.file); break;
    case Reason::NotRegular: what = fmt::format("{} refusé : pas un fichier ordinaire", refusal.file); break;
  }
  return database_error(what + " — base laissée intacte", database);
}

// The error of a failed call on the connection: what its VFS refused, when it refused anything,
// else SQLite's own message.
Error connection_error(const PinnedConnection& db, int rc, const PinnedDatabase& database) {
  if (const auto refusal = db.vfs->refusal()) return refusal_error(*refusal, database);
  return sqlite_error(db.get(), rc);
}

// A refusal met while a call still succeeded (SQLite passes over some failures) stops all the same.
Status check_refusal(const PinnedConnection& db, const PinnedDatabase& database) {
  if (const auto refusal = db.vfs->refusal()) return fail(refusal_error(*refusal, database));
  return {};
}

// The file SQLite holds must be the expected one: another file put at the name since, and nothing
// is run. (One with a second name was refused at its opening.)
Status check_opened_file(const PinnedConnection& db, const PinnedDatabase& database) {
  std::optional<platform::FileMetadata> held;
  if (const std::optional<int> fd = main_file_descriptor(db.get(), db.vfs->file_opener())) {
    if (auto meta = platform::borrowed_descriptor_metadata(*fd)) held = *meta;
  }
  if (!held) return fail(database_error("fichier ouvert par SQLite invérifiable — base laissée intacte", database));
  if (held->volume_id != database.identity.volume_id || held->file_id != database.identity.file_id) {
    return fail(database_error("base de données remplacée entre-temps — laissée intacte", database));
  }
  return {};
}

Status run_setting(const PinnedConnection& db, const char* sql, const PinnedDatabase& database) {
  const int rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(connection_error(db, rc, database));
  return check_refusal(db, database);
}

// Opens the existing database read-write through its folder's handle, confined to that folder,
// checks that it is the expected file, sets the busy timeout with extension loading off and
// temporary data in memory, then reads its schema: a leftover journal is recovered, or refused,
// here, before any statement.
Result<PinnedConnection> open_database(const PinnedDatabase& database) {
  QV_ASSIGN_OR_RETURN(std::unique_ptr<platform::ConfinedVfs> vfs,
                      platform::ConfinedVfs::create(database.folder, database.name));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(vfs->database_path().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                                 vfs->vfs_name());
  PinnedConnection db{std::move(vfs), Connection(raw)};  // sqlite3_open_v2 may hand back a handle even when it fails
  if (rc != SQLITE_OK) return fail(connection_error(db, rc, database));
  // Checked before anything is read from it or written to it.
  QV_RETURN_IF_ERROR(check_opened_file(db, database));
  const int config_rc =
      sqlite3_db_config(db.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, static_cast<int*>(nullptr));
  if (config_rc != SQLITE_OK) return fail(sqlite_error(db.get(), config_rc));
  const int busy_rc = sqlite3_busy_timeout(db.get(), SQL_BUSY_TIMEOUT_MS);
  if (busy_rc != SQLITE_OK) return fail(sqlite_error(db.get(), busy_rc));
  // A temporary file (a VACUUM's copy, a large sort) would be made outside the folder.
  QV_RETURN_IF_ERROR(run_setting(db, "PRAGMA temp_store = MEMORY", database));
  QV_RETURN_IF_ERROR(run_setting(db, "SELECT 1 FROM sqlite_master LIMIT 1", database));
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
  QV_ASSIGN_OR_RETURN(const PinnedConnection db, open_database(database));
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", -1, &raw, nullptr);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return fail(connection_error(db, rc, database));
  // The row tells how much was folded in; only whether the statement ran matters here.
  const int step_rc = sqlite3_step(stmt.get());
  if (step_rc != SQLITE_ROW && step_rc != SQLITE_DONE) return fail(connection_error(db, step_rc, database));
  return check_refusal(db, database);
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
      Error error = db->vfs->refusal() ? connection_error(*db, rc, database)
                                       : Error{message != nullptr ? message : sqlite3_errmsg(db->get()), 0};
      sqlite3_free(message);
      return std::unexpected(SqlApplyError{std::move(error), SqlFailureStage::WhileRunning});
    }
    // What ran stays applied, whatever was refused on the way.
    if (Status clean = check_refusal(*db, database); !clean) {
      return std::unexpected(SqlApplyError{std::move(clean).error(), SqlFailureStage::WhileRunning});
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
