#include "registry_guard.h"

#include <cstddef>
#include <span>
#include <vector>

#include "text.h"

namespace qv {
namespace {

// Registry key paths: only "\" separates, empty pieces do not count.
std::vector<std::string_view> key_segments(std::string_view key_path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (size_t i = 0; i <= key_path.size(); ++i) {
    if (i == key_path.size() || key_path[i] == '\\') {
      if (i > start) segments.push_back(key_path.substr(start, i - start));
      start = i + 1;
    }
  }
  return segments;
}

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

bool names_control_set(std::string_view segment) {
  return ascii_iequal(segment, "CurrentControlSet") ||
         (segment.size() == 13 && ascii_iequal(segment.substr(0, 10), "ControlSet"));
}

}  // namespace

bool is_protected_registry_key(std::string_view hive_name, std::string_view key_path) {
  const std::vector<std::string_view> segments = key_segments(key_path);
  if (segments.empty()) return true;
  if (ascii_iequal(hive_name, "HKLM")) {
    for (const KeyPrefix& prefix : PROTECTED_HKLM_PREFIXES) {
      if (begins_with(segments, prefix)) return true;
    }
    if (segments.size() == 1) return false;
    if (segments.size() >= 3 && ascii_iequal(segments[0], "SYSTEM") && names_control_set(segments[1]) &&
        ascii_iequal_any(segments[2], CONTROL_SET_PROTECTED_SUBKEYS)) {
      const std::span<const std::string_view> rest(segments.begin() + 2, segments.end());
      bool below_exception = false;
      for (const KeyPrefix& exception : CONTROL_SET_EXCEPTIONS) {
        if (rest.size() > exception.count && begins_with(rest, exception)) below_exception = true;
      }
      if (!below_exception) return true;
    }
  }
  if (segments.size() == 5 || segments.size() == 6) {
    bool explorer = true;
    for (size_t i = 0; i < segments.size() && explorer; ++i) explorer = ascii_iequal(segments[i], EXPLORER_KEY[i]);
    if (explorer) return true;
  }
  return false;
}

}  // namespace qv
