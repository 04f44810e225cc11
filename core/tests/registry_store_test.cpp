// The registry stand-in: one SQLite file, four roots, Windows error codes.
#include "platform/registry_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_env.h"
#include "test_files.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Fixture giving every test a fresh temporary tree, with QUORVANE_REGISTRY pointed at a store two
// directories below it that does not exist yet. Members initialise in declaration order, so tree_
// must come before dir_, dir_ before store_, and store_ before env_.
class RegistryStoreTest : public ::testing::Test {
 protected:

  // Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that returns a
  // value. The failure message streams the error code, or 0 on success.
  static RegistryKey create(std::string_view path, RegistryRoot root = RegistryRoot::CurrentUser) {
    auto key = RegistryKey::create(root, path);
    EXPECT_TRUE(key.has_value()) << (key ? 0 : key.error());
    return std::move(*key);
  }
  // Collects value names in the order values() reports them, so tests can check creation order.
  static std::vector<std::string> value_names(const RegistryKey& key) {
    std::vector<std::string> names;
    const auto values = key.values().value();
    for (const auto& value : values) names.push_back(value.name);
    return names;
  }
  // Copies the characters byte for byte with no terminator, so bytes("cu") is the two bytes
  // 'c','u'.
  static std::vector<uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

  qv::testing_support::TempTree tree_;
  const fs::path dir_ = tree_.root();
  const fs::path store_ = dir_ / "state" / "Quorvane" / "registry.db";
  // Tests change this and other variables through env_.set, where std::nullopt unsets the
  // variable.
  qv::testing_support::ScopedEnv env_{"QUORVANE_REGISTRY", store_.string()};
};

// Against a missing store, only the root key opens, and it is empty. Every named key reads as not
// found, even when opened for Write, and so does delete_key_tree.
TEST_F(RegistryStoreTest, MissingStoreReadsAsEmptyAndIsNeverCreatedByReads) {
  auto root = RegistryKey::open(RegistryRoot::LocalMachine, "", KeyAccess::Read);
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->subkey_names().value().empty());
  EXPECT_TRUE(root->values().value().empty());
  EXPECT_EQ(root->query_value("x").error(), WIN32_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegistryKey::open(RegistryRoot::LocalMachine, "Software", KeyAccess::Read).error(), WIN32_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegistryKey::open(RegistryRoot::LocalMachine, "Software", KeyAccess::Write).error(), WIN32_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(delete_key_tree(RegistryRoot::LocalMachine, "Software").error(), WIN32_ERROR_FILE_NOT_FOUND);
  // Not even the store's directory may appear after these reads.
  EXPECT_FALSE(fs::exists(store_.parent_path()));

  // Only creating a key writes the file.
  create("Software");
  EXPECT_TRUE(fs::exists(store_));
}

// The search order has three steps: QUORVANE_REGISTRY first, then
// XDG_STATE_HOME/Quorvane/registry.db, then HOME/.local/state/Quorvane/registry.db.
TEST_F(RegistryStoreTest, DefaultPathFollowsStateHome) {
  env_.set("QUORVANE_REGISTRY", std::nullopt);
  env_.set("XDG_STATE_HOME", dir_.string());
  EXPECT_EQ(registry_store_path(), std::optional(dir_ / "Quorvane" / "registry.db"));
  env_.set("XDG_STATE_HOME", std::nullopt);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(registry_store_path(), std::optional(fs::path(home) / ".local" / "state" / "Quorvane" / "registry.db"));
}

// The same path under CurrentUser and ClassesRoot holds separate values, and Users sees neither of
// them.
TEST_F(RegistryStoreTest, RootsAreSeparate) {
  create("Software\\Same", RegistryRoot::CurrentUser).set_value("v", 1, bytes("cu")).value();
  create("Software\\Same", RegistryRoot::ClassesRoot).set_value("v", 1, bytes("cr")).value();
  EXPECT_EQ(RegistryKey::open(RegistryRoot::Users, "Software", KeyAccess::Read).error(), WIN32_ERROR_FILE_NOT_FOUND);
  auto cu = RegistryKey::open(RegistryRoot::CurrentUser, "Software\\Same", KeyAccess::Read).value();
  auto cr = RegistryKey::open(RegistryRoot::ClassesRoot, "Software\\Same", KeyAccess::Read).value();
  EXPECT_EQ(cu.query_value("v")->data, bytes("cu"));
  EXPECT_EQ(cr.query_value("v")->data, bytes("cr"));
}

