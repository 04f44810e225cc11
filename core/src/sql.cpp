#include "sql.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <memory>

#include "platform/fs.h"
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

// This SQLite build reads "file:" names as URIs (which could ask for the file to be created);
// a relative path starting that way is given as "./file:..." so that it stays a plain name.
std::string plain_file_name(const std::string& db_path) {
  if (db_path.starts_with("file:")) return "./" + db_path;
  return db_path;
}

// Opens an existing database read-write, never through a link, with the busy timeout set and
// extension loading off.
Result<Connection> open_database(const std::string& db_path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(plain_file_name(db_path).c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  Connection db(raw);  // sqlite3_open_v2 may hand back a handle even when it fails
  if (rc != SQLITE_OK) return fail(sqlite_error(db.get(), rc));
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
constexpr int kProgressSteps = 1000;

// Asks SQLite to interrupt the running statement once its deadline has passed.
int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(deadline) ? 1 : 0;
}

}  // namespace

Status checkpoint_wal(const std::string& db_path) {
  QV_ASSIGN_OR_RETURN(Connection db, open_database(db_path));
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

std::expected<void, SqlApplyError> apply_sql_statements(const std::string& db_path,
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
  auto db = open_database(db_path);
  if (!db) return std::unexpected(SqlApplyError{std::move(db).error(), SqlFailureStage::BeforeRunning});
  sqlite3_progress_handler(db->get(), kProgressSteps, past_deadline, &deadline);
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

void remove_wal_sidecars(const std::string& db_path) {
  (void)platform::remove_file(std::filesystem::path(db_path + "-wal"));
  (void)platform::remove_file(std::filesystem::path(db_path + "-shm"));
}

}  // namespace qv
