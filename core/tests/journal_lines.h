// Test support for the journal: lines of a scan written as the journal writes them.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "journal.h"

namespace qv::testing_support {

// A scan's journal line counting `files`, with `error` as its one error when given.
inline std::string line_with(int files, const std::string& error = {}) {
  return fmt::format(
      R"({{"schema_version":1,"kind":"scan","operation_id":null,"rule_id":null,"started_unix":5,)"
      R"("duration_ms":2,"files":{},"bytes":0,"status":"success","code":0,"errors":[{}]}})",
      files, error.empty() ? "" : "\"" + error + "\"");
}

// The `files` of each entry, in order: which lines a reader returned.
inline std::vector<int> files_of(const std::vector<JournalEntry>& entries) {
  std::vector<int> files;
  for (const JournalEntry& entry : entries) files.push_back(static_cast<int>(entry.files));
  return files;
}

// first, first + 1, ..., last.
inline std::vector<int> range(int first, int last) {
  std::vector<int> values;
  for (int i = first; i <= last; ++i) values.push_back(i);
  return values;
}

}  // namespace qv::testing_support
