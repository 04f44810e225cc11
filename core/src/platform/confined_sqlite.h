// SQLite confined to one open folder. SQLite opens, probes and deletes files by path, and not
// only the database: its "-journal", "-wal" and "-shm", the folder to flush it, and the
// super-journal a leftover journal names, which it opens and may delete wherever it points. A
// connection opened through a ConfinedVfs reaches its database as /proc/self/fd/N/name, N a
// descriptor of the folder that the ConfinedVfs owns, and every file SQLite touches for it must
// be the database or one of its three side files in that very folder: a regular file with a
// single name on the folder's own mount, opened without following a link and without blocking.
// Anything else is refused (a super-journal always, a temporary file anywhere, a link, a FIFO, a
// second name, another mount, a "-journal" or "-wal" whose first bytes are not SQLite's, another
// file than the one expected at the database's name) and the first refusal is kept for the
// caller to tell.
//
// The connection must be closed before its ConfinedVfs goes, and must keep its temporary data in
// memory (PRAGMA temp_store = MEMORY): a temporary file would lie outside the folder.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/folder.h"

struct sqlite3_vfs;

namespace qv::platform {

// The files SQLite keeps beside a database, by the suffix added to its name.
inline constexpr std::array<std::string_view, 3> SQLITE_SIDE_SUFFIXES = {"-journal", "-wal", "-shm"};

// Whether every side file of a database of this name can exist in its folder: a name too long
// for them leaves SQLite unable to look for a leftover journal, so the database cannot be opened.
bool side_file_names_fit(std::string_view database);

enum class SqliteRefusalReason {
  SuperJournal,   // a leftover journal names a super-journal, to be opened and deleted by its path
  ForeignFile,    // a path that is none of the database's own files in its folder
  TemporaryFile,  // a temporary file, which SQLite would make outside the folder
  Link,           // a symbolic link at one of the names
  SecondName,     // a file with another name somewhere
  MountPoint,     // another mount at one of the names
  NotRegular,     // a FIFO, socket, device or folder at one of the names
  NotSqliteFile,  // a "-journal" or "-wal" that does not begin as SQLite's journal or log does
  SideFile,       // the database's own name is a side file of another file in the folder
  Replaced,       // another file than the one expected at the database's name
};

struct SqliteRefusal {
  std::string file;  // the name in the folder, or the path as SQLite or a journal gave it
  SqliteRefusalReason reason = SqliteRefusalReason::ForeignFile;
};

class ConfinedVfs {
 public:
  // A VFS of one connection's own for the database `name` of `folder` (whose descriptor it
  // duplicates: the folder object may go before it). With `expected`, the database file SQLite
  // opens must be that very file (its volume_id and file_id are compared).
  static Result<std::unique_ptr<ConfinedVfs>> create(const Folder& folder, std::string_view name,
                                                     const std::optional<FileMetadata>& expected = std::nullopt);
  ~ConfinedVfs();
  ConfinedVfs(const ConfinedVfs&) = delete;
  ConfinedVfs& operator=(const ConfinedVfs&) = delete;

  // What sqlite3_open_v2 takes: the database's path through the folder's descriptor, and the
  // name of this VFS.
  const std::string& database_path() const;
  const char* vfs_name() const;
  // Whether the database file SQLite holds was seen to be the expected one.
  bool database_verified() const;
  // The first thing refused since the VFS was made.
  std::optional<SqliteRefusal> refusal() const;

  struct State;

 private:
  explicit ConfinedVfs(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// What SQLite would be refused now among the database's side files in `folder` (a link, FIFO,
// second name or mount; a "-journal" or "-wal" that is not SQLite's; a journal naming a
// super-journal), or the database's own name being another file's side file: for a caller that
// names the refused file before opening anything. Never blocks.
std::optional<SqliteRefusal> refused_side_file(const Folder& folder, std::string_view database);

}  // namespace qv::platform
