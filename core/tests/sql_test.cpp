#include "sql.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folder.h"
#include "test_database.h"
#include "test_env.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

struct Db {
  sqlite3* handle = nullptr;
  explicit Db(const fs::path& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
  }
  ~Db() { sqlite3_close_v2(handle); }
  void exec(const std::string& sql) {
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "") << " in " << sql;
    sqlite3_free(message);
  }
  long long count(const std::string& table) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT count(*) FROM " + table;
    EXPECT_EQ(sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const long long n = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return n;
  }
};

long long row_count(const fs::path& db, const std::string& table) { return Db(db).count(table); }

using qv::testing_support::slurp;
using qv::testing_support::spit;
using qv::testing_support::without_blocking;


class SqlTest : public qv::testing_support::TempTreeTest {
 protected:
  void SetUp() override {
    db_ = root_ / "history.db";
    Db db(db_);
    db.exec("CREATE TABLE a(x); CREATE TABLE b(x); CREATE TABLE c(x);"
            "INSERT INTO a VALUES (1),(2); INSERT INTO b VALUES (1),(2); INSERT INTO c VALUES (1),(2);");
    auto folder = qv::platform::Folder::open_path(root_);
    ASSERT_TRUE(folder);
    folder_.emplace(std::move(*folder));
  }
  void TearDown() override { folder_.reset(); }
  // The entry `name` of the test's folder, expected to be the file that is there now.
  qv::PinnedDatabase pinned(std::string_view name) const { return pinned_in(*folder_, name); }
  static qv::PinnedDatabase pinned_in(const qv::platform::Folder& folder, std::string_view name) {
    qv::platform::FileMetadata identity;
    if (auto meta = folder.entry_metadata(name)) identity = *meta;
    return qv::PinnedDatabase{folder, name, identity};
  }
  fs::path db_;
  std::optional<qv::platform::Folder> folder_;
};

TEST(SqlStatementTest, OnlySingleDeleteOrVacuumPasses) {
  struct Case {
    std::string statement;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"DELETE FROM t", true},
      {"delete from t;", true},
      {"DELETE FROM t;;", true},
      {"  DELETE FROM t ;  ", true},
      {"\tDelete\nFROM t", true},
      {"DELETE\u00a0FROM t", true},  // Unicode white space ends the first word
      {"VACUUM", true},
      {"VACUUM ;", true},
      {"vacuum main", true},
      {"DELETE FROM t; ;", false},   // white space between the final signs stops the removal
      {"DELETE FROM t; DELETE FROM u", false},
      {"DELETE FROM t WHERE x = ';'", false},
      {"", false},
      {" ; ", false},
      {";", false},
      {"SELECT * FROM t", false},
      {"DROP TABLE t", false},
      {"UPDATE t SET x = 1", false},
      {"PRAGMA journal_mode=DELETE", false},
      {"INSERT INTO t VALUES (1)", false},
      {"DELETE/* c */ FROM t", false},  // a comment glued to the first word
      {"DELETE-- c\nFROM t", false},
      {"(DELETE FROM t)", false},
      {"DELETE(", false},
      {"DELETES FROM t", false},
      // A VACUUM that writes a copy of the database elsewhere.
      {"VACUUM INTO '/tmp/copy.db'", false},
      {"vacuum into '/tmp/copy.db';", false},
      {"VACUUM main INTO '/tmp/x'", false},
      {"VACUUM \"main\"\nInTo '/tmp/x'", false},
      {"VACUUM [main]INTO'/tmp/x'", false},
      {"VACUUM /* ' */ INTO '/tmp/x'", false},
      {"VACUUM -- '\n INTO '/tmp/x'", false},
      {"VACUUM 'into'", true},  // quoted text is not the keyword
      {"VACUUM [into]", true},
      {"VACUUM intox", true},
      {"DELETE FROM t WHERE x = 'into'", true},
      {"DELETE FROM t WHERE into_date < 5", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::is_allowed_sql_statement(c.statement), c.allowed) << '[' << c.statement << ']';
  }
}

