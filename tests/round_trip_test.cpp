// The whole chain on generated data: random trees under the allowed folders (odd names, deep
// chains, hard links, links, empty folders, protected names, download marks), random registry
// trees and a small database go through plan_rule → quarantine_plan → restore_op, and through a
// bridge killed at a random moment → recover_restore_op. Each round checks that what the plan
// announced is exactly what was taken, that everything taken comes back byte for byte, and that
// nothing else changed.
//
// A fixed seed and a few rounds by default. A longer run: --rounds=N (and --seed=S) after the
// test's own arguments, e.g. `app_round_trip_test --rounds=200 --seed=7`.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_process.h"
#include "command_test_env.h"
#include "test_database.h"
#include "platform/registry_store.h"
#include "quarantine/records.h"
#include "sanctuary.h"
#include "text.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace reg = qv::platform;

// Name of the extended attribute that holds a file's download mark: make_file sets it and
// read_mark reads it back into FileState::mark.
constexpr const char* ZONE = "user.Zone.Identifier";

// ---- the run's settings ----

struct RunSettings {
  // A fixed default seed, so every run builds the same worlds unless --seed is given.
  uint64_t seed = 20261215;
  int rounds = 3;
};

// Reads gtest's saved arguments; substr(9) and substr(7) skip "--rounds=" and "--seed=". A later
// flag overrides an earlier one, and a non-numeric value makes stoi or stoull throw.
RunSettings run_settings() {
  RunSettings settings;
  for (const std::string& arg : ::testing::internal::GetArgvs()) {
    if (arg.starts_with("--rounds=")) settings.rounds = std::stoi(arg.substr(9));
    if (arg.starts_with("--seed=")) settings.seed = std::stoull(arg.substr(7));
  }
  return settings;
}

// ---- what a tree holds, read without following links, at any depth ----

struct FileState {
  std::string content;
  // nullopt when the file has no mark. An empty string when the mark exists with no bytes, which
  // make_file writes for some files, so the two cases are told apart.
  std::optional<std::string> mark;
  // The name count from fstatat. A file with a second name must be left where it is, so this count
  // must come back unchanged too.
  nlink_t links = 1;
  bool operator==(const FileState&) const = default;
};

struct TreeState {
  // Keys are raw bytes, so they may hold invalid UTF-8, backslashes or control bytes.
  std::map<std::string, FileState> files;  // raw relative paths, "/"-joined
  std::set<std::string> folders;
  // The link's own text from readlinkat, never resolved, so dangling and outside targets compare
  // the same way.
  std::map<std::string, std::string> links;  // link → its target text
  bool operator==(const TreeState&) const = default;
};

// The first call, with no buffer, asks only for the size; a negative size means no mark. If the
// second read fails, the value shrinks to empty, so it still counts as present.
std::optional<std::string> read_mark(int fd) {
  const ssize_t size = ::fgetxattr(fd, ZONE, nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<size_t>(size), '\0');
  const ssize_t got = ::fgetxattr(fd, ZONE, value.data(), value.size());
  value.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return value;
}

// Walks by descriptor with openat at every level, so chains deeper than PATH_MAX are read and no
// link is followed. The names are gathered and the listing is closed before recursing, so each
// depth keeps only one descriptor open.
void capture(int folder_fd, const std::string& prefix, TreeState& state) {
  // A fresh descriptor for fdopendir, because closedir closes the descriptor it was given and
  // folder_fd must stay open for the fstatat and openat calls below.
  const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(listing_fd, 0);
  DIR* listing = ::fdopendir(listing_fd);
  ASSERT_NE(listing, nullptr);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link be recorded as a link, never as the thing it names.
    ASSERT_EQ(::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << path;
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      // readlinkat writes no terminator, so only `size` bytes are kept; a failure records an empty
      // target.
      const ssize_t size = ::readlinkat(folder_fd, name.c_str(), target, sizeof target);
      state.links[path] = std::string(target, size < 0 ? 0 : static_cast<size_t>(size));
    } else if (S_ISDIR(st.st_mode)) {
      state.folders.insert(path);
      // O_NOFOLLOW makes the open fail if the entry turned into a link after the fstatat.
      const int sub = ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      ASSERT_GE(sub, 0) << path;
      capture(sub, path, state);
      ::close(sub);
    } else if (S_ISREG(st.st_mode)) {
      const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW);
      ASSERT_GE(fd, 0) << path;
      FileState file;
      char buffer[65536];
      // Reads until end of file or an error; a read that fails leaves the content short.
      for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) file.content.append(buffer, got);
      file.mark = read_mark(fd);
      file.links = st.st_nlink;
      ::close(fd);
      state.files[path] = std::move(file);
    }
  }
}

