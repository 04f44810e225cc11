/*
 * Decides which registry keys the cleaner may never take, by splitting each key path on "\" and
 * comparing its segments, ignoring ASCII case, with fixed prefix tables. is_protected_registry_key
 * judges one key. protected_key_may_lie_below judges from the names alone whether anything
 * strictly below a key could be protected. holds_protected_key walks a key's subkeys through the
 * caller's lister and descends only where protected_key_may_lie_below allows it. Nothing is stored
 * between calls.
 */
#include "registry_guard.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "text.h"

namespace qv {
namespace {

// Registry key paths: only "\" separates, empty pieces do not count.
std::vector<std::string_view> key_segments(std::string_view key_path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  // The loop runs one past the end so the last segment is closed too: "\A\\B\" gives {"A", "B"}.
  for (size_t i = 0; i <= key_path.size(); ++i) {
    if (i == key_path.size() || key_path[i] == '\\') {
      if (i > start) segments.push_back(key_path.substr(start, i - start));
      start = i + 1;
    }
  }
  return segments;
}

// Only the first `count` entries of `segments` are compared; the rest stay empty.
struct KeyPrefix {
  std::string_view segments[5];
  size_t count;
};
constexpr KeyPrefix PROTECTED_HKLM_PREFIXES[] = {
    {{"SAM"}, 1},
    {{"SECURITY"}, 1},
    {{"BCD00000000"}, 1},
    {{"SYSTEM", "MountedDevices"}, 2},
    {{"SYSTEM", "Setup"}, 2},
    {{"SOFTWARE", "Microsoft", "Cryptography"}, 3},
    {{"SOFTWARE", "Microsoft", "SystemCertificates"}, 3},
    {{"SOFTWARE", "Policies", "Microsoft", "FVE"}, 4},
    {{"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion", "ProfileList"}, 5},
    {{"SOFTWARE", "Microsoft", "Windows NT", "CurrentVersion", "Winlogon"}, 5},
};
// These prefixes are matched against the path from its third segment on, after "SYSTEM" and the
// control set's name.
constexpr KeyPrefix CONTROL_SET_EXCEPTIONS[] = {
    {{"Services", "bam", "State"}, 3},
    {{"Services", "dam", "State"}, 3},
    {{"Enum", "USBSTOR"}, 2},
};
constexpr std::string_view CONTROL_SET_PROTECTED_SUBKEYS[] = {"Services", "Enum", "Control"};
constexpr std::string_view EXPLORER_KEY[] = {"Software", "Microsoft", "Windows", "CurrentVersion", "Explorer",
                                             "ComDlg32"};

bool begins_with(std::span<const std::string_view> segments, const KeyPrefix& prefix) {
  if (segments.size() < prefix.count) return false;
  for (size_t i = 0; i < prefix.count; ++i) {
    if (!ascii_iequal(segments[i], prefix.segments[i])) return false;
  }
  return true;
}

// Whether the path and the prefix agree as far as both go: one lies on the other's way.
bool on_the_way(std::span<const std::string_view> segments, std::span<const std::string_view> prefix) {
  const size_t common = std::min(segments.size(), prefix.size());
  for (size_t i = 0; i < common; ++i) {
    if (!ascii_iequal(segments[i], prefix[i])) return false;
  }
  return true;
}

bool names_control_set(std::string_view segment) {
  // Takes "CurrentControlSet" or any 13-character name starting with "ControlSet", such as
  // "ControlSet001"; the last three characters are not checked.
  return ascii_iequal(segment, "CurrentControlSet") ||
         (segment.size() == 13 && ascii_iequal(segment.substr(0, 10), "ControlSet"));
}

}  // namespace

bool is_protected_registry_key(std::string_view hive_name, std::string_view key_path) {
  const std::vector<std::string_view> segments = key_segments(key_path);
  // A path with no segments is the hive's root, which is always protected.
  if (segments.empty()) return true;
  if (ascii_iequal(hive_name, "HKLM")) {
    for (const KeyPrefix& prefix : PROTECTED_HKLM_PREFIXES) {
      if (begins_with(segments, prefix)) return true;
    }
    // A lone HKLM segment that matched no prefix above, such as "SOFTWARE", is not protected.
    if (segments.size() == 1) return false;
    if (segments.size() >= 3 && ascii_iequal(segments[0], "SYSTEM") && names_control_set(segments[1]) &&
        ascii_iequal_any(segments[2], CONTROL_SET_PROTECTED_SUBKEYS)) {
      const std::span<const std::string_view> rest(segments.begin() + 2, segments.end());
      bool below_exception = false;
      for (const KeyPrefix& exception : CONTROL_SET_EXCEPTIONS) {
        // Only keys strictly below an exception are freed. For example,
        // SYSTEM\ControlSet001\Services\bam\State gives a rest of 3 segments, not more than 3, so
        // it stays protected. SYSTEM\CurrentControlSet\Services\bam\State\X gives 4 segments and
        // is not protected.
        if (rest.size() > exception.count && begins_with(rest, exception)) below_exception = true;
      }
      if (!below_exception) return true;
    }
  }
  // Checked in every hive: five segments match the Explorer key itself, and six match its ComDlg32
  // subkey.
  if (segments.size() == 5 || segments.size() == 6) {
    bool explorer = true;
    for (size_t i = 0; i < segments.size() && explorer; ++i) explorer = ascii_iequal(segments[i], EXPLORER_KEY[i]);
    if (explorer) return true;
  }
  return false;
}

bool protected_key_may_lie_below(std::string_view hive_name, std::string_view key_path) {
  const std::vector<std::string_view> segments = key_segments(key_path);
  // Above the Explorer key, or the Explorer key itself (its ComDlg32 subkey), in every hive.
  if (segments.size() < std::size(EXPLORER_KEY) && on_the_way(segments, EXPLORER_KEY)) return true;
  if (!ascii_iequal(hive_name, "HKLM")) return false;
  // Above a protected prefix, or at or below one: everything below a prefix is protected.
  for (const KeyPrefix& prefix : PROTECTED_HKLM_PREFIXES) {
    if (on_the_way(segments, std::span<const std::string_view>(prefix.segments, prefix.count))) return true;
  }
  // segments is not empty here, because an empty path already returned true above, since it lies
  // on the way to the Explorer key.
  if (!ascii_iequal(segments[0], "SYSTEM")) return false;
  if (segments.size() == 1) return true;
  if (!names_control_set(segments[1])) return false;
  if (segments.size() == 2) return true;
  if (!ascii_iequal_any(segments[2], CONTROL_SET_PROTECTED_SUBKEYS)) return false;
  // Below a protected subkey of a control set every key is protected, except from an exception on.
  const std::span<const std::string_view> rest(segments.begin() + 2, segments.end());
  // A path at or below an exception prefix, such as Services\bam\State itself, has nothing
  // protected beneath it. A shorter path, such as Services\bam, still leads to the protected
  // exception key.
  return std::none_of(std::begin(CONTROL_SET_EXCEPTIONS), std::end(CONTROL_SET_EXCEPTIONS),
                      [&](const KeyPrefix& exception) { return begins_with(rest, exception); });
}

bool holds_protected_key(std::string_view hive_name, std::string_view key_path, const SubkeyNames& subkeys) {
  if (!protected_key_may_lie_below(hive_name, key_path)) return false;
  // Depth-first, with an explicit stack so the depth is not limited. The path given is listed as
  // it was written, without normalising it.
  std::vector<std::string> pending{std::string(key_path)};
  while (!pending.empty()) {
    const std::string key = std::move(pending.back());
    pending.pop_back();
    const std::optional<std::vector<std::string>> names = subkeys(key);
    // A key that cannot be listed counts as holding a protected key, so the whole take is refused.
    if (!names) return true;
    for (const std::string& name : *names) {
      // An empty name, or one holding "\", would be read as another key path: not judged.
      if (name.empty() || name.find('\\') != std::string::npos) return true;
      // An empty path stands for the hive's root, so a child's path there is just its name, with
      // no leading "\".
      std::string below = key.empty() ? name : key + "\\" + name;
      if (is_protected_registry_key(hive_name, below)) return true;
      if (protected_key_may_lie_below(hive_name, below)) pending.push_back(std::move(below));
    }
  }
  return false;
}

}  // namespace qv
