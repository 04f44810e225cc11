#include "sql.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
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

Error sqlite_error(sqlite3* db, int rc) {
  return Error{db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), 0};
}

// ---- what a rule statement may do ----

// SQLite's ordinary built-in functions: text, numbers, dates, aggregates, windows, JSON. Left out
// are those of the full-text and r-tree modules (fts3_tokenizer takes a pointer from its caller),
// extension loading and SQLite's own introspection.
constexpr std::string_view ALLOWED_FUNCTIONS[] = {
    // core
    "abs", "changes", "char", "coalesce", "concat", "concat_ws", "format", "glob", "hex", "ifnull", "iif", "instr",
    "last_insert_rowid", "length", "like", "likelihood", "likely", "lower", "ltrim", "max", "min", "nullif",
    "octet_length", "printf", "quote", "random", "randomblob", "replace", "round", "rtrim", "sign", "soundex",
    "substr", "substring", "total_changes", "trim", "typeof", "unhex", "unicode", "unlikely", "upper", "zeroblob",
    // dates and times
    "date", "time", "datetime", "julianday", "unixepoch", "strftime", "timediff", "current_date", "current_time",
    "current_timestamp",
    // aggregates and windows
    "avg", "count", "group_concat", "string_agg", "sum", "total", "row_number", "rank", "dense_rank",
    "percent_rank", "cume_dist", "ntile", "lag", "lead", "first_value", "last_value", "nth_value",
    // mathematics
    "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "ceil", "ceiling", "cos", "cosh", "degrees", "exp",
    "floor", "ln", "log", "log10", "log2", "mod", "pi", "pow", "power", "radians", "sin", "sinh", "sqrt", "tan",
    "tanh", "trunc",
    // JSON
    "json", "json_array", "json_array_length", "json_extract", "json_insert", "json_object", "json_patch",
    "json_remove", "json_replace", "json_set", "json_type", "json_valid", "json_quote", "json_group_array",
    "json_group_object", "->", "->>"};

// The schema name SQLite gives the copy a VACUUM builds.
constexpr std::string_view VACUUM_COPY = "vacuum_db";

// What the authorizer of a connection lets a rule statement do, and the first thing it refused.
struct StatementGuard {
  bool vacuum = false;  // a VACUUM is running: its own copy may be attached, built and filled
  std::optional<std::string> refused;
};

std::string_view text_or_empty(const char* text) { return text != nullptr ? std::string_view(text) : std::string_view(); }

bool is_allowed_function(std::string_view name) {
  return std::ranges::any_of(ALLOWED_FUNCTIONS, [&](std::string_view allowed) { return ascii_iequal(allowed, name); });
}

// What is refused, in words; nothing when the action is allowed. Reading and deleting in the
// database itself, queries and recursive queries, the functions above, and a VACUUM's work on its
// own copy are allowed.
std::optional<std::string> refused_action(const StatementGuard& guard, int action, std::string_view first,
                                          std::string_view second, std::string_view schema) {
  if (guard.vacuum && (schema == VACUUM_COPY || action == SQLITE_TRANSACTION || (action == SQLITE_ATTACH && first.empty()) ||
                       (action == SQLITE_DETACH && first == VACUUM_COPY))) {
    return std::nullopt;
  }
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE: return std::nullopt;
    case SQLITE_READ:
      // No schema: a common table expression's own rows.
      if (schema == "main" || schema.empty()) return std::nullopt;
      return fmt::format("lecture dans la base « {} » non permise", schema);
    case SQLITE_DELETE:
      if (schema == "main") return std::nullopt;
      return fmt::format("suppression dans la base « {} » non permise", schema);
    case SQLITE_FUNCTION:
      if (is_allowed_function(second)) return std::nullopt;
      return fmt::format("fonction {} non permise", second);
    case SQLITE_INSERT: return fmt::format("insertion dans {} non permise", first);
    case SQLITE_UPDATE: return fmt::format("modification de {} non permise", first);
    case SQLITE_PRAGMA: return fmt::format("pragma {} non permis", first);
    case SQLITE_ATTACH: return std::string("ATTACH non permis");
    case SQLITE_DETACH: return std::string("DETACH non permis");
    case SQLITE_TRANSACTION: return std::string("transaction non permise");
    case SQLITE_SAVEPOINT: return std::string("point de sauvegarde non permis");
    default: return fmt::format("opération SQLite {} non permise", action);
  }
}

int authorize(void* data, int action, const char* first, const char* second, const char* schema,
              const char* inner) {
  auto& guard = *static_cast<StatementGuard*>(data);
  auto refused = refused_action(guard, action, text_or_empty(first), text_or_empty(second), text_or_empty(schema));
  if (!refused) return SQLITE_OK;
  if (inner != nullptr) *refused += fmt::format(" (dans le déclencheur ou la vue {})", inner);
  if (!guard.refused) guard.refused = std::move(*refused);
  return SQLITE_DENY;
}

// ---- a connection confined to the database's folder ----

// A connection, the VFS that confines it and the guard its authorizer reads; declared in this
// order, so that the connection is closed before the others go.
struct PinnedConnection {
  std::unique_ptr<platform::ConfinedVfs> vfs;
  std::unique_ptr<StatementGuard> guard;
  Connection db;

  sqlite3* get() const { return db.get(); }
};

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
    case Reason::NotSqliteFile: what = fmt::format("{} refusé : pas un journal de SQLite", refusal.file); break;
    case Reason::SideFile: what = fmt::format("{} refusé : fichier annexe d'une autre base", refusal.file); break;
    case Reason::Replaced: return database_error("base de données remplacée entre-temps — laissée intacte", database);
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

