/*
 * Tests protect and unprotect, which turn bytes into a blob and back with a master key file that
 * protect creates on first use. The key is kept in a Quorvane folder under XDG_CONFIG_HOME, or
 * under HOME/.config when that variable is unset. The fixture points XDG_CONFIG_HOME at a config
 * folder in the temporary tree, and tests stand in for other users by pointing it elsewhere with
 * ScopedEnv. The checks cover round trips, the key file's mode and size, that the key is reused
 * and never replaced, and that damaged blobs, damaged keys and planted keys are refused.
 */
#include "platform/protect.h"

#include <gtest/gtest.h>

#include "test_env.h"
#include "test_files.h"
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace fs = std::filesystem;
using qv::platform::protect;
using qv::platform::unprotect;

namespace {

using qv::testing_support::ScopedEnv;
using qv::testing_support::slurp;

class ProtectTest : public qv::testing_support::TempTreeTest {
 protected:
  // The path where protect is expected to keep the key, under the config folder that the fixture
  // sets.
  fs::path master_key() const { return root_ / "config" / "Quorvane" / "master.key"; }

  ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").string()};
};

// Empty, one-byte, binary, NUL-bearing and 100000-byte inputs all round-trip, and every blob is
// longer than its input. The key file ends up 32 bytes long, mode 0600, with one link, in a folder
// of mode 0700, and that folder holds the key alone.
TEST_F(ProtectTest, RoundTripsAndCreatesAPrivateMasterKey) {
  for (const std::string& data : {std::string(), std::string("x"), std::string(32, '\xA5'),
                                 std::string("\0with\0nuls", 10), std::string(100000, 'q')}) {
    auto blob = protect(data);
    ASSERT_TRUE(blob) << blob.error().message;
    EXPECT_GT(blob->size(), data.size());
    auto back = unprotect(*blob);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, data);
  }
  struct stat st {};
  ASSERT_EQ(::stat(master_key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(::stat(master_key().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing else is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(master_key().parent_path()), fs::directory_iterator()), 1);
}

// Two blobs of the same data differ while the key stays the same, and the plain text does not show
// in the blob.
TEST_F(ProtectTest, MasterKeyIsKeptAcrossCallsAndBlobsDiffer) {
  auto first = protect("secret");
  ASSERT_TRUE(first);
  const std::string master = slurp(master_key());
  auto second = protect("secret");
  ASSERT_TRUE(second);
  EXPECT_EQ(slurp(master_key()), master);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->find("secret"), std::string::npos);
  EXPECT_TRUE(unprotect(*first));
}

// Another XDG_CONFIG_HOME gives another key, so a blob made under the first key fails to open
// under the second.
TEST_F(ProtectTest, AnotherUsersBlobDoesNotOpen) {
  auto blob = protect("secret");
  ASSERT_TRUE(blob);
  ScopedEnv other("XDG_CONFIG_HOME", (root_ / "other-user").string());
  ASSERT_TRUE(protect("theirs"));  // gives the other user a master key of their own
  EXPECT_FALSE(unprotect(*blob));
}

// unprotect never creates a key: with none present it fails with the ENOENT text, and the config
// folder is still absent afterwards.
TEST_F(ProtectTest, MissingMasterKeyFailsAndCreatesNothing) {
  auto blob = protect("secret");
  ASSERT_TRUE(blob);
  ScopedEnv other("XDG_CONFIG_HOME", (root_ / "fresh").string());
  auto back = unprotect(*blob);
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().message.find("No such file or directory"), std::string::npos)
      << back.error().message;
  EXPECT_FALSE(fs::exists(root_ / "fresh"));
}