TEST_F(SqlTest, RefusedStatementAnywhereRunsNothing) {
  const std::vector<std::string> statements = {"DELETE FROM a", "DELETE FROM b", "  SELECT 1 ; ",
                                               "DELETE FROM c"};
  const auto result = qv::apply_sql_statements(pinned("history.db"), statements);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message,
            "instruction SQL refusée (seuls DELETE/VACUUM sont permis) :   SELECT 1 ; ");
  EXPECT_EQ(result.error().stage, qv::SqlFailureStage::BeforeRunning);
  EXPECT_EQ(row_count(db_, "a"), 2);
  EXPECT_EQ(row_count(db_, "b"), 2);
}

TEST_F(SqlTest, VacuumIntoIsRefusedAndWritesNoCopy) {
  const fs::path copy = root_ / "copy.db";
  const std::string statement = "VACUUM main INTO '" + copy.string() + "'";
  const auto result = qv::apply_sql_statements(pinned("history.db"), {statement});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message,
            "instruction SQL refusée (seuls DELETE/VACUUM sont permis) : " + statement);
  EXPECT_FALSE(fs::exists(copy));
}

TEST_F(SqlTest, TheAuthorizerRefusesWhatACleaningDoesNotNeedWithItsReason) {
  Db(db_).exec(
      "CREATE TABLE log(x); CREATE TRIGGER tr AFTER DELETE ON b BEGIN INSERT INTO log VALUES (old.x); END;"
      "CREATE VIEW v AS SELECT x FROM a WHERE sqlite_source_id() IS NOT NULL;");
  struct Case {
    std::string statement;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"DELETE FROM a WHERE fts3_tokenizer('simple', x'4141414141414141') IS NOT NULL",
       "fonction fts3_tokenizer non permise"},
      {"DELETE FROM a WHERE load_extension('x') IS NULL", "fonction load_extension non permise"},
      // A pragma's table is made by writing its schema first.
      {"DELETE FROM a WHERE x IN (SELECT cid FROM pragma_table_info('a'))", "modification de sqlite_master non permise"},
      {"DELETE FROM a WHERE x IN (SELECT rowid FROM temp.sqlite_master)", "lecture dans la base « temp » non permise"},
      {"DELETE FROM b", "insertion dans log non permise (dans le déclencheur ou la vue tr)"},
      {"DELETE FROM a WHERE x IN (SELECT x FROM v)", "fonction sqlite_source_id non permise (dans le déclencheur ou la vue v)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const auto result = qv::apply_sql_statements(pinned("history.db"), {"DELETE FROM c WHERE x = 1", c.statement});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.message, "instruction SQL refusée (" + c.reason + ") : " + c.statement);
    EXPECT_EQ(result.error().stage, qv::SqlFailureStage::WhileRunning);
    EXPECT_EQ(row_count(db_, "a"), 2);
    EXPECT_EQ(row_count(db_, "b"), 2);
    EXPECT_EQ(row_count(db_, "log"), 0);
    Db(db_).exec("INSERT INTO c VALUES (1)");
  }
  // The statement before the refused one stays applied; a VACUUM builds its copy as SQLite does.
  ASSERT_TRUE(qv::apply_sql_statements(pinned("history.db"), {"DELETE FROM c WHERE x = 1", "VACUUM"}));
  EXPECT_EQ(row_count(db_, "c"), 1);
}

