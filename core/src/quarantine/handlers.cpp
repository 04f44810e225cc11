#include "quarantine/handlers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "clock.h"
#include "places.h"
#include "platform/registry_store.h"
#include "platform/streams.h"
#include "registry.h"
#include "registry_address.h"
#include "registry_export.h"
#include "expansion.h"
#include "sanctuary.h"
#include "guards.h"
#include "allowed_folders.h"
#include "registry_guard.h"
#include "sql.h"
#include "text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Big enough to keep system calls few, small enough that a pool of workers stays light.
constexpr size_t STREAM_BUFFER_SIZE = size_t{512} * 1024;

// A removed item's copy is dropped again when the item could not leave its place.
void drop_payload(const platform::Folder& folder, const std::string& payload_name) {
  (void)folder.remove_file(payload_name);
}

Status record_entry_durably(EntryLog& log, const QuarantineEntry& entry) {
  QV_RETURN_IF_ERROR(append_entry_line(log, entry));
  return sync_entry_log(log);
}

QuarantineEntry make_entry(const PlanItem& item, std::string payload_name, uint64_t bytes,
                           std::string sha256, EntryKind kind) {
  QuarantineEntry entry;
  entry.original_path = item.path;
  entry.payload_name = std::move(payload_name);
  entry.bytes = bytes;
  entry.sha256 = std::move(sha256);
  entry.encrypted = true;
  entry.kind = kind;
  entry.moved_unix = unix_now();
  entry.status = std::string(STATUS_QUARANTINED);
  return entry;
}

// Digest, seal, payload, entry line: the steps a mark goes through before it may be removed, once
// its group is flushed. Any failure ends the handler.
Result<QuarantineEntry> stage_whole(const PlanItem& item, std::string_view plaintext, EntryKind kind,
                                    std::string payload_name, const QuarantineKey& key,
                                    const platform::Folder& payload_folder, EntryLog& log) {
  std::string digest = sha256_hex(plaintext);
  QV_ASSIGN_OR_RETURN(const std::string sealed, encrypt_payload(key, plaintext, item.path));
  {
    QV_ASSIGN_OR_RETURN(platform::File file, payload_folder.create_file(payload_name));
    if (Status written = file.write_all(sealed); !written) {
      drop_payload(payload_folder, payload_name);
      return fail(std::move(written).error());
    }
  }
  QuarantineEntry entry = make_entry(item, std::move(payload_name), plaintext.size(), std::move(digest), kind);
  if (Status appended = append_entry_line(log, entry); !appended) {
    // No line accounts for the payload: it goes, and the item stays where it is.
    drop_payload(payload_folder, entry.payload_name);
    return fail(std::move(appended).error());
  }
  return entry;
}

// The statements of the first target one of whose expansions resolves exactly to the database.
std::vector<std::string> statements_for(const Rule& rule, const std::string& db_path) {
  const auto* sql = std::get_if<action::SqlDelete>(&rule.action);
  if (sql == nullptr) return {};
  for (const SqlTarget& target : sql->targets) {
    for (const fs::path& expanded : expand_target_path(target.path)) {
      auto canonical = platform::canonicalize(expanded);
      if (canonical && path_text(*canonical) == db_path) return target.statements;
    }
  }
  return {};
}

// Calls take(number, item, place) for every eligible item (numbered among the eligible ones, in
// plan order) that lies outside the sanctuary and whose folder can be pinned beneath an allowed
// folder; the first error it returns ends the walk.
template <class Take>
Status for_each_placed_item(const std::vector<PlanItem>& items, Take&& take) {
  const PinnedFolders places(canonical_environment_roots());
  uint64_t next_number = 0;
  for (const PlanItem& item : items) {
    if (item.excluded) continue;
    const uint64_t number = next_number++;
    if (is_protected_data(item.path)) continue;
    // A name holding a backslash would be read as two: the text would lead to another file.
    if (!path_names_fit_path_text(fs::path(item.path))) continue;
    auto place = places.pin(item.path);
    if (!place) continue;
    QV_RETURN_IF_ERROR(take(number, item, *place));
  }
  return {};
}

}  // namespace

