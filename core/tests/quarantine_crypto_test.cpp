/*
 * Tests the quarantine crypto layer: whole-buffer sealing, the streaming sealer and opener,
 * SHA-256 digests of buffers and files, and the key file loaded or created in a folder. The tests
 * pin down the sealed layout: a 12-byte nonce, a ciphertext as long as the plaintext, then a tag,
 * for 28 bytes of overhead. The path passed alongside is bound into the seal. CryptoTest points
 * XDG_CONFIG_HOME into the temporary tree, where key protection depends on it, and clears any
 * immutable flag it set so the tree can be removed.
 */
#include "quarantine/crypto.h"

#include <gtest/gtest.h>

#include "test_env.h"
#include "test_files.h"
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/protect.h"

namespace fs = std::filesystem;
using namespace qv;

namespace {

using qv::testing_support::ScopedEnv;

// The exact texts compared below: TOO_SHORT for input shorter than the 12-byte nonce, and
// INTEGRITY for everything else that fails to open.
const std::string TOO_SHORT = "données chiffrées trop courtes / corrompues";
const std::string INTEGRITY = "déchiffrement/intégrité échoué : aead::Error";

using qv::testing_support::slurp;

// Builds a deterministic key where byte i is seed + 7i modulo 256, so seed 1 gives 1, 8, 15, and
// different seeds give different keys.
QuarantineKey key_of(uint8_t seed) {
  QuarantineKey key;
  for (size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return key;
}

// Gives the raw key bytes as a string, used both to write a plain key file and to check that a
// stored file never contains the key in clear.
std::string key_text(const QuarantineKey& key) {
  return std::string(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
}

// Deterministic filler where byte i is (31i + 7) & 0xFF, for example 7, 38, 69, so any length can
// be rebuilt and compared.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xFF);
  return s;
}

class CryptoTest : public qv::testing_support::TempTreeTest {
 protected:
  void TearDown() override {
    // Clears the immutable flag on every file marked, ignoring failures, since such files block
    // the removal of the temporary tree.
    for (const fs::path& p : immutable_) (void)std::system(("chattr -i '" + p.string() + "' 2>/dev/null").c_str());
  }
  // Makes the file refuse writes even to root; false when the file system cannot.
  bool make_immutable(const fs::path& p) {
    if (std::system(("chattr +i '" + p.string() + "' 2>/dev/null").c_str()) != 0) return false;
    immutable_.push_back(p);
    return true;
  }

  // Sets XDG_CONFIG_HOME for every CryptoTest, so protection works from a folder inside the
  // temporary tree.
  ScopedEnv config_{"XDG_CONFIG_HOME", (root_ / "config").string()};
  std::vector<fs::path> immutable_;
};

// ---- whole-buffer seal and open ----

TEST(PayloadTest, RoundTripsWithTwentyEightBytesOverhead) {
  const QuarantineKey key = key_of(1);
  // The sizes cover empty input, values on either side of 16, and one beyond 65536.
  for (size_t n : {0, 1, 15, 16, 17, 1000, 65539}) {
    const std::string plain = pattern(n);
    auto sealed = encrypt_payload(key, plain, "C:\\Users\\u\\a.txt");
    ASSERT_TRUE(sealed) << sealed.error().message;
    // The 28 bytes are the 12-byte nonce plus a 16-byte tag.
    EXPECT_EQ(sealed->size(), n + 28);
    auto opened = decrypt_payload(key, *sealed, "C:\\Users\\u\\a.txt");
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(*opened, plain);
  }
}

TEST(PayloadTest, ShortInputsGiveTheirTexts) {
  const QuarantineKey key = key_of(1);
  // Input of 0 to 11 bytes lacks a whole nonce and gives TOO_SHORT; input of 12 to 27 bytes gets
  // past that check but fails as INTEGRITY.
  for (size_t n = 0; n < 28; ++n) {
    auto opened = decrypt_payload(key, std::string(n, '\x11'), "p");
    ASSERT_FALSE(opened) << n;
    EXPECT_EQ(opened.error().message, n < 12 ? TOO_SHORT : INTEGRITY) << n;
  }
}

TEST(PayloadTest, WrongKeyOtherPathOrAnyAlteredByteFails) {
  const QuarantineKey key = key_of(1);
  auto sealed = encrypt_payload(key, "payload bytes", "/a/b");
  ASSERT_TRUE(sealed);
  struct Case {
    std::string name;
    QuarantineKey key;
    std::string sealed;
    std::string aad;
  };
  std::vector<Case> cases = {{"other key", key_of(2), *sealed, "/a/b"},
                             {"other path", key, *sealed, "/a/c"},
                             {"empty path", key, *sealed, ""},
                             {"cut tag", key, sealed->substr(0, sealed->size() - 1), "/a/b"},
                             {"extra byte", key, *sealed + "x", "/a/b"}};
  // Flips the top bit of each byte in turn, so the nonce, the body and the tag are each altered
  // once.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string flipped = *sealed;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x80);
    cases.push_back({"flip " + std::to_string(i), key, flipped, "/a/b"});
  }
  for (const Case& c : cases) {
    auto opened = decrypt_payload(c.key, c.sealed, c.aad);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().message, INTEGRITY) << c.name;
  }
}

