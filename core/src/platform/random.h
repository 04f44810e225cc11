// Secure random bytes for keys and nonces; callable from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "error.h"

namespace qv::platform {

// Fills `out` from the system's cryptographic random source; fails rather than hand out
// bytes that are not fit for keys.
Status secure_random(std::span<uint8_t> out);

}  // namespace qv::platform