Status append_entry_line(EntryLog& log, const QuarantineEntry& entry) {
  std::string line = serialize_entry_line(entry);
  line.push_back('\n');
  std::lock_guard guard(log.lock);
  QV_ASSIGN_OR_RETURN(const platform::FileMetadata before, log.file.metadata());
  Status written = log.file.write_all(line);
  if (!written) (void)log.file.truncate(before.size);
  return written;
}

Status sync_entry_log(EntryLog& log) {
  std::lock_guard guard(log.lock);
  return log.file.sync();
}

void record_left(EntryLog& log, std::span<const QuarantineEntry> entries) {
  if (entries.empty()) return;
  std::vector<ProgressLine> lines;
  lines.reserve(entries.size());
  for (const QuarantineEntry& entry : entries) lines.push_back(ProgressLine{entry.payload_name, std::string(STATUS_QUARANTINED)});
  std::lock_guard guard(log.lock);
  if (log.progress) (void)log.progress->append(lines);
}

std::expected<StreamedPayload, StreamFailure> stream_seal_file(platform::File& source,
                                                               const QuarantineKey& key,
                                                               std::string_view aad,
                                                               const platform::Folder& payload_folder,
                                                               std::string_view payload_name) {
  bool created = false;
  const auto failed = [&](Error error, StreamStage stage) {
    if (created) (void)payload_folder.remove_file(payload_name);
    return std::unexpected(StreamFailure{std::move(error), stage});
  };

  auto sealer = PayloadSealer::start(key, aad);
  if (!sealer) return failed(std::move(sealer).error(), StreamStage::Seal);
  auto payload = payload_folder.create_file(payload_name);
  if (!payload) return failed(std::move(payload).error(), StreamStage::Write);
  created = true;
  if (auto written = payload->write_all(sealer->nonce()); !written) {
    return failed(std::move(written).error(), StreamStage::Write);
  }

  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(STREAM_BUFFER_SIZE);
  for (;;) {
    auto got = source.read(std::span<std::byte>(buffer.get(), STREAM_BUFFER_SIZE));
    if (!got) return failed(std::move(got).error(), StreamStage::Read);
    if (*got == 0) break;
    auto cipher = sealer->update(std::string_view(reinterpret_cast<const char*>(buffer.get()), *got));
    if (!cipher) return failed(std::move(cipher).error(), StreamStage::Seal);
    if (auto written = payload->write_all(*cipher); !written) {
      return failed(std::move(written).error(), StreamStage::Write);
    }
  }
  auto tail = sealer->finish();
  if (!tail) return failed(std::move(tail).error(), StreamStage::Seal);
  if (auto written = payload->write_all(tail->tag); !written) {
    return failed(std::move(written).error(), StreamStage::Write);
  }
  return StreamedPayload{std::move(*payload), std::move(tail->sha256), tail->plaintext_bytes};
}

