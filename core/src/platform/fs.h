// File system service: the only way the engine reaches files, folders and their metadata.
// Metadata is reported with the Windows attribute bits so that the guards read it as on Windows.
// The calls here take paths, links on the way followed: they serve what is trusted as it is named
// (the first canonicalization of a root, the rule, data and key folders, the program's folders)
// and readings that are checked again later; what the engine changes beneath an allowed folder or
// in its data folder it reaches by handle (platform/folder.h). None of them waits on a FIFO.
// A failed system call names the path it acted on ("{path}: {system text}"), except a folder
// listing, whose callers name the folder in their own lines, and the reads and writes of an open
// File, which holds no path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace qv::platform {

inline constexpr uint32_t ATTR_READ_ONLY = 0x1;
inline constexpr uint32_t ATTR_DIRECTORY = 0x10;
inline constexpr uint32_t ATTR_REPARSE_POINT = 0x400;
inline constexpr uint32_t REPARSE_TAG_NAME_SURROGATE = 0x20000000;
// Symbolic links carry this tag; FIFOs, sockets and devices carry a name-surrogate tag too,
// so that no walk ever opens one.
inline constexpr uint32_t REPARSE_TAG_SYMLINK = 0xA000000C;
// The tag given to FIFOs, sockets and device files (name-surrogate bit set).
inline constexpr uint32_t REPARSE_TAG_SPECIAL_FILE = 0xA0000FFF;
// An entry of a folder on which another mount sits (Windows' junction and volume mount point
// tag, a name surrogate): what lies behind it belongs to another mount, so it is never crossed,
// like a link. Only the metadata of an entry read from its open folder carries it; a folder's
// own metadata does not, since an allowed folder may itself be a mount.
inline constexpr uint32_t REPARSE_TAG_MOUNT_POINT = 0xA0000003;

struct FileMetadata {
  uint32_t attributes = 0;
  uint64_t size = 0;
  uint32_t reparse_tag = 0;  // 0 unless ATTR_REPARSE_POINT is set
  uint64_t hard_links = 1;
  // Which file this is and when its content last changed: a file replaced or rewritten since an
  // earlier reading shows a different identity or time.
  uint64_t volume_id = 0;
  uint64_t file_id = 0;
  int64_t modified_ns = 0;

  bool is_directory() const { return (attributes & ATTR_DIRECTORY) != 0; }
  bool is_reparse_point() const { return (attributes & ATTR_REPARSE_POINT) != 0; }
  bool is_mount_point() const { return is_reparse_point() && reparse_tag == REPARSE_TAG_MOUNT_POINT; }
  bool is_readonly() const { return (attributes & ATTR_READ_ONLY) != 0; }
};

// True when both readings describe the same file with the same content version.
inline bool same_file_version(const FileMetadata& a, const FileMetadata& b) {
  return a.volume_id == b.volume_id && a.file_id == b.file_id && a.size == b.size &&
         a.modified_ns == b.modified_ns;
}

// The path's own metadata, a link not followed.
Result<FileMetadata> symlink_metadata(const std::filesystem::path& path);
// The metadata of what the path leads to, links followed.
Result<FileMetadata> metadata(const std::filesystem::path& path);
// The final path of an existing file or folder, links resolved; fails when it does not exist.
Result<std::filesystem::path> canonicalize(const std::filesystem::path& path);
// Whether the system resolves a path of this length whole (canonicalization fails beyond it).
bool path_length_resolvable(size_t bytes);

// A folder listing in the order the file system gives it, without "." and "..".
class DirListing {
 public:
  static Result<DirListing> open(const std::filesystem::path& folder);
  DirListing(DirListing&& other) noexcept;
  DirListing& operator=(DirListing&& other) noexcept;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  // The next entry's name (raw bytes), an error for an entry that cannot be read,
  // or nullopt at the end.
  std::optional<Result<std::string>> next();

 private:
  explicit DirListing(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// An open file, closed by its destructor.
class File {
 public:
  static Result<File> open_read(const std::filesystem::path& path);
  // Creates or truncates. A link at the path's last name is refused, not followed, and only a
  // regular file is written (a FIFO there is neither waited on nor kept).
  static Result<File> create(const std::filesystem::path& path);
  // Fails with EEXIST when something is already at the path (links not followed).
  static Result<File> create_new(const std::filesystem::path& path);
  // Appends, creating the file when missing; refuses as `create` does.
  static Result<File> open_append(const std::filesystem::path& path);

  // Takes over a descriptor the platform layer opened.
  static File adopt(int fd) { return File(fd); }

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Reads up to buffer.size() bytes; 0 at the end. Interrupted reads are retried.
  Result<size_t> read(std::span<std::byte> buffer);
  // Reads up to buffer.size() bytes from `offset`, the file position left alone; 0 at the end.
  Result<size_t> read_at(uint64_t offset, std::span<std::byte> buffer) const;
  // The file's holes (ranges that hold no data and read as zeros), for a reader that passes over
  // them instead of reading them: the first offset at or after `offset` holding data (`end` when
  // none does before `end`), and the end of the data lying before `offset` (0 when none does).
  // Where the file system cannot tell, every byte counts as data.
  uint64_t data_from(uint64_t offset, uint64_t end) const;
  uint64_t data_end_before(uint64_t offset) const;
  Status write_all(std::string_view data);
  Status sync();  // data and metadata on stable storage
  Result<FileMetadata> metadata() const;
  // Back to the start, for reading again what was written.
  Status rewind();
  // Cuts the file to `size` bytes.
  Status truncate(uint64_t size);
  int fd() const { return fd_; }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

Result<std::string> read_file(const std::filesystem::path& path);
// Creates or truncates, then writes the whole content.
Status write_file(const std::filesystem::path& path, std::string_view content);
Status create_directories(const std::filesystem::path& path);
Status remove_file(const std::filesystem::path& path);
// Moves `from` to `to` in one step; fails with EEXIST when `to` is taken (never replaces).
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Makes a folder's entries (creations, removals, renames) durable.
Status sync_directory(const std::filesystem::path& folder);

// Read-only = no owner write bit. Both act on a descriptor of the path's last name, a link there
// not followed, and only on a folder or a regular file with a single name; every failure is
// ignored.
void clear_readonly(const std::filesystem::path& path);
void set_readonly(const std::filesystem::path& path);

// The running program file, when the system can tell it.
std::optional<std::filesystem::path> current_exe();

}  // namespace qv::platform
