#include "platform/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "text.h"

namespace qv::platform {
namespace {

// The variable's value when it is an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  auto value = env_raw(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> xdg_folder(const char* name, const char* below_home) {
  if (auto folder = absolute_env(name)) return folder;
  auto home = user_home_folder();
  if (!home) return std::nullopt;
  return *home / below_home;
}

// The home folder the password database gives the user, when it is an absolute path.
std::optional<std::filesystem::path> password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::string> env_raw(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_unicode(const char* name) {
  auto value = env_raw(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> user_home_folder() {
  // Unset, HOME leaves the home to the password database, as the shell and the C library do; set,
  // it is taken as it is or refused.
  if (!env_raw("HOME")) return password_database_home();
  return absolute_env("HOME");
}

std::optional<std::filesystem::path> user_state_folder() { return xdg_folder("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> user_config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> user_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

}  // namespace qv::platform