namespace {

// Registry items are taken in groups sharing one transaction of the store: each item's removal
// waits, uncommitted, until the group's payloads and entry lines are flushed, and one commit
// then removes them all. A group ends at this many items or once its planned bytes reach the
// second figure.
constexpr size_t REGISTRY_GROUP_ITEMS = 4096;
constexpr uint64_t REGISTRY_GROUP_BYTES = uint64_t{64} << 20;

std::string unreadable_export_error(const std::string& path, std::string_view detail) {
  return fmt::format("export registre illisible à la relecture : {} ({}) — clé laissée en place", path, detail);
}

// Writes the item's export straight from the store into its sealed payload; the plaintext is
// never held whole. The plaintext's digest; a missing value or key is not an error: nullopt, and
// no payload is left.
Result<std::optional<std::string>> seal_registry_export(platform::RegistrySession& session, const RegAddress& address,
                                                         const std::string& aad, const QuarantineKey& key,
                                                         const platform::Folder& payload_folder,
                                                         const std::string& payload_name) {
  QV_ASSIGN_OR_RETURN(PayloadSealer sealer, PayloadSealer::start(key, aad));
  QV_ASSIGN_OR_RETURN(platform::File payload, payload_folder.create_file(payload_name));
  const auto drop = [&] { (void)payload_folder.remove_file(payload_name); };
  bool sink_failed = false;
  Status written = payload.write_all(sealer.nonce());
  RegExportWriter writer([&](std::string_view piece) -> Status {
    auto cipher = sealer.update(piece);
    Status out = cipher ? payload.write_all(*cipher) : Status(fail(std::move(cipher).error()));
    if (!out) sink_failed = true;
    return out;
  });
  if (written) {
    written = address.value ? write_value_export(session, address.hive, address.key_path, *address.value, writer)
                            : write_subtree_export(session, address.hive, address.key_path, writer);
    if (written) written = writer.finish();
  }
  if (!written) {
    drop();
    if (sink_failed) return fail(std::move(written).error());
    return std::optional<std::string>();  // the value or key cannot be read: skipped
  }
  auto tail = sealer.finish();
  if (!tail) {
    drop();
    return fail(std::move(tail).error());
  }
  if (Status tagged = payload.write_all(tail->tag); !tagged) {
    drop();
    return fail(std::move(tagged).error());
  }
  return std::optional<std::string>(std::move(tail->sha256));
}

// Reads the payload back as a restore will (opened, read as a stream) and writes what it read
// again: the text must be the very one sealed. Nothing unreadable may stand in for a removed key.
Status verify_registry_payload(const platform::Folder& payload_folder, const std::string& payload_name,
                               const std::string& aad, const QuarantineKey& key, const std::string& sha256) {
  QV_ASSIGN_OR_RETURN(platform::File payload, payload_folder.open_file(payload_name));
  QV_ASSIGN_OR_RETURN(PayloadOpener opener, PayloadOpener::start(key, aad));
  PayloadText text(payload, &opener);
  const TextSource source = std::ref(text);
  Sha256Stream digest;
  RegExportWriter again([&](std::string_view piece) -> Status {
    digest.update(piece);
    return {};
  });
  RegExportCopy copy(again);
  auto read = read_reg_export_stream(source, copy);
  if (!read) {
    if (read.error().stop != ReadStop::Text) return fail(std::move(read).error().error);
    // Text that does not read may be bytes that do not open: the payload's tag says which.
    std::array<char, 4096> rest;
    for (;;) {
      QV_ASSIGN_OR_RETURN(const size_t got, source(rest));
      if (got == 0) break;
    }
    QV_RETURN_IF_ERROR(opener.finish());
    return fail("texte que la lecture ne reconnaît pas");
  }
  QV_RETURN_IF_ERROR(again.finish());
  QV_RETURN_IF_ERROR(opener.finish());
  if (digest.finish() != sha256) return fail("texte relu différent");
  return {};
}

// Whether a protected key lies below the whole key, as the session sees the store.
bool session_holds_protected_key(platform::RegistrySession& session, const RegAddress& address) {
  const auto root = root_of(address.hive);
  return holds_protected_key(hive_name(address.hive), address.key_path,
                             [&](const std::string& key) -> std::optional<std::vector<std::string>> {
                               auto id = session.find_key(root, key);
                               if (!id) {
                                 if (id.error() == platform::WIN32_ERROR_FILE_NOT_FOUND)
                                   return std::vector<std::string>();
                                 return std::nullopt;
                               }
                               auto subkeys = session.subkeys(*id);
                               if (!subkeys) return std::nullopt;
                               std::vector<std::string> names;
                               names.reserve(subkeys->size());
                               for (auto& [name, ignored] : *subkeys) names.push_back(std::move(name));
                               return names;
                             });
}

// Makes the group's payloads, the payload folder's names and the entry log durable, then commits
// the removals. A flush that fails leaves every item in place and ends the handler; a commit
// that fails leaves them in place with their lines, their payloads dropped.
Status finish_registry_group(platform::RegistrySession& session, std::vector<QuarantineEntry>& staged,
                             const platform::Folder& payload_folder, EntryLog& log,
                             std::vector<QuarantineEntry>& taken) {
  const auto drop_all = [&] {
    for (const QuarantineEntry& entry : staged) {
      drop_payload(payload_folder, entry.payload_name);
    }
    staged.clear();
  };
  if (!session.in_transaction()) return {};
  Status durable;
  if (!staged.empty()) {
    // The payloads are small and many: one flush of their file system covers their data, their
    // names and the entry log, where one flush each would wait on the disk hundreds of times.
    durable = payload_folder.sync_file_system();
    // The entry log is flushed on its own too, in case it lies on another file system.
    if (durable) durable = sync_entry_log(log);
  }
  if (!durable) {
    session.rollback();
    drop_all();
    return durable;
  }
  if (auto committed = session.commit(); !committed) {
    // Nothing of the group left the store: its items stay with their lines, their copies go, and
    // the operation stops with the store's error (a full disk, a store another program holds).
    session.rollback();
    drop_all();
    return fail(registry_store_error(committed.error()));
  }
  record_left(log, staged);
  for (QuarantineEntry& entry : staged) taken.push_back(std::move(entry));
  staged.clear();
  return {};
}

}  // namespace

