// Test support for the quarantine operation and its handlers: a temporary TEMP, data folder,
// master key folder and registry store; files with varied content; immutable folders (which
// stop root too) undone before cleanup; payloads opened back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_env.h"
#include "test_files.h"
#include "plan.h"
#include "quarantine/crypto.h"
#include "quarantine/records.h"
#include "rules.h"

namespace qv_test {

namespace fs = std::filesystem;
using qv::testing_support::mark_downloaded;
using qv::testing_support::slurp;
using qv::testing_support::spit;
using qv::testing_support::zone_of;

// Bytes that differ from file to file, so that a payload opened under the wrong entry shows.
inline std::string varied_content(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

inline std::vector<std::string> file_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline size_t count_entries(const fs::path& folder) {
  if (!fs::is_directory(folder)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// `chattr +i` for the scope: the folder's entries can be neither added nor removed, even by root.
class Immutable {
 public:
  explicit Immutable(fs::path path) : path_(std::move(path)) { EXPECT_EQ(run("+i"), 0) << path_; }
  ~Immutable() { run("-i"); }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;

 private:
  int run(const char* flag) const {
    const std::string command = std::string("chattr ") + flag + " '" + path_.string() + "'";
    return std::system(command.c_str());
  }
  fs::path path_;
};

class QuarantineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_);
    env_.set("TEMP", temp_.string());
    env_.set("XDG_CONFIG_HOME", (base_ / "config").string());
    env_.set("QUORVANE_REGISTRY", (base_ / "registry.db").string());
    quarantine_ = base_ / "local" / "Quorvane" / "quarantine";
    journal_ = base_ / "local" / "Quorvane" / "journal.jsonl";
  }
  static qv::Rule files_rule(const std::string& target_path) {
    qv::Rule rule;
    rule.id = "test-files";
    rule.version = 3;
    rule.name = "Fichiers de test";
    rule.risk = "faible";
    rule.restorable = true;
    rule.action = qv::action::DeleteFiles{{qv::Target{target_path, std::nullopt, true, true, {}}}};
    return rule;
  }

  static qv::PlanItem item(const std::string& path, uint64_t bytes = 0, bool excluded = false) {
    qv::PlanItem it;
    it.path = path;
    it.bytes = bytes;
    it.excluded = excluded;
    it.restorable = !excluded;
    if (excluded) it.reason = "exclu";
    return it;
  }

  static qv::Plan plan_of(std::vector<qv::PlanItem> items, const std::string& operation_id = "op-test-1") {
    qv::Plan plan;
    plan.operation_id = operation_id;
    plan.rule_id = "test";
    for (const auto& it : items) {
      if (it.excluded) {
        ++plan.excluded_count;
      } else {
        ++plan.eligible_count;
        plan.eligible_bytes += it.bytes;
      }
    }
    plan.items = std::move(items);
    return plan;
  }

  qv::QuarantineKey key() const {
    auto loaded = qv::load_or_create_key(quarantine_);
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message;
    return loaded.value_or(qv::QuarantineKey{});
  }

  // The plaintext of an entry's payload, or nullopt when it is missing or does not open.
  std::optional<std::string> open_payload(const fs::path& payload_folder, const qv::QuarantineEntry& entry) const {
    const fs::path payload = payload_folder / entry.payload_name;
    if (!fs::is_regular_file(payload)) return std::nullopt;
    auto plain = qv::decrypt_payload(key(), slurp(payload), entry.original_path);
    if (!plain) return std::nullopt;
    return *plain;
  }

  qv::testing_support::TempTree tree_;
  const fs::path base_ = tree_.root();
  const fs::path temp_ = base_ / "temp";
  qv::testing_support::ScopedEnv env_;
  fs::path quarantine_;
  fs::path journal_;
};

}  // namespace qv_test
