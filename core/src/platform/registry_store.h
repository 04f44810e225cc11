// Registry service: keys below four predefined roots, each key holding named values
// (type number + raw bytes) and subkeys. Failures are Windows error codes, so that the
// HRESULT texts read as they do on Windows.
//
// On Linux the registry is a store of our own in one SQLite file (QUORVANE_REGISTRY, else
// $XDG_STATE_HOME/Quorvane/registry.db). Names compare ASCII case-insensitively and keep the
// case first written; subkeys enumerate in name order, values in creation order (a replaced
// value keeps its place); each change is one transaction. A missing file reads as an empty
// registry and is only created by a write. The store is opened only when its path (links in it
// followed, as the setting names it) leads to a regular file: a FIFO, folder or device there is
// refused without blocking (WIN32_ERROR_CANT_OPEN). SQLite then reaches it through its folder's
// handle and touches nothing but it and its side files there, each a regular file with a single
// name on the folder's mount; anything else there is refused the same way.
//
// A RegistrySession keeps one connection for a run of changes, so that a group of them shares
// one transaction (one flush); large data is read and written in pieces, never copied whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confined_sqlite.h"

namespace qv::platform {

// Same order as the engine's Hive.
enum class RegistryRoot : uint8_t { CurrentUser, LocalMachine, Users, ClassesRoot };

// Windows system error codes produced by the store.
inline constexpr uint32_t WIN32_ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t WIN32_ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t WIN32_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t WIN32_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t WIN32_ERROR_INVALID_DATA = 13;
inline constexpr uint32_t WIN32_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t WIN32_ERROR_DISK_FULL = 112;
inline constexpr uint32_t WIN32_ERROR_BAD_PATHNAME = 161;
inline constexpr uint32_t WIN32_ERROR_BUSY = 170;
inline constexpr uint32_t WIN32_ERROR_CANT_OPEN = 1011;
inline constexpr uint32_t WIN32_ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr uint32_t WIN32_ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr uint32_t WIN32_ERROR_KEY_DELETED = 1018;
inline constexpr uint32_t WIN32_ERROR_NO_SYSTEM_RESOURCES = 1450;

template <class T>
using RegResult = std::expected<T, uint32_t>;
using RegStatus = RegResult<void>;

struct StoredValue {
  std::string name;
  uint32_t kind = 0;
  std::vector<uint8_t> data;
};

enum class KeyAccess { Read, Write };

struct RegistryConnection;

// An open key. Holds its own short-lived connection to the store, closed with the key.
class RegistryKey {
 public:
  // Opens an existing key; an empty path is the root itself. Missing key: WIN32_ERROR_FILE_NOT_FOUND.
  static RegResult<RegistryKey> open(RegistryRoot root, std::string_view path, KeyAccess access);
  // Opens the key for writing, creating it and any missing key on its path.
  static RegResult<RegistryKey> create(RegistryRoot root, std::string_view path);

  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  // Names of the immediate subkeys, in name order.
  RegResult<std::vector<std::string>> subkey_names() const;
  // Every value with its data, in creation order.
  RegResult<std::vector<StoredValue>> values() const;
  // The values' names alone, in the same order.
  RegResult<std::vector<std::string>> value_names() const;
  RegResult<StoredValue> query_value(std::string_view name) const;
  // The size of the value's data, without reading it (a query with no data buffer).
  RegResult<uint64_t> query_value_size(std::string_view name) const;
  // Replaces a value of the same name in place, else appends it. Needs write access.
  RegStatus set_value(std::string_view name, uint32_t kind, std::span<const uint8_t> data);
  // Needs write access.
  RegStatus delete_value(std::string_view name);

