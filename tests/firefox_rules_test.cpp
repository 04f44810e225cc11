// The starter catalogue's Firefox rules on databases made by a real Firefox (tests/data/firefox,
// made by make-profile.sh there): through the commands, the history goes with what points at it
// (sites visited, typed words, reading times, searches, annotations, sync data), the bookmarks
// stay, the cookies go, and a restore gives back the very same content. When firefox-esr is
// installed, the browser then opens the cleaned database and keeps using it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "command_test_env.h"
#include "commands.h"

extern char** environ;

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path DATA = fs::path(QUORVANE_SOURCE_DIR) / "tests" / "data" / "firefox";

// An open database, closed at the end of the scope.
class Db {
 public:
  explicit Db(const fs::path& path, int flags = SQLITE_OPEN_READONLY) {
    rc_ = sqlite3_open_v2(path.c_str(), &handle_, flags, nullptr);
  }
  ~Db() { sqlite3_close_v2(handle_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }

  // Every row of a query, each as its values in text ("NULL" for null, X'..' for blobs), joined by "|".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(handle_) << " in " << sql;
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += '|';
        switch (sqlite3_column_type(stmt, i)) {
          case SQLITE_NULL: row += "NULL"; break;
          case SQLITE_BLOB: {
            const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
            row += "X'";
            for (int k = 0; k < sqlite3_column_bytes(stmt, i); ++k) row += fmt::format("{:02x}", bytes[k]);
            row += "'";
            break;
          }
          default: row += reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)); break;
        }
      }
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(handle_) << " in " << sql;
    sqlite3_finalize(stmt);
    return out;
  }

  int64_t count(const std::string& table) { return std::stoll(rows("SELECT count(*) FROM " + table).at(0)); }

 private:
  sqlite3* handle_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

// The logical content of a database: its schema, then every table's rows in sorted order.
std::vector<std::string> logical_dump(const fs::path& path) {
  Db db(path);
  EXPECT_TRUE(db.ok()) << path;
  std::vector<std::string> dump = db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (const std::string& table : db.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    std::vector<std::string> rows = db.rows("SELECT * FROM \"" + table + "\"");
    std::sort(rows.begin(), rows.end());
    dump.push_back("-- " + table);
    dump.insert(dump.end(), rows.begin(), rows.end());
  }
  return dump;
}

class FirefoxRules : public qv::testing_support::CommandTest {
 protected:
  FirefoxRules()
      : CommandTest({{"APPDATA", "roaming"}, {"LOCALAPPDATA", "local"}, {"XDG_CONFIG_HOME", "config"},
                     {"QUORVANE_REGISTRY", "registry.db"}}) {}
  void SetUp() override {
    CommandTest::SetUp();
    set_env("QUORVANE_RULES_DIR", (fs::path(QUORVANE_SOURCE_DIR) / "rules").string());
    profile_ = root_ / "roaming" / "Mozilla" / "Firefox" / "Profiles" / "t3st.default-esr";
    fs::create_directories(profile_);
    for (const char* name : {"places.sqlite", "cookies.sqlite"}) {
      fs::copy_file(DATA / name, profile_ / name);
    }
    fs::create_directories(root_ / "local");
  }

  // Plans the rule and confirms the plan: the answer of the confirmation.
  json clean(const std::string& rule_id) {
    const json plan = invoke("plan_rule", {{"ruleId", rule_id}});
    EXPECT_EQ(plan["eligible_count"], 1) << plan;
    return invoke("quarantine_plan", {{"operationId", plan["operation_id"]}});
  }

  fs::path places() const { return profile_ / "places.sqlite"; }
  fs::path cookies() const { return profile_ / "cookies.sqlite"; }

  fs::path profile_;
};

constexpr const char* VISITED_BOOKMARKED = "http://127.0.0.1:18765/a.html";
constexpr const char* NEVER_VISITED_BOOKMARKED = "http://127.0.0.1:18765/jamais-vue.html";

TEST_F(FirefoxRules, TheTestDatabasesAreThoseOfARealFirefox) {
  Db db(places());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(db.count("moz_historyvisits"), 3);
  EXPECT_EQ(db.count("moz_places"), 4);
  EXPECT_EQ(db.rows("SELECT host FROM moz_origins ORDER BY id"),
            (std::vector<std::string>{"127.0.0.1:18765", "localhost:18766", "127.0.0.1:18767"}));
  EXPECT_EQ(db.count("moz_bookmarks WHERE type = 1"), 2);
  EXPECT_EQ(Db(cookies()).count("moz_cookies"), 3);
}

