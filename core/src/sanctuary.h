// The sanctuary: password stores, keys, wallets, mail, cloud folders, the program's own data. A
// path that lies in it is never cleaned, whatever the rule files say. The guards hold no state
// and run on any thread; a path is given as its bytes and read by the component rules of
// winpath.h.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace qv {

// The path lies in the sanctuary: never cleaned.
bool is_protected_data(std::string_view path);
// The same for a path value (only std::filesystem::path binds here, so strings and literals go
// to the text form without ambiguity).
template <std::same_as<std::filesystem::path> P>
bool is_protected_data(const P& path) { return is_protected_data(std::string_view(path.native())); }

// The sanctuary's reading of a path, one name at a time (names only: prefixes, roots, "." and
// ".." are not names), for a folder walk that keeps it for each folder so that an entry costs
// only its own name.
class SanctuaryState {
 public:
  void add_name(std::string_view name);
  // The verdict on the entry `name` of the folder whose names were added so far: the verdict of
  // is_protected_data on the folder's path joined with `name`.
  bool protects(std::string_view name) const;

 private:
  friend bool is_protected_data(std::string_view path);

  uint64_t open_runs_ = 0;  // two-name folder rows whose first name was added last
  bool in_run_ = false;     // a whole folder row has been met
  bool cloud_ = false;
  bool appdata_ = false;
};

}  // namespace qv