TEST_F(SqlTest, ATokenizerAddressGivenByAStatementIsNeverCalled) {
  // With two arguments fts3_tokenizer records the address of a tokenizer, which the next use of a
  // full-text table calls.
  Db(db_).exec("CREATE VIRTUAL TABLE f USING fts3(x); INSERT INTO f VALUES ('un'), ('deux');");
  const auto result = qv::apply_sql_statements(
      pinned("history.db"), {"DELETE FROM a WHERE fts3_tokenizer('simple', x'4141414141414141') IS NOT NULL", "DELETE FROM f"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message,
            "instruction SQL refusée (fonction fts3_tokenizer non permise) : DELETE FROM a WHERE "
            "fts3_tokenizer('simple', x'4141414141414141') IS NOT NULL");
  EXPECT_EQ(row_count(db_, "a"), 2);
  EXPECT_EQ(row_count(db_, "f"), 2);
}

TEST_F(SqlTest, ACheckpointThatCannotFoldTheWholeLogInFailsAsBusy) {
  // A reader keeps a snapshot older than rows still only in the log.
  Db writer(db_);
  writer.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  Db reader(db_);
  reader.exec("BEGIN; SELECT count(*) FROM a;");
  writer.exec("INSERT INTO a VALUES (3), (4), (5)");
  const auto checkpoint = qv::checkpoint_wal(pinned("history.db"));
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().message, "database is locked");
  reader.exec("COMMIT");
  EXPECT_TRUE(qv::checkpoint_wal(pinned("history.db")));
}

TEST_F(SqlTest, AllStatementsRunInOrder) {
  ASSERT_TRUE(qv::apply_sql_statements(pinned("history.db"), {"DELETE FROM a WHERE x = 1;", "delete from b;;", "VACUUM"}));
  EXPECT_EQ(row_count(db_, "a"), 1);
  EXPECT_EQ(row_count(db_, "b"), 0);
  EXPECT_EQ(row_count(db_, "c"), 2);
}

