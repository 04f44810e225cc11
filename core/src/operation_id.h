// Operation identifiers: the names of the quarantine's operation folders, given back by the page
// for a restore or a purge, and so checked before they are joined to any path.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "skip_reason.h"

namespace qv {

// 1 to 128 bytes of ASCII letters, digits, "-" and "_", beginning with a letter or digit, and
// not a reserved device name.
bool is_valid_operation_id(std::string_view id);
// `base` joined with `id` (as written, never canonicalized), or InvalidOperationId when the id
// is invalid or the joined folder resolves to the base, outside it, or is a link.
std::expected<std::filesystem::path, SkipReason> safe_join_operation_id(const std::filesystem::path& base,
                                                                        std::string_view id);

}  // namespace qv