TEST_F(FirefoxRules, HistoryGoesWithWhatPointsAtItBookmarksStayAndRestoreGivesItAllBack) {
  const std::vector<std::string> before = logical_dump(places());
  std::vector<std::string> bookmarks_before;
  {
    Db db(places());
    bookmarks_before = db.rows("SELECT * FROM moz_bookmarks ORDER BY id");
  }

  const json answer = clean("firefox-history");
  EXPECT_EQ(answer["quarantined"], 1) << answer;
  {
    Db db(places());
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(db.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(db.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    // Bookmarks: every row as it was, and the pages they point at.
    EXPECT_EQ(db.rows("SELECT * FROM moz_bookmarks ORDER BY id"), bookmarks_before);
    EXPECT_EQ(db.rows("SELECT url FROM moz_places ORDER BY id"),
              (std::vector<std::string>{VISITED_BOOKMARKED, NEVER_VISITED_BOOKMARKED}));
    // History: no visit, and no site visited but the one of the bookmarks.
    EXPECT_EQ(db.count("moz_historyvisits"), 0);
    EXPECT_EQ(db.count("moz_historyvisits_extra"), 0);
    EXPECT_EQ(db.rows("SELECT prefix || host FROM moz_origins"), std::vector<std::string>{"http://127.0.0.1:18765"});
    // What pointed at the pages that went went with them; what points at a bookmark stays.
    const std::string kept = "(SELECT id FROM moz_places WHERE url = '" + std::string(VISITED_BOOKMARKED) + "')";
    struct Table {
      std::string name;
      std::string place_column;
      int64_t left;
    };
    for (const Table& t : {Table{"moz_inputhistory", "place_id", 1}, Table{"moz_annos", "place_id", 1},
                           Table{"moz_places_metadata", "place_id", 2}, Table{"moz_places_extra", "place_id", 1}}) {
      EXPECT_EQ(db.count(t.name), t.left) << t.name;
      EXPECT_EQ(db.count(t.name + " WHERE " + t.place_column + " <> " + kept), 0) << t.name;
    }
    EXPECT_EQ(db.rows("SELECT terms FROM moz_places_metadata_search_queries"),
              std::vector<std::string>{"horaires mairie"});
  }
  // Nothing of the pages that went is left in the file, not even in its free pages.
  std::ifstream file(places(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), {});
  for (const char* gone : {"localhost:18766", "127.0.0.1:18767", "offres emploi lyon", "Recherche d'emploi"}) {
    EXPECT_EQ(bytes.find(gone), std::string::npos) << gone;
  }

  const json restored = invoke("restore_op", {{"operationId", answer["operation_id"]}});
  EXPECT_EQ(restored["restored"], 1) << restored;
  EXPECT_EQ(restored["integrity_ok"], 1) << restored;
  EXPECT_EQ(logical_dump(places()), before);
}

TEST_F(FirefoxRules, PageKeptByAKeywordStaysWithItsSite) {
  // A keyword on a page that is not bookmarked: Firefox counts it in the page's foreign_count.
  {
    Db db(places(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.ok());
    db.rows("INSERT INTO moz_keywords (keyword, place_id) SELECT 'analyses', id FROM moz_places "
            "WHERE url = 'http://localhost:18766/b.html'");
    db.rows("UPDATE moz_places SET foreign_count = 1 WHERE url = 'http://localhost:18766/b.html'");
  }
  EXPECT_EQ(clean("firefox-history")["quarantined"], 1);
  Db db(places());
  EXPECT_EQ(db.rows("SELECT url FROM moz_places ORDER BY id"),
            (std::vector<std::string>{VISITED_BOOKMARKED, NEVER_VISITED_BOOKMARKED, "http://localhost:18766/b.html"}));
  EXPECT_EQ(db.rows("SELECT host FROM moz_origins ORDER BY id"),
            (std::vector<std::string>{"127.0.0.1:18765", "localhost:18766"}));
  EXPECT_EQ(db.rows("SELECT k.keyword FROM moz_keywords k JOIN moz_places p ON p.id = k.place_id"),
            std::vector<std::string>{"analyses"});
  EXPECT_EQ(db.count("moz_historyvisits"), 0);
}

TEST_F(FirefoxRules, CookiesGoAndComeBack) {
  const std::vector<std::string> before = logical_dump(cookies());
  const json answer = clean("firefox-cookies");
  EXPECT_EQ(answer["quarantined"], 1) << answer;
  {
    Db db(cookies());
    EXPECT_EQ(db.count("moz_cookies"), 0);
    EXPECT_EQ(db.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
  const json restored = invoke("restore_op", {{"operationId", answer["operation_id"]}});
  EXPECT_EQ(restored["restored"], 1) << restored;
  EXPECT_EQ(logical_dump(cookies()), before);
}

// The same databases in rollback-journal mode (as other browsers keep theirs): both rules clean
// them as in WAL mode, nothing is left beside them, and a restore gives them back.
TEST_F(FirefoxRules, DatabasesInRollbackJournalModeAreCleanedAndComeBackAlike) {
  for (const fs::path& database : {places(), cookies()}) {
    Db db(database, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(db.rows("PRAGMA journal_mode = DELETE"), std::vector<std::string>{"delete"});
  }
  const std::vector<std::string> places_before = logical_dump(places());
  const std::vector<std::string> cookies_before = logical_dump(cookies());

  const json history = clean("firefox-history");
  EXPECT_EQ(history["quarantined"], 1) << history;
  const json cookies_answer = clean("firefox-cookies");
  EXPECT_EQ(cookies_answer["quarantined"], 1) << cookies_answer;
  {
    Db db(places());
    EXPECT_EQ(db.rows("PRAGMA journal_mode"), std::vector<std::string>{"delete"});
    EXPECT_EQ(db.rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(db.count("moz_historyvisits"), 0);
    EXPECT_EQ(db.rows("SELECT url FROM moz_places ORDER BY id"),
              (std::vector<std::string>{VISITED_BOOKMARKED, NEVER_VISITED_BOOKMARKED}));
    EXPECT_EQ(db.count("moz_bookmarks WHERE type = 1"), 2);
  }
  EXPECT_EQ(Db(cookies()).count("moz_cookies"), 0);
  for (const char* side : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(places().string() + side)) << side;
    EXPECT_FALSE(fs::exists(cookies().string() + side)) << side;
  }

  EXPECT_EQ(invoke("restore_op", {{"operationId", history["operation_id"]}})["restored"], 1);
  EXPECT_EQ(invoke("restore_op", {{"operationId", cookies_answer["operation_id"]}})["restored"], 1);
  EXPECT_EQ(logical_dump(places()), places_before);
  EXPECT_EQ(logical_dump(cookies()), cookies_before);
}

// ---- The browser itself, when installed

std::optional<fs::path> firefox_program() {
  for (const char* candidate : {"/usr/bin/firefox-esr", "/usr/lib/firefox-esr/firefox-esr"}) {
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  }
  return std::nullopt;
}

// Firefox started in its own process group, so that its content processes stop with it.
class Browser {
 public:
  Browser(const fs::path& program, const fs::path& profile, const std::string& url, const fs::path& log) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> words = {program.string(), "--headless", "--no-remote", "--profile", profile.string(), url};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Browser() { stop(); }
  bool started() const { return pid_ > 0; }

  // Asks the browser to end, then ends it for good when it does not within ten seconds.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // any content process left behind
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(FirefoxRules, TheBrowserKeepsUsingTheCleanedDatabase) {
  const auto program = firefox_program();
  if (!program) GTEST_SKIP() << "firefox-esr is not installed: the browser's own check is skipped";
  EXPECT_EQ(clean("firefox-history")["quarantined"], 1);

  // A profile of the browser's own around the cleaned database; its home and caches stay in the
  // test's folder (the test main points HOME and the XDG folders there).
  const fs::path browser_profile = root_ / "browser-profile";
  fs::create_directories(browser_profile);
  fs::copy_file(places(), browser_profile / "places.sqlite");
  // Its preferences keep every connection on the loopback.
  fs::copy_file(DATA / "user.js", browser_profile / "user.js");
  const fs::path page = root_ / "verification.html";
  std::ofstream(page) << "<!doctype html><meta charset=\"utf-8\"><title>Vérification</title><p>ok</p>\n";
  const std::string url = "file://" + page.string();
  {
    Browser browser(*program, browser_profile, url, root_ / "firefox.log");
    ASSERT_TRUE(browser.started());
    // Opened in write-ahead-log mode, the database gets its log beside it; nothing here opens
    // the database meanwhile (the browser would find it busy).
    bool opened = false;
    for (auto waited = 0ms; waited < 60s && !opened; waited += 250ms) {
      std::this_thread::sleep_for(250ms);
      opened = fs::exists(browser_profile / "places.sqlite-wal");
    }
    ASSERT_TRUE(opened) << "the browser never opened its history database";
    std::this_thread::sleep_for(5s);  // time to record the visit
    browser.stop();
  }
  // Kept, not set aside as corrupt and replaced by a new one: the bookmarks are there, and so is
  // the visit the browser has just recorded.
  for (const auto& entry : fs::directory_iterator(browser_profile)) {
    EXPECT_EQ(entry.path().filename().string().find("corrupt"), std::string::npos) << entry.path();
  }
  Db db(browser_profile / "places.sqlite");
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(db.rows("SELECT title FROM moz_bookmarks WHERE type = 1 ORDER BY id"),
            (std::vector<std::string>{"Mairie (favori visité)", "Favori jamais visité"}));
  EXPECT_EQ(db.count("moz_historyvisits v JOIN moz_places p ON p.id = v.place_id WHERE p.url = '" + url + "'"), 1);
  EXPECT_EQ(db.count("moz_origins WHERE host LIKE '%18766' OR host LIKE '%18767'"), 0);
}

}  // namespace
