// The page's files, embedded in the program brotli-compressed, and how one request is answered.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::shell {

// One embedded file: its request path ("/index.html"), MIME type, size once decoded and the
// brotli stream. Tables of these are generated at build time from a folder of files.
struct Asset {
  std::string_view path;
  std::string_view mime;
  std::size_t size;
  std::span<const unsigned char> brotli;
};

// The table built from `ui/`.
std::span<const Asset> ui_assets();

// The asset whose path is exactly `path`, or nullptr.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path);

// The decoded bytes; false when the stream is damaged or does not decode to `size` bytes.
bool decode_asset(const Asset& asset, std::string& out);

// What the application scheme answers for one path: the decoded file with status 200, 404 for
// a path not in the table. Every answer carries the content security policy and the same
// no-sniff, no-cache headers.
struct AssetResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
AssetResponse serve_asset(std::span<const Asset> assets, std::string_view path,
                          std::string_view content_security_policy);

}  // namespace qv::shell