TEST_F(RegistryStoreTest, NamesCompareAsciiCaseInsensitivelyAndKeepTheirFirstSpelling) {
  create("Software\\App");
  // Because lookups fold ASCII case, "SOFTWARE\\app" reuses the existing "Software\\App" and only
  // adds "Sub". The root therefore still lists one subkey, under its first spelling.
  create("SOFTWARE\\app\\Sub");
  auto root = RegistryKey::open(RegistryRoot::CurrentUser, "", KeyAccess::Read).value();
  EXPECT_THAT(root.subkey_names().value(), ElementsAre("Software"));
  auto app = RegistryKey::open(RegistryRoot::CurrentUser, "software\\APP", KeyAccess::Read).value();
  EXPECT_THAT(app.subkey_names().value(), ElementsAre("Sub"));

  // Only A-Z fold: an accented capital is another name.
  auto key = create("K");
  // These two names differ only in bytes outside A-Z, so no folding applies and the next call
  // makes a second value, not a replacement.
  key.set_value("\xC3\xA9t\xC3\xA9", 1, bytes("lower")).value();
  key.set_value("\xC3\x89T\xC3\x89", 1, bytes("upper")).value();
  EXPECT_EQ(key.values()->size(), 2u);
}

TEST_F(RegistryStoreTest, SubkeysComeInNameOrderValuesInCreationOrder) {
  for (const char* name : {"b", "C", "a_", "A", "B2"}) create(std::string("K\\") + name);
  auto key = RegistryKey::open(RegistryRoot::CurrentUser, "K", KeyAccess::Write).value();
  // Subkeys sort by ASCII-folded name, with a prefix before its longer names. "A" comes before
  // "a_" because folded "a" is a prefix of "a_", and "b" comes before "B2" for the same reason.
  EXPECT_THAT(key.subkey_names().value(), ElementsAre("A", "a_", "b", "B2", "C"));

  // The empty name is the key's default value, and it is ordered like any other name.
  for (const char* name : {"zeta", "Alpha", "", "mid"}) key.set_value(name, 1, bytes(name)).value();
  // Replacing keeps the place and the first spelling; kind and bytes change.
  key.set_value("ALPHA", 3, bytes("new")).value();
  EXPECT_THAT(value_names(key), ElementsAre("zeta", "Alpha", "", "mid"));
  auto alpha = key.query_value("alpha").value();
  EXPECT_EQ(alpha.name, "Alpha");
  EXPECT_EQ(alpha.kind, 3u);
  EXPECT_EQ(alpha.data, bytes("new"));

  // Deleting and setting again appends at the end, so the order is that of the latest creation,
  // not the first ever.
  key.delete_value("zeta").value();
  key.set_value("zeta", 1, bytes("again")).value();
  EXPECT_THAT(value_names(key), ElementsAre("Alpha", "", "mid", "zeta"));
}

// Kinds are opaque 32-bit numbers: 0, the unlisted 4242 and 0xFFFFFFFF all come back unchanged.
// Data with zeros, CR LF or no bytes at all also comes back unchanged.
TEST_F(RegistryStoreTest, KindsAndBytesAreKeptExactly) {
  auto key = create("Data");
  const std::vector<uint8_t> binary{0, 255, 0, 0, 13, 10, 0};
  const struct {
    const char* name;
    uint32_t kind;
    std::vector<uint8_t> data;
  } cases[] = {{"none", 0, {}}, {"bin", 3, binary}, {"odd", 4242, {1}}, {"max", 0xFFFFFFFFu, binary},
               {"qword", 11, {1, 2, 3, 4, 5, 6, 7, 8}}};
  for (const auto& c : cases) key.set_value(c.name, c.kind, c.data).value();
  for (const auto& c : cases) {
    auto value = key.query_value(c.name).value();
    EXPECT_EQ(value.kind, c.kind) << c.name;
    EXPECT_EQ(value.data, c.data) << c.name;
  }
  // Names may hold U+0000.
  const std::string with_nul("a\0b", 3);
  key.set_value(with_nul, 1, bytes("x")).value();
  EXPECT_EQ(key.query_value(with_nul)->name, with_nul);
  // Names compare by their full length, so the part before the NUL ("a") is a different, absent
  // name.
  EXPECT_EQ(key.query_value("a").error(), WIN32_ERROR_FILE_NOT_FOUND);
}

