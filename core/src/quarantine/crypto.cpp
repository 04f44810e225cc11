/*
 * Seals payloads with AES-256-GCM, whole or as a stream, and reads them back, laying a sealed
 * payload out as a random nonce, then the ciphertext, then the tag. PayloadSealer also hashes the
 * plaintext with SHA-256 as it goes. PayloadOpener takes the nonce from the first bytes it is fed
 * and holds back the last tag's worth, since it cannot know where the stream ends. PayloadText
 * pulls a file through an optional opener in chunks. The SHA-256 helpers abort when OpenSSL fails,
 * and the key file is stored protected, made only when missing, and rewritten protected when found
 * in clear.
 */
#include "quarantine/crypto.h"

#include <algorithm>
#include <array>
#include <optional>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/fs.h"
#include "platform/protect.h"
#include "platform/random.h"
#include "quarantine/records.h"
#include "data_folder.h"
#include "text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The cipher's own short error text: fixed, carrying no detail about what failed.
constexpr std::string_view CIPHER_ERROR = "aead::Error";
// EVP counts lengths in int: feed it in slices well below that.
constexpr size_t EVP_SLICE = size_t{1} << 30;

// Every encryption or decryption failure gives the same fixed text, so a wrong key, a damaged
// payload and a failed context all read alike; only input shorter than a nonce gets its own
// message.
std::string encrypt_error() { return fmt::format("chiffrement échoué : {}", CIPHER_ERROR); }
std::string decrypt_error() { return fmt::format("déchiffrement/intégrité échoué : {}", CIPHER_ERROR); }
std::string too_short_error() { return "données chiffrées trop courtes / corrompues"; }

// Deleters for the OpenSSL contexts, so each early return in the helpers below frees what was
// made.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Views the same bytes as uint8_t for OpenSSL without copying them.
const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* bytes_of(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// A GCM context keyed, with its nonce and associated data already fed; null on failure.
CipherCtx gcm_start(bool encrypt, const QuarantineKey& key, const uint8_t* nonce,
                    std::string_view aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const int enc = encrypt ? 1 : 0;
  // The cipher is chosen with no key so the nonce length can be set before the key and nonce go
  // in; the second init keeps that cipher and length.
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(NONCE_SIZE),
                          nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce, enc) != 1) {
    return nullptr;
  }
  // Associated data goes in with a null output and in slices of EVP_SLICE: 3 GiB of it takes three
  // calls of 1 GiB each.
  for (size_t done = 0; done < aad.size();) {
    const size_t step = std::min(aad.size() - done, EVP_SLICE);
    int len = 0;
    if (EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes_of(aad) + done, static_cast<int>(step)) != 1) {
      return nullptr;
    }
    done += step;
  }
  return ctx;
}

// Runs `size` bytes through the context into `out` (same length: GCM is a stream mode).
bool gcm_update(EVP_CIPHER_CTX* ctx, const uint8_t* in, size_t size, uint8_t* out) {
  for (size_t done = 0; done < size;) {
    const size_t step = std::min(size - done, EVP_SLICE);
    int len = 0;
    // A count other than `step` is a failure, so a successful return means every byte of `out` was
    // written.
    if (EVP_CipherUpdate(ctx, out + done, &len, in + done, static_cast<int>(step)) != 1 ||
        static_cast<size_t>(len) != step) {
      return false;
    }
    done += step;
  }
  return true;
}

bool gcm_seal_tag(EVP_CIPHER_CTX* ctx, uint8_t* tag) {
  uint8_t rest[16];
  int len = 0;
  // GCM holds no output back, so a final that yields bytes counts as a failure as well; the tag is
  // read only after the final call.
  return EVP_EncryptFinal_ex(ctx, rest, &len) == 1 && len == 0 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_SIZE), tag) == 1;
}

bool gcm_check_tag(EVP_CIPHER_CTX* ctx, const uint8_t* tag) {
  // The tag is copied into a local buffer because the control call takes a writable pointer; the
  // caller's bytes stay untouched.
  uint8_t tag_copy[TAG_SIZE];
  std::copy(tag, tag + TAG_SIZE, tag_copy);
  uint8_t rest[16];
  int len = 0;
  // The expected tag must be set before the final call, which is where the comparison happens; a
  // mismatch makes it return something other than 1.
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_SIZE), tag_copy) == 1 &&
         EVP_DecryptFinal_ex(ctx, rest, &len) == 1 && len == 0;
}

// High nibble first, lower-case digits: a byte 0xA7 becomes "a7".
std::string hex_text(const uint8_t* digest, size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    text[2 * i] = DIGITS[digest[i] >> 4];
    text[2 * i + 1] = DIGITS[digest[i] & 0x0F];
  }
  return text;
}

