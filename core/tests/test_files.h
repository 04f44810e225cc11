// Test support: files read and written whole, trees pictured, download marks set and read.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testing_support {

// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes a file whole, making its folders first.
inline void spit(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file of `size` bytes 'x', its folders made first.
inline void write_bytes(const std::filesystem::path& path, size_t size) { spit(path, std::string(size, 'x')); }

// Every regular file under `folder` with its content, links not followed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(folder);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      files[std::filesystem::relative(it->path(), folder).string()] = slurp(it->path());
    }
  }
  return files;
}

// Names in a folder, sorted; empty when the folder is missing.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The result of `call`, run on a thread of its own. Should it still be blocked after a minute (on
// the FIFO `fifo`, opened or written: the fault looked for), the test fails and the FIFO is opened
// and drained from here until the call returns.
template <class Call>
auto without_blocking(Call call, const std::filesystem::path& fifo) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << fifo;
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      if (fd < 0) continue;
      char buffer[65536];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    }
  }
  return result.get();
}

inline constexpr const char* ZONE_ATTRIBUTE = "user.Zone.Identifier";

// Marks a file as downloaded: its Zone.Identifier attribute holds `zone`.
inline void mark_downloaded(const std::filesystem::path& path,
                            const std::string& zone = "[ZoneTransfer]\nZoneId=3\n") {
  ASSERT_EQ(::setxattr(path.c_str(), ZONE_ATTRIBUTE, zone.data(), zone.size(), 0), 0) << path;
}

// The download mark of a file (empty or not), or nullopt when it carries none.
inline std::optional<std::string> zone_of(const std::filesystem::path& path) {
  const ssize_t size = ::getxattr(path.c_str(), ZONE_ATTRIBUTE, nullptr, 0);
  if (size < 0) return std::nullopt;
  std::string value(static_cast<size_t>(size), '\0');
  const ssize_t got = ::getxattr(path.c_str(), ZONE_ATTRIBUTE, value.data(), value.size());
  if (got < 0) return std::nullopt;
  value.resize(static_cast<size_t>(got));
  return value;
}

}  // namespace qv::testing_support
