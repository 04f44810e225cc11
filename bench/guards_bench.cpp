// The guards run once per file of every scan, plan and quarantine: their cost per path.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "scanner.h"
#include "security.h"

namespace {

const std::vector<std::string>& typical_paths() {
  static const std::vector<std::string> paths = {
      R"(C:\Users\u\AppData\Local\Temp\{5C1E7A2B-0D3F-4E8A-9B1C-2F6D8E4A7C90}\setup.log)",
      R"(C:\Users\u\AppData\Local\Google\Chrome\User Data\Default\Cache\Cache_Data\f_000a1b)",
      R"(C:\Users\u\AppData\Roaming\Mozilla\Firefox\Profiles\x1y2z3.default\logins.json)",
      R"(C:\Users\u\OneDrive\Documents\report.docx)",
      "/home/u/.cache/thumbnails/large/0f1e2d3c4b5a69788796a5b4c3d2e1f0.png",
      "/tmp/build-1234/obj/module/file.o",
  };
  return paths;
}

void BM_IsProtectedData(benchmark::State& state) {
  const auto& paths = typical_paths();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::is_protected_data(paths[i]));
    i = (i + 1) % paths.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsProtectedData);

void BM_SkipReason(benchmark::State& state) {
  const auto& paths = typical_paths();
  const std::vector<std::filesystem::path> roots = {R"(C:\Users\u\AppData\Local\Temp)",
                                                     R"(C:\Users\u\AppData\Local\Google\Chrome\User Data)",
                                                     "/tmp"};
  qv::platform::FileMetadata meta;
  meta.size = 4096;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::skip_reason(paths[i], meta, roots));
    i = (i + 1) % paths.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SkipReason);

void BM_WildcardMatch(benchmark::State& state) {
  const std::string names[] = {"f_000a1b.tmp", "Report Final (2).DOCX", "\xC3\x89tude.tmp", "index.dat"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::wildcard_match(names[i], "*.tmp"));
    i = (i + 1) % std::size(names);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WildcardMatch);

}  // namespace