MdCtx sha256_start() {
  MdCtx ctx(EVP_MD_CTX_new());
  // A context that fails to initialise is dropped, so callers only have to test for null.
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

// OpenSSL fails here only when it cannot allocate, which the rest of the program treats as fatal
// too; stopping beats handing out a wrong digest.
[[noreturn]] void digest_failed() { std::abort(); }

std::string sha256_finish(EVP_MD_CTX* ctx) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // The digest length comes from the final call, not from a constant.
  if (EVP_DigestFinal_ex(ctx, digest, &size) != 1) digest_failed();
  return hex_text(digest, size);
}

}  // namespace

// The key bytes are wiped when any QuarantineKey is destroyed, copies included.
QuarantineKey::~QuarantineKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

Result<std::string> encrypt_payload(const QuarantineKey& key, std::string_view plaintext,
                                    std::string_view aad) {
  // Checked before allocating, so an oversized plaintext costs no buffer.
  if (plaintext.size() > MAX_PLAINTEXT) return fail(encrypt_error());
  // One buffer holds all three parts: for 100 bytes of plaintext the ciphertext fills the 100
  // bytes after the nonce and the tag follows them.
  std::string sealed(plaintext.size() + SEAL_OVERHEAD, '\0');
  uint8_t* nonce = bytes_of(sealed);
  // Each call draws a fresh nonce for the same key.
  QV_RETURN_IF_ERROR(platform::secure_random(std::span<uint8_t>(nonce, NONCE_SIZE)));
  CipherCtx ctx = gcm_start(true, key, nonce, aad);
  if (!ctx || !gcm_update(ctx.get(), bytes_of(plaintext), plaintext.size(), nonce + NONCE_SIZE) ||
      !gcm_seal_tag(ctx.get(), nonce + NONCE_SIZE + plaintext.size())) {
    return fail(encrypt_error());
  }
  return sealed;
}

Result<std::string> decrypt_payload(const QuarantineKey& key, std::string_view sealed,
                                    std::string_view aad) {
  // Input too short to hold a nonce gets the corrupt-data message; input with a nonce but no room
  // for the rest gets the decryption message.
  if (sealed.size() < NONCE_SIZE) return fail(too_short_error());
  if (sealed.size() < SEAL_OVERHEAD) return fail(decrypt_error());
  const size_t size = sealed.size() - SEAL_OVERHEAD;
  const uint8_t* nonce = bytes_of(sealed);
  // The plaintext is written before the tag is checked; on any failure it is wiped so no unchecked
  // bytes leave this function.
  std::string plaintext(size, '\0');
  CipherCtx ctx = gcm_start(false, key, nonce, aad);
  if (!ctx || !gcm_update(ctx.get(), nonce + NONCE_SIZE, size, bytes_of(plaintext)) ||
      !gcm_check_tag(ctx.get(), nonce + NONCE_SIZE + size)) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return fail(decrypt_error());
  }
  return plaintext;
}

// ---- streaming seal ----

struct PayloadSealer::State {
  // The nonce is given out only by nonce(): update returns ciphertext alone and finish the tag, so
  // the caller places all three.
  std::string nonce;
  CipherCtx cipher;
  MdCtx digest;
  // Plaintext bytes so far, checked against MAX_PLAINTEXT across every update.
  uint64_t total = 0;
  // Once set, update and finish both fail.
  bool finished = false;
};

PayloadSealer::PayloadSealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
PayloadSealer::PayloadSealer(PayloadSealer&&) noexcept = default;
PayloadSealer& PayloadSealer::operator=(PayloadSealer&&) noexcept = default;
PayloadSealer::~PayloadSealer() = default;

Result<PayloadSealer> PayloadSealer::start(const QuarantineKey& key, std::string_view aad) {
  auto state = std::make_unique<State>();
  state->nonce.assign(NONCE_SIZE, '\0');
  QV_RETURN_IF_ERROR(platform::secure_random(std::span<uint8_t>(bytes_of(state->nonce), NONCE_SIZE)));
  state->cipher = gcm_start(true, key, bytes_of(state->nonce), aad);
  state->digest = sha256_start();
  if (!state->cipher || !state->digest) return fail(encrypt_error());
  return PayloadSealer(std::move(state));
}

std::string_view PayloadSealer::nonce() const { return state_->nonce; }

