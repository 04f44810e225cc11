// Test support for the journal: lines of a scan written as the journal writes them.
#pragma once

#include <string>

#include <fmt/format.h>

namespace qv::testing_support {

// A scan's journal line counting `files`, with `error` as its one error when given.
inline std::string line_with(int files, const std::string& error = {}) {
  return fmt::format(
      R"({{"schema_version":1,"kind":"scan","operation_id":null,"rule_id":null,"started_unix":5,)"
      R"("duration_ms":2,"files":{},"bytes":0,"status":"success","code":0,"errors":[{}]}})",
      files, error.empty() ? "" : "\"" + error + "\"");
}

}  // namespace qv::testing_support
