#include "platform/env.h"

#include <cstdlib>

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

std::optional<std::filesystem::path> user_home_folder() { return absolute_env("HOME"); }

std::optional<std::filesystem::path> user_state_folder() { return xdg_folder("XDG_STATE_HOME", ".local/state"); }

std::optional<std::filesystem::path> user_config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> user_data_folder() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

}  // namespace qv::platform
