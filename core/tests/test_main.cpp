// The main of every test program. Before any test runs, the variables that name the user's own
// folders (home, XDG folders, registry store, trash folders) point into a fresh temporary folder of
// this process, which is also the current folder: a test that forgets to set one of them reaches
// that folder, never the machine's own home, trash or registry file. Tests still set what they use.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "qv-test-home-XXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "test main: no temporary folder could be made\n";
    return 1;
  }
  const fs::path root = fs::canonical(pattern);
  const fs::path home = root / "home";
  const struct {
    const char* name;
    fs::path value;
  } variables[] = {
      {"HOME", home},
      {"XDG_DATA_HOME", home / ".local" / "share"},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_STATE_HOME", home / ".local" / "state"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"QUORVANE_REGISTRY", root / "registry.db"},
      {"QUORVANE_TRASH_DIRS", home / ".local" / "share" / "Trash"},
  };
  for (const auto& variable : variables) ::setenv(variable.name, variable.value.c_str(), 1);
  fs::create_directories(home, ec);
  const fs::path previous = fs::current_path(ec);
  fs::current_path(root, ec);

  const int status = RUN_ALL_TESTS();

  if (!previous.empty()) fs::current_path(previous, ec);
  fs::remove_all(root, ec);
  return status;
}