// A key opened with Read access refuses both kinds of change with ACCESS_DENIED and leaves the
// stored value intact.
TEST_F(RegistryStoreTest, ReadAccessRefusesChanges) {
  create("K").set_value("v", 1, bytes("x")).value();
  auto key = RegistryKey::open(RegistryRoot::CurrentUser, "K", KeyAccess::Read).value();
  EXPECT_EQ(key.set_value("v", 1, bytes("y")).error(), WIN32_ERROR_ACCESS_DENIED);
  EXPECT_EQ(key.delete_value("v").error(), WIN32_ERROR_ACCESS_DENIED);
  EXPECT_EQ(key.query_value("v")->data, bytes("x"));
}

TEST_F(RegistryStoreTest, DeletingValuesAndTrees) {
  create("A\\B\\C").set_value("deep", 1, bytes("d")).value();
  create("A\\B").set_value("mid", 1, bytes("m")).value();
  create("A\\Sibling").set_value("s", 1, bytes("s")).value();

  auto b = RegistryKey::open(RegistryRoot::CurrentUser, "A\\B", KeyAccess::Write).value();
  // Deleting an absent value reports FILE_NOT_FOUND, not success.
  EXPECT_EQ(b.delete_value("absent").error(), WIN32_ERROR_FILE_NOT_FOUND);

  // The tree path folds case like every other lookup, and C goes with B.
  delete_key_tree(RegistryRoot::CurrentUser, "a\\b").value();
  EXPECT_EQ(RegistryKey::open(RegistryRoot::CurrentUser, "A\\B", KeyAccess::Read).error(), WIN32_ERROR_FILE_NOT_FOUND);
  // A second delete of the same path finds nothing.
  EXPECT_EQ(delete_key_tree(RegistryRoot::CurrentUser, "A\\B").error(), WIN32_ERROR_FILE_NOT_FOUND);
  // The key opened before the deletion now refers to a removed key.
  EXPECT_EQ(b.values().error(), WIN32_ERROR_KEY_DELETED);
  // KEY_DELETED, distinct from FILE_NOT_FOUND, tells a stale handle apart from a path that never
  // existed.
  EXPECT_EQ(b.set_value("x", 1, bytes("x")).error(), WIN32_ERROR_KEY_DELETED);

  auto a = RegistryKey::open(RegistryRoot::CurrentUser, "A", KeyAccess::Read).value();
  EXPECT_THAT(a.subkey_names().value(), ElementsAre("Sibling"));
  // Recreating the removed path finds none of the old values.
  EXPECT_TRUE(create("A\\B\\C").values()->empty());

  // The root of a root key cannot be deleted, and its children survive the attempt.
  EXPECT_EQ(delete_key_tree(RegistryRoot::CurrentUser, "").error(), WIN32_ERROR_ACCESS_DENIED);
  EXPECT_THAT(RegistryKey::open(RegistryRoot::CurrentUser, "", KeyAccess::Read)->subkey_names().value(),
              ElementsAre("A"));
}

// One trailing backslash is accepted. A leading backslash, an empty segment, a lone backslash or a
// doubled trailing backslash gives BAD_PATHNAME, from open and create alike.
TEST_F(RegistryStoreTest, PathSyntax) {
  create("A\\B");
  EXPECT_TRUE(RegistryKey::open(RegistryRoot::CurrentUser, "A\\B\\", KeyAccess::Read).has_value());
  for (const char* bad : {"\\A", "A\\\\B", "\\", "A\\\\"}) {
    EXPECT_EQ(RegistryKey::open(RegistryRoot::CurrentUser, bad, KeyAccess::Read).error(), WIN32_ERROR_BAD_PATHNAME) << bad;
    EXPECT_EQ(RegistryKey::create(RegistryRoot::CurrentUser, bad).error(), WIN32_ERROR_BAD_PATHNAME) << bad;
  }
}