TEST(PayloadTest, SameInputSealsDifferently) {
  const QuarantineKey key = key_of(3);
  auto a = encrypt_payload(key, "same", "p");
  auto b = encrypt_payload(key, "same", "p");
  ASSERT_TRUE(a && b);
  // Two seals of the same input start with different 12-byte nonces, so their outputs differ.
  EXPECT_NE(a->substr(0, 12), b->substr(0, 12));
  EXPECT_NE(*a, *b);
}

// ---- streaming ----

TEST(PayloadStreamTest, SealerOutputOpensWholeAndDigestMatches) {
  const QuarantineKey key = key_of(4);
  const std::string plain = pattern(50000);
  // Neither 7 nor 8192 divides 50000, so the last chunk is shorter; a cut of 1 feeds single bytes
  // and 50000 feeds everything at once.
  for (size_t cut : {size_t{1}, size_t{7}, size_t{8192}, size_t{50000}}) {
    auto sealer = PayloadSealer::start(key, "/data/big.bin");
    ASSERT_TRUE(sealer);
    // The output is assembled as the nonce, then each update's chunk, then the tag, which is the
    // layout decrypt_payload reads.
    std::string sealed(sealer->nonce());
    for (size_t at = 0; at < plain.size(); at += cut) {
      auto chunk = sealer->update(std::string_view(plain).substr(at, cut));
      ASSERT_TRUE(chunk);
      sealed += *chunk;
    }
    auto tail = sealer->finish();
    ASSERT_TRUE(tail);
    sealed += tail->tag;
    // finish also reports the plaintext's digest and length, gathered during the updates.
    EXPECT_EQ(tail->sha256, sha256_hex(plain));
    EXPECT_EQ(tail->plaintext_bytes, plain.size());
    EXPECT_EQ(sealed.size(), plain.size() + 28);
    auto opened = decrypt_payload(key, sealed, "/data/big.bin");
    ASSERT_TRUE(opened) << cut;
    EXPECT_EQ(*opened, plain);
  }
}

TEST(PayloadStreamTest, EmptyStreamSealsToTwentyEightBytes) {
  const QuarantineKey key = key_of(4);
  auto sealer = PayloadSealer::start(key, "p");
  ASSERT_TRUE(sealer);
  auto tail = sealer->finish();
  ASSERT_TRUE(tail);
  // With no update at all, the seal is only the 12-byte nonce plus the tag.
  const std::string sealed = std::string(sealer->nonce()) + tail->tag;
  EXPECT_EQ(sealed.size(), 28u);
  EXPECT_EQ(tail->sha256, sha256_hex(""));
  auto opened = decrypt_payload(key, sealed, "p");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

// Opens `sealed` through a PayloadOpener fed in pieces of `cut` bytes.
Result<std::string> open_streamed(const QuarantineKey& key, std::string_view sealed,
                                  std::string_view aad, size_t cut) {
  // Returns the first error from start, an update or finish, so a bad seal fails at whichever step
  // detects it.
  QV_ASSIGN_OR_RETURN(PayloadOpener opener, PayloadOpener::start(key, aad));
  std::string plain;
  for (size_t at = 0; at < sealed.size(); at += cut) {
    QV_ASSIGN_OR_RETURN(const std::string part, opener.update(sealed.substr(at, cut)));
    plain += part;
  }
  QV_RETURN_IF_ERROR(opener.finish());
  return plain;
}

TEST(PayloadStreamTest, OpenerReadsWholeBufferSealsInAnyCuts) {
  const QuarantineKey key = key_of(5);
  for (size_t n : {0, 1, 16, 17, 40000}) {
    const std::string plain = pattern(n);
    auto sealed = encrypt_payload(key, plain, "/x");
    ASSERT_TRUE(sealed);
    // Cuts of 12 and 16 line up with the nonce and tag sizes, 5 and 17 straddle them, and the last
    // feeds the whole seal at once.
    for (size_t cut : {size_t{1}, size_t{5}, size_t{12}, size_t{16}, size_t{17}, size_t{4096}, sealed->size()}) {
      auto opened = open_streamed(key, *sealed, "/x", cut);
      ASSERT_TRUE(opened) << n << "/" << cut << ": " << opened.error().message;
      EXPECT_EQ(*opened, plain) << n << "/" << cut;
    }
  }
}

TEST(PayloadStreamTest, OpenerRefusesWhatDecryptRefuses) {
  const QuarantineKey key = key_of(6);
  auto sealed = encrypt_payload(key, pattern(3000), "/x");
  ASSERT_TRUE(sealed);
  std::string flipped_body = *sealed, flipped_tag = *sealed;
  // Alters one bit inside the body at byte 100, and one bit inside the tag three bytes from the
  // end.
  flipped_body[100] ^= 1;
  flipped_tag[sealed->size() - 3] ^= 1;
  struct Case {
    std::string name;
    QuarantineKey key;
    std::string sealed;
    std::string aad;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", key, "", "/x", TOO_SHORT},
      {"11 bytes", key, sealed->substr(0, 11), "/x", TOO_SHORT},
      {"12 bytes", key, sealed->substr(0, 12), "/x", INTEGRITY},
      {"27 bytes", key, sealed->substr(0, 27), "/x", INTEGRITY},
      {"body flipped", key, flipped_body, "/x", INTEGRITY},
      {"tag flipped", key, flipped_tag, "/x", INTEGRITY},
      {"other key", key_of(7), *sealed, "/x", INTEGRITY},
      {"other path", key, *sealed, "/y", INTEGRITY},
  };
  for (const Case& c : cases) {
    // Each case runs both byte by byte and in 1000-byte pieces, and must give the same message
    // either way.
    for (size_t cut : {size_t{1}, size_t{1000}}) {
      auto opened = open_streamed(c.key, c.sealed, c.aad, cut);
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().message, c.error) << c.name;
    }
  }
}