// The differences of two trees, a line each (the first few), for failure messages.
std::string differences(const TreeState& got, const TreeState& want) {
  // Lists what `want` has that `got` lacks or differs on, then what `got` has in excess. Every
  // difference is counted, but only the first 25 are written, followed by a count of the rest.
  std::string out;
  int shown = 0;
  const auto line = [&](const std::string& text) {
    if (shown++ < 25) out += "\n  " + text;
  };
  const auto visible = [](std::string path) {
    for (char& c : path) c = static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80 ? '?' : c;
    return path.size() > 120 ? path.substr(0, 50) + "…" + path.substr(path.size() - 60) : path;
  };
  // For each file, only its first differing property is reported: presence, then content, then
  // mark, then name count.
  for (const auto& [path, file] : want.files) {
    auto it = got.files.find(path);
    if (it == got.files.end()) line("missing file " + visible(path));
    else if (it->second.content != file.content) line("other content " + visible(path));
    else if (it->second.mark != file.mark) line(std::string(file.mark ? "mark lost " : "mark kept ") + visible(path));
    else if (it->second.links != file.links) line("other link count " + visible(path));
  }
  for (const auto& [path, file] : got.files) {
    if (!want.files.contains(path)) line("extra file " + visible(path));
  }
  for (const auto& path : want.folders) {
    if (!got.folders.contains(path)) line("missing folder " + visible(path));
  }
  for (const auto& path : got.folders) {
    if (!want.folders.contains(path)) line("extra folder " + visible(path));
  }
  // Links are compared as a whole map, so one line stands for any link difference.
  if (got.links != want.links) line("links differ");
  if (shown > 25) out += "\n  … " + std::to_string(shown - 25) + " more";
  return out;
}

// If the root cannot be opened, the expectation fails and an empty state is returned, so the
// comparison lists everything as missing.
TreeState capture_tree(const fs::path& root) {
  TreeState state;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_GE(fd, 0) << root;
  if (fd < 0) return state;
  capture(fd, "", state);
  ::close(fd);
  return state;
}

// ---- the registry below one key, values compared as a set (their order is the store's) ----

using ValueSet = std::map<std::string, std::pair<uint32_t, std::vector<uint8_t>>>;
using RegistryState = std::map<std::string, ValueSet>;  // key path → its values

// A key that cannot be opened adds nothing. state[path] is created before the values are read, so
// an existing key with no values is still recorded, as an empty set.
void capture_key(const std::string& path, RegistryState& state) {
  auto key = reg::RegistryKey::open(reg::RegistryRoot::CurrentUser, path, reg::KeyAccess::Read);
  if (!key) return;
  ValueSet& values = state[path];
  if (auto listed = key->values()) {
    // Values are keyed by name in a map, so their order in the store does not count.
    for (auto& value : *listed) values[value.name] = {value.kind, value.data};
  }
  if (auto names = key->subkey_names()) {
    for (const std::string& name : *names) capture_key(path + "\\" + name, state);
  }
}

RegistryState capture_registry(const std::string& path) {
  RegistryState state;
  capture_key(path, state);
  return state;
}

// ---- a database's rows ----

std::vector<std::string> dump_rows(const fs::path& db_path) {
  // Rows as "id|v|HEX(b)", in id order. If the open or the prepare fails, an empty list comes
  // back, as for a database with no rows.
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, v, hex(b) FROM t ORDER BY id", -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows.push_back(std::to_string(sqlite3_column_int64(stmt, 0)) + "|" +
                       std::to_string(sqlite3_column_int64(stmt, 1)) + "|" +
                       reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2)));
      }
    }
    sqlite3_finalize(stmt);
  }
  // Called whatever the open returned, since sqlite3_open_v2 may hand back a handle even when it
  // fails, and closing a null handle does nothing.
  sqlite3_close(db);
  return rows;
}

// ---- generation ----