Result<std::string> PayloadSealer::update(std::string_view plaintext) {
  State& s = *state_;
  // Written as a subtraction so a large chunk cannot overflow the sum; total never exceeds
  // MAX_PLAINTEXT, so the subtraction cannot wrap.
  if (s.finished || plaintext.size() > MAX_PLAINTEXT - s.total) return fail(encrypt_error());
  std::string out(plaintext.size(), '\0');
  // The same plaintext goes to the cipher and the digest, so the recorded SHA-256 is of the
  // plaintext, not of the ciphertext.
  if (!gcm_update(s.cipher.get(), bytes_of(plaintext), plaintext.size(), bytes_of(out)) ||
      EVP_DigestUpdate(s.digest.get(), plaintext.data(), plaintext.size()) != 1) {
    return fail(encrypt_error());
  }
  s.total += plaintext.size();
  return out;
}

Result<PayloadSealer::Tail> PayloadSealer::finish() {
  State& s = *state_;
  if (s.finished) return fail(encrypt_error());
  // Marked finished before the tag is taken, so a failed finish cannot be tried again.
  s.finished = true;
  Tail tail;
  tail.tag.assign(TAG_SIZE, '\0');
  if (!gcm_seal_tag(s.cipher.get(), bytes_of(tail.tag))) return fail(encrypt_error());
  tail.sha256 = sha256_finish(s.digest.get());
  tail.plaintext_bytes = s.total;
  return tail;
}

// ---- streaming open ----

struct PayloadOpener::State {
  // Copied here and wiped as soon as the context is keyed, so the state holds no usable key after
  // that.
  QuarantineKey key;  // kept only until the nonce is complete
  std::string aad;
  std::string nonce;
  std::string held;  // the last bytes seen, up to one tag's worth: they may be the tag
  CipherCtx cipher;
  bool failed = false;
  bool finished = false;
};

PayloadOpener::PayloadOpener(std::unique_ptr<State> state) : state_(std::move(state)) {}
PayloadOpener::PayloadOpener(PayloadOpener&&) noexcept = default;
PayloadOpener& PayloadOpener::operator=(PayloadOpener&&) noexcept = default;
PayloadOpener::~PayloadOpener() = default;

// No cipher work yet: the nonce arrives with the first bytes fed to update.
Result<PayloadOpener> PayloadOpener::start(const QuarantineKey& key, std::string_view aad) {
  auto state = std::make_unique<State>();
  state->key = key;
  state->aad.assign(aad);
  return PayloadOpener(std::move(state));
}

Result<std::string> PayloadOpener::update(std::string_view sealed) {
  State& s = *state_;
  if (s.failed || s.finished) return fail(decrypt_error());
  // The nonce may span several calls; a first call shorter than a nonce returns an empty string
  // and keeps what it got.
  if (s.nonce.size() < NONCE_SIZE) {
    const size_t take = std::min(NONCE_SIZE - s.nonce.size(), sealed.size());
    s.nonce.append(sealed.substr(0, take));
    sealed.remove_prefix(take);
    if (s.nonce.size() < NONCE_SIZE) return std::string();
    // The key is wiped whether or not the context could be made.
    s.cipher = gcm_start(false, s.key, bytes_of(s.nonce), s.aad);
    OPENSSL_cleanse(s.key.bytes.data(), s.key.bytes.size());
    if (!s.cipher) {
      s.failed = true;
      return fail(decrypt_error());
    }
  }
  std::string out;
  const auto decrypt = [&](std::string_view in) {
    const size_t at = out.size();
    out.resize(at + in.size());
    return gcm_update(s.cipher.get(), bytes_of(in), in.size(), bytes_of(out) + at);
  };
  bool ok = true;
  // With at least a tag's worth of new input, the held bytes cannot be the tag: with h bytes held
  // and n arriving, h + n − TAG_SIZE bytes come out, in order, and the last TAG_SIZE are kept.
  if (sealed.size() >= TAG_SIZE) {
    // Everything held is now known not to be the tag.
    out.reserve(s.held.size() + sealed.size() - TAG_SIZE);
    ok = decrypt(s.held) && decrypt(sealed.substr(0, sealed.size() - TAG_SIZE));
    s.held.assign(sealed.substr(sealed.size() - TAG_SIZE));
  } else {
    // Shorter input joins the held bytes, and whatever exceeds one tag's worth is released from
    // the front.
    s.held.append(sealed);
    if (s.held.size() > TAG_SIZE) {
      const size_t release = s.held.size() - TAG_SIZE;
      ok = decrypt(std::string_view(s.held).substr(0, release));
      s.held.erase(0, release);
    }
  }
  // A failure marks the opener failed, so every later update and finish fails too.
  if (!ok) {
    s.failed = true;
    return fail(decrypt_error());
  }
  return out;
}