// ---- digests ----

TEST(DigestTest, KnownVectors) {
  // Well-known SHA-256 test inputs, including the empty string and one million 'a' characters.
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(sha256_hex(c.input), c.digest);
}

TEST_F(CryptoTest, FileDigestMatchesBufferDigest) {
  // Sizes on either side of 8192 check that reading a file in pieces gives the same digest as
  // hashing the whole buffer.
  for (size_t n : {0, 1, 8191, 8192, 8193, 50000}) {
    const fs::path file = root_ / ("f" + std::to_string(n));
    const std::string content = pattern(n);
    ASSERT_TRUE(platform::write_file(file, content));
    auto digest = sha256_file(file);
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, sha256_hex(content)) << n;
  }
}

TEST_F(CryptoTest, FileDigestGivesSystemErrors) {
  ASSERT_TRUE(platform::write_file(root_ / "plain", "x"));
  struct Case {
    fs::path path;
    std::string error;
  };
  // An opening names its path; a read of a file already open (a folder opens) has none to name.
  for (const Case& c : {Case{root_ / "missing", (root_ / "missing").string() + ": No such file or directory (os error 2)"},
                        Case{root_ / "plain" / "under", (root_ / "plain" / "under").string() + ": Not a directory (os error 20)"},
                        Case{root_, "Is a directory (os error 21)"}}) {
    auto digest = sha256_file(c.path);
    ASSERT_FALSE(digest) << c.path;
    EXPECT_EQ(digest.error().message, c.error);
  }
}

// ---- key file ----

TEST_F(CryptoTest, MissingKeyFileIsCreatedProtectedReadOnlyAndStable) {
  // Neither folder exists yet; load_or_create_key creates them along with the key.
  const fs::path folder = root_ / "quarantine" / "deeper";
  auto first = load_or_create_key(folder);
  ASSERT_TRUE(first) << first.error().message;
  const fs::path file = folder / "key.bin";
  ASSERT_TRUE(platform::metadata(file));
  EXPECT_TRUE(platform::metadata(file)->is_readonly());
  const std::string stored = slurp(file);
  // The stored file is longer than the raw key and never contains it, so the key is kept only in
  // protected form.
  EXPECT_GT(stored.size(), 32u);
  EXPECT_EQ(stored.find(key_text(*first)), std::string::npos);  // never in clear
  auto second = load_or_create_key(folder);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, first->bytes);
  // A second load reads the existing key and leaves the file byte for byte as it was.
  EXPECT_EQ(slurp(file), stored);
}

// A key file holding the raw key in clear is accepted, then replaced with its protected form and
// marked read-only.
TEST_F(CryptoTest, PlainKeyIsUsedAndRewrittenProtected) {
  const fs::path file = root_ / "key.bin";
  const QuarantineKey plain = key_of(9);
  ASSERT_TRUE(platform::write_file(file, key_text(plain)));
  auto key = load_or_create_key(root_);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(key->bytes, plain.bytes);
  const std::string stored = slurp(file);
  EXPECT_GT(stored.size(), 32u);
  EXPECT_EQ(stored.find(key_text(plain)), std::string::npos);
  EXPECT_TRUE(platform::metadata(file)->is_readonly());
  auto again = load_or_create_key(root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, plain.bytes);
}