TEST_F(SqlTest, FailingStatementKeepsEarlierOnesAndStopsLaterOnes) {
  const auto result =
      qv::apply_sql_statements(pinned("history.db"), {"DELETE FROM a", "DELETE FROM missing", "DELETE FROM c"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message, "no such table: missing");
  EXPECT_EQ(result.error().stage, qv::SqlFailureStage::WhileRunning);
  EXPECT_EQ(row_count(db_, "a"), 0);
  EXPECT_EQ(row_count(db_, "c"), 2);
}

TEST_F(SqlTest, EndlessStatementIsInterruptedAtItsTimeLimit) {
  // A count over an unbounded recursive query never ends, in the rule or in a trigger.
  const std::string endless =
      "(WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r)";
  Db(db_).exec("CREATE TRIGGER forever AFTER DELETE ON b BEGIN DELETE FROM c WHERE x = " + endless + "; END;");
  struct Case {
    std::string name;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases = {
      {"in the rule", {"DELETE FROM a", "DELETE FROM c WHERE x = " + endless, "DELETE FROM c"}},
      {"in a trigger", {"DELETE FROM a", "DELETE FROM b", "DELETE FROM c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db(db_).exec("DELETE FROM a; INSERT INTO a VALUES (1),(2);");
    const auto started = std::chrono::steady_clock::now();
    const auto result = qv::apply_sql_statements(pinned("history.db"), c.statements, std::chrono::milliseconds(200));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error.message, "interrupted");
    EXPECT_EQ(result.error().stage, qv::SqlFailureStage::WhileRunning);
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // The statement before stays applied; the interrupted one and those after it changed nothing.
    EXPECT_EQ(row_count(db_, "a"), 0);
    EXPECT_EQ(row_count(db_, "b"), 2);
    EXPECT_EQ(row_count(db_, "c"), 2);
  }
  // Under the limit the same kind of statement runs to its end.
  ASSERT_TRUE(qv::apply_sql_statements(
      pinned("history.db"),
      {"DELETE FROM c WHERE x = (WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 100000) "
       "SELECT count(*) FROM r) - 99998"},
      std::chrono::milliseconds(20'000)));
  EXPECT_EQ(row_count(db_, "c"), 1);
  EXPECT_EQ(qv::SQL_STATEMENT_TIME_LIMIT, std::chrono::seconds(30));
}

TEST_F(SqlTest, LockedDatabaseFailsAfterBusyTimeout) {
  Db holder(db_);
  holder.exec("BEGIN EXCLUSIVE");
  const auto result = qv::apply_sql_statements(pinned("history.db"), {"DELETE FROM a"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message, "database is locked");
  holder.exec("ROLLBACK");
  EXPECT_EQ(row_count(db_, "a"), 2);
}

TEST_F(SqlTest, MissingDatabaseIsNeverCreated) {
  const fs::path missing = root_ / "missing.db";
  const auto applied = qv::apply_sql_statements(pinned("missing.db"), {"DELETE FROM a"});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().error.message, "unable to open database file");
  EXPECT_EQ(applied.error().stage, qv::SqlFailureStage::BeforeRunning);
  const auto checkpoint = qv::checkpoint_wal(pinned("missing.db"));
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().message, "unable to open database file");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SqlTest, FileNamesAreNeverReadAsUris) {
  // Read as a URI, "file:history.db" would name history.db itself.
  const auto result = qv::apply_sql_statements(pinned("file:history.db?cache=shared"), {"DELETE FROM a"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message, "unable to open database file");
  EXPECT_EQ(row_count(db_, "a"), 2);
}

TEST_F(SqlTest, NonDatabaseFileFails) {
  const fs::path text = root_ / "notes.txt";
  std::ofstream(text) << "this is not a database, just some text long enough to fill a header......";
  const auto result = qv::apply_sql_statements(pinned("notes.txt"), {"DELETE FROM a"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.message, "file is not a database");
}

TEST_F(SqlTest, CheckpointFoldsTheWriteAheadLogIntoTheFile) {
  // The application keeps its connection open, so its writes stay in the log.
  Db app(db_);
  app.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  app.exec("INSERT INTO a VALUES (3),(4),(5)");
  const fs::path wal = db_.string() + "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  const fs::path before = root_ / "before.db";
  fs::copy_file(db_, before);
  EXPECT_EQ(row_count(before, "a"), 2);

  ASSERT_TRUE(qv::checkpoint_wal(pinned("history.db")));
  EXPECT_EQ(fs::file_size(wal), 0u);
  // The main file alone now holds the rows that were only in the log.
  const fs::path after = root_ / "after.db";
  fs::copy_file(db_, after);
  EXPECT_EQ(row_count(after, "a"), 5);
}

TEST_F(SqlTest, CheckpointOfARollbackJournalDatabasePasses) {
  EXPECT_TRUE(qv::checkpoint_wal(pinned("history.db")));
}

TEST_F(SqlTest, SideFilesAreRemoved) {
  const std::string base = db_.string();
  std::ofstream(base + "-journal") << "hot journal";
  std::ofstream(base + "-wal") << "log";
  std::ofstream(base + "-shm") << "shm";
  qv::remove_database_sidecars(*folder_, "history.db");
  EXPECT_FALSE(fs::exists(base + "-journal"));
  EXPECT_FALSE(fs::exists(base + "-wal"));
  EXPECT_FALSE(fs::exists(base + "-shm"));
  EXPECT_TRUE(fs::exists(db_));

  // Only the shared-memory file left: the missing log does not stop its removal.
  std::ofstream(base + "-shm") << "shm";
  qv::remove_database_sidecars(*folder_, "history.db");
  EXPECT_FALSE(fs::exists(base + "-shm"));
  qv::remove_database_sidecars(*folder_, "history.db");  // nothing there: nothing happens
  EXPECT_TRUE(fs::exists(db_));
}

// ---- the database reached through its folder's handle ----

TEST_F(SqlTest, TheDatabaseAndItsSideFilesAreReachedThroughTheOpenFolderWhateverItsPathBecomes) {
  const fs::path pinned_dir = root_ / "profile";
  fs::create_directories(pinned_dir);
  {
    Db db(pinned_dir / "history.db");
    db.exec("CREATE TABLE a(x); INSERT INTO a VALUES (1),(2);");
  }
  auto folder = qv::platform::Folder::open_path(pinned_dir);
  ASSERT_TRUE(folder);
  const qv::PinnedDatabase database = pinned_in(*folder, "history.db");
  // The application keeps writes in its log while its connection stays open.
  Db app(pinned_dir / "history.db");
  app.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO a VALUES (3);");

  // The folder moves away and another one, with a database of the same name, takes its path.
  fs::rename(pinned_dir, root_ / "moved");
  fs::create_directories(pinned_dir);
  {
    Db other(pinned_dir / "history.db");
    other.exec("CREATE TABLE a(x); INSERT INTO a VALUES (7),(8),(9);");
  }

  ASSERT_TRUE(qv::checkpoint_wal(database));
  EXPECT_EQ(fs::file_size(root_ / "moved" / "history.db-wal"), 0u);
  ASSERT_TRUE(qv::apply_sql_statements(database, {"DELETE FROM a"}));
  EXPECT_EQ(row_count(root_ / "moved" / "history.db", "a"), 0);
  EXPECT_EQ(row_count(pinned_dir / "history.db", "a"), 3);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(pinned_dir), fs::directory_iterator()),
            std::vector<fs::path>{pinned_dir / "history.db"})
      << "no journal, log or shared-memory file is made at the folder's old path";
}

TEST_F(SqlTest, AnotherFileAtTheNameOrASecondNameRunsNothing) {
  Db(root_ / "other.db").exec("CREATE TABLE a(x); INSERT INTO a VALUES (1),(2);");
  fs::create_symlink(db_, root_ / "link.db");
  const std::string place = (root_ / "history.db").string();
  struct Case {
    std::string name;
    std::function<qv::PinnedDatabase()> database;
    std::function<void()> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"another file than the one expected",
       [&] { return qv::PinnedDatabase{*folder_, "history.db", pinned("other.db").identity}; }, [] {},
       "base de données remplacée entre-temps — laissée intacte : " + place},
      {"a second name", [&] { return pinned("history.db"); },
       [&] { fs::create_hard_link(db_, root_ / "second.db"); },
       "history.db refusé : fichier à plusieurs noms — base laissée intacte : " + place},
      {"a link at the name", [&] { return qv::PinnedDatabase{*folder_, "link.db", pinned("history.db").identity}; },
       [] {}, "link.db refusé : lien symbolique — base laissée intacte : " + (root_ / "link.db").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const qv::PinnedDatabase database = c.database();
    const auto checkpoint = qv::checkpoint_wal(database);
    ASSERT_FALSE(checkpoint);
    EXPECT_EQ(checkpoint.error().message, c.message);
    const auto applied = qv::apply_sql_statements(database, {"DELETE FROM a"});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().error.message, c.message);
    EXPECT_EQ(applied.error().stage, qv::SqlFailureStage::BeforeRunning);
    EXPECT_EQ(row_count(db_, "a"), 2);
    EXPECT_EQ(row_count(root_ / "other.db", "a"), 2);
  }
  // With its second name gone, the database is cleaned again.
  fs::remove(root_ / "second.db");
  ASSERT_TRUE(qv::apply_sql_statements(pinned("history.db"), {"DELETE FROM a"}));
  EXPECT_EQ(row_count(db_, "a"), 0);
}

TEST_F(SqlTest, ASideFileThatIsASecondNameOfAnotherFileStopsEverything) {
  // SQLite writes into or cuts whatever stands at "-journal", "-wal" or "-shm" beside the
  // database: a second name planted there must leave the other file as it is.
  const std::string precious = "données précieuses d'un autre fichier\n";
  struct Case {
    std::string suffix;
    bool wal_database;
  };
  const std::vector<Case> cases = {{"-journal", false}, {"-wal", false}, {"-shm", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    if (c.wal_database) Db(db_).exec("PRAGMA journal_mode=WAL");  // the log goes when it closes
    const fs::path other = root_ / ("other" + c.suffix);
    std::ofstream(other) << precious;
    fs::create_hard_link(other, db_.string() + c.suffix);

    EXPECT_FALSE(qv::checkpoint_wal(pinned("history.db")));
    EXPECT_FALSE(qv::apply_sql_statements(pinned("history.db"), {"DELETE FROM a"}));
    std::ifstream in(other, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), precious);
    fs::remove(db_.string() + c.suffix);
    EXPECT_EQ(row_count(db_, "a"), 2);
  }
}

// ---- what SQLite may touch beside the database ----

TEST_F(SqlTest, ASideFileThatIsAFifoOrALinkRefusesTheDatabaseAtOnce) {
  // A FIFO opened for reading waits for a writer, one written to waits for a reader; a link would
  // send SQLite's writes (a journal header, a cut log, a shared-memory index) to another file.
  const std::string precious = "données précieuses d'un autre fichier\n";
  const fs::path other = root_ / "other.txt";
  struct Case {
    std::string suffix;
    bool wal_database;
    bool fifo;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"-journal", false, true, "pas un fichier ordinaire"}, {"-wal", true, true, "pas un fichier ordinaire"},
      {"-shm", true, true, "pas un fichier ordinaire"},      {"-journal", false, false, "lien symbolique"},
      {"-wal", true, false, "lien symbolique"},              {"-shm", true, false, "lien symbolique"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix + (c.fifo ? " FIFO" : " link"));
    Db(db_).exec(c.wal_database ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE");
    const fs::path side = db_.string() + c.suffix;
    spit(other, precious);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
    } else {
      fs::create_symlink(other, side);
    }
    const std::string before = slurp(db_);
    const std::string expected =
        "history.db" + c.suffix + " refusé : " + c.refusal + " — base laissée intacte : " + db_.string();

    const auto checkpoint = without_blocking([&] { return qv::checkpoint_wal(pinned("history.db")); }, side);
    ASSERT_FALSE(checkpoint);
    EXPECT_EQ(checkpoint.error().message, expected);
    const auto applied =
        without_blocking([&] { return qv::apply_sql_statements(pinned("history.db"), {"DELETE FROM a"}); }, side);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().error.message, expected);
    EXPECT_EQ(applied.error().stage, qv::SqlFailureStage::BeforeRunning);

    struct stat st {};
    ASSERT_EQ(::lstat(side.c_str(), &st), 0);
    EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << "left as it was";
    EXPECT_EQ(slurp(other), precious);
    EXPECT_TRUE(slurp(db_) == before) << "the database is left as it was";
    fs::remove(side);
    EXPECT_EQ(row_count(db_, "a"), 2);
  }
}

// A table of a few hundred rows over many pages, so that a transaction changing them all has to
// write some pages out before its end.
void fill_big_table(const fs::path& db) {
  Db(db).exec(
      "CREATE TABLE big(n INTEGER, pad BLOB);"
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r WHERE n < 300) "
      "INSERT INTO big SELECT n, zeroblob(400) FROM r;");
}

TEST_F(SqlTest, AJournalNamingASuperJournalRefusesTheDatabaseAndTouchesNothing) {
  // Recovering a journal that names a super-journal, SQLite opens that file by its path and
  // deletes it, wherever it lies. Refused, whether the journal is planted whole or is the real
  // journal of an interrupted transaction with the name added, and whatever file it names.
  fill_big_table(db_);
  const std::string pristine = slurp(db_);
  const fs::path outside = root_ / "outside" / "precious.txt";
  const fs::path beside = root_ / "beside.txt";
  const fs::path journal = db_.string() + "-journal";
  struct Case {
    std::string name;
    bool interrupted;
    fs::path super_journal;
  };
  const std::vector<Case> cases = {
      {"planted, naming an outside file", false, outside},
      {"planted, naming a file beside the database", false, beside},
      {"interrupted, naming an outside file", true, outside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    spit(db_, pristine);
    spit(c.super_journal, "lignes précieuses\n");
    if (c.interrupted) {
      qv::testing_support::interrupt_transaction(db_, "UPDATE big SET pad = randomblob(400); DELETE FROM a");
      spit(journal, slurp(journal) + qv::testing_support::super_journal_record(c.super_journal.string()));
    } else {
      spit(journal, std::string(1024, '\x01') + qv::testing_support::super_journal_record(c.super_journal.string()));
    }
    const std::string database_before = slurp(db_);
    const std::string journal_before = slurp(journal);
    const std::string expected = "journal en suspens désignant un super-journal (" + c.super_journal.string() +
                                 ") — base laissée intacte : " + db_.string();

    const auto checkpoint = qv::checkpoint_wal(pinned("history.db"));
    ASSERT_FALSE(checkpoint);
    EXPECT_EQ(checkpoint.error().message, expected);
    const auto applied = qv::apply_sql_statements(pinned("history.db"), {"DELETE FROM a"});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().error.message, expected);
    EXPECT_EQ(applied.error().stage, qv::SqlFailureStage::BeforeRunning);

    EXPECT_EQ(slurp(c.super_journal), "lignes précieuses\n");
    EXPECT_TRUE(slurp(db_) == database_before) << "the database is left as it was";
    EXPECT_TRUE(slurp(journal) == journal_before) << "the journal is left as it was";
    fs::remove(journal);
  }
}

TEST_F(SqlTest, ALeftoverJournalOfTheDatabasesOwnIsRecoveredBeforeTheCleaning) {
  // The database's own interrupted transaction, in its folder and naming nothing else: SQLite puts
  // the old pages back, and the cleaning runs on the database as it was before that transaction.
  fill_big_table(db_);
  const long long pad_before = Db(db_).count("big WHERE pad = zeroblob(400)");
  ASSERT_EQ(pad_before, 300);
  const fs::path journal = db_.string() + "-journal";
  qv::testing_support::interrupt_transaction(db_, "UPDATE big SET pad = randomblob(400); DELETE FROM a");

  ASSERT_TRUE(qv::checkpoint_wal(pinned("history.db")));
  EXPECT_FALSE(fs::exists(journal)) << "the journal is done with once recovered";
  EXPECT_EQ(row_count(db_, "big WHERE pad = zeroblob(400)"), 300);
  EXPECT_EQ(row_count(db_, "a"), 2);
  ASSERT_TRUE(qv::apply_sql_statements(pinned("history.db"), {"DELETE FROM a", "VACUUM"}));
  EXPECT_EQ(row_count(db_, "a"), 0);
  EXPECT_EQ(row_count(db_, "big"), 300);
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root_), fs::directory_iterator()),
            std::vector<fs::path>{db_})
      << "nothing else is made in the folder";
}

TEST_F(SqlTest, ALeftoverLogOfTheDatabasesOwnIsFoldedInThroughANewIndex) {
  // An application stopped dead in write-ahead-log mode leaves its log and no usable index: the
  // index is made anew beside the database, the log folded in, and nothing is left behind.
  Db app(db_);
  app.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; INSERT INTO a VALUES (3),(4),(5);");
  const fs::path crashed = root_ / "crashed";
  fs::create_directories(crashed);
  fs::copy_file(db_, crashed / "history.db");
  fs::copy_file(db_.string() + "-wal", crashed / "history.db-wal");
  auto folder = qv::platform::Folder::open_path(crashed);
  ASSERT_TRUE(folder);

  ASSERT_TRUE(qv::checkpoint_wal(pinned_in(*folder, "history.db")));
  ASSERT_TRUE(qv::apply_sql_statements(pinned_in(*folder, "history.db"), {"DELETE FROM b"}));
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(crashed), fs::directory_iterator()),
            std::vector<fs::path>{crashed / "history.db"});
  EXPECT_EQ(row_count(crashed / "history.db", "a"), 5);
  EXPECT_EQ(row_count(crashed / "history.db", "b"), 0);
}

}  // namespace
