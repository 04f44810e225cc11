// Data protection for the current user: bytes sealed so that only this account reads them back.
// On Linux the seal is AES-256-GCM under a per-user master key kept in
// $XDG_CONFIG_HOME/Quorvane/master.key (~/.config when unset), so it is exactly as strong as
// the account's file permissions.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace qv::platform {

// Seals `data` for the current user, creating the master key on first use.
Result<std::string> protect(std::string_view data);
// Opens a blob made by `protect` for the current user. Fails for a blob sealed under another
// master key (another user), a damaged blob, or when the master key is missing. A caller that
// gets secret bytes back wipes them when done.
Result<std::string> unprotect(std::string_view blob);

}  // namespace qv::platform