Result<std::vector<QuarantineEntry>> quarantine_registry_values(const std::vector<PlanItem>& items,
                                                                const QuarantineKey& key,
                                                                const platform::Folder& payload_folder,
                                                                EntryLog& log, const RegistryTakeSeam& seam) {
  std::vector<QuarantineEntry> taken;
  std::optional<platform::RegistrySession> session;
  // Items whose payload and entry line are written; their removal waits in the open transaction
  // for the group's flush.
  std::vector<QuarantineEntry> staged;
  size_t group_items = 0;
  uint64_t group_bytes = 0;
  uint64_t next_number = 0;
  for (const PlanItem& item : items) {
    if (item.excluded) continue;
    const uint64_t number = next_number++;
    const std::optional<RegAddress> address = parse_registry_address(item.path);
    if (!address) continue;
    if (is_protected_registry_key(hive_name(address->hive), address->key_path)) continue;
    if (!session) {
      // A store that is not there holds nothing to take, and is not made here.
      auto present = platform::registry_store_present();
      if (!present || !*present) continue;
      auto opened = platform::RegistrySession::open_for_write();
      if (!opened) return fail(registry_store_error(opened.error()));
      session.emplace(std::move(*opened));
    }
    if (!session->in_transaction()) {
      // A store another program holds past the wait, or that cannot be written: nothing more
      // can be taken, and saying nothing would report the items as gone.
      if (auto begun = session->begin(); !begun) return fail(registry_store_error(begun.error()));
      group_items = 0;
      group_bytes = 0;
    }
    // Judged again inside the transaction that removes it: a protected key made below the key
    // since the plan must not go with it, and no writer can add one before the commit.
    if (!address->value && session_holds_protected_key(*session, *address)) continue;
    if (auto saved = session->savepoint(); !saved) {
      const Error error = registry_store_error(saved.error());
      QV_RETURN_IF_ERROR(finish_registry_group(*session, staged, payload_folder, log, taken));
      return fail(error);
    }

    std::string payload_name = registry_payload_name(number);
    auto sealed = seal_registry_export(*session, *address, item.path, key, payload_folder, payload_name);
    if (!sealed || !*sealed) {
      session->rollback_savepoint();
      if (!sealed) {
        QV_RETURN_IF_ERROR(finish_registry_group(*session, staged, payload_folder, log, taken));
        return fail(std::move(sealed).error());
      }
      continue;
    }
    if (seam.before_verify) seam.before_verify(payload_folder.path() / payload_name);
    if (Status verified = verify_registry_payload(payload_folder, payload_name, item.path, key, **sealed);
        !verified) {
      drop_payload(payload_folder, payload_name);
      session->rollback_savepoint();
      QV_RETURN_IF_ERROR(finish_registry_group(*session, staged, payload_folder, log, taken));
      return fail(unreadable_export_error(item.path, verified.error().message));
    }
    QuarantineEntry entry = make_entry(item, std::move(payload_name), item.bytes, std::move(**sealed),
                                       EntryKind::Registry);
    if (Status appended = append_entry_line(log, entry); !appended) {
      drop_payload(payload_folder, entry.payload_name);
      session->rollback_savepoint();
      QV_RETURN_IF_ERROR(finish_registry_group(*session, staged, payload_folder, log, taken));
      return fail(std::move(appended).error());
    }
    const auto root = root_of(address->hive);
    platform::RegStatus removed;
    if (address->value) {
      auto key_id = session->find_key(root, address->key_path);
      removed = key_id ? session->delete_value(*key_id, *address->value) : platform::RegStatus(std::unexpected(key_id.error()));
    } else {
      removed = session->delete_tree(root, address->key_path);
    }
    if (!removed) {
      // The item stays where it is; its line stays in the log.
      session->rollback_savepoint();
      drop_payload(payload_folder, entry.payload_name);
      // Gone meanwhile, or the root refused for itself: the next item goes on. Any other refusal is
      // the store's own (read-only, immutable) and holds for every item, like a store that fails
      // (full, busy, broken): the operation ends once what the group took is committed.
      const bool root_refused = removed.error() == platform::WIN32_ERROR_ACCESS_DENIED && !address->value &&
                                address->key_path.empty();
      if (removed.error() == platform::WIN32_ERROR_FILE_NOT_FOUND || root_refused) continue;
      QV_RETURN_IF_ERROR(finish_registry_group(*session, staged, payload_folder, log, taken));
      return fail(registry_store_error(removed.error()));
    }
    session->release_savepoint();
    staged.push_back(std::move(entry));
    group_bytes += item.bytes;
    if (++group_items >= REGISTRY_GROUP_ITEMS || group_bytes >= REGISTRY_GROUP_BYTES) {
      QV_RETURN_IF_ERROR(finish_registry_group(*session, staged, payload_folder, log, taken));
    }
  }
  if (session) QV_RETURN_IF_ERROR(finish_registry_group(*session, staged, payload_folder, log, taken));
  return taken;
}