 private:
  RegistryKey(std::shared_ptr<RegistryConnection> connection, int64_t id, KeyAccess access);
  // Null: the store file does not exist. A reading key shares its thread's kept connection.
  std::shared_ptr<RegistryConnection> connection_;
  int64_t id_ = 0;
  KeyAccess access_ = KeyAccess::Read;
};

// Removes the key, its values and every key below it. A root itself cannot be removed
// (WIN32_ERROR_ACCESS_DENIED for an empty path).
RegStatus delete_key_tree(RegistryRoot root, std::string_view path);

// Total data bytes of the key's values and of every key below it (names not counted), read
// without the data itself. A missing key measures 0.
RegResult<uint64_t> key_tree_data_size(RegistryRoot root, std::string_view path);

// The store file in use: QUORVANE_REGISTRY when set, else Quorvane/registry.db in the user's
// state folder (user_state_folder); nullopt when neither names one, and every use of the store
// then fails with WIN32_ERROR_PATH_NOT_FOUND.
std::optional<std::filesystem::path> registry_store_path();
// Whether the store is there: a regular file (links followed) gives true, nothing gives false;
// anything else gives WIN32_ERROR_CANT_OPEN, any other failure to look at it its code. Never blocks.
RegResult<bool> registry_store_present();
// A side file of the store refused, and why.
struct RefusedStoreSideFile {
  std::filesystem::path path;  // the side file
  SqliteRefusal refusal;       // for a journal naming a super-journal, the file it names
};
// The first of the store's side files ("-journal", "-wal", "-shm" beside the file the setting
// names) that is a link, a FIFO or other special file, a file with a second name or another
// mount, a journal or log that is not SQLite's, or a journal naming a super-journal: SQLite is
// never let near it, and the store is refused (WIN32_ERROR_CANT_OPEN). Never blocks.
std::optional<RefusedStoreSideFile> registry_store_refused_side_file();

// One value's place in the store, without its data.
struct ValueInfo {
  int64_t row = 0;
  std::string name;
  uint32_t kind = 0;
  uint64_t size = 0;
};

// Pieces of data handed over one after another.
using DataPiece = std::function<RegStatus(std::span<const uint8_t>)>;

// One connection to the store for a run of operations, with one write transaction at a time
// and a savepoint inside it for each item, so that a failing item leaves nothing behind.
class RegistrySession {
 public:
  // For writing, the store created when missing.
  static RegResult<RegistrySession> open_for_write();
  RegistrySession(RegistrySession&&) noexcept;
  RegistrySession& operator=(RegistrySession&&) noexcept;
  RegistrySession(const RegistrySession&) = delete;
  RegistrySession& operator=(const RegistrySession&) = delete;
  ~RegistrySession();  // rolls back a transaction still open

  // BEGIN IMMEDIATE: other writers wait until commit() or rollback().
  RegStatus begin();
  // Durable when it returns (the store's default synchronous mode).
  RegStatus commit();
  void rollback();
  bool in_transaction() const;
  RegStatus savepoint();
  void release_savepoint();
  // Undoes everything since savepoint() and ends it.
  void rollback_savepoint();

  // WIN32_ERROR_FILE_NOT_FOUND when the key is missing.
  RegResult<int64_t> find_key(RegistryRoot root, std::string_view path);
  RegResult<int64_t> create_key(RegistryRoot root, std::string_view path);
  // The key `path` below `parent` (split at "\" as a key path is), made when missing.
  RegResult<int64_t> create_key_below(int64_t parent, std::string_view path);
  // Immediate subkeys (name, id) in name order.
  RegResult<std::vector<std::pair<std::string, int64_t>>> subkeys(int64_t key);
  // Values in creation order, without their data.
  RegResult<std::vector<ValueInfo>> values(int64_t key);
  RegResult<ValueInfo> find_value(int64_t key, std::string_view name);
  // The value's data in pieces of at most `piece_size` bytes.
  RegStatus read_data(const ValueInfo& value, size_t piece_size, const DataPiece& piece);
  // Sets (or replaces in place) a value whose data comes as `pieces`, `total` bytes in all.
  RegStatus set_value(int64_t key, std::string_view name, uint32_t kind,
                      std::span<const std::span<const uint8_t>> pieces, uint64_t total);
  RegStatus delete_value(int64_t key, std::string_view name);
  // The key and everything below it; the root itself is refused.
  RegStatus delete_tree(RegistryRoot root, std::string_view path);

 private:
  explicit RegistrySession(std::unique_ptr<RegistryConnection> connection);
  std::unique_ptr<RegistryConnection> connection_;
};

// One wait for a store that another program holds, for a whole operation: while this lives (the
// first of them, when several are made), every wait of every connection ends by the end of the
// first wait made, a few seconds after it began. Without one, each wait lasts those seconds.
class RegistryWaitBudget {
 public:
  RegistryWaitBudget();
  RegistryWaitBudget(const RegistryWaitBudget&) = delete;
  RegistryWaitBudget& operator=(const RegistryWaitBudget&) = delete;
  ~RegistryWaitBudget();

 private:
  bool owner_ = false;
};

// HRESULT_FROM_WIN32: codes above 0 become 0x8007xxxx (low 16 bits); 0 and negatives unchanged.
uint32_t hresult_from_win32(int64_t code);
// The system's English message for an HRESULT, trailing white space removed; nullopt when
// the message table has none.
std::optional<std::string> hresult_message(uint32_t hresult);
// "<message> (0x80070002)", or "0x80070002" alone when there is no message.
std::string hresult_text(uint32_t hresult);

}  // namespace qv::platform