TEST_F(RegistryStoreTest, UnusableStoreFiles) {
  // A store path through a regular file cannot be created; reading it finds an empty registry.
  std::ofstream(dir_ / "plain") << "x";
  env_.set("QUORVANE_REGISTRY", (dir_ / "plain" / "registry.db").string());
  // Creation fails because no directory can be made under a regular file. The test checks only
  // that it fails, not with which code.
  EXPECT_FALSE(RegistryKey::create(RegistryRoot::CurrentUser, "K").has_value());
  // A read of the root still succeeds, as it does against a missing store.
  EXPECT_TRUE(RegistryKey::open(RegistryRoot::CurrentUser, "", KeyAccess::Read).has_value());

  // 4096 bytes that are not a database: the store reports REGISTRY_CORRUPT to readers and writers
  // and does not replace the file.
  std::ofstream(dir_ / "garbage.db") << std::string(4096, 'g');
  env_.set("QUORVANE_REGISTRY", (dir_ / "garbage.db").string());
  EXPECT_EQ(RegistryKey::open(RegistryRoot::CurrentUser, "", KeyAccess::Read).error(), WIN32_ERROR_REGISTRY_CORRUPT);
  EXPECT_EQ(RegistryKey::create(RegistryRoot::CurrentUser, "K").error(), WIN32_ERROR_REGISTRY_CORRUPT);
}