namespace {

// Marks are taken in groups: one flush makes a group's payloads and entry lines durable before any
// of its marks is removed, where a flush of each would wait on the disk three times a mark.
constexpr size_t MARK_GROUP_ITEMS = 256;

// A mark whose payload and entry line are written, its file still open: the mark is removed from
// this very file, wherever its name leads by then.
struct StagedMark {
  QuarantineEntry entry;
  platform::File file;
};

// Flushes the group, then removes each mark that is still the one sealed on a file that still
// has one name; the others stay with their lines, their payloads dropped. A flush that fails
// leaves every mark of the group in place and ends the handler.
Status finish_mark_group(std::vector<StagedMark>& staged, const platform::Folder& payload_folder, EntryLog& log,
                         const MarkTakeSeam& seam, std::vector<QuarantineEntry>& taken) {
  if (staged.empty()) return {};
  Status durable = payload_folder.sync_file_system();
  // The entry log is flushed on its own too, in case it lies on another file system.
  if (durable) durable = sync_entry_log(log);
  if (durable && seam.before_removal) seam.before_removal();
  const size_t group_start = taken.size();
  for (StagedMark& mark : staged) {
    bool removable = durable.has_value();
    if (removable) {
      const auto now = mark.file.metadata();
      const auto content = platform::read_zone_identifier(mark.file);
      removable = now && now->hard_links == 1 && content && sha256_hex(*content) == mark.entry.sha256 &&
                  platform::remove_zone_identifier(mark.file);
    }
    if (!removable) {
      drop_payload(payload_folder, mark.entry.payload_name);
      continue;
    }
    taken.push_back(std::move(mark.entry));
  }
  record_left(log, std::span(taken).subspan(group_start));
  staged.clear();
  return durable;
}

}  // namespace

