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
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "platform/env.h"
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

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<fs::path> quorvane_config_folder() {
  auto config = user_config_folder();
  if (!config) return fail("dossier personnel introuvable pour la clé maîtresse : ni XDG_CONFIG_HOME ni HOME n'est un chemin absolu");
  return *config / "Quorvane";
}

// Reads exactly 32 bytes from the master key file; errno-style failure otherwise. Only a regular
// file is read: opened without blocking (a FIFO put there would wait for a writer forever), then
// checked on the descriptor.
Result<void> read_master_key(const fs::path& path, MasterKey& key) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) return fail(last_os_error());
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return fail(last_os_error());
  if (!S_ISREG(st.st_mode)) {
    return fail(fmt::format("{}: clé maîtresse refusée : ce n'est pas un fichier ordinaire", path_text(path)));
  }
  uint8_t buffer[KEY_SIZE + 1];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file.fd, buffer + total, sizeof buffer - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error error = last_os_error();
      OPENSSL_cleanse(buffer, sizeof buffer);
      return fail(error);
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total == sizeof buffer) break;
  }
  const bool ok = total == KEY_SIZE;
  if (ok) std::copy(buffer, buffer + KEY_SIZE, key.bytes.begin());
  OPENSSL_cleanse(buffer, sizeof buffer);
  if (!ok) return fail("clé maîtresse de protection endommagée");
  return {};
}

Status write_all_fd(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Makes a new master key and publishes it in one step, so that two processes creating it at
// once end up sharing the first one rather than each sealing under its own.
Status create_master_key(const fs::path& folder, const fs::path& path, MasterKey& key) {
  QV_RETURN_IF_ERROR(platform::create_directories(folder.parent_path()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error());

  QV_RETURN_IF_ERROR(secure_random(key.bytes));
  std::string temp_name = (folder / "master.key.XXXXXX").native();
  Fd temp{::mkostemp(temp_name.data(), O_CLOEXEC)};  // mode 0600
  if (temp.fd < 0) return fail(last_os_error());
  auto published = [&]() -> Status {
    QV_RETURN_IF_ERROR(write_all_fd(temp.fd, key.bytes.data(), key.bytes.size()));
    if (::fsync(temp.fd) != 0) return fail(last_os_error());
    if (::link(temp_name.c_str(), path.c_str()) != 0) {
      if (errno != EEXIST) return fail(last_os_error());
      return read_master_key(path, key);  // another process won the race: use its key
    }
    return {};
  }();
  ::unlink(temp_name.c_str());
  return published;
}

Result<fs::path> master_key_path(fs::path* folder_out = nullptr) {
  QV_ASSIGN_OR_RETURN(fs::path folder, quorvane_config_folder());
  fs::path path = folder / "master.key";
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
    if (auto read = read_master_key(path, key); !read) {
      if (read.error().os_code != ENOENT) return fail(read.error());
      QV_RETURN_IF_ERROR(create_master_key(folder, path, key));
    }
    return seal(key, data);
  }();
  if (!sealed) return fail(fmt::format("protection des données échouée : {}", sealed.error().message));
  return sealed;
}

Result<std::string> unprotect(std::string_view blob) {
  auto opened = [&]() -> Result<std::string> {
    QV_ASSIGN_OR_RETURN(const fs::path path, master_key_path());
    MasterKey key;
    QV_RETURN_IF_ERROR(read_master_key(path, key));
    return open_sealed(key, blob);
  }();
  if (!opened) return fail(fmt::format("déprotection des données échouée : {}", opened.error().message));
  return opened;
}

}  // namespace qv::platform
