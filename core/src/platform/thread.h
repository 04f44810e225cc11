// A thread with a stack size of the caller's choosing, started and waited for in one call.
#pragma once

#include <cstddef>
#include <functional>

#include "error.h"

namespace qv::platform {

// Runs `work` on a new thread whose stack is `stack_bytes` long and waits for it to end.
// Fails with the system's error text when the thread cannot be created. `work` must not
// throw: catch inside it and carry the outcome out through its captures.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace qv::platform
