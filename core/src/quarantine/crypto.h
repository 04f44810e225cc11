// Payload sealing (AES-256-GCM), the payload key and its key file, and SHA-256 digests.
// Sealed payload layout: 12-byte random nonce, ciphertext, 16-byte tag (n + 28 bytes); the
// associated data is the entry's original path. Every function here keeps no shared state and
// may be called from worker threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/folder.h"

namespace qv {

inline constexpr size_t KEY_SIZE = 32;
inline constexpr size_t NONCE_SIZE = 12;
inline constexpr size_t TAG_SIZE = 16;
inline constexpr size_t SEAL_OVERHEAD = NONCE_SIZE + TAG_SIZE;
// Largest plaintext AES-GCM accepts under one nonce: 2^36 - 32 bytes.
inline constexpr uint64_t MAX_PLAINTEXT = (uint64_t{1} << 36) - 32;

// The AES-256 payload key. Wiped from memory when destroyed; never print or store it in clear.
struct QuarantineKey {
  std::array<uint8_t, KEY_SIZE> bytes{};

  QuarantineKey() = default;
  QuarantineKey(const QuarantineKey&) = default;
  QuarantineKey& operator=(const QuarantineKey&) = default;
  ~QuarantineKey();
};

Result<std::string> encrypt_payload(const QuarantineKey& key, std::string_view plaintext,
                                    std::string_view aad);
Result<std::string> decrypt_payload(const QuarantineKey& key, std::string_view sealed,
                                    std::string_view aad);

// Seals a payload piece by piece in bounded memory, with the plaintext's SHA-256 taken in the
// same pass. Output: nonce(), then every update()'s bytes in order, then finish()'s tag; the
// result opens with decrypt_payload like a whole-buffer seal.
class PayloadSealer {
 public:
  struct Tail {
    std::string tag;     // 16 bytes, the last part of the payload
    std::string sha256;  // digest text of all the plaintext given to update()
    uint64_t plaintext_bytes = 0;
  };

  // Draws the nonce.
  static Result<PayloadSealer> start(const QuarantineKey& key, std::string_view aad);
  PayloadSealer(PayloadSealer&&) noexcept;
  PayloadSealer& operator=(PayloadSealer&&) noexcept;
  ~PayloadSealer();

  // The 12 bytes that begin the payload.
  std::string_view nonce() const;
  // The ciphertext of `plaintext`, same length.
  Result<std::string> update(std::string_view plaintext);
  Result<Tail> finish();

 private:
  struct State;
  explicit PayloadSealer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Opens a payload piece by piece: feed the sealed bytes in any cuts (nonce and tag included).
// The plaintext that update() returns is UNVERIFIED until finish() succeeds; on failure the
// caller must discard everything it got.
class PayloadOpener {
 public:
  static Result<PayloadOpener> start(const QuarantineKey& key, std::string_view aad);
  PayloadOpener(PayloadOpener&&) noexcept;
  PayloadOpener& operator=(PayloadOpener&&) noexcept;
  ~PayloadOpener();

  Result<std::string> update(std::string_view sealed);
  // Checks the tag; the same error texts as decrypt_payload.
  Status finish();

 private:
  struct State;
  explicit PayloadOpener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A payload file's plain text, handed out piece by piece as a reader asks for it: opened through
// `opener` when the payload is sealed (null: read as it is). 0 at the end of the file.
class PayloadText {
 public:
  PayloadText(platform::File& payload, PayloadOpener* opener);
  Result<size_t> operator()(std::span<char> room);

 private:
  platform::File& payload_;
  PayloadOpener* opener_;
  std::string chunk_;
  std::string pending_;
  size_t pending_at_ = 0;
};

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The same digest taken over pieces given one after another.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  ~Sha256Stream();
  void update(std::string_view bytes);
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// Digest of a file's content, read in 8192-byte blocks; the system's error on failure.
Result<std::string> sha256_file(const std::filesystem::path& path);
// The same for an open file, from where it stands to its end.
Result<std::string> sha256_file(platform::File& file);

// Loads the key from <folder>/key.bin, never through a link: a protected blob, or 32 plain bytes
// (then replaced protected, failure ignored). A file that is there but yields no key, or cannot
// be read, is an error and left alone; a new key is made only when there is none, and placed
// without replacing, so two processes making the first key at once end up with the same one.
Result<QuarantineKey> load_or_create_key(const platform::Folder& folder);
// The same for a folder of the data folder, made when missing.
Result<QuarantineKey> load_or_create_key(const std::filesystem::path& folder);
// Creates the parent folders, writes the protected key (never in clear), marks it read-only.
Status save_key(const std::filesystem::path& path, const QuarantineKey& key);

}  // namespace qv