// Blobs that are empty, truncated, extended or forged fail, and so do copies with one bit flipped
// at offset 0, 9, 25 or the last byte.
TEST_F(ProtectTest, DamagedBlobsDoNotOpen) {
  auto blob = protect("some secret bytes");
  ASSERT_TRUE(blob);
  std::vector<std::string> damaged = {std::string(), blob->substr(0, 20), blob->substr(0, blob->size() - 1),
                                      *blob + "x", "QVPROT01" + std::string(40, '\0')};
  for (size_t i : {size_t{0}, size_t{9}, size_t{25}, blob->size() - 1}) {
    std::string flipped = *blob;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    damaged.push_back(flipped);
  }
  for (const std::string& bad : damaged) EXPECT_FALSE(unprotect(bad)) << bad.size();
}

// A key file of the wrong length makes both calls fail, and protect leaves that file as it is.
TEST_F(ProtectTest, DamagedMasterKeyIsRefused) {
  auto blob = protect("secret");
  ASSERT_TRUE(blob);
  ASSERT_TRUE(qv::platform::write_file(master_key(), "short"));
  EXPECT_FALSE(unprotect(*blob));
  EXPECT_FALSE(protect("more"));  // never silently replaced: old blobs would be lost
  EXPECT_EQ(slurp(master_key()), "short");
}

// The master key is a file of its own: a second name, a link or a FIFO in its place is refused
// with its path, never read as the key (32 planted bytes would make every blob readable to whoever
// planted them) and never replaced.
TEST_F(ProtectTest, AMasterKeyThatIsNotAFileOfItsOwnIsRefused) {
  // planted holds 32 bytes, and each case puts a second name, a symlink or a FIFO at the key's
  // path. Both calls must fail with a message holding the key path followed by the case's text,
  // leave planted unchanged and add nothing to the folder.
  const fs::path planted = root_ / "planted";
  const struct {
    const char* what;
    void (*make)(const fs::path& planted, const fs::path& key);
    const char* text;
  } cases[] = {
      {"second name", [](const fs::path& p, const fs::path& k) { fs::create_hard_link(p, k); },
       ": clé maîtresse refusée : elle porte un second nom (lien physique)"},
      {"link", [](const fs::path& p, const fs::path& k) { fs::create_symlink(p, k); },
       ": clé maîtresse refusée : lien ou autre montage (jamais suivi)"},
      {"FIFO", [](const fs::path&, const fs::path& k) { ASSERT_EQ(::mkfifo(k.c_str(), 0600), 0); },
       ": clé maîtresse refusée : ce n'est pas un fichier ordinaire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a key folder that is empty.
    fs::remove_all(master_key().parent_path());
    fs::create_directories(master_key().parent_path());
    ASSERT_TRUE(qv::platform::write_file(planted, std::string(32, 'k')));
    c.make(planted, master_key());
    for (const auto& result : {protect("secret"), unprotect("QVPROT01" + std::string(40, '\0'))}) {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().message.find(master_key().string() + c.text), std::string::npos)
          << result.error().message;
    }
    EXPECT_EQ(slurp(planted), std::string(32, 'k'));
    EXPECT_EQ(std::distance(fs::directory_iterator(master_key().parent_path()), fs::directory_iterator()), 1);
  }
}

// With XDG_CONFIG_HOME unset, the key goes under HOME/.config.
TEST_F(ProtectTest, FallsBackToHomeConfigWhenUnset) {
  ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", (root_ / "home").string());
  auto blob = protect("secret");
  ASSERT_TRUE(blob) << blob.error().message;
  EXPECT_TRUE(fs::exists(root_ / "home" / ".config" / "Quorvane" / "master.key"));
  EXPECT_TRUE(unprotect(*blob));
}

// A config path beneath a regular file makes protect fail with the ENOTDIR text.
TEST_F(ProtectTest, UnusableConfigFolderFailsProtect) {
  ASSERT_TRUE(qv::platform::write_file(root_ / "plain-file", "x"));
  ScopedEnv bad("XDG_CONFIG_HOME", (root_ / "plain-file" / "config").string());
  auto blob = protect("secret");
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().message.find("Not a directory (os error 20)"), std::string::npos)
      << blob.error().message;
}

}  // namespace
