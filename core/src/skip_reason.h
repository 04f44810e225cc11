// Why a candidate path or an operation identifier is refused, and the texts recorded for the files
// a plan leaves out.
#pragma once

#include <string_view>

namespace qv {

enum class SkipReason {
  ReparsePoint = 0,
  OutsideScope = 1,
  NetworkPath = 2,
  OtherVolume = 3,
  SuspiciousName = 4,
  ProtectedData = 5,
  InvalidOperationId = 6,
};

std::string_view skip_reason_text(SkipReason reason);

// Recorded for a file whose path cannot be canonicalized (not a SkipReason).
inline constexpr std::string_view UNCANONICALIZABLE_TEXT = "chemin non canonicalisable (verrouillé ?)";
// Recorded for an entry whose name holds "\" (a Linux name may): a path text reads "\" as a
// separator, so no path text names that entry, and one step taken by its text would reach
// another entry. Such a file is never taken and such a folder never entered.
inline constexpr std::string_view SEPARATOR_IN_NAME_TEXT = "nom contenant '\\' (séparateur de chemin) — refusé";
// Recorded for a file with more than one name: taking one name away would not take the data,
// and the quarantine leaves such a file in place, so the plan does not announce it.
inline constexpr std::string_view SEVERAL_NAMES_TEXT = "plusieurs liens physiques (hard links) — conservé";
// Recorded for a database whose name leaves no room for its side files' names ("-journal" added
// to it): SQLite cannot look for its leftover journal, so the database cannot be opened.
inline constexpr std::string_view SIDE_FILE_NAMES_TOO_LONG_TEXT =
    "nom trop long pour les fichiers annexes de SQLite (-journal, -wal, -shm) — conservé";

}  // namespace qv