class Generator {
 public:
  // All random choices come from this one engine, so the order of draws fixes the worlds. An extra
  // draw anywhere changes every world made after it for that seed.
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // n must be positive. The modulo picks from 0 to n-1.
  int below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

  // Length is drawn from 0 to max inclusive; each byte is the low eight bits of a draw.
  std::string bytes(size_t max) {
    std::string out(static_cast<size_t>(below(static_cast<int>(max) + 1)), '\0');
    for (char& c : out) c = static_cast<char>(rng_());
    return out;
  }

  // A name of one of the kinds a user's folders hold; `counter` keeps names apart.
  std::string name(int counter, bool folder) {
    const std::string n = std::to_string(counter);
    // Folders draw from cases 0 to 8 and files from 0 to 13, so cases 9 to 13 name files only. The
    // names of cases 7 and 11 carry no counter, so they can repeat within a folder.
    switch (below(folder ? 9 : 14)) {
      case 0: return "a name with spaces " + n + (folder ? "" : ".log");
      case 1: return "\xC3\xA9t\xC3\xA9 " + n + (folder ? "" : ".tmp");   // "été", valid UTF-8
      case 2: return "bad\xFF\xFE" + n + (folder ? "" : ".bin");          // not UTF-8
      case 3: return "." + (folder ? "hidden" + n : "dotfile" + n);
      // 180 to 239 letters plus the counter, to make long single names and, once nested, long
      // paths.
      case 4: return std::string(static_cast<size_t>(180 + below(60)), folder ? 'D' : 'L') + n;
      case 5: return "back\\slash" + n + (folder ? "" : ".dat");
      case 6: return "keep" + n + (folder ? "" : ".dat");                 // excluded by the rule
      case 7: return folder ? ".ssh" : "logins.json";                     // the sanctuary
      case 8: return folder ? "Case" + n : "Case" + n + ".txt";
      case 9: return "case" + n + ".txt";
      case 10: return "id" + n + ".pem";
      case 11: return "Bookmarks";
      default: return "f" + n + ".txt";
    }
  }

 private:
  std::mt19937_64 rng_;
};

// Makes files, folders, links and chains below `folder_fd` (which is `relative` in the tree).
class TreeMaker {
 public:
  // `marks`: some files carry a download mark (taken by the marks rule; a file taken whole is
  // stored as its content).
  TreeMaker(Generator& gen, int files, const fs::path& outside, bool marks)
      : gen_(gen), files_left_(files), outside_(outside), marks_(marks) {}

  // Writes 2 to 9 entries, and stops early once the file budget is spent. Rolls 0–61 make a file,
  // 62–81 a subfolder, 82–85 an empty folder, 86–90 a link, 91–94 a chain and 95–99 a case pair.
  // At depth 5, a roll of 62–81 fails the depth test and falls to the empty-folder branch.
  void fill(int folder_fd, const std::string& relative, int depth) {
    const int entries = 2 + gen_.below(8);
    for (int i = 0; i < entries && files_left_ > 0; ++i) {
      const int roll = gen_.below(100);
      if (roll < 62) {
        make_file(folder_fd, relative, gen_.name(counter_++, false));
      } else if (roll < 82 && depth < 5) {
        const std::string name = gen_.name(counter_++, true);
        const int sub = make_folder(folder_fd, name);
        if (sub < 0) continue;
        fill(sub, join(relative, name), depth + 1);
        ::close(sub);
      } else if (roll < 86) {
        (void)::mkdirat(folder_fd, ("empty" + std::to_string(counter_++)).c_str(), 0755);
      } else if (roll < 91) {
        // Half the links name the outside secret by an absolute path; the rest name "f0.txt",
        // which may not exist in that folder, making the link dangle.
        const std::string target = gen_.chance(50) ? (outside_ / "secret.txt").string() : "f0.txt";
        (void)::symlinkat(target.c_str(), folder_fd, ("link" + std::to_string(counter_++)).c_str());
      } else if (roll < 95) {
        chain(folder_fd, relative, 10 + gen_.below(30), 8);
      } else {
        case_pair(folder_fd, relative);
      }
    }
  }

  // A chain too deep for a path of the system to name (beyond PATH_MAX), a file at its end.
  void deep_chain(int folder_fd, const std::string& relative) { chain(folder_fd, relative, 80, 60); }

