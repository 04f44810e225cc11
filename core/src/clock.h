// Readings of the system clock as Unix time, and whole milliseconds of a monotonic interval.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv {

struct UnixTime {
  uint64_t seconds = 0;      // whole seconds since 1970-01-01 UTC
  uint32_t nanoseconds = 0;  // within that second
};

// A clock earlier than 1970 reads as 0 seconds and 0 nanoseconds.
inline UnixTime unix_time(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  if (since.count() < 0) return {};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return {static_cast<uint64_t>(secs.count()), static_cast<uint32_t>(nanos.count())};
}

inline UnixTime unix_time_now() { return unix_time(std::chrono::system_clock::now()); }

// Whole seconds of the system clock since 1970, 0 before it.
inline uint64_t unix_now() { return unix_time_now().seconds; }

// Whole milliseconds between two monotonic instants, truncated; 0 when `to` is not after `from`.
inline uint64_t elapsed_ms(std::chrono::steady_clock::time_point from,
                           std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace qv