// One of SQLite's settings of a connection, turned on or off.
Status configure(const PinnedConnection& db, int setting, bool on) {
  const int rc = sqlite3_db_config(db.get(), setting, on ? 1 : 0, static_cast<int*>(nullptr));
  if (rc != SQLITE_OK) return fail(sqlite_error(db.get(), rc));
  return {};
}

Status run_setting(const PinnedConnection& db, const char* sql, const PinnedDatabase& database) {
  const int rc = sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(connection_error(db, rc, database));
  return check_refusal(db, database);
}

// Opens the existing database read-write through its folder's handle, confined to that folder
// and to the expected file, once its side files are seen to be SQLite's own; sets it up
// defensively (a database's schema is another program's data: its triggers and views run under the
// rule's limits, the shadow tables and the schema stay SQLite's, no tokenizer pointer is taken from
// a statement, no extension is loaded), with the busy timeout and temporary data in memory, then
// reads its schema: a leftover journal is recovered, or refused, here, before any statement. Every
// statement prepared afterwards goes past the authorizer.
Result<PinnedConnection> open_database(const PinnedDatabase& database) {
  if (const auto refused = platform::refused_side_file(database.folder, database.name)) {
    return fail(refusal_error(*refused, database));
  }
  QV_ASSIGN_OR_RETURN(std::unique_ptr<platform::ConfinedVfs> vfs,
                      platform::ConfinedVfs::create(database.folder, database.name, database.identity));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(vfs->database_path().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                                 vfs->vfs_name());
  // sqlite3_open_v2 may hand back a handle even when it fails
  PinnedConnection db{std::move(vfs), std::make_unique<StatementGuard>(), Connection(raw)};
  if (rc != SQLITE_OK) return fail(connection_error(db, rc, database));
  QV_RETURN_IF_ERROR(check_refusal(db, database));
  // Checked by the VFS before anything is read from it or written to it.
  if (!db.vfs->database_verified()) {
    return fail(database_error("fichier ouvert par SQLite invérifiable — base laissée intacte", database));
  }
  QV_RETURN_IF_ERROR(configure(db, SQLITE_DBCONFIG_DEFENSIVE, true));
  QV_RETURN_IF_ERROR(configure(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, false));
  QV_RETURN_IF_ERROR(configure(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, false));
  QV_RETURN_IF_ERROR(configure(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, false));
  const int busy_rc = sqlite3_busy_timeout(db.get(), SQL_BUSY_TIMEOUT_MS);
  if (busy_rc != SQLITE_OK) return fail(sqlite_error(db.get(), busy_rc));
  // A temporary file (a VACUUM's copy, a large sort) would be made outside the folder.
  QV_RETURN_IF_ERROR(run_setting(db, "PRAGMA temp_store = MEMORY", database));
  QV_RETURN_IF_ERROR(run_setting(db, "SELECT 1 FROM sqlite_master LIMIT 1", database));
  const int auth_rc = sqlite3_set_authorizer(db.get(), authorize, db.guard.get());
  if (auth_rc != SQLITE_OK) return fail(sqlite_error(db.get(), auth_rc));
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

// The statement without white space around it and without its final ";" signs.
std::string_view statement_text(std::string_view statement) {
  std::string_view text = trim_unicode_space(statement);
  while (text.ends_with(';')) text.remove_suffix(1);
  return trim_unicode_space(text);
}

// The first word, upper-cased: the text up to the first white space.
std::string first_keyword(std::string_view text) { return ascii_uppercase(text.substr(0, find_unicode_space(text))); }

bool is_vacuum(std::string_view statement) { return first_keyword(statement_text(statement)) == "VACUUM"; }

// How many virtual-machine steps SQLite takes between two looks at the clock.
constexpr int PROGRESS_STEPS = 1000;

// Asks SQLite to interrupt the running statement once its deadline has passed.
int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

}  // namespace

Status checkpoint_wal(const PinnedDatabase& database) {
  QV_ASSIGN_OR_RETURN(const PinnedConnection db, open_database(database));
  // What "PRAGMA wal_checkpoint(TRUNCATE)" answers in its row, asked without a statement: whether
  // it gave up on a busy log, the log's frames and those folded in (-1 and -1 out of WAL mode).
  int log_frames = -1;
  int folded_frames = -1;
  const int rc =
      sqlite3_wal_checkpoint_v2(db.get(), "main", SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &folded_frames);
  QV_RETURN_IF_ERROR(check_refusal(db, database));
  // A log not folded in whole (a reader still on an older snapshot, a writer) leaves rows the
  // database file lacks: a copy of the file would not be the database.
  if ((rc & 0xFF) == SQLITE_BUSY || (rc == SQLITE_OK && log_frames != folded_frames)) {
    return fail(Error{sqlite3_errstr(SQLITE_BUSY), 0, ErrorKind::Busy});
  }
  if (rc != SQLITE_OK) return fail(connection_error(db, rc, database));
  return {};
}

bool is_allowed_sql_statement(std::string_view statement) {
  const std::string_view text = statement_text(statement);
  if (text.find(';') != std::string_view::npos) return false;
  const std::string keyword = first_keyword(text);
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
    db->guard->vacuum = is_vacuum(statement);
    db->guard->refused.reset();
    char* message = nullptr;
    const int rc = sqlite3_exec(db->get(), statement.c_str(), nullptr, nullptr, &message);
    db->guard->vacuum = false;
    if (rc != SQLITE_OK) {
      Error error = db->vfs->refusal() ? connection_error(*db, rc, database)
                    : db->guard->refused
                        ? Error{fmt::format("instruction SQL refusée ({}) : {}", *db->guard->refused, statement), 0}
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
  for (const std::string_view suffix : platform::SQLITE_SIDE_SUFFIXES) {
    (void)folder.remove_file(std::string(name) + std::string(suffix));
  }
}

}  // namespace qv