  // Adds a second name to some files: a file with two names is never taken.
  void hard_links(int root_fd, const std::vector<std::string>& files) {
    // Every seventh listed file (indices 0, 7, 14, …) gets a second name in the root folder. A
    // failed linkat is ignored, and that file then keeps a single name.
    for (size_t i = 0; i < files.size(); i += 7) {
      const std::string second = "second-name-" + std::to_string(counter_++);
      (void)::linkat(root_fd, files[i].c_str(), root_fd, second.c_str(), 0);
    }
  }

  const std::vector<std::string>& made_files() const { return made_; }

 private:
  static std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

  // An existing folder is reused, as with a repeated ".ssh". The open refuses a link, and -1 tells
  // the caller to skip the entry.
  int make_folder(int folder_fd, const std::string& name) {
    if (::mkdirat(folder_fd, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    return ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  }

  void make_file(int folder_fd, const std::string& relative, const std::string& name) {
    // O_EXCL skips a name already in use, such as a repeated "Bookmarks" or a twin on a case-blind
    // file system. A skipped file does not count against the budget.
    const int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd < 0) return;
    // Usually 0 to 3000 bytes; one file in ten gets up to 70000, enough for several reads of
    // capture's 64 KiB buffer.
    const std::string content = gen_.bytes(gen_.chance(10) ? 70000 : 3000);
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    if (marks_ && gen_.chance(30)) {
      const std::string mark = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://example.org/" + std::to_string(counter_);
      // One mark in ten is written with length 0, which read_mark then reports as an empty string,
      // not as missing.
      EXPECT_EQ(::fsetxattr(fd, ZONE, mark.data(), gen_.chance(10) ? 0 : mark.size(), 0), 0);
    }
    ::close(fd);
    --files_left_;
    // Only files whose folder path has no '/' (the root or one of its direct subfolders) and is
    // under 200 bytes are listed, and those are the ones hard_links may give a second name.
    if (relative.find('/') == std::string::npos && relative.size() < 200) made_.push_back(join(relative, name));
  }

  // Works on a dup of the caller's descriptor, because each level closes the descriptor above it.
  // A failed level stops the chain before its file is made.
  void chain(int folder_fd, const std::string& relative, int depth, int name_length) {
    const std::string base = "chain" + std::to_string(counter_++);
    int fd = ::dup(folder_fd);
    std::string path = relative;
    for (int level = 0; level < depth && fd >= 0; ++level) {
      std::string name = base + "-" + std::to_string(level);
      // Pads the name with 'c' up to name_length. In fill, with a length of 8, "chain5-0" is
      // already 8 bytes, so nothing is added; deep_chain pads it to 60.
      name.resize(std::max<size_t>(name.size(), static_cast<size_t>(name_length)), 'c');
      const int next = make_folder(fd, name);
      ::close(fd);
      fd = next;
      path = join(path, name);
    }
    if (fd < 0) return;
    make_file(fd, path, "bottom.txt");
    ::close(fd);
  }

  // Two names that differ only in letter case, so both exist where the file system tells case
  // apart.
  void case_pair(int folder_fd, const std::string& relative) {
    const std::string n = std::to_string(counter_++);
    make_file(folder_fd, relative, "Twin" + n + ".txt");
    make_file(folder_fd, relative, "twin" + n + ".txt");
  }

  // A reference: the generator must outlive the maker.
  Generator& gen_;
  int files_left_;
  fs::path outside_;
  bool marks_;
  // Shared by every name this maker builds, so generated names, links and chains stay distinct.
  int counter_ = 0;
  std::vector<std::string> made_;
};

void make_registry(Generator& gen, const std::string& base) {
  // Opens the key through create before each value. Every value is checked as it is written.
  const auto set = [](const std::string& path, const std::string& name, uint32_t kind, std::vector<uint8_t> data) {
    auto key = reg::RegistryKey::create(reg::RegistryRoot::CurrentUser, path);
    ASSERT_TRUE(key) << path;
    ASSERT_TRUE(key->set_value(name, kind, data)) << path << "!" << name;
  };
  // Kind 4 gets 4 bytes and kind 11 gets 8, both random. Kind 7 gets three strings with each byte
  // followed by a zero and each string closed by two zeros; the empty third string adds only its
  // closing pair. Kind 3 gets 0 to 4999 bytes, any other kind 0 to 199.
  const auto random_data = [&](uint32_t kind) {
    std::vector<uint8_t> data;
    if (kind == 4) data.resize(4);
    else if (kind == 11) data.resize(8);
    else if (kind == 7) {
      for (const char* text : {"alpha", "b\xC3\xA9ta", ""}) {
        for (const char* c = text; *c; ++c) data.push_back(static_cast<uint8_t>(*c)), data.push_back(0);
        data.push_back(0), data.push_back(0);
      }
      return data;
    } else data.resize(static_cast<size_t>(gen.below(kind == 3 ? 5000 : 200)));
    for (uint8_t& b : data) b = static_cast<uint8_t>(gen.below(256));
    return data;
  };
  // Seven kinds, drawn evenly by below(7).
  const uint32_t kinds[] = {1, 2, 3, 4, 7, 11, 0};
  const auto values = [&](const std::string& path, int count) {
    for (int i = 0; i < count; ++i) {
      const uint32_t kind = kinds[gen.below(7)];
      // One name in five holds '!' and '%', the characters an address puts between a key and a
      // value. A key's first value sometimes gets an empty name.
      const std::string name = gen.chance(20) ? "nom!avec%" + std::to_string(i) : "v" + std::to_string(i);
      set(path, i == 0 && gen.chance(30) ? "" : name, kind, random_data(kind));
    }
  };
  // The base key gets 1 to 6 values and 1 to 4 subtrees. Each subtree is 1 to 4 levels deep, or 40
  // to 69 in three cases of ten.
  values(base, 1 + gen.below(6));
  const int subtrees = 1 + gen.below(4);
  for (int s = 0; s < subtrees; ++s) {
    std::string path = base + "\\Sub " + std::to_string(s);
    const int depth = gen.chance(30) ? 40 + gen.below(30) : 1 + gen.below(4);
    for (int level = 0; level < depth; ++level) {
      // Values go on `path` before it grows, so level 0 fills "Sub s" itself. The last level
      // always gets values, placed on its parent, "…\L(depth-2)". One time in ten a key holds up
      // to 299 values.
      if (gen.chance(40) || level + 1 == depth) values(path, 1 + gen.below(gen.chance(10) ? 300 : 5));
      path += "\\L" + std::to_string(level);
    }
  }
}

// ---- the fixture ----

class RoundTrip : public qv::testing_support::CommandTest {
 protected:
  RoundTrip() : CommandTest(qv::testing_support::user_home()) {}

