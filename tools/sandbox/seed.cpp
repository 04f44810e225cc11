// quorvane-seed: lays out a sandbox that looks like a Windows profile and plants in it a real
// trace for every starter rule, so that `scripts/run` opens the program on something to clean
// without touching anyone's own files.
//
//   quorvane-seed ROOT             creates the folders and the traces under ROOT
//   quorvane-seed --env ROOT       prints NAME=VALUE lines: the environment that points there
//   quorvane-seed --summarize      reads the bridge's scan_all answer line on standard input and
//                                  prints one line saying which seeded rules find something;
//                                  exits 1 when one finds nothing
//
// The first two exit 3 when ROOT lies in the sanctuary (a folder named Quorvane or OneDrive on
// its path): the engine would refuse every trace planted there.
//
// The layout lives here only; the run script and the seeder's test take it from `--env`.
#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "error.h"
#include "platform/streams.h"
#include "registry.h"
#include "sanctuary.h"

namespace {

namespace fs = std::filesystem;
using qv::Status;

// Every starter rule the sandbox serves. The command rule finds no bytes by nature: for it the
// summary checks that the stand-in `ipconfig` is on the PATH instead.
constexpr std::array SEEDED_RULES = {
    "chrome-cache",           "discord-cache",        "dns-cache-flush",
    "downloads-zone-identifier", "firefox-cache",     "firefox-cookies",
    "firefox-history",        "impression-spool",     "onedrive-logs",
    "psreadline-history",     "recycle-bin",          "vscode-cache",
    "windows-activity-cache", "windows-crash-dumps",  "windows-inetcache",
    "windows-prefetch",       "windows-recent-docs",  "windows-run-history",
    "windows-temp-user",      "windows-thumbnails",
};
// Compared with each id in summarize: this rule counts as ready when it appears in the answer at
// all and an executable ipconfig is found on PATH, whatever its file count.
constexpr std::string_view COMMAND_RULE = "dns-cache-flush";
// The same profile folder name is used under both the local and the roaming application folders,
// for the cache and for the two databases, so both places stay in step when it changes.
constexpr std::string_view FIREFOX_PROFILE = "k3x9w2ab.default-release";
constexpr std::string_view CHROME_PROFILE = "Default";

// Only root is stored; every other folder is rebuilt from it on each call. Given the normalized
// absolute root that main builds, every path here is absolute. The XDG homes sit inside the demo
// user's folder, so trash and registry state stay within the sandbox too.
struct Layout {
  fs::path root;
  fs::path user() const { return root / "Users" / "demo"; }
  fs::path local() const { return user() / "AppData" / "Local"; }
  fs::path roaming() const { return user() / "AppData" / "Roaming"; }
  fs::path temp() const { return local() / "Temp"; }
  fs::path windows() const { return root / "Windows"; }
  fs::path data_home() const { return user() / ".local" / "share"; }
  fs::path config_home() const { return user() / ".config"; }
  fs::path state_home() const { return user() / ".local" / "state"; }
  // The sandbox's own registry store, exported as QUORVANE_REGISTRY so the engine reads and writes
  // values here.
  fs::path registry() const { return state_home() / "Quorvane" / "registry.db"; }
  fs::path bin() const { return root / "bin"; }
  // Its presence means a seeding run reached its last step (see seed).
  fs::path marker() const { return root / ".quorvane-sandbox"; }
};

// The environment of the sandbox. The rule folder is the build's, beside this program.
std::vector<std::pair<std::string, std::string>> environment(const Layout& layout, const fs::path& rules_dir) {
  const char* path = std::getenv("PATH");
  // The pairs come out in this order, which is the order --env prints them. When PATH is unset or
  // empty, no colon is appended, so PATH never gains an empty entry.
  return {
      {"USERPROFILE", layout.user().string()},
      {"LOCALAPPDATA", layout.local().string()},
      {"APPDATA", layout.roaming().string()},
      {"TEMP", layout.temp().string()},
      {"TMP", layout.temp().string()},
      {"ProgramData", (layout.root / "ProgramData").string()},
      {"SystemRoot", layout.windows().string()},
      {"XDG_DATA_HOME", layout.data_home().string()},
      {"XDG_CONFIG_HOME", layout.config_home().string()},
      {"XDG_STATE_HOME", layout.state_home().string()},
      {"QUORVANE_REGISTRY", layout.registry().string()},
      {"QUORVANE_TRASH_DIRS", (layout.data_home() / "Trash").string()},
      {"QUORVANE_RULES_DIR", rules_dir.string()},
      {"PATH", layout.bin().string() + (path && *path ? std::string(":") + path : std::string())},
  };
}

// ---- Files

// Bytes that do not compress and differ from file to file.
std::string filler(size_t size, uint32_t seed) {
  // Starts at the wanted size, so a size of zero gives an empty string and the loop does nothing.
  std::string bytes(size, '\0');
  // The seed is scrambled once before the loop, so consecutive seeds such as 5 and 6 do not start
  // from nearby states.
  uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    // A linear congruential step per byte. Only the top byte of the state is kept, because the low
    // bits of such a step repeat with short periods.
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Creates any missing parent folders, then replaces the file's whole content; an empty view leaves
// an empty file.
Status write_file(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return qv::fail(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  // Binary mode keeps the filler bytes and the \r\n in marks exactly as given.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  // Checked after close: a failed open, write or flush all leave the stream failed, so this one
  // test covers every case.
  if (!out) return qv::fail(fmt::format("cannot write {}", path.string()));
  return {};
}

// One file to plant. relative may hold '/', as in "setup-7z2301/7z.dll", and write_file then
// creates the subfolder. The view refers to string literals, which outlive the call.
struct Planted {
  std::string_view relative;
  size_t size;
};

// Files are written in list order and planting stops at the first failure, so earlier files stay
// on disk. The seed comes from the folder's path and is bumped before each file. Two files in one
// folder therefore never share bytes, and a rerun on the same root and build writes the same bytes
// again.
Status plant(const fs::path& folder, std::initializer_list<Planted> files) {
  uint32_t seed = static_cast<uint32_t>(std::hash<std::string>{}(folder.string()));
  for (const Planted& file : files) {
    QV_RETURN_IF_ERROR(write_file(folder / file.relative, filler(file.size, ++seed)));
  }
  return {};
}

// Binary units: 48 * KiB is 49152 bytes, and 6 * MiB is 6291456.
constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

// Each block below fills the folder one starter rule scans with files of mixed sizes. The steps
// share no state, so their order only decides which trace is missing when one fails.
Status seed_file_traces(const Layout& at) {
  // Temporary files of several sizes, one folder deep too; the lock file is what the rule's
  // exclusion keeps.
  QV_RETURN_IF_ERROR(plant(at.temp(), {{"~WRL0003.tmp", 300},
                                       {"rapport-trimestriel.docx.tmp", 48 * KiB},
                                       {"setup-7z2301/7z.dll", 1536 * KiB},
                                       {"setup-7z2301/installer.msi", 6 * MiB},
                                       {"chrome_drag1234_567/photo-vacances.jpg", 220 * KiB},
                                       {"session.lock", 16}}));
  // The browser profile folder, reused for the main cache and the script cache below.
  const fs::path chrome = at.local() / "Google" / "Chrome" / "User Data" / CHROME_PROFILE;
  QV_RETURN_IF_ERROR(plant(chrome / "Cache" / "Cache_Data",
                           {{"index", 24 * KiB}, {"data_0", 44 * KiB}, {"data_1", 264 * KiB},
                            {"f_000001", 93 * KiB}, {"f_000002", 410 * KiB}}));
  QV_RETURN_IF_ERROR(plant(chrome / "Code Cache" / "js", {{"index", 4 * KiB}, {"3f1c2a9e0b7d_0", 61 * KiB}}));
  QV_RETURN_IF_ERROR(plant(at.local() / "Mozilla" / "Firefox" / "Profiles" / FIREFOX_PROFILE / "cache2",
                           {{"index", 12 * KiB},
                            {"entries/0A1B2C3D4E5F60718293A4B5C6D7E8F901234567", 37 * KiB},
                            {"entries/1F2E3D4C5B6A79880716253443526170F8E9DAC2", 152 * KiB}}));
  QV_RETURN_IF_ERROR(plant(at.roaming() / "discord" / "Cache" / "Cache_Data",
                           {{"index", 8 * KiB}, {"data_2", 96 * KiB}, {"f_00003a", 700 * KiB}}));
  QV_RETURN_IF_ERROR(plant(at.roaming() / "Code",
                           {{"Cache/Cache_Data/data_0", 32 * KiB},
                            {"CachedData/1a5daa3a0231a0fbba4f14db7ec463cf99d7768e/chrome/js/index.js.code", 180 * KiB}}));
  QV_RETURN_IF_ERROR(plant(at.local() / "Microsoft" / "Windows" / "Explorer",
                           {{"thumbcache_256.db", 1 * MiB}, {"thumbcache_96.db", 320 * KiB},
                            {"thumbcache_idx.db", 8 * KiB}}));
  QV_RETURN_IF_ERROR(plant(at.local() / "Microsoft" / "Windows" / "INetCache",
                           {{"IE/4KX2B7QZ/banniere[1].png", 18 * KiB}, {"IE/container.dat", 2 * KiB}}));
  QV_RETURN_IF_ERROR(plant(at.local() / "Microsoft" / "OneDrive" / "logs",
                           {{"Personal/SyncEngine-2024-05-12.0912.4410.1.log", 140 * KiB},
                            {"Common/telemetry-dll-ramp-value.txt", 1 * KiB},
                            {"Personal/SyncDiagnostics.log", 9 * KiB}}));
  // Written as plain text rather than filler, since this rule's trace is a command history file of
  // readable lines.
  QV_RETURN_IF_ERROR(write_file(
      at.roaming() / "Microsoft" / "Windows" / "PowerShell" / "PSReadLine" / "ConsoleHost_history.txt",
      "cd C:\\Users\\demo\\Documents\n"
      "Get-ChildItem -Recurse *.pdf\n"
      "ssh demo@192.0.2.10\n"
      "Invoke-WebRequest https://www.exemple.fr/outil.zip -OutFile outil.zip\n"));
  QV_RETURN_IF_ERROR(plant(at.local() / "ConnectedDevicesPlatform" / "L.demo",
                           {{"ActivitiesCache.db", 512 * KiB}, {"ActivitiesCache.db-shm", 32 * KiB}}));
  // Dump names follow program.exe.pid.dmp.
  QV_RETURN_IF_ERROR(plant(at.local() / "CrashDumps",
                           {{"notepad.exe.4812.dmp", 2 * MiB}, {"explorer.exe.1204.dmp", 768 * KiB}}));
  QV_RETURN_IF_ERROR(plant(at.windows() / "Prefetch",
                           {{"NOTEPAD.EXE-D8414F97.pf", 12 * KiB}, {"CHROME.EXE-9A1E5B21.pf", 64 * KiB}}));
  QV_RETURN_IF_ERROR(plant(at.windows() / "System32" / "spool" / "PRINTERS",
                           {{"00002.SPL", 380 * KiB}, {"00002.SHD", 4 * KiB}}));
  // An empty ProgramData: the variable names a folder of the sandbox, not one inherited.
  std::error_code ec;
  // Creating it is enough; no trace is planted inside.
  fs::create_directories(at.root / "ProgramData", ec);
  if (ec) return qv::fail(fmt::format("cannot create ProgramData: {}", ec.message()));
  return {};
}

// Downloads carrying the mark a browser leaves, and one file without it.
Status seed_downloads(const Layout& at) {
  // Four files are planted, but only three get a mark in the loop below. notes-personnelles.txt
  // stays unmarked, so there is a file the rule should leave alone.
  const fs::path downloads = at.user() / "Downloads";
  QV_RETURN_IF_ERROR(plant(downloads, {{"facture-2024-03.pdf", 86 * KiB},
                                       {"installateur-vlc.exe", 1 * MiB},
                                       {"Photos/plage.jpg", 340 * KiB},
                                       {"notes-personnelles.txt", 2 * KiB}}));
  // Names are relative to downloads and must match files planted just above.
  const std::pair<std::string_view, std::string_view> marks[] = {
      {"facture-2024-03.pdf", "https://www.exemple.fr/espace-client/factures/2024-03.pdf"},
      {"installateur-vlc.exe", "https://www.videolan.org/vlc/download-windows.html"},
      {"Photos/plage.jpg", "https://photos.exemple.org/album/ete/plage.jpg"},
  };
  for (const auto& [name, url] : marks) {
    const std::string mark = fmt::format(
        "[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl={}\r\nHostUrl={}\r\n", url.substr(0, url.rfind('/') + 1), url);
    QV_RETURN_IF_ERROR(qv::platform::write_zone_identifier(downloads / name, mark));
  }
  return {};
}

// ---- SQLite databases, in the schema the cleaning statements expect

struct DbCloser {
  // Called by unique_ptr only for a non-null handle.
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// Builds a fresh database from one SQL script, run in a single exec call. The script may hold many
// statements separated by semicolons.
Status write_database(const fs::path& path, const std::string& script) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // Any earlier database is deleted first: the scripts start with CREATE TABLE, which fails on a
  // table that already exists. A removal error is ignored, since a missing file is the usual case.
  fs::remove(path, ec);
  sqlite3* raw = nullptr;
  // The handle is wrapped before the result is checked, so a handle SQLite hands back together
  // with an error is still closed.
  const int opened = sqlite3_open(path.c_str(), &raw);
  Db db(raw);
  if (opened != SQLITE_OK) return qv::fail(fmt::format("cannot create {}: {}", path.string(), sqlite3_errstr(opened)));
  char* message = nullptr;
  if (sqlite3_exec(db.get(), script.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // SQLite allocates the message, so it is copied into a std::string before sqlite3_free
    // releases it.
    std::string text = message ? message : "unknown error";
    sqlite3_free(message);
    return qv::fail(fmt::format("cannot fill {}: {}", path.string(), text));
  }
  return {};
}

// Firefox microseconds since 1970, a few days back.
int64_t days_ago_us(int days) {
  // Seconds since 1970, moved back by whole days, then scaled to microseconds. With days = 2 this
  // is (now - 172800) * 1000000. int64_t keeps the product from overflowing.
  return (static_cast<int64_t>(std::time(nullptr)) - int64_t{days} * 86400) * 1000000;
}

Status seed_firefox_databases(const Layout& at) {
  // The databases live in the roaming copy of the profile, while the cache was planted in the
  // local one.
  const fs::path profile = at.roaming() / "Mozilla" / "Firefox" / "Profiles" / FIREFOX_PROFILE;
  // The tables of a current Firefox that the history rule reads or cleans (the browser's own
  // database, made by tests/data/firefox/make-profile.sh, is what the rule is tested on).
  std::string places = R"(
    CREATE TABLE moz_origins (id INTEGER PRIMARY KEY, prefix TEXT NOT NULL, host TEXT NOT NULL,
      frecency INTEGER NOT NULL, UNIQUE (prefix, host));
    CREATE TABLE moz_places (id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR,
      rev_host LONGVARCHAR, visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL,
      typed INTEGER DEFAULT 0 NOT NULL, frecency INTEGER DEFAULT -1 NOT NULL,
      last_visit_date INTEGER, guid TEXT, foreign_count INTEGER DEFAULT 0 NOT NULL,
      origin_id INTEGER REFERENCES moz_origins(id));
    CREATE TABLE moz_historyvisits (id INTEGER PRIMARY KEY, from_visit INTEGER, place_id INTEGER,
      visit_date INTEGER, visit_type INTEGER, session INTEGER);
    CREATE TABLE moz_bookmarks (id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT NULL,
      parent INTEGER, position INTEGER, title LONGVARCHAR, dateAdded INTEGER,
      lastModified INTEGER, guid TEXT);
    CREATE TABLE moz_inputhistory (place_id INTEGER NOT NULL, input LONGVARCHAR NOT NULL,
      use_count INTEGER, PRIMARY KEY (place_id, input));
    CREATE TABLE moz_annos (id INTEGER PRIMARY KEY, place_id INTEGER NOT NULL,
      anno_attribute_id INTEGER, content LONGVARCHAR, flags INTEGER DEFAULT 0,
      expiration INTEGER DEFAULT 0, type INTEGER DEFAULT 0, dateAdded INTEGER DEFAULT 0,
      lastModified INTEGER DEFAULT 0);
    CREATE TABLE moz_places_metadata (id INTEGER PRIMARY KEY, place_id INTEGER NOT NULL,
      referrer_place_id INTEGER, created_at INTEGER NOT NULL DEFAULT 0,
      updated_at INTEGER NOT NULL DEFAULT 0, total_view_time INTEGER NOT NULL DEFAULT 0,
      search_query_id INTEGER);
    CREATE TABLE moz_places_metadata_search_queries (id INTEGER PRIMARY KEY, terms TEXT NOT NULL UNIQUE);
    CREATE TABLE moz_places_extra (place_id INTEGER PRIMARY KEY NOT NULL, sync_json TEXT);
    CREATE TABLE moz_historyvisits_extra (visit_id INTEGER PRIMARY KEY NOT NULL, sync_json TEXT);
    BEGIN;
  )";
  // Values are pasted into SQL between single quotes without escaping, so these URLs and titles
  // must not contain a single quote.
  const std::array<std::pair<std::string_view, std::string_view>, 6> pages = {{
      {"https://www.impots.gouv.fr/accueil", "Accueil | impots.gouv.fr"},
      {"https://www.doctolib.fr/dermatologue/lyon", "Dermatologue à Lyon - Doctolib"},
      {"https://fr.wikipedia.org/wiki/Lyon", "Lyon — Wikipédia"},
      {"https://www.leboncoin.fr/recherche?text=velo", "Vélo - leboncoin"},
      {"https://www.banque-exemple.fr/connexion", "Espace client"},
      {"https://meteo.exemple.fr/lyon", "Météo Lyon"},
  }};
  // Visit ids run across all pages: page k gets k visits, so ids reach 1 + 2 + … + 6 = 21.
  int visit = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    const int id = static_cast<int>(i) + 1;
    // One origin per page: the sites visited.
    const std::string_view url = pages[i].first;
    const size_t host_start = url.find("//") + 2;
    places += fmt::format("INSERT INTO moz_origins (id, prefix, host, frecency) VALUES ({}, 'https://', '{}', 100);\n",
                          id, url.substr(host_start, url.find('/', host_start) - host_start));
    // visit_count equals the page id, matching the visits inserted below. last_visit_date is id
    // days ago, the newest of those visits. Only pages 1 and 2 get foreign_count 1, matching the
    // two bookmarks (fk 1 and 2) inserted later.
    places += fmt::format(
        "INSERT INTO moz_places (id, url, title, visit_count, last_visit_date, guid, foreign_count, origin_id) "
        "VALUES ({}, '{}', '{}', {}, {}, 'place{:07d}', {}, {});\n",
        id, pages[i].first, pages[i].second, id, days_ago_us(id), id, i < 2 ? 1 : 0, id);
    // created_at and updated_at are in milliseconds, hence the division by 1000; total_view_time
    // grows by 1000 per page.
    places += fmt::format("INSERT INTO moz_places_metadata (place_id, created_at, updated_at, total_view_time) "
                          "VALUES ({0}, {1}, {1}, {2});\n", id, days_ago_us(id) / 1000, 1000 * id);
    // Visit v of page id is dated id + v days ago. Page 3, for example, gets visits 3, 4 and 5
    // days back.
    for (int v = 0; v < id; ++v) {
      places += fmt::format("INSERT INTO moz_historyvisits (id, place_id, visit_date, visit_type) "
                            "VALUES ({}, {}, {}, 1);\n", ++visit, id, days_ago_us(id + v));
    }
  }
  // Folders have no fk: the cleaning statement must skip them, and keep the two bookmarked pages.
  places += fmt::format(
      "INSERT INTO moz_bookmarks VALUES (1, 2, NULL, 0, 0, '', {0}, {0}, 'root________');\n"
      "INSERT INTO moz_bookmarks VALUES (2, 2, NULL, 1, 0, 'menu', {0}, {0}, 'menu________');\n"
      "INSERT INTO moz_bookmarks VALUES (3, 1, 1, 2, 0, 'Impôts', {0}, {0}, 'bmk000000001');\n"
      "INSERT INTO moz_bookmarks VALUES (4, 1, 2, 2, 1, 'Dermato', {0}, {0}, 'bmk000000002');\n"
      // Typed in the address bar: to the taxes (bookmarked) and to the bank (not).
      "INSERT INTO moz_inputhistory VALUES (1, 'impots', 3), (5, 'banque', 7);\n"
      "COMMIT;\n",
      days_ago_us(30));
  // Every insert sits between the BEGIN that ends the schema text and this COMMIT, so the rows go
  // in as one transaction.
  QV_RETURN_IF_ERROR(write_database(profile / "places.sqlite", places));

  // The cookie table with its uniqueness constraint. Each cookie below has a distinct name, so the
  // inserts never collide.
  std::string cookies = R"(
    CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '',
      name TEXT, value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER,
      creationTime INTEGER, isSecure INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0,
      sameSite INTEGER DEFAULT 0, rawSameSite INTEGER DEFAULT 0, schemeMap INTEGER DEFAULT 0,
      CONSTRAINT moz_uniqueid UNIQUE (name, host, path, originAttributes));
    BEGIN;
  )";
  // Cookie names and hosts are pasted into SQL quotes as well, so they too must be free of single
  // quotes.
  const std::array<std::pair<std::string_view, std::string_view>, 4> jar = {{
      {"session_id", ".banque-exemple.fr"}, {"_ga", ".leboncoin.fr"},
      {"consent", ".wikipedia.org"}, {"doctolib_session", "www.doctolib.fr"},
  }};
  for (size_t i = 0; i < jar.size(); ++i) {
    // expiry is in seconds, 90 days ahead, while lastAccessed and creationTime are in
    // microseconds. The value is padded to sixteen hex digits, and adding i makes each cookie's
    // value distinct.
    cookies += fmt::format(
        "INSERT INTO moz_cookies (name, value, host, path, expiry, lastAccessed, creationTime, isSecure, isHttpOnly) "
        "VALUES ('{}', '{:016x}', '{}', '/', {}, {}, {}, 1, 1);\n",
        jar[i].first, 0x5eed0000u + i, jar[i].second, std::time(nullptr) + 86400 * 90, days_ago_us(1), days_ago_us(10));
  }
  // Closes the transaction opened by the BEGIN at the end of the schema text.
  cookies += "COMMIT;\n";
  return write_database(profile / "cookies.sqlite", cookies);
}