Result<std::vector<QuarantineEntry>> quarantine_ads_streams(const std::vector<PlanItem>& items,
                                                            const QuarantineKey& key,
                                                            const platform::Folder& payload_folder,
                                                            EntryLog& log, const MarkTakeSeam& seam) {
  std::vector<QuarantineEntry> taken;
  std::vector<StagedMark> staged;
  Status walked = for_each_placed_item(items, [&](uint64_t number, const PlanItem& item, PinnedPlace& place) -> Status {
    // The stream is read from and removed from the file opened here.
    auto file = place.folder.open_file(place.name);
    if (!file) return {};
    // A second name since the plan: the stream would change under that name too.
    const auto opened = file->metadata();
    if (!opened || opened->hard_links > 1) return {};
    auto content = platform::read_zone_identifier(*file);
    if (!content) return {};
    QV_ASSIGN_OR_RETURN(QuarantineEntry entry, stage_whole(item, *content, EntryKind::Ads, ads_payload_name(number),
                                                           key, payload_folder, log));
    staged.push_back(StagedMark{std::move(entry), std::move(*file)});
    if (staged.size() >= MARK_GROUP_ITEMS) return finish_mark_group(staged, payload_folder, log, seam, taken);
    return {};
  });
  // The marks staged before a failure are taken all the same, as they would have been one by one.
  Status finished = finish_mark_group(staged, payload_folder, log, seam, taken);
  QV_RETURN_IF_ERROR(walked);
  QV_RETURN_IF_ERROR(finished);
  return taken;
}

Result<std::vector<QuarantineEntry>> quarantine_sql_databases(const std::vector<PlanItem>& items,
                                                              const Rule& rule,
                                                              const QuarantineKey& key,
                                                              const platform::Folder& payload_folder,
                                                              EntryLog& log) {
  std::vector<QuarantineEntry> taken;
  QV_RETURN_IF_ERROR(for_each_placed_item(items, [&](uint64_t number, const PlanItem& item, PinnedPlace& place) -> Status {
    // Opened once beneath its pinned folder, never through a link: this very file is read for the
    // copy, and every connection SQLite makes to it must find it again.
    std::optional<platform::File> source;
    if (auto opened = place.folder.open_file(place.name)) source.emplace(std::move(*opened));
    if (!source) return {};
    const auto identity = source->metadata();
    // Another name of the file may lie outside the allowed folders: cleaning the file in place
    // would clean it there too.
    if (!identity || identity->hard_links > 1) return {};
    const PinnedDatabase database{place.folder, place.name, *identity};
    if (!checkpoint_wal(database)) return {};

    // Streamed like a file item: a large database must not be held whole in memory.
    std::string payload_name = sql_backup_payload_name(number);
    auto streamed = stream_seal_file(*source, key, item.path, payload_folder, payload_name);
    // Closed before the statements' connection opens: closing another descriptor of the file
    // while SQLite holds it would drop SQLite's locks on it.
    source.reset();
    if (!streamed) {
      if (streamed.error().stage == StreamStage::Read) return {};
      return fail(std::move(streamed).error().error);
    }
    Status durable = streamed->payload.sync();
    if (durable) durable = payload_folder.sync();
    QuarantineEntry entry = make_entry(item, std::move(payload_name), streamed->bytes,
                                       std::move(streamed->sha256), EntryKind::SqlBackup);
    if (durable) durable = record_entry_durably(log, entry);
    if (!durable) {
      drop_payload(payload_folder, entry.payload_name);
      return durable;
    }

    auto applied = apply_sql_statements(database, statements_for(rule, item.path));
    if (!applied && applied.error().stage == SqlFailureStage::BeforeRunning) {
      // Nothing ran: the database is as it was and needs no copy.
      drop_payload(payload_folder, entry.payload_name);
      return {};
    }
    // A statement that failed midway left the earlier ones applied: the copy is their only record.
    record_left(log, std::span(&entry, 1));
    taken.push_back(std::move(entry));
    return {};
  }));
  return taken;
}

}  // namespace qv