  // The rules name %TEMP%, and the expectations below read that folder as temp_. Any link may
  // target the outside secret, which has to outlast every round unchanged.
  void SetUp() override {
    CommandTest::SetUp();
    temp_ = root_ / "temp";
    qv::testing_support::spit(root_ / "outside" / "secret.txt", "outside");
    write_rule("files", R"({"type": "delete_files", "targets": [{"path": "%TEMP%\\rt", "recursive": true, "exclude": ["keep*"]}]})");
    write_rule("marks", R"({"type": "remove_ads", "targets": [{"path": "%TEMP%\\dl", "recursive": true}]})");
    write_rule("db", R"({"type": "sql_delete", "targets": [{"path": "%TEMP%\\db\\history.sqlite", "statements": ["DELETE FROM t WHERE v % 3 = 0", "VACUUM"]}]})");
    write_rule("registry", R"({"type": "delete_registry_values", "keys": [{"hive": "HKCU", "path": "Software\\RoundTrip", "values": ["*"], "recursive_subkeys": true}]})");
  }

  // A fresh world for one round.
  void generate(Generator& gen) {
    // The previous round's tree, "local" folder and registry key go first. The key's deletion
    // result is ignored, since it is absent in the first round.
    fs::remove_all(temp_);
    fs::remove_all(root_ / "local");
    (void)reg::delete_key_tree(reg::RegistryRoot::CurrentUser, "Software\\RoundTrip");
    for (const char* folder : {"rt", "dl", "db"}) fs::create_directories(temp_ / folder);
    for (const char* folder : {"rt", "dl"}) {
      const int fd = ::open((temp_ / folder).c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      // 40 to 119 files per folder. Marks are made only under "dl", the folder the marks rule
      // covers.
      TreeMaker maker(gen, 40 + gen.below(80), root_ / "outside", std::string(folder) == "dl");
      maker.fill(fd, "", 0);
      if (gen.chance(50)) maker.deep_chain(fd, "");
      // Runs after fill and deep_chain, so made_files holds every file that can get a second name.
      maker.hard_links(fd, maker.made_files());
      ::close(fd);
    }
    // The blobs come from SQLite's randomblob, not from the seed, so rows differ between runs.
    // Expectations are always read from the captured world, so that never matters.
    std::string sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER, b BLOB);";
    const int rows = 20 + gen.below(200);
    for (int i = 0; i < rows; ++i) {
      sql += "INSERT INTO t(v, b) VALUES (" + std::to_string(gen.below(1000)) + ", randomblob(" +
             std::to_string(gen.below(300)) + "));";
    }
    qv::testing_support::exec_sql(temp_ / "db" / "history.sqlite", sql);
    make_registry(gen, "Software\\RoundTrip");
  }