Status PayloadOpener::finish() {
  State& s = *state_;
  if (s.failed || s.finished) return fail(decrypt_error());
  s.finished = true;
  // A stream that ended before its nonce was complete is too short.
  if (s.nonce.size() < NONCE_SIZE) return fail(too_short_error());
  // Only here are the bytes authenticated: everything update returned is unchecked until this
  // succeeds.
  if (s.held.size() < TAG_SIZE || !gcm_check_tag(s.cipher.get(), bytes_of(s.held))) {
    return fail(decrypt_error());
  }
  return {};
}

// The file is read in 64 KiB chunks.
PayloadText::PayloadText(platform::File& payload, PayloadOpener* opener)
    : payload_(payload), opener_(opener), chunk_(size_t{64} << 10, '\0') {}

Result<size_t> PayloadText::operator()(std::span<char> room) {
  // A loop, not a test: the opener may return nothing for a chunk (nonce incomplete, or every byte
  // held as a possible tag), so reading goes on.
  while (pending_at_ == pending_.size()) {
    QV_ASSIGN_OR_RETURN(const size_t got, payload_.read(std::as_writable_bytes(std::span<char>(chunk_))));
    // End of file returns 0 without calling the opener's finish; the tag is not checked here.
    if (got == 0) return size_t{0};
    if (opener_ != nullptr) {
      QV_ASSIGN_OR_RETURN(pending_, opener_->update(std::string_view(chunk_.data(), got)));
    } else {
      pending_.assign(chunk_.data(), got);
    }
    pending_at_ = 0;
  }
  // At most `room` bytes are copied; the rest waits in `pending_` for the next call.
  const size_t take = std::min(room.size(), pending_.size() - pending_at_);
  std::memcpy(room.data(), pending_.data() + pending_at_, take);
  pending_at_ += take;
  return take;
}

// ---- digests ----

std::string sha256_hex(std::string_view bytes) {
  MdCtx ctx = sha256_start();
  if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) digest_failed();
  return sha256_finish(ctx.get());
}

struct Sha256Stream::State {
  MdCtx ctx = sha256_start();
};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {
  if (!state_->ctx) digest_failed();
}
Sha256Stream::Sha256Stream(Sha256Stream&&) noexcept = default;
Sha256Stream& Sha256Stream::operator=(Sha256Stream&&) noexcept = default;
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx.get(), bytes.data(), bytes.size()) != 1) digest_failed();
}

std::string Sha256Stream::finish() { return sha256_finish(state_->ctx.get()); }

Result<std::string> sha256_file(const fs::path& path) {
  QV_ASSIGN_OR_RETURN(platform::File file, platform::File::open_read(path));
  // A FIFO or a device never ends, or waits for a writer: only a regular file is read.
  QV_ASSIGN_OR_RETURN(const platform::FileMetadata meta, file.metadata());
  // Only a file whose metadata reports a reparse point is refused here, with its path.
  if (meta.is_reparse_point()) return fail(fmt::format("{}: ce n'est pas un fichier ordinaire", path_text(path)));
  return sha256_file(file);
}

Result<std::string> sha256_file(platform::File& file) {
  MdCtx ctx = sha256_start();
  if (!ctx) digest_failed();
  // Read in 8 KiB blocks until a read returns nothing.
  std::byte block[8192];
  for (;;) {
    QV_ASSIGN_OR_RETURN(const size_t n, file.read(block));  // interrupted reads are retried
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block, n) != 1) digest_failed();
  }
  return sha256_finish(ctx.get());
}


// ---- key file ----

