// Test support: environment variables and temporary folders set per test, restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qv::testing_support {

// Sets variables for one test and puts back what was there before. The allowed-folder variables
// start unset so that the machine's own environment cannot widen a test's scope.
class ScopedEnv {
 public:
  ScopedEnv() {
    for (const char* name : {"TEMP", "TMP", "LOCALAPPDATA", "APPDATA", "ProgramData", "SystemRoot", "USERPROFILE"}) {
      set(name, std::nullopt);
    }
  }
  // The same, then one variable set (or unset with nullopt).
  ScopedEnv(const std::string& name, std::optional<std::string> value) : ScopedEnv() { set(name, std::move(value)); }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder under the system temporary folder, removed with everything in it.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = std::filesystem::canonical(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path dir(const std::string& relative) const {
    std::filesystem::create_directories(root_ / relative);
    return root_ / relative;
  }

 private:
  std::filesystem::path root_;
};

// A fixture whose root_ is a fresh TempTree, removed with everything in it after the test.
class TempTreeTest : public ::testing::Test {
 protected:
  TempTree tree_;
  const std::filesystem::path root_ = tree_.root();
};

}  // namespace qv::testing_support