  struct World {
    TreeState tree;
    RegistryState registry;
    std::vector<std::string> rows;
    bool operator==(const World&) const = default;
  };
  World capture_world() {
    return World{capture_tree(temp_), capture_registry("Software\\RoundTrip"), dump_rows(temp_ / "db" / "history.sqlite")};
  }

  // Whether every name of `relative` can be written in a path text and the whole path is short
  // enough for the system to name it.
  bool nameable(const std::string& relative) const {
    const std::string path = (temp_ / relative).string();
    return qv::is_valid_utf8(path) && relative.find('\\') == std::string::npos && path.size() < PATH_MAX;
  }
  // True when any component of `relative` starts with "keep", matching the rule's "keep*"
  // exclusion. For "a/keep3/f.txt" the second component matches; for "akeep/f" none does.
  bool excluded_on_the_way(const std::string& relative) const {
    size_t start = 0;
    for (;;) {
      const size_t end = relative.find('/', start);
      if (relative.compare(start, 4, "keep") == 0) return true;
      if (end == std::string::npos) return false;
      start = end + 1;
    }
  }

  // What each rule must take, read from the world before the plan.
  std::set<std::string> files_to_take(const World& world) const {
    // Only "rt" files with a single name that can be named, are not excluded on the way and are
    // not protected data. The "rt/" prefix is cut before the exclusion check, since the rule's
    // target is that folder.
    std::set<std::string> taken;
    for (const auto& [relative, file] : world.tree.files) {
      if (!relative.starts_with("rt/")) continue;
      const std::string path = (temp_ / relative).string();
      if (file.links == 1 && nameable(relative) && !excluded_on_the_way(relative.substr(3)) &&
          !qv::is_protected_data(path)) {
        taken.insert(relative);
      }
    }
    return taken;
  }
  std::set<std::string> marks_to_take(const World& world) const {
    // A "dl" file with a mark, an empty one included, and one name that can be named, not
    // protected data. Only the mark is expected to go.
    std::set<std::string> taken;
    for (const auto& [relative, file] : world.tree.files) {
      if (relative.starts_with("dl/") && file.mark && file.links == 1 && nameable(relative) &&
          !qv::is_protected_data((temp_ / relative).string())) {
        taken.insert(relative);
      }
    }
    return taken;
  }

  // The world once the four rules took what they should.
  World after_taking(const World& before) const {
    // The database file leaves the tree because VACUUM rewrites its bytes; its rows are compared
    // instead.
    World after = before;
    after.tree.files.erase("db/history.sqlite");
    for (const std::string& relative : files_to_take(before)) after.tree.files.erase(relative);
    for (const std::string& relative : marks_to_take(before)) after.tree.files[relative].mark.reset();
    // Reads v between the first two bars. For "12|345|AB", bar is 2 and the substring is "345";
    // 345 % 3 == 0, so the row is gone, as the rule's DELETE does.
    std::erase_if(after.rows, [](const std::string& row) {
      const size_t bar = row.find('|');
      return std::stoi(row.substr(bar + 1, row.find('|', bar + 1) - bar - 1)) % 3 == 0;
    });
    // The registry rule takes every value and every subkey, so only the empty base key remains.
    after.registry = RegistryState{{"Software\\RoundTrip", {}}};
    return after;
  }

