// The password database's home of the test's user, pointed at a folder of the test's own: a copy
// of /etc/passwd whose line for the current user names that folder, bind-mounted over
// /etc/passwd in the test process's private mount namespace (mount_env.h), so that nothing
// outside the process sees it and an unset HOME never leads a test to the machine's real home.
// A test program that uses it declares MOUNT_REFUSAL as mount_env.h says.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mount_env.h"

namespace qv::testing_support {

class PasswdHome {
 public:
  // `copy`: where the test's own password file is written; `home`: the home it gives the user.
  PasswdHome(const std::filesystem::path& copy, const std::filesystem::path& home) {
    const std::string uid = std::to_string(::getuid());
    std::ifstream original("/etc/passwd");
    std::ofstream out(copy);
    std::string line;
    bool found = false;
    while (std::getline(original, line)) {
      std::vector<std::string> fields;
      std::stringstream split(line);
      for (std::string field; std::getline(split, field, ':');) fields.push_back(field);
      if (fields.size() >= 7 && fields[2] == uid && !found) {
        fields[5] = home.string();
        line.clear();
        for (size_t i = 0; i < fields.size(); ++i) line += (i == 0 ? "" : ":") + fields[i];
        found = true;
      }
      out << line << '\n';
    }
    if (!found) out << "tester:x:" << uid << ":" << ::getgid() << "::" << home.string() << ":/bin/sh\n";
    out.close();
    mount_ = std::make_unique<BindMount>(copy, "/etc/passwd");
  }

  bool mounted() const { return mount_->mounted(); }
  const std::string& error() const { return mount_->error(); }

 private:
  std::unique_ptr<BindMount> mount_;
};

}  // namespace qv::testing_support
