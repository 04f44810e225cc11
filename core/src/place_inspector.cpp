#include "place_inspector.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/registry_store.h"
#include "platform/streams.h"
#include "quarantine/crypto.h"
#include "registry.h"
#include "registry_address.h"
#include "registry_export.h"

namespace qv {
namespace {

// A write-ahead log no longer than its header holds no frame: nothing waits to be applied.
constexpr uint64_t WAL_HEADER_BYTES = 32;

PlaceLook seen(PlaceHolds holds) { return PlaceLook{holds, Error{}}; }
PlaceLook unseen(Error error) { return PlaceLook{PlaceHolds::Unseen, std::move(error)}; }

// A name that cannot be reached as a file (a link or a file on the way, another mount) holds
// something else; a name that is not there holds nothing; any other failure is a look that failed.
PlaceLook failed_reach(Error error) {
  if (error.is(ErrorKind::NotFound)) return seen(PlaceHolds::Nothing);
  if (error.is(ErrorKind::IsLink) || error.is(ErrorKind::NotAFolder) || error.is(ErrorKind::SpecialFile)) {
    return seen(PlaceHolds::Other);
  }
  return unseen(std::move(error));
}

// What a program opening the database sees besides its file: frames in its write-ahead log are
// part of it (committed changes not yet folded in), so the file alone is not the database then.
PlaceLook database_log(const PinnedPlace& place) {
  auto log = place.folder.entry_metadata(place.name + "-wal");
  if (!log) return log.error().is(ErrorKind::NotFound) ? seen(PlaceHolds::Recorded) : unseen(std::move(log).error());
  if (log->is_directory() || log->is_reparse_point()) return seen(PlaceHolds::Other);
  return seen(log->size > WAL_HEADER_BYTES ? PlaceHolds::Other : PlaceHolds::Recorded);
}

}  // namespace

struct PlaceInspector::Store {
  bool looked = false;  // the store is looked for once
  std::optional<platform::RegistrySession> session;
  // What every look answers when there is no session: a store that is not there holds nothing;
  // one that cannot be opened, or that failed a look (held by another program), tells nothing.
  std::optional<PlaceLook> without_session;
};

PlaceInspector::PlaceInspector(const PinnedFolders& places) : places_(places), store_(std::make_unique<Store>()) {}
PlaceInspector::~PlaceInspector() = default;

PlaceLook PlaceInspector::look(const QuarantineEntry& entry) {
  if (entry.kind == EntryKind::Registry) return look_registry(entry);
  auto place = places_.pin(entry.original_path);
  if (!place) return failed_reach(std::move(place).error());
  auto meta = place->folder.entry_metadata(place->name);
  if (!meta) return failed_reach(std::move(meta).error());
  if (meta->is_directory() || meta->is_reparse_point()) return seen(PlaceHolds::Other);
  auto file = place->folder.open_file(place->name);
  if (!file) return failed_reach(std::move(file).error());
  std::string digest;
  if (entry.kind == EntryKind::Ads) {
    auto stream = platform::read_zone_identifier(*file);
    // A file without its stream: the stream is not there.
    if (!stream) return failed_reach(std::move(stream).error());
    digest = sha256_hex(*stream);
  } else {
    auto content = sha256_file(*file);
    if (!content) return unseen(std::move(content).error());
    digest = std::move(*content);
  }
  if (digest != entry.sha256) return seen(PlaceHolds::Other);
  if (entry.kind == EntryKind::SqlBackup) return database_log(*place);
  return seen(PlaceHolds::Recorded);
}

PlaceLook PlaceInspector::look_registry(const QuarantineEntry& entry) {
  const auto address = parse_registry_address(entry.original_path);
  if (!address) return seen(PlaceHolds::Other);
  if (!store_->looked) {
    store_->looked = true;
    // Never made here.
    auto present = platform::registry_store_present();
    if (!present) {
      store_->without_session = unseen(registry_error(present.error()));
    } else if (!*present) {
      store_->without_session = seen(PlaceHolds::Nothing);
    } else if (auto opened = platform::RegistrySession::open_for_write()) {
      store_->session.emplace(std::move(*opened));
    } else {
      store_->without_session = unseen(registry_store_error(opened.error()));
    }
  }
  if (!store_->session) return *store_->without_session;
  Sha256Stream digest;
  RegExportWriter writer([&](std::string_view piece) -> Status {
    digest.update(piece);
    return {};
  });
  Status written = address->value
                       ? write_value_export(*store_->session, address->hive, address->key_path, *address->value, writer)
                       : write_subtree_export(*store_->session, address->hive, address->key_path, writer);
  if (written) written = writer.finish();
  if (!written) {
    if (written.error().is(ErrorKind::NotFound)) return seen(PlaceHolds::Nothing);
    // The store failed the look (another program holds it past the wait): every later look would
    // wait again for the same answer.
    store_->without_session = unseen(std::move(written).error());
    store_->session.reset();
    return *store_->without_session;
  }
  return seen(digest.finish() == entry.sha256 ? PlaceHolds::Recorded : PlaceHolds::Other);
}

bool place_holds_recorded_bytes(const QuarantineEntry& entry, const PinnedFolders& places) {
  if (entry.sha256.empty()) return false;
  PlaceInspector inspector(places);
  return inspector.look(entry).holds == PlaceHolds::Recorded;
}

std::string unseen_place_text(const QuarantineEntry& entry, const Error& error) {
  return fmt::format("impossible de voir ce que contient {} ({}) — rien n'est supprimé ni réécrit, "
                     "l'opération reste interrompue",
                     entry.original_path, error.message);
}

}  // namespace qv
