// Test support for restore, purge and recovery: an operation folder built by hand (sealed
// payloads, manifest, marker, entry log) in a temporary tree, with the key's master file and the
// registry store kept inside it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "quarantine/crypto.h"
#include "quarantine/records.h"
#include "test_env.h"
#include "test_files.h"

namespace qv::testing_support {

namespace fs = std::filesystem;


inline void run_chattr(const char* flag, const fs::path& path) {
  const std::string command = std::string("chattr ") + flag + " '" + path.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Bytes that differ from one position to the next, so a misplaced piece shows.
inline std::string pattern_bytes(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
  return s;
}

class OperationFixture : public TempTreeTest {
 protected:
  void SetUp() override {
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
    env_.set("QUORVANE_REGISTRY", (root_ / "registry.db").string());
    quarantine_ = root_ / "q";
    op_ = quarantine_ / "op-1";
    places_ = root_ / "places";
    // Places are written back only inside the allowed folders.
    env_.set("TEMP", places_.string());
    journal_ = root_ / "data" / "journal.jsonl";
    fs::create_directories(op_ / "payload");
    fs::create_directories(places_);
    auto key = load_or_create_key(quarantine_);
    ASSERT_TRUE(key) << key.error().message;
    key_ = *key;
    manifest_.operation_id = "op-1";
    manifest_.rule_id = "regle-test";
    manifest_.rule_version = 3;
    manifest_.created_unix = 1700000000;
  }

  static std::string payload_name_for(EntryKind kind, uint64_t index, const std::string& original) {
    switch (kind) {
      case EntryKind::File: return file_payload_name(index, fs::path(original));
      case EntryKind::Registry: return registry_payload_name(index);
      case EntryKind::Ads: return ads_payload_name(index);
      case EntryKind::SqlBackup: return sql_backup_payload_name(index);
    }
    return {};
  }

  // Seals (or stores as is) the plaintext under the entry's path and adds the entry.
  QuarantineEntry& add_entry(EntryKind kind, const std::string& original, const std::string& plaintext,
                             bool encrypted = true) {
    QuarantineEntry entry;
    entry.original_path = original;
    entry.payload_name = payload_name_for(kind, manifest_.entries.size(), original);
    entry.bytes = plaintext.size();
    entry.sha256 = sha256_hex(plaintext);
    entry.encrypted = encrypted;
    entry.kind = kind;
    entry.moved_unix = 1700000001;
    entry.status = "quarantined";
    if (encrypted) {
      auto sealed = encrypt_payload(key_, plaintext, original);
      EXPECT_TRUE(sealed);
      spit(payload_of(entry), *sealed);
    } else {
      spit(payload_of(entry), plaintext);
    }
    manifest_.entries.push_back(entry);
    return manifest_.entries.back();
  }

  QuarantineEntry& add_file(const fs::path& original, const std::string& content, bool encrypted = true) {
    return add_entry(EntryKind::File, original.string(), content, encrypted);
  }

  fs::path payload_of(const QuarantineEntry& entry) const { return op_ / "payload" / entry.payload_name; }

  void save_manifest() { ASSERT_TRUE(write_manifest(op_, manifest_)); }

  // The interrupted form: marker and entry log, no manifest.
  void save_interrupted(const std::string& extra_log_tail = "") {
    InProgress marker;
    marker.manifest_version = 2;
    marker.operation_id = manifest_.operation_id;
    marker.rule_id = manifest_.rule_id;
    marker.rule_version = manifest_.rule_version;
    marker.created_unix = manifest_.created_unix;
    spit(op_ / "inprogress.json", serialize_in_progress(marker));
    std::string log;
    for (const QuarantineEntry& entry : manifest_.entries) log += serialize_entry_line(entry) + "\n";
    spit(op_ / "entries.jsonl", log + extra_log_tail);
  }

  fs::path quarantine_;
  fs::path op_;
  fs::path places_;
  fs::path journal_;
  QuarantineKey key_;
  Manifest manifest_;
  qv::testing_support::ScopedEnv env_;
};

}  // namespace qv::testing_support
