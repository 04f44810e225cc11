// What an entry's place holds now, beside what was taken from it: the one judge that restore,
// rollback, finalization and the listings ask before a copy may go. A record only claims what
// became of an item; the place is what can be checked, and only one answer lets a copy go: the
// place holds the recorded bytes, as any program reading it would see them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "places.h"
#include "quarantine/records.h"

namespace qv {

enum class PlaceHolds {
  Recorded,  // the very item that was taken: its digest is the recorded one, nothing pending on it
  Nothing,   // no such file, stream, database, registry value or key there
  Other,     // something else: other bytes, a link, a folder, a database with a log still to apply
  Unseen,    // the look itself failed (a busy or unreadable store, an unreadable folder or file)
};

struct PlaceLook {
  PlaceHolds holds = PlaceHolds::Unseen;
  Error error;  // why the place could not be looked at (Unseen only)
};

// Looks at the places of entries, one after the other: a file's content, a database's content and
// its write-ahead log, a file's stream, a registry value or key exported from the store as the
// quarantine exported it. Keeps one connection to the registry store for a run of looks; a store
// that could not be looked at once is not waited on again.
class PlaceInspector {
 public:
  explicit PlaceInspector(const PinnedFolders& places);
  PlaceInspector(const PlaceInspector&) = delete;
  PlaceInspector& operator=(const PlaceInspector&) = delete;
  ~PlaceInspector();

  PlaceLook look(const QuarantineEntry& entry);

 private:
  PlaceLook look_registry(const QuarantineEntry& entry);

  const PinnedFolders& places_;
  struct Store;
  std::unique_ptr<Store> store_;
};

// Whether the entry's place holds exactly the recorded bytes (one look, any kind).
bool place_holds_recorded_bytes(const QuarantineEntry& entry, const PinnedFolders& places);

// The text that says a place could not be looked at, naming it.
std::string unseen_place_text(const QuarantineEntry& entry, const Error& error);

}  // namespace qv
