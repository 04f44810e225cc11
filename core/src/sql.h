// SQLite cleaning of another application's database in place: the write-ahead-log checkpoint
// taken before a database is copied, the rule's DELETE/VACUUM statements, and the removal of the
// side files after a copy is written back. Every call opens its own connection (read-write,
// never creating the file) and closes it before returning.
//
// A database is never opened by its path: SQLite reaches it through its pinned folder's handle,
// so a folder on the way exchanged with a link cannot send it elsewhere; before the first
// statement the file SQLite holds must be the one expected (the one copied into the quarantine).
// SQLite touches nothing but the database and its side files in that folder, each a regular file
// with a single name on the folder's mount: a link, FIFO, second name or mount there, or a
// leftover journal naming a super-journal, refuses the database ("… — base laissée intacte"),
// which is then left as it is. So does a "-journal" or "-wal" that does not begin as SQLite's
// journal or log does (SQLite would empty or delete it as its own), and a database whose name is
// the side file of another file of the folder. A leftover journal of the database's own is
// recovered by SQLite.
//
// Every connection is opened defensively: SQLite's defensive mode, the database's schema
// untrusted (its triggers and views run under the rule's limits), no FTS3 tokenizer address taken
// from a statement, no extension loaded, and an authorizer. The authorizer allows reading and
// deleting in the database itself ("main"), queries, subqueries and recursive queries (reading a
// common table expression's own rows), SQLite's ordinary built-in functions (text, numbers, dates
// and times, aggregates and windows, mathematics, JSON: ALLOWED_FUNCTIONS in sql.cpp), and a
// VACUUM's own work on the copy it builds ("vacuum_db": attached without a file name, filled,
// its transaction); everything else is refused with its reason ("instruction SQL refusée (fonction
// fts3_tokenizer non permise) : …"): other schemas, inserts and updates (a trigger's too),
// pragmas (a pragma's table too), ATTACH and DETACH, transactions and savepoints, schema changes,
// and the functions of the full-text and r-tree modules, extension loading and SQLite's own
// introspection. A refused statement stops the database as a failed statement does.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/folder.h"
#include "platform/fs.h"

namespace qv {

// A database file: the entry `name` of an open folder, and which file must be found there.
struct PinnedDatabase {
  const platform::Folder& folder;
  std::string_view name;
  platform::FileMetadata identity;  // its volume_id and file_id are compared
};

inline constexpr int SQL_BUSY_TIMEOUT_MS = 300;
// Time allowed to each rule statement: a statement still running then (an endless recursive query
// in the rule or in a trigger of the database) is interrupted and fails with SQLite's "interrupted".
inline constexpr std::chrono::milliseconds SQL_STATEMENT_TIME_LIMIT{30'000};

// Folds the write-ahead log into the database file and empties the log. A log that could not be
// folded in whole (a reader on an older snapshot, a writer) fails with SQLite's busy text, "database
// is locked": the database file alone is not the database then.
Status checkpoint_wal(const PinnedDatabase& database);

// True for a single DELETE or VACUUM statement (trailing ";" signs allowed); a VACUUM that
// writes a copy elsewhere (VACUUM ... INTO) is refused.
bool is_allowed_sql_statement(std::string_view statement);

// Whether a failure of apply_sql_statements left the database untouched.
enum class SqlFailureStage {
  BeforeRunning,  // a refused statement, a failed open or another file found: nothing ran
  WhileRunning,   // a statement failed: those before it stay applied
};

struct SqlApplyError {
  Error error;
  SqlFailureStage stage;
};

// Runs the statements in order, each on its own, without a transaction and within `time_limit`
// each. Nothing runs unless every statement is allowed; the first failing statement stops the rest.
std::expected<void, SqlApplyError> apply_sql_statements(
    const PinnedDatabase& database, const std::vector<std::string>& statements,
    std::chrono::milliseconds time_limit = SQL_STATEMENT_TIME_LIMIT);

// Deletes "{name}-journal", "{name}-wal" and "{name}-shm" of the folder, left by the file a
// database replaced (SQLite would apply a hot journal or log to the new file); failures
// (usually: no such file) are ignored.
void remove_database_sidecars(const platform::Folder& folder, std::string_view name);

}  // namespace qv
