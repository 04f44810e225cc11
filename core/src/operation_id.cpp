/*
 * Checks operation identifiers and joins them to a base folder. safe_join_operation_id first
 * validates the text. It then compares the canonical joined path with the canonical base, and
 * finally refuses a joined folder that is itself a reparse point.
 */
#include "operation_id.h"

#include <cstddef>
#include <string>

#include "platform/fs.h"
#include "text.h"
#include "winpath.h"

namespace qv {
namespace {

constexpr size_t OPERATION_ID_MAX_LEN = 128;

constexpr std::string_view RESERVED_DEVICE_NAMES[] = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool is_valid_operation_id(std::string_view id) {
  if (id.empty() || id.size() > OPERATION_ID_MAX_LEN) return false;
  // A leading "-" or "_" is refused. Since "." is never allowed, "." and ".." cannot pass.
  if (!is_ascii_alnum(id[0])) return false;
  for (char c : id) {
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
  }
  // The comparison ignores ASCII case, so "con" or "Lpt1" is refused as well.
  return !ascii_iequal_any(id, RESERVED_DEVICE_NAMES);
}

std::expected<std::filesystem::path, SkipReason> safe_join_operation_id(const std::filesystem::path& base,
                                                                        std::string_view id) {
  if (!is_valid_operation_id(id)) return std::unexpected(SkipReason::InvalidOperationId);
  std::filesystem::path joined = base / std::string(id);
  const auto canonical_base = platform::canonicalize(base);
  const auto canonical_joined = platform::canonicalize(joined);
  // A folder that does not exist yet is checked later by the operation that uses it.
  if (!canonical_base || !canonical_joined) return joined;
  // The joined path must lie strictly below the base. An id that resolves to the base itself, or
  // anywhere outside it, is refused.
  if (*canonical_joined == *canonical_base ||
      !path_starts_with_exact(canonical_joined->native(), canonical_base->native())) {
    return std::unexpected(SkipReason::InvalidOperationId);
  }
  // Metadata is taken from the joined path as written, not the canonical one. A link named by the
  // id is therefore refused even when its target lies inside the base.
  const auto own = platform::symlink_metadata(joined);
  if (own && own->is_reparse_point()) return std::unexpected(SkipReason::InvalidOperationId);
  return joined;
}

}  // namespace qv