// chattr +i makes the file immutable where the file system supports it; otherwise the test is
// skipped.
TEST_F(RegistryStoreTest, ImmutableStoreRefusesWrites) {
  create("K").set_value("v", 1, bytes("x")).value();
  if (std::system(("chattr +i " + store_.string() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "chattr +i is not available here";
  auto status = RegistryKey::open(RegistryRoot::CurrentUser, "K", KeyAccess::Write);
  // Either opening for Write or setting the value may be the step that refuses.
  const bool refused = !status || !status->set_value("v", 1, bytes("y"));
  // The attribute is cleared before any expectation, so the temporary tree can still be removed
  // even when the test fails.
  std::system(("chattr -i " + store_.string()).c_str());
  EXPECT_TRUE(refused);
  EXPECT_EQ(RegistryKey::open(RegistryRoot::CurrentUser, "K", KeyAccess::Read)->query_value("v")->data, bytes("x"));
}

// Four forked writers each make their own subkey and 25 values while the parent holds an open key.
TEST_F(RegistryStoreTest, ProcessesSeeEachOthersWrites) {
  auto reader = create("Shared");
  reader.set_value("first", 1, bytes("1")).value();
  // Several writer processes at once: the busy timeout lets every change through.
  std::vector<pid_t> children;
  for (int child = 0; child < 4; ++child) {
    // After fork, only the child runs the block below.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < 25 && ok; ++i) {
        // Creating a key that already exists opens it, so each loop pass reuses P<child>.
        auto key = RegistryKey::create(RegistryRoot::CurrentUser, "Shared\\P" + std::to_string(child));
        ok = key && key->set_value("v" + std::to_string(i), 4, std::vector<uint8_t>{uint8_t(i)});
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child counts as successful only when it exits normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The key opened before the children wrote sees their keys and values.
  EXPECT_THAT(reader.subkey_names().value(), ElementsAre("P0", "P1", "P2", "P3"));
  for (int child = 0; child < 4; ++child) {
    auto key = RegistryKey::open(RegistryRoot::CurrentUser, "Shared\\P" + std::to_string(child), KeyAccess::Read);
    EXPECT_EQ(key->values()->size(), 25u);
  }
}

// A side file SQLite would open, write, cut or delete beside the store: a FIFO (opened for reading
// it waits for a writer that never comes), a link or a second name of another file. Reads and
// writes alike are refused at once, nothing is written through it, and the store is as it was
// once it is gone.
TEST_F(RegistryStoreTest, ASideFileThatIsAFifoALinkOrASecondNameRefusesTheStoreAtOnce) {
  create("K").set_value("v", 1, bytes("x")).value();
  const fs::path outside = dir_ / "outside.txt";
  const std::string precious = "contenu d'un autre fichier\n";
  enum class Kind { Fifo, Link, SecondName };
  // Both side-file names are tried: the rollback journal and the write-ahead log.
  for (const char* suffix : {"-journal", "-wal"}) {
    for (const Kind kind : {Kind::Fifo, Kind::Link, Kind::SecondName}) {
      SCOPED_TRACE(std::string(suffix) + (kind == Kind::Fifo ? " FIFO" : kind == Kind::Link ? " link" : " second name"));
      const fs::path side = store_.string() + suffix;
      // The outside file is rewritten each pass, so the later content check sees only this pass's
      // effect.
      std::ofstream(outside) << precious;
      fs::remove(side);  // the emptied journal kept between transactions
      if (kind == Kind::Fifo) {
        // Mode 0600; the FIFO never gets a writer.
        ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
      } else if (kind == Kind::Link) {
        fs::create_symlink(outside, side);
      } else {
        fs::create_hard_link(outside, side);
      }
      // codes holds 0 for success or the error code, in the order read, create, delete.
      const auto codes = qv::testing_support::without_blocking(
          [] {
            std::vector<uint32_t> got;
            const auto read = RegistryKey::open(RegistryRoot::CurrentUser, "K", KeyAccess::Read);
            got.push_back(read ? 0 : read.error());
            const auto written = RegistryKey::create(RegistryRoot::CurrentUser, "K\\New");
            got.push_back(written ? 0 : written.error());
            const auto removed = delete_key_tree(RegistryRoot::CurrentUser, "K");
            got.push_back(removed ? 0 : removed.error());
            return got;
          },
          side);
      // Even the plain read is refused, and every operation fails with the same CANT_OPEN.
      EXPECT_THAT(codes, ElementsAre(WIN32_ERROR_CANT_OPEN, WIN32_ERROR_CANT_OPEN, WIN32_ERROR_CANT_OPEN));
      struct stat st {};
      ASSERT_EQ(::lstat(side.c_str(), &st), 0);
      // The side file keeps its type: it is neither replaced nor removed by the refused calls.
      EXPECT_EQ(st.st_mode & S_IFMT, kind == Kind::Fifo ? S_IFIFO : kind == Kind::Link ? S_IFLNK : S_IFREG);
      if (kind != Kind::Fifo) {
        // Nothing was written through the link or the second name. A FIFO has no outside target to
        // check.
        EXPECT_EQ(qv::testing_support::slurp(outside), precious);
      }
      fs::remove(side);
      auto key = RegistryKey::open(RegistryRoot::CurrentUser, "K", KeyAccess::Read);
      ASSERT_TRUE(key.has_value());
      // With the side file gone, the store shows that the refused create added no "K\\New" and the
      // refused delete left K and its value in place.
      EXPECT_EQ(key->query_value("v")->data, bytes("x"));
      EXPECT_TRUE(key->subkey_names()->empty());
    }
  }
}

// A Win32 code keeps its low 16 bits under 0x80070000, so 2 gives 0x80070002 and 0x12345 gives
// 0x80072345. Zero and values that are negative as signed numbers pass unchanged.
TEST(RegistryErrorText, HresultsAndMessages) {
  EXPECT_EQ(hresult_from_win32(2), 0x80070002u);
  EXPECT_EQ(hresult_from_win32(0x12345), 0x80072345u);
  EXPECT_EQ(hresult_from_win32(0), 0u);
  EXPECT_EQ(hresult_from_win32(-5), static_cast<uint32_t>(-5));
  // A known code gives the system text followed by the hex code in parentheses. An unknown one,
  // such as 0x8007270F or a non-Win32 HRESULT, gives the hex code alone.
  EXPECT_EQ(hresult_text(0x80070002u), "The system cannot find the file specified. (0x80070002)");
  EXPECT_EQ(hresult_text(0x80070005u), "Access is denied. (0x80070005)");
  EXPECT_EQ(hresult_text(0x8007000Du), "The data is invalid. (0x8007000D)");
  EXPECT_EQ(hresult_text(0x8007270Fu), "0x8007270F");
  EXPECT_EQ(hresult_text(0x80004005u), "0x80004005");
}

}  // namespace
}  // namespace qv::platform
