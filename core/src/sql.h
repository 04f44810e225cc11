// SQLite cleaning of another application's database in place: the write-ahead-log checkpoint
// taken before a database is copied, the rule's DELETE/VACUUM statements, and the removal of the
// side files after a copy is written back. Every call opens its own connection (read-write,
// never creating the file) and closes it before returning.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "error.h"

namespace qv {

inline constexpr int SQL_BUSY_TIMEOUT_MS = 300;
// Time allowed to each rule statement: a statement still running then (an endless recursive query
// in the rule or in a trigger of the database) is interrupted and fails with SQLite's "interrupted".
inline constexpr std::chrono::milliseconds SQL_STATEMENT_TIME_LIMIT{30'000};

// Folds the write-ahead log into the database file and empties the log.
Status checkpoint_wal(const std::string& db_path);

// True for a single DELETE or VACUUM statement (trailing ";" signs allowed); a VACUUM that
// writes a copy elsewhere (VACUUM ... INTO) is refused.
bool is_allowed_sql_statement(std::string_view statement);

// Whether a failure of apply_sql_statements left the database untouched.
enum class SqlFailureStage {
  BeforeRunning,  // a refused statement or a failed open: nothing ran
  WhileRunning,   // a statement failed: those before it stay applied
};

struct SqlApplyError {
  Error error;
  SqlFailureStage stage;
};

// Runs the statements in order, each on its own, without a transaction and within `time_limit`
// each. Nothing runs unless every statement is allowed; the first failing statement stops the rest.
std::expected<void, SqlApplyError> apply_sql_statements(
    const std::string& db_path, const std::vector<std::string>& statements,
    std::chrono::milliseconds time_limit = SQL_STATEMENT_TIME_LIMIT);

// Deletes "{db}-wal" then "{db}-shm"; failures (usually: no such file) are ignored.
void remove_wal_sidecars(const std::string& db_path);

}  // namespace qv