namespace {

// Wipes the string at scope end, on every return path.
struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

Result<std::string> protected_blob(const QuarantineKey& key) {
  const std::string_view plain(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
  return platform::protect(plain);
}

// Writes the protected key under a temporary name and moves it to `name` without replacing:
// of two processes making the first key at once, exactly one key lands.
Status place_new_key(const platform::Folder& folder, std::string_view name, const QuarantineKey& key) {
  QV_ASSIGN_OR_RETURN(const std::string blob, protected_blob(key));
  QV_ASSIGN_OR_RETURN(const std::string temp, write_temporary(folder, name, blob));
  // The temporary is made read-only before the move, so the key lands read-only. A move that finds
  // the name taken fails, its temporary is removed, and only a successful move syncs the folder so
  // the new name survives a stop.
  folder.set_readonly(temp);
  Status placed = folder.rename_no_replace(temp, folder, name);
  if (!placed) (void)folder.remove_file(temp);
  if (placed) placed = folder.sync();
  return placed;
}

// The key a stored file yields; else why the protection opened none, when it did not open.
std::optional<QuarantineKey> key_from(std::string& stored, bool& in_clear, std::optional<std::string>& why) {
  // The stored text is wiped on return whatever the outcome, which also wipes the caller's buffer.
  Wipe wipe_stored{stored};
  in_clear = false;
  auto opened = platform::unprotect(stored);
  if (opened) {
    Wipe wipe_opened{*opened};
    // Protected text that opens to a wrong length is not an error here: the clear check below
    // still runs.
    if (opened->size() == KEY_SIZE) {
      QuarantineKey key;
      std::copy(opened->begin(), opened->end(), key.bytes.begin());
      return key;
    }
  } else {
    why = std::move(opened).error().message;
  }
  // Stored bytes of exactly KEY_SIZE that the protection did not open are taken as a key kept in
  // clear.
  if (stored.size() == KEY_SIZE) {
    in_clear = true;
    QuarantineKey key;
    std::copy(stored.begin(), stored.end(), key.bytes.begin());
    return key;
  }
  return std::nullopt;
}

// A FIFO, socket or device where the key file should be, or a key file with a second name: said
// with its path.
Error key_file_error(Error error, const fs::path& path) {
  // Errors other than a special file go through the data folder's own wording.
  if (!error.is(ErrorKind::SpecialFile)) return data_folder_error(std::move(error), path);
  error.message = fmt::format("{}: clé de quarantaine refusée : ce n'est pas un fichier ordinaire", path_text(path));
  return error;
}

}  // namespace

Status save_key(const fs::path& path, const QuarantineKey& key) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) QV_RETURN_IF_ERROR(platform::create_directories(parent));
  QV_ASSIGN_OR_RETURN(const std::string blob, protected_blob(key));
  // Written through its folder, and only over a regular file: opening a FIFO put there for
  // writing would wait for a reader forever.
  QV_ASSIGN_OR_RETURN(const platform::Folder folder,
                      platform::Folder::open_path(parent.empty() ? fs::path(".") : parent));
  const std::string name = path.filename().native();
  // Only a missing file is created; any other opening error, such as a special file, is reported
  // with the path.
  auto file = folder.open_file_rw(name);
  if (!file && file.error().is(ErrorKind::NotFound)) file = folder.create_file(name);
  if (!file) return fail(key_file_error(std::move(file).error(), path));
  // Truncated before writing, so a shorter blob leaves no bytes of an older one behind.
  QV_RETURN_IF_ERROR(file->truncate(0));
  QV_RETURN_IF_ERROR(file->write_all(blob));
  folder.set_readonly(name);
  return {};
}

Result<QuarantineKey> load_or_create_key(const platform::Folder& folder) {
  const fs::path path = folder.path() / KEY_FILE;
  // The first attempt may create the key; a second is made only after another process placed its
  // key first, and then a missing file is an error rather than a reason to create again.
  for (int attempt = 0;; ++attempt) {
    auto content = read_record(folder, KEY_FILE);
    if (!content) {
      // Only a missing key is made: a file that is there may hold the key of every payload
      // already sealed, and is never replaced.
      if (!content.error().is(ErrorKind::NotFound) || attempt > 0) {
        return fail(key_file_error(std::move(content).error(), path));
      }
      QuarantineKey key;
      QV_RETURN_IF_ERROR(platform::secure_random(key.bytes));
      Status placed = place_new_key(folder, KEY_FILE, key);
      if (placed) return key;
      // Another process placed its key first: that one is the key.
      if (!placed.error().is(ErrorKind::Exists)) return fail(std::move(placed).error());
      continue;
    }
    bool in_clear = false;
    std::optional<std::string> why;
    auto key = key_from(*content, in_clear, why);
    if (!key) {
      // Why the protection opened nothing (another user's key, a master key that cannot be
      // read) is part of the answer.
      if (why) {
        return fail(
            fmt::format("clé de quarantaine inutilisable : {} ne donne aucune clé ({})", path_text(path), *why));
      }
      return fail(fmt::format("clé de quarantaine inutilisable : {} ne donne aucune clé", path_text(path)));
    }
    // A failed rewrite is ignored: the key read is still returned and the file stays in clear for
    // the next load.
    if (in_clear) {
      // A key stored in clear (older or hand-made file): use it and store it protected.
      if (auto blob = protected_blob(*key)) {
        if (replace_record(folder, KEY_FILE, *blob)) folder.set_readonly(KEY_FILE);
      }
    }
    return *key;
  }
}

Result<QuarantineKey> load_or_create_key(const fs::path& folder) {
  QV_ASSIGN_OR_RETURN(const platform::Folder opened, open_data_folder(folder, true));
  return load_or_create_key(opened);
}

}  // namespace qv