  // Changes one record of one operation folder at random, as another program or a hand might:
  // a word planted in the progress log, a status word changed in the entry log or the manifest,
  // a marker left beside a manifest. None of them may cost an item. What was done, for the trace.
  std::string tamper(Generator& gen) {
    std::vector<fs::path> operations;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(quarantine(), ec)) {
      if (entry.is_directory()) operations.push_back(entry.path());
    }
    if (operations.empty()) return "nothing to tamper with";
    std::sort(operations.begin(), operations.end());
    const fs::path op = operations[static_cast<size_t>(gen.below(static_cast<int>(operations.size())))];
    std::vector<std::string> payloads;
    for (const auto& entry : fs::directory_iterator(op / "payload", ec)) payloads.push_back(entry.path().filename());
    std::sort(payloads.begin(), payloads.end());
    const char* const words[] = {"restored", "purged", "quarantined"};
    const std::string word = words[gen.below(3)];
    // A manifest means the operation finished; without one, only its entry log describes it.
    const bool finished = fs::exists(op / "manifest.json");
    switch (gen.below(3)) {
      case 0: {
        if (payloads.empty()) return "no copy to name";
        const std::string& named = payloads[static_cast<size_t>(gen.below(static_cast<int>(payloads.size())))];
        const fs::path log = op / "progress.jsonl";
        // Appends to any existing progress log a line giving one real payload a status word.
        qv::testing_support::spit(log, (fs::exists(log) ? qv::testing_support::slurp(log) : "") +
                                           R"({"payload_name":")" + named + R"(","status":")" + word + "\"}\n");
        return "progress line " + word + " for " + named + " in " + op.filename().string();
      }
      case 1: {
        const fs::path record = op / (finished ? "manifest.json" : "entries.jsonl");
        std::string text = qv::testing_support::slurp(record);
        std::vector<size_t> found;
        // Each match of "\"quarantined\"" is searched again from one byte further on. The 13 bytes
        // replaced are the word and its two quotes.
        for (size_t at = text.find("\"quarantined\""); at != std::string::npos; at = text.find("\"quarantined\"", at + 1)) {
          found.push_back(at);
        }
        if (found.empty()) return "no status word";
        // A finished manifest gets "restored"; an entry log gets a random word or "Quarantined"
        // with a capital letter.
        const std::string changed = finished ? "restored" : (gen.chance(50) ? word : "Quarantined");
        text.replace(found[static_cast<size_t>(gen.below(static_cast<int>(found.size())))], 13, "\"" + changed + "\"");
        qv::testing_support::spit(record, text);
        return "status " + changed + " in " + record.filename().string() + " of " + op.filename().string();
      }
      default: {
        // A marker only makes sense beside a manifest, so an unfinished operation is left alone.
        if (!finished) return "no manifest to leave a marker beside";
        qv::testing_support::spit(op / "inprogress.json",
                                  qv::serialize_in_progress(qv::InProgress{2, op.filename(), "files", 1, 1}));
        return "marker beside the manifest of " + op.filename().string();
      }
    }
  }

  fs::path temp_;
};

// The order of plan and quarantine for each round. In the kill test, a break at one rule skips the
// rules after it.
const char* const RULES[] = {"files", "marks", "db", "registry"};

