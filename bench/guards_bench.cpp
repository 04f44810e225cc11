// The guards run once per file of every scan, plan and quarantine: their cost per path.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "expansion.h"
#include "sanctuary.h"
#include "guards.h"

namespace {

// A function-local static builds the six sample paths, in Windows and POSIX forms, on first use.
// That keeps their construction out of every timed loop, and the string_views that the folder
// benchmarks take into them stay valid for the whole process.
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

// Each iteration times one path, taking the paths in turn, and DoNotOptimize keeps the result from
// being thrown away. One item is counted per iteration, so the reported rate is paths per second.
void BM_IsProtectedData(benchmark::State& state) {
  const auto& paths = typical_paths();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::is_protected_data(paths[i]));
    // With six paths, i runs 0 through 5 and then wraps back to 0.
    i = (i + 1) % paths.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsProtectedData);

void BM_SkipReason(benchmark::State& state) {
  const auto& paths = typical_paths();
  // The roots are given as written, not canonicalized; "/tmp" puts the last sample path beneath
  // one of them.
  const std::vector<std::filesystem::path> roots = {R"(C:\Users\u\AppData\Local\Temp)",
                                                     R"(C:\Users\u\AppData\Local\Google\Chrome\User Data)",
                                                     "/tmp"};
  // Only the size is set; every other metadata field keeps its default.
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

// The same guards as a folder walk applies them: the folder read once, each entry by its name.
void BM_FolderGuardsIsProtected(benchmark::State& state) {
  const auto& paths = typical_paths();
  std::vector<qv::FolderGuards> guards;
  std::vector<std::string_view> names;
  for (const std::string& path : paths) {
    // find_last_of returns the last slash or backslash, and +1 puts the cut just after it. For
    // "/tmp/build-1234/obj/module/file.o" the folder is "/tmp/build-1234/obj/module/" and the name
    // is "file.o".
    const size_t cut = path.find_last_of("\\/") + 1;
    // One guard is built per path, outside the timed loop, with an empty root span; the folder
    // view points into the static strings.
    guards.emplace_back(std::string_view(path).substr(0, cut), std::span<const std::filesystem::path>());
    names.push_back(std::string_view(path).substr(cut));
  }
  size_t i = 0;
  for (auto _ : state) {
    // guards[i], paths[i] and names[i] describe the same entry, so only the per-entry check is
    // timed, not the folder setup.
    benchmark::DoNotOptimize(guards[i].is_protected(paths[i], names[i]));
    i = (i + 1) % paths.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FolderGuardsIsProtected);

void BM_FolderGuardsSkipReason(benchmark::State& state) {
  const auto& paths = typical_paths();
  const std::vector<std::filesystem::path> roots = {R"(C:\Users\u\AppData\Local\Temp)",
                                                     R"(C:\Users\u\AppData\Local\Google\Chrome\User Data)",
                                                     "/tmp"};
  std::vector<qv::FolderGuards> guards;
  std::vector<std::string_view> names;
  for (const std::string& path : paths) {
    const size_t cut = path.find_last_of("\\/") + 1;
    // roots is declared before guards, so it is destroyed after them and outlives every guard
    // built from it.
    guards.emplace_back(std::string_view(path).substr(0, cut), roots);
    names.push_back(std::string_view(path).substr(cut));
  }
  qv::platform::FileMetadata meta;
  meta.size = 4096;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(guards[i].skip_reason(paths[i], names[i], meta));
    i = (i + 1) % paths.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FolderGuardsSkipReason);

void BM_WildcardMatch(benchmark::State& state) {
  // Names ending in ".tmp" are mixed with others, including an upper-case extension and non-ASCII
  // bytes.
  const std::string names[] = {"f_000a1b.tmp", "Report Final (2).DOCX", "\xC3\x89tude.tmp", "index.dat"};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(qv::wildcard_match(names[i], "*.tmp"));
    // std::size on the array gives its four elements.
    i = (i + 1) % std::size(names);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WildcardMatch);

}  // namespace