TEST_F(CryptoTest, PlainKeyThatCannotBeRewrittenIsUsedAsItIs) {
  const fs::path file = root_ / "key.bin";
  const QuarantineKey plain = key_of(10);
  ASSERT_TRUE(platform::write_file(file, key_text(plain)));
  // With the file immutable, the rewrite to protected form fails, yet the clear key is still
  // returned on each round and the file is unchanged.
  if (!make_immutable(file)) GTEST_SKIP() << "chattr +i not supported here";
  for (int round = 0; round < 2; ++round) {
    auto key = load_or_create_key(root_);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(key->bytes, plain.bytes);
    EXPECT_EQ(slurp(file), key_text(plain));
  }
}

TEST_F(CryptoTest, KeyFileThatYieldsNoKeyIsRefusedAndLeftAlone) {
  // A blob protected under another XDG_CONFIG_HOME, which this test's protection cannot open.
  auto foreign = [&] {
    ScopedEnv other("XDG_CONFIG_HOME", (root_ / "other-user").string());
    return platform::protect(std::string(32, '\x42'));
  }();
  ASSERT_TRUE(foreign);
  // Protected correctly under this test's protection, but the content inside is 31 bytes, so it
  // opens to no usable key.
  auto wrong_size = platform::protect(std::string(31, '\x42'));
  ASSERT_TRUE(wrong_size);
  struct Case {
    std::string name;
    std::string content;
    bool readonly;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},          {"garbage", "not a key", false},
      {"33 bytes", std::string(33, 'k'), false},  {"garbage read-only", std::string(100, 'g'), true},
      {"another user's blob", *foreign, false},   {"blob of 31 bytes", *wrong_size, false},
  };
  for (const Case& c : cases) {
    const fs::path folder = root_ / c.name;
    const fs::path file = folder / "key.bin";
    ASSERT_TRUE(platform::create_directories(folder));
    ASSERT_TRUE(platform::write_file(file, c.content));
    if (c.readonly) platform::set_readonly(file);
    // Two rounds show that a refusal neither replaces the file nor changes it, so the second call
    // is refused the same way.
    for (int round = 0; round < 2; ++round) {
      auto key = load_or_create_key(folder);
      ASSERT_FALSE(key) << c.name;
      EXPECT_NE(key.error().message.find("clé de quarantaine inutilisable"), std::string::npos);
    }
    EXPECT_EQ(slurp(file), c.content) << c.name;
    // The read-only flag stays exactly as the case set it.
    EXPECT_EQ(platform::metadata(file)->is_readonly(), c.readonly) << c.name;
  }
}

TEST_F(CryptoTest, UnreadableKeyFileGivesTheSaveError) {
  // A folder in place of key.bin cannot be read; the new key cannot be saved over it either.
  ASSERT_TRUE(platform::create_directories(root_ / "key.bin"));
  // The read fails, a fresh key is then made, and saving it over the folder fails; the message
  // reported is the save's.
  auto key = load_or_create_key(root_);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message,
            "enregistrement illisible : " + (root_ / "key.bin").string() + ": Is a directory (os error 21)");
}

TEST_F(CryptoTest, SaveKeyFailures) {
  const QuarantineKey key = key_of(11);
  ASSERT_TRUE(platform::write_file(root_ / "plain", "x"));
  // The parent of `q` is a plain file, so the error names the first path component that cannot be
  // a directory.
  auto under_file = save_key(root_ / "plain" / "q" / "key.bin", key);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, (root_ / "plain" / "q").string() + ": Not a directory (os error 20)");

  // No master key can be made: the key is not written at all rather than in clear.
  ScopedEnv broken("XDG_CONFIG_HOME", (root_ / "plain" / "config").string());
  // With XDG_CONFIG_HOME set under a plain file, protection cannot work, so save_key fails and
  // writes no file at all.
  auto unprotected = save_key(root_ / "q" / "key.bin", key);
  ASSERT_FALSE(unprotected);
  EXPECT_FALSE(fs::exists(root_ / "q" / "key.bin"));
  // Loading from a fresh folder fails the same way and leaves no key file behind.
  auto loaded = load_or_create_key(root_ / "q2");
  ASSERT_FALSE(loaded);
  EXPECT_FALSE(fs::exists(root_ / "q2" / "key.bin"));
}

TEST_F(CryptoTest, SaveKeyReplacesAWritableFileAndMarksItReadOnly) {
  const fs::path file = root_ / "key.bin";
  ASSERT_TRUE(platform::write_file(file, "old"));
  const QuarantineKey key = key_of(12);
  // The writable "old" file is replaced; unprotecting the new content gives back exactly the key's
  // bytes.
  ASSERT_TRUE(save_key(file, key));
  EXPECT_TRUE(platform::metadata(file)->is_readonly());
  auto opened = platform::unprotect(slurp(file));
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, key_text(key));
}

}  // namespace