TEST_F(RoundTrip, PlanQuarantineRestore) {
  // The expected world and counts are derived before any command runs, from the captured state
  // alone.
  const RunSettings settings = run_settings();
  Generator gen(settings.seed);
  for (int round = 0; round < settings.rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(settings.seed) + ", round " + std::to_string(round));
    generate(gen);
    const World before = capture_world();
    const World expected = after_taking(before);
    // The database counts as one item. The registry figure is never compared, since the loop skips
    // that rule's count check.
    const std::map<std::string, size_t> expected_counts = {
        {"files", files_to_take(before).size()}, {"marks", marks_to_take(before).size()}, {"db", 1},
        {"registry", 0}};

    std::vector<std::string> operations;
    for (const char* rule : RULES) {
      SCOPED_TRACE(rule);
      const json planned = invoke("plan_rule", {{"ruleId", rule}});
      const json answer = invoke("quarantine_plan", {{"operationId", planned.at("operation_id")}});
      // A gap of zero means the quarantine took exactly what the plan listed.
      EXPECT_EQ(answer["ecart"], 0);
      EXPECT_EQ(answer["quarantined"], planned["eligible_count"]);
      if (std::string(rule) != "registry") {
        EXPECT_EQ(planned["eligible_count"], expected_counts.at(rule));
      }
      operations.push_back(answer.at("operation_id"));
    }
    World taken = capture_world();
    taken.tree.files.erase("db/history.sqlite");  // its rows are compared instead
    EXPECT_TRUE(taken.tree == expected.tree) << "the files and marks rules took exactly what they should:"
                                              << differences(taken.tree, expected.tree);
    EXPECT_EQ(taken.rows, expected.rows);
    EXPECT_EQ(taken.registry, expected.registry);
    // Tampering happens after taking and before restoring, and the trace names what was changed on
    // every later failure.
    SCOPED_TRACE(tamper(gen));

    for (const std::string& op : operations) {
      const json restored = invoke("restore_op", {{"operationId", op}});
      EXPECT_EQ(restored["errors"], json::array()) << op;
      EXPECT_EQ(restored["conflicts"], json::array()) << op;
    }
    const World back = capture_world();
    EXPECT_TRUE(back.tree == before.tree) << "everything back, byte for byte, and no temporary file left:"
                                          << differences(back.tree, before.tree);
    EXPECT_EQ(back.rows, before.rows);
    EXPECT_EQ(back.registry, before.registry);
    // One listed operation per rule, each with nothing left in quarantine once restored.
    EXPECT_EQ(invoke("list_quarantine").size(), operations.size());
    for (const json& listed : invoke("list_quarantine")) EXPECT_EQ(listed["en_quarantaine"], 0) << listed.dump();
    // Later rounds are not run after a failing round; the trace gives the seed and round for a
    // rerun.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST_F(RoundTrip, KilledAtARandomMomentThenRolledBack) {
  const RunSettings settings = run_settings();
  // seed + 1, so this test's worlds differ from those of PlanQuarantineRestore under the same
  // setting.
  Generator gen(settings.seed + 1);
  for (int round = 0; round < settings.rounds; ++round) {
    SCOPED_TRACE("seed " + std::to_string(settings.seed + 1) + ", round " + std::to_string(round));
    generate(gen);
    const World before = capture_world();
    {
      std::signal(SIGPIPE, SIG_IGN);  // the bridge may be gone when the next request is written
      qv::testing_support::Bridge bridge;
      // Kills the bridge after 0 to 59 ms, a moment that can fall in any command. A reply without
      // "ok" means the bridge is gone, and the loop stops.
      std::thread killer([&, delay = gen.below(60)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        bridge.kill();
      });
      for (const char* rule : RULES) {
        const json planned = bridge.call_unless_gone("plan_rule", {{"ruleId", rule}});
        if (!planned.contains("ok")) break;
        const json answer = bridge.call_unless_gone("quarantine_plan", {{"operationId", planned["ok"]["operation_id"]}});
        if (!answer.contains("ok")) break;
      }
      // Joined inside the block, because the thread holds the bridge by reference and the bridge
      // is destroyed at the block's end.
      killer.join();
    }
    const std::string tampered = tamper(gen);
    SCOPED_TRACE(tampered);
    // Whatever the moment: an interrupted operation rolls back, a finished one restores. A copy
    // whose entry line the kill cut off goes with the folder: its item never left. Only a word
    // planted in the progress log may make such a copy look accounted for: it is kept then.
    for (const json& interrupted : invoke("list_interrupted")) {
      const json report = invoke("recover_restore_op", {{"operationId", interrupted.at("operation_id")}});
      for (const json& error : report["errors"]) {
        EXPECT_TRUE(tampered.starts_with("progress line") &&
                    error.get<std::string>().starts_with("copie sans entrée lisible, conservée : "))
            << report.dump();
      }
    }
    // Then every finished operation is restored, so the world must match the one captured before
    // the kill.
    for (const json& listed : invoke("list_quarantine")) {
      const json restored = invoke("restore_op", {{"operationId", listed.at("operation_id")}});
      EXPECT_EQ(restored["errors"], json::array()) << restored.dump();
    }
    const World back = capture_world();
    EXPECT_TRUE(back.tree == before.tree) << "everything back, byte for byte, and no temporary file left:"
                                          << differences(back.tree, before.tree);
    EXPECT_EQ(back.rows, before.rows);
    EXPECT_EQ(back.registry, before.registry);
    for (const json& listed : invoke("list_quarantine")) EXPECT_EQ(listed["en_quarantaine"], 0) << listed.dump();
    // No operation may remain interrupted after the rollbacks.
    EXPECT_EQ(invoke("list_interrupted"), json::array());
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
