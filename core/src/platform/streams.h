// The Zone.Identifier stream that marks a downloaded file, reached through the file's own path.
// On Linux the stream is the extended attribute "user.Zone.Identifier" of the file (opaque bytes);
// on Windows it is the alternate data stream "path:Zone.Identifier".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "platform/fs.h"

namespace qv::platform {

inline constexpr std::string_view ZONE_IDENTIFIER_STREAM = "Zone.Identifier";

// Size in bytes of the file's stream; fails when the file carries none (ENODATA) or cannot be
// reached. Success, even with 0, means the stream exists.
Result<uint64_t> zone_identifier_size(const std::filesystem::path& file);
// The whole content of the file's stream.
Result<std::string> read_zone_identifier(const std::filesystem::path& file);
// Creates the stream or replaces its whole content. A link at the path's last name is refused
// (ELOOP), never followed.
Status write_zone_identifier(const std::filesystem::path& file, std::string_view content);
// Removes the stream; fails when the file carries none, and refuses a link as writing does.
Status remove_zone_identifier(const std::filesystem::path& file);

// The same through an open file, so that the file is the one opened, whatever its name leads to
// by now.
Result<std::string> read_zone_identifier(const File& file);
Status write_zone_identifier(const File& file, std::string_view content);
Status remove_zone_identifier(const File& file);

}  // namespace qv::platform
