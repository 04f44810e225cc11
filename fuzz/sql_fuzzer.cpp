// libFuzzer target: generated cleaning statements (one a line; a line that does not begin with
// DELETE or VACUUM is read as the condition of "DELETE FROM t WHERE ...") run on a small database
// under the defensive setup. Nothing may crash, hang or leak, and nothing but the database and its
// side files may appear in its folder or change beside it.
#include <dirent.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder.h"
#include "sql.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t MOST_STATEMENTS = 4;
constexpr std::chrono::milliseconds TIME_LIMIT{500};
constexpr std::string_view SENTINEL_TEXT = "à côté de la base\n";

// A history with dates and addresses, a table of ids to keep, a full-text table of each kind, a
// view, a trigger and an index on an expression: what a rule's statement may meet.
constexpr const char* FIXTURE_SQL = R"sql(
CREATE TABLE t(id INTEGER PRIMARY KEY, visited TEXT, url TEXT, data BLOB);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
  INSERT INTO t SELECT i, date('2020-01-01', '+' || i || ' days'), 'https://site' || (i % 4) || '.example/' || i,
  randomblob(i) FROM n;
CREATE TABLE keep(id INTEGER);
INSERT INTO keep VALUES (1), (2), (3);
CREATE TABLE log(x);
CREATE INDEX t_host ON t(substr(url, 1, 20));
CREATE VIEW recent AS SELECT id FROM t WHERE visited > '2020-01-20';
CREATE TRIGGER t_gone AFTER DELETE ON t BEGIN DELETE FROM log WHERE x = old.id; END;
CREATE VIRTUAL TABLE f USING fts3(body);
INSERT INTO f VALUES ('premier texte'), ('second texte');
CREATE VIRTUAL TABLE g USING fts5(body);
INSERT INTO g VALUES ('un'), ('deux');
)sql";

struct Fixture {
  fs::path root;     // holds the database's folder and the sentinel
  fs::path folder;   // the database's folder
  std::string bytes;  // the database file
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

Fixture& fixture() {
  static Fixture made = [] {
    Fixture f;
    std::string pattern = (fs::temp_directory_path() / "qv-sql-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    f.root = pattern;
    // The run's folder goes when the fuzzer ends (after a crash it stays, beside the artifact).
    static fs::path made_root;
    made_root = f.root;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(made_root, ignored);
    });
    f.folder = f.root / "profile";
    fs::create_directories(f.folder);
    const fs::path made_db = f.root / "fixture.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(made_db.c_str(), &db) != SQLITE_OK) std::abort();
    if (sqlite3_exec(db, FIXTURE_SQL, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    sqlite3_close(db);
    f.bytes = read_file(made_db);
    fs::remove(made_db);
    write_file(f.root / "sentinel.txt", SENTINEL_TEXT);
    return f;
  }();
  return made;
}

std::vector<std::string> statements_of(std::string_view text) {
  std::vector<std::string> statements;
  while (!text.empty() && statements.size() < MOST_STATEMENTS) {
    const size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const bool whole = line.starts_with("DELETE") || line.starts_with("delete") || line.starts_with("VACUUM") ||
                       line.starts_with("vacuum");
    statements.push_back(whole ? std::move(line) : "DELETE FROM t WHERE " + line);
  }
  return statements;
}

bool only_database_files(const fs::path& folder) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name != "h.sqlite" && name != "h.sqlite-journal" && name != "h.sqlite-wal" && name != "h.sqlite-shm") {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A statement asking for a huge blob fails for want of memory instead of exhausting the run.
  sqlite3_hard_heap_limit64(int64_t{64} << 20);
  (void)fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = fixture();
  for (const char* side : {"-journal", "-wal", "-shm"}) fs::remove(f.folder / (std::string("h.sqlite") + side));
  write_file(f.folder / "h.sqlite", f.bytes);
  auto folder = qv::platform::Folder::open_path(f.folder);
  if (!folder) std::abort();
  auto identity = folder->entry_metadata("h.sqlite");
  if (!identity) std::abort();
  const qv::PinnedDatabase database{*folder, "h.sqlite", *identity};
  const auto statements = statements_of(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)qv::apply_sql_statements(database, statements, TIME_LIMIT);
  if (!only_database_files(f.folder)) std::abort();
  if (read_file(f.root / "sentinel.txt") != SENTINEL_TEXT) std::abort();
  for (const auto& entry : fs::directory_iterator(f.root)) {
    const std::string name = entry.path().filename().string();
    if (name != "profile" && name != "sentinel.txt") std::abort();
  }
  return 0;
}