// ---- Registry values in the sandbox's store

std::vector<uint8_t> utf16z(std::string_view ascii) {
  // Each char becomes two bytes, the char then zero, and two zero bytes close the string: "ab"
  // gives 'a',0,'b',0,0,0. This holds only for ASCII input; other bytes would not form valid
  // UTF-16.
  std::vector<uint8_t> bytes;
  for (char c : ascii) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Each index is stored as four bytes, low byte first, and 0xFFFFFFFF closes the list. {1, 0} gives
// 01 00 00 00, 00 00 00 00, FF FF FF FF: twelve bytes.
std::vector<uint8_t> mru_list_ex(std::initializer_list<uint32_t> order) {
  std::vector<uint8_t> bytes;
  auto put = [&](uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
  };
  for (uint32_t index : order) put(index);
  put(0xFFFFFFFFu);
  return bytes;
}

// Type codes handed to write_reg_value with each value; the RunMRU strings use the first, the
// RecentDocs entries the second.
constexpr uint32_t REG_KIND_SZ = 1;
constexpr uint32_t REG_KIND_BINARY = 3;

// Takes no layout: the store it writes to is not passed in, and seed calls it only after the
// sandbox environment has been exported.
Status seed_registry() {
  using qv::Hive;
  // Key paths use backslashes and are written under the current user's hive.
  const std::string explorer = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
  const std::string recent = explorer + "\\RecentDocs";
  // RecentDocs: the names of the last documents opened, overall and by extension.
  const std::pair<std::string, std::vector<std::string_view>> lists[] = {
      {recent, {"declaration-revenus-2023.pdf", "CV-2024.docx", "plage.jpg"}},
      {recent + "\\.pdf", {"declaration-revenus-2023.pdf", "ordonnance.pdf"}},
      {recent + "\\.docx", {"CV-2024.docx"}},
  };
  // Each name becomes a binary value called "0", "1", "2"… after its index, followed by the order
  // list.
  for (const auto& [key, names] : lists) {
    for (size_t i = 0; i < names.size(); ++i) {
      QV_RETURN_IF_ERROR(qv::write_reg_value(Hive::HKCU, key, {std::to_string(i), REG_KIND_BINARY, utf16z(names[i])}));
    }
    // Only lists of one, two or three names get a matching order; a longer list would still get
    // {2, 1, 0}. The highest index, the last name listed, comes first.
    std::vector<uint8_t> order = names.size() == 1 ? mru_list_ex({0}) : names.size() == 2 ? mru_list_ex({1, 0})
                                                                                          : mru_list_ex({2, 1, 0});
    QV_RETURN_IF_ERROR(qv::write_reg_value(Hive::HKCU, key, {"MRUListEx", REG_KIND_BINARY, order}));
  }
  // RunMRU: what was typed in the Run box, newest first in MRUList.
  const std::string run = explorer + "\\RunMRU";
  const std::pair<std::string_view, std::string_view> typed[] = {
      {"a", "notepad C:\\Users\\demo\\Documents\\mots-de-passe.txt\\1"},
      {"b", "cmd\\1"},
      {"c", "\\\\nas-maison\\photos\\1"},
  };
  // Value names a, b and c are the ones MRUList lists below; each text is stored as UTF-16 with
  // its terminator.
  for (const auto& [name, text] : typed) {
    QV_RETURN_IF_ERROR(qv::write_reg_value(Hive::HKCU, run, {std::string(name), REG_KIND_SZ, utf16z(text)}));
  }
  // "cba" puts c, the network share, first as the newest entry and a last.
  return qv::write_reg_value(Hive::HKCU, run, {"MRUList", REG_KIND_SZ, utf16z("cba")});
}

// ---- Trash: the freedesktop.org layout, a file and a folder

std::string local_time_text() {
  // Local time with no zone, as year-month-dayThour:minute:second: 19 characters plus the
  // terminator, which fits in 32.
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  // localtime_r is the POSIX form that fills a caller's struct instead of shared static storage.
  localtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

// Path= is percent-encoded: every byte outside the unreserved set and "/".
std::string trash_path_text(const fs::path& path) {
  std::string out;
  // Works byte by byte on the path's narrow string, so each byte of a multibyte character is
  // encoded on its own. "ancien rapport.odt" becomes "ancien%20rapport.odt", and '/' stays as it
  // is.
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

Status seed_trash(const Layout& at) {
  // Trash under the XDG data home, matching QUORVANE_TRASH_DIRS in the environment.
  const fs::path trash = at.data_home() / "Trash";
  QV_RETURN_IF_ERROR(plant(trash / "files", {{"ancien rapport.odt", 64 * KiB},
                                             {"vieilles-photos/IMG_0001.jpg", 410 * KiB},
                                             {"vieilles-photos/IMG_0002.jpg", 380 * KiB}}));
  // Taken once, so both entries share one DeletionDate.
  const std::string when = local_time_text();
  // One info file per top-level entry of files/: the folder gets one entry, not one per photo.
  // Each name must match what was planted just above.
  for (std::string_view name : {"ancien rapport.odt", "vieilles-photos"}) {
    QV_RETURN_IF_ERROR(write_file(
        trash / "info" / (std::string(name) + ".trashinfo"),
        fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", trash_path_text(at.user() / "Documents" / name), when)));
  }
  return {};
}

// ---- The stand-in for the white-listed command

Status seed_ipconfig(const Layout& at) {
  // Placed in the sandbox's bin folder, which the environment puts first on PATH.
  const fs::path program = at.bin() / "ipconfig";
  // A POSIX shell script that prints two lines and succeeds, in place of a real DNS flush.
  QV_RETURN_IF_ERROR(write_file(program,
                                "#!/bin/sh\n"
                                "# Stand-in for Windows' ipconfig in the Quorvane sandbox.\n"
                                "echo 'Configuration IP de Windows'\n"
                                "echo\n"
                                "echo 'Cache de résolution DNS vidé.'\n"
                                "exit 0\n"));
  std::error_code ec;
  // owner_all includes owner_exec, which on_path requires before it counts the file as runnable.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec, ec);
  if (ec) return qv::fail(fmt::format("cannot make {} executable: {}", program.string(), ec.message()));
  return {};
}

Status seed(const Layout& layout, const fs::path& rules_dir) {
  // The environment is exported into this process before any step writes, so everything called
  // after it sees the sandbox's variables.
  for (const auto& [name, value] : environment(layout, rules_dir)) ::setenv(name.c_str(), value.c_str(), 1);
  // Steps run in this order and stop at the first failure; the marker is then never written.
  QV_RETURN_IF_ERROR(seed_file_traces(layout));
  QV_RETURN_IF_ERROR(seed_downloads(layout));
  QV_RETURN_IF_ERROR(seed_firefox_databases(layout));
  QV_RETURN_IF_ERROR(seed_registry());
  QV_RETURN_IF_ERROR(seed_trash(layout));
  QV_RETURN_IF_ERROR(seed_ipconfig(layout));
  // Written last: a sandbox without it was cut short and is seeded again from scratch.
  return write_file(layout.marker(), "Quorvane sandbox: sample traces for the starter rules.\n");
}

// ---- Summary of a scan_all answer

bool on_path(std::string_view program) {
  // Reads PATH as this process sees it. Under --summarize that is the environment the caller gave
  // it, not one set by seed.
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // Splits on ':'. For "/a::/b" it yields "/a", then an empty entry that is skipped, then "/b".
    // A trailing colon ends the loop.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty()) continue;  // never the current folder
    std::error_code ec;
    const fs::path candidate = fs::path(folder) / program;
    // The file must be a regular file and owner-executable. A candidate that does not exist fails
    // the first test without throwing, because ec is passed.
    if (fs::is_regular_file(candidate, ec) &&
        (fs::status(candidate, ec).permissions() & fs::perms::owner_exec) != fs::perms::none) {
      return true;
    }
  }
  return false;
}

// Reads a single line from standard input. An empty input, a line that is not JSON, or a JSON
// value without an "ok" array is reported and gives exit 1.
int summarize() {
  std::string line;
  std::getline(std::cin, line);
  // Passing false turns off exceptions, so bad input yields a discarded value instead of throwing.
  const auto answer = nlohmann::json::parse(line, nullptr, false);
  if (answer.is_discarded() || !answer.is_object() || !answer.contains("ok") || !answer["ok"].is_array()) {
    // Only the first 200 characters are echoed, so a long answer stays one short line.
    std::cout << "sandbox check: the bridge did not answer scan_all: " << line.substr(0, 200) << '\n';
    return 1;
  }
  uint64_t files = 0;
  uint64_t bytes = 0;
  int found = 0;
  std::vector<std::string> empty;
  for (std::string_view id : SEEDED_RULES) {
    const nlohmann::json* result = nullptr;
    // Scans the whole list; if an id appears twice, the last item wins. Items without an id
    // compare as an empty string and never match.
    for (const auto& item : answer["ok"]) {
      if (item.value("id", "") == id) result = &item;
    }
    // A missing or absent "files" counts as 0.
    uint64_t count = result ? result->value("files", uint64_t{0}) : 0;
    const bool ready = id == COMMAND_RULE ? result != nullptr && on_path("ipconfig") : count > 0;
    if (!ready) {
      empty.emplace_back(id);
      continue;
    }
    ++found;
    files += count;
    // result is non-null here: the command rule needs it to be ready, and other rules need count >
    // 0, which only a found item gives.
    bytes += result->value("bytes", uint64_t{0});
  }
  // Bytes are shown in MiB with one decimal, so 3145728 bytes prints as 3.0.
  std::cout << fmt::format("sandbox: {} of {} starter rules find traces ({} items, {:.1f} MiB; {} runs a stand-in ipconfig)",
                           found, SEEDED_RULES.size(), files, static_cast<double>(bytes) / MiB, COMMAND_RULE);
  if (!empty.empty()) std::cout << fmt::format("; nothing found for: {}", fmt::join(empty, ", "));
  std::cout << '\n';
  // Exit 1 as soon as any seeded rule is listed as empty.
  return empty.empty() ? 0 : 1;
}

fs::path rules_beside_program(const char* argv0) {
  std::error_code ec;
  // On Linux this resolves the running binary through symlinks. When it fails, the folder of
  // argv[0], made absolute against the current folder, is used instead.
  const fs::path self = fs::canonical("/proc/self/exe", ec);
  return (ec ? fs::absolute(argv0).parent_path() : self.parent_path()) / "rules";
}

int usage() {
  // Exit code 2 marks bad arguments, apart from 1 (failure) and 3 (sanctuary).
  std::cerr << "usage: quorvane-seed ROOT | --env ROOT | --summarize\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // --summarize takes no ROOT and never checks the sanctuary.
  if (args.size() == 1 && args[0] == "--summarize") return summarize();
  const bool env_only = args.size() == 2 && args[0] == "--env";
  // Accepts "--env ROOT", or a single ROOT that does not start with '-'; anything else, including
  // no arguments, is a usage error.
  if (!(env_only || (args.size() == 1 && !args[0].starts_with("-")))) return usage();

  std::error_code ec;
  // The root is made absolute and normalized, so "a/../sandbox" becomes ".../sandbox" and every
  // exported path is absolute.
  const Layout layout{fs::absolute(fs::path(args.back()), ec).lexically_normal()};
  if (ec) return usage();
  // Probes two sample paths where traces go, one in the temp folder and one in Downloads. Because
  // the check comes before the mode split, --env also exits 3.
  if (qv::is_protected_data(layout.temp() / "x.tmp") || qv::is_protected_data(layout.user() / "Downloads" / "x.pdf")) {
    std::cerr << "quorvane-seed: " << layout.root.string()
              << " lies in the sanctuary (a folder on its path is named like Quorvane, .ssh or OneDrive): "
                 "the engine would refuse every trace planted there\n";
    return 3;
  }
  // Found here for both modes, so --env prints the same QUORVANE_RULES_DIR that seeding exports.
  const fs::path rules_dir = rules_beside_program(argv[0]);
  if (env_only) {
    for (const auto& [name, value] : environment(layout, rules_dir)) std::cout << name << '=' << value << '\n';
    return 0;
  }
  // Seeding has no dry run: any failure leaves a partly filled root without the marker.
  if (auto status = seed(layout, rules_dir); !status) {
    std::cerr << "quorvane-seed: " << status.error().message << '\n';
    return 1;
  }
  return 0;
}
