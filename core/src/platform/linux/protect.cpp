// Stand-in for the Windows data-protection API: a per-user master key, readable only by its
// owner, seals each blob with AES-256-GCM.
#include "platform/protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/env.h"
#include "platform/folder.h"
#include "platform/fs.h"
#include "platform/linux/os_error.h"
#include "platform/random.h"
#include "text.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

// Blob layout: magic, 12-byte nonce, ciphertext, 16-byte tag. The magic is authenticated too.
constexpr std::string_view MAGIC{"QVPROT01", 8};
constexpr size_t KEY_SIZE = 32;
constexpr size_t NONCE_SIZE = 12;
constexpr size_t TAG_SIZE = 16;

struct MasterKey {
  std::array<uint8_t, KEY_SIZE> bytes{};
  MasterKey() = default;
  MasterKey(const MasterKey&) = delete;
  MasterKey& operator=(const MasterKey&) = delete;
  ~MasterKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Result<fs::path> quorvane_config_folder() {
  auto config = user_config_folder();
  if (!config) return fail("dossier personnel introuvable pour la clé maîtresse : ni XDG_CONFIG_HOME ni HOME n'est un chemin absolu");
  return *config / "Quorvane";
}

constexpr std::string_view MASTER_KEY_FILE = "master.key";

// Reads exactly 32 bytes from the master key, a record of the program's own in its folder (trusted
// as it is named): a regular file with a single name on the folder's mount, opened without
// following a link and without blocking (a FIFO put there would wait for a writer forever). A
// second name could make another file's first bytes the key of every blob. ErrorKind::NotFound
// when the folder or the key is missing.
Result<void> read_master_key(const fs::path& folder, const fs::path& path, MasterKey& key) {
  QV_ASSIGN_OR_RETURN(const Folder opened, Folder::open_path(folder));
  auto file = opened.open_record(MASTER_KEY_FILE);
  if (!file) {
    const auto refused = [&](std::string_view why) {
      return fail(fmt::format("{}: clé maîtresse refusée : {}", path_text(path), why));
    };
    if (file.error().is(ErrorKind::SpecialFile)) return refused("ce n'est pas un fichier ordinaire");
    if (file.error().is(ErrorKind::SecondName)) return refused("elle porte un second nom (lien physique)");
    if (file.error().is(ErrorKind::IsLink)) return refused("lien ou autre montage (jamais suivi)");
    return fail(std::move(file).error());
  }
  uint8_t buffer[KEY_SIZE + 1];
  size_t total = 0;
  for (;;) {
    auto n = file->read(std::as_writable_bytes(std::span(buffer + total, sizeof buffer - total)));
    if (!n) {
      OPENSSL_cleanse(buffer, sizeof buffer);
      return fail(std::move(n).error());
    }
    if (*n == 0) break;
    total += *n;
    if (total == sizeof buffer) break;
  }
  const bool ok = total == KEY_SIZE;
  if (ok) std::copy(buffer, buffer + KEY_SIZE, key.bytes.begin());
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (!ok) return fail("clé maîtresse de protection endommagée");
  return {};
}

// Makes a new master key and publishes it in one step, so that two processes creating it at
// once end up sharing the first one rather than each sealing under its own. Moved in, never
// linked: the key has a second name at no moment, which a reader would refuse.
Status create_master_key(const fs::path& folder, const fs::path& path, MasterKey& key) {
  QV_RETURN_IF_ERROR(platform::create_directories(folder.parent_path()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());
  QV_ASSIGN_OR_RETURN(const Folder opened, Folder::open_path(folder));

  QV_RETURN_IF_ERROR(secure_random(key.bytes));
  std::array<uint8_t, 6> noise{};
  QV_RETURN_IF_ERROR(secure_random(noise));
  std::string temp = fmt::format(".{}.", MASTER_KEY_FILE);
  for (const uint8_t byte : noise) temp += fmt::format("{:02x}", byte);
  QV_ASSIGN_OR_RETURN(File file, opened.create_file(temp));
  auto published = [&]() -> Status {
    // Owner only before the first byte is written.
    if (::fchmod(file.fd(), 0600) != 0) return fail(last_os_error());
    const std::string_view bytes(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size());
    QV_RETURN_IF_ERROR(file.write_all(bytes));
    QV_RETURN_IF_ERROR(file.sync());
    if (Status placed = opened.rename_no_replace(temp, opened, MASTER_KEY_FILE); !placed) {
      if (!placed.error().is(ErrorKind::Exists)) return placed;
      (void)opened.remove_file(temp);
      return read_master_key(folder, path, key);  // another process won the race: use its key
    }
    return opened.sync();
  }();
  if (!published) (void)opened.remove_file(temp);
  return published;
}

Result<fs::path> master_key_path(fs::path* folder_out = nullptr) {
  QV_ASSIGN_OR_RETURN(fs::path folder, quorvane_config_folder());
  fs::path path = folder / MASTER_KEY_FILE;
  if (folder_out != nullptr) *folder_out = folder;
  return path;
}

constexpr std::string_view CIPHER_ERROR = "aead::Error";

Result<std::string> seal(const MasterKey& key, std::string_view data) {
  if (data.size() > static_cast<size_t>(INT_MAX)) return fail(std::string(CIPHER_ERROR));
  std::array<uint8_t, NONCE_SIZE> nonce{};
  QV_RETURN_IF_ERROR(secure_random(nonce));
  std::string blob(MAGIC.size() + NONCE_SIZE + data.size() + TAG_SIZE, '\0');
  auto* out = reinterpret_cast<uint8_t*>(blob.data());
  std::copy(MAGIC.begin(), MAGIC.end(), blob.begin());
  std::copy(nonce.begin(), nonce.end(), out + MAGIC.size());
  uint8_t* cipher = out + MAGIC.size() + NONCE_SIZE;

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(MAGIC.data()),
                        static_cast<int>(MAGIC.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const uint8_t*>(data.data()),
                        static_cast<int>(data.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + data.size(), &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, cipher + data.size()) == 1;
  if (!ok) return fail(std::string(CIPHER_ERROR));
  return blob;
}

Result<std::string> open_sealed(const MasterKey& key, std::string_view blob) {
  if (blob.size() < MAGIC.size() + NONCE_SIZE + TAG_SIZE || blob.substr(0, MAGIC.size()) != MAGIC ||
      blob.size() - MAGIC.size() > static_cast<size_t>(INT_MAX)) {
    return fail("données protégées non reconnues");
  }
  const auto* in = reinterpret_cast<const uint8_t*>(blob.data());
  const uint8_t* nonce = in + MAGIC.size();
  const uint8_t* cipher = nonce + NONCE_SIZE;
  const size_t cipher_size = blob.size() - MAGIC.size() - NONCE_SIZE - TAG_SIZE;
  std::array<uint8_t, TAG_SIZE> tag{};
  std::copy(cipher + cipher_size, cipher + cipher_size + TAG_SIZE, tag.begin());

  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  const bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(MAGIC.data()),
                        static_cast<int>(MAGIC.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, cipher, static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + cipher_size, &len) == 1;
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(std::string(CIPHER_ERROR));
  }
  return plain;
}

}  // namespace

Result<std::string> protect(std::string_view data) {
  auto sealed = [&]() -> Result<std::string> {
    fs::path folder;
    QV_ASSIGN_OR_RETURN(const fs::path path, master_key_path(&folder));
    MasterKey key;
    if (auto read = read_master_key(folder, path, key); !read) {
      if (!read.error().is(ErrorKind::NotFound)) return fail(read.error());
      QV_RETURN_IF_ERROR(create_master_key(folder, path, key));
    }
    return seal(key, data);
  }();
  if (!sealed) return fail(fmt::format("protection des données échouée : {}", sealed.error().message));
  return sealed;
}

Result<std::string> unprotect(std::string_view blob) {
  auto opened = [&]() -> Result<std::string> {
    fs::path folder;
    QV_ASSIGN_OR_RETURN(const fs::path path, master_key_path(&folder));
    MasterKey key;
    QV_RETURN_IF_ERROR(read_master_key(folder, path, key));
    return open_sealed(key, blob);
  }();
  if (!opened) return fail(fmt::format("déprotection des données échouée : {}", opened.error().message));
  return opened;
}

}  // namespace qv::platform
