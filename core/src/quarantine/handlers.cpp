#include "quarantine/handlers.h"

#include <memory>
#include <optional>
#include <utility>

#include "clock.h"
#include "places.h"
#include "platform/streams.h"
#include "registry.h"
#include "registry_address.h"
#include "registry_export.h"
#include "expansion.h"
#include "security.h"
#include "sql.h"
#include "text.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Big enough to keep system calls few, small enough that a pool of workers stays light.
constexpr size_t kStreamBufferSize = size_t{512} * 1024;

// A removed item's copy is dropped again when the item could not leave its place.
void drop_payload(const platform::Folder& folder, const std::string& payload_name) {
  (void)folder.remove_file(payload_name);
}

// The payload and the name it stands under are made durable before the item may be removed:
// a power cut must never leave an item gone without its copy.
Status write_payload_durably(const platform::Folder& folder, const std::string& payload_name,
                             std::string_view sealed) {
  QV_ASSIGN_OR_RETURN(platform::File file, folder.create_file(payload_name));
  Status written = file.write_all(sealed);
  if (written) written = file.sync();
  if (!written) {
    (void)folder.remove_file(payload_name);
    return written;
  }
  return folder.sync();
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
  entry.status = std::string(kStatusQuarantined);
  return entry;
}

// Digest, seal, payload, entry line: the steps every whole-buffer item goes through before it
// is removed. Any failure ends the handler.
Result<QuarantineEntry> take_whole(const PlanItem& item, std::string_view plaintext, uint64_t bytes,
                                   EntryKind kind, std::string payload_name, const QuarantineKey& key,
                                   const platform::Folder& payload_folder, EntryLog& log) {
  std::string digest = sha256_hex(plaintext);
  QV_ASSIGN_OR_RETURN(const std::string sealed, encrypt_payload(key, plaintext, item.path));
  QV_RETURN_IF_ERROR(write_payload_durably(payload_folder, payload_name, sealed));
  QuarantineEntry entry = make_entry(item, std::move(payload_name), bytes, std::move(digest), kind);
  if (Status recorded = record_entry_durably(log, entry); !recorded) {
    // No line accounts for the payload: it goes, and the item stays where it is.
    drop_payload(payload_folder, entry.payload_name);
    return fail(std::move(recorded).error());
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

  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kStreamBufferSize);
  for (;;) {
    auto got = source.read(std::span<std::byte>(buffer.get(), kStreamBufferSize));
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

Result<std::vector<QuarantineEntry>> quarantine_registry_values(const std::vector<PlanItem>& items,
                                                                const QuarantineKey& key,
                                                                const platform::Folder& payload_folder,
                                                                EntryLog& log) {
  std::vector<QuarantineEntry> taken;
  uint64_t next_number = 0;
  for (const PlanItem& item : items) {
    if (item.excluded) continue;
    const uint64_t number = next_number++;
    const std::optional<RegAddress> address = parse_registry_address(item.path);
    if (!address) continue;
    if (is_protected_registry_key(hive_name(address->hive), address->key_path)) continue;

    RegExport exported;
    if (address->value) {
      auto value = read_reg_value(address->hive, address->key_path, *address->value);
      if (!value) continue;
      exported = std::move(*value);
    } else {
      // The export reads a missing key as empty: a key gone since the plan is skipped here.
      if (!list_reg_values(address->hive, address->key_path)) continue;
      exported = export_reg_subtree(address->hive, address->key_path);
    }
    const std::string plaintext = reg_export_to_json(exported);

    QV_ASSIGN_OR_RETURN(QuarantineEntry entry,
                        take_whole(item, plaintext, item.bytes, EntryKind::Registry,
                                   registry_payload_name(number), key, payload_folder, log));
    const Status removed = address->value
                               ? delete_reg_value(address->hive, address->key_path, *address->value)
                               : delete_reg_tree(address->hive, address->key_path);
    if (!removed) {
      drop_payload(payload_folder, entry.payload_name);
      continue;
    }
    taken.push_back(std::move(entry));
  }
  return taken;
}

Result<std::vector<QuarantineEntry>> quarantine_ads_streams(const std::vector<PlanItem>& items,
                                                            const QuarantineKey& key,
                                                            const platform::Folder& payload_folder,
                                                            EntryLog& log) {
  std::vector<QuarantineEntry> taken;
  QV_RETURN_IF_ERROR(for_each_placed_item(items, [&](uint64_t number, const PlanItem& item, PinnedPlace& place) -> Status {
    // The stream is read from and removed from the file opened here, wherever its name leads
    // by then.
    auto file = place.folder.open_file(place.name);
    if (!file) return {};
    auto content = platform::read_zone_identifier(*file);
    if (!content) return {};
    QV_ASSIGN_OR_RETURN(QuarantineEntry entry,
                        take_whole(item, *content, content->size(), EntryKind::Ads,
                                   ads_payload_name(number), key, payload_folder, log));
    if (!platform::remove_zone_identifier(*file)) {
      drop_payload(payload_folder, entry.payload_name);
      return {};
    }
    taken.push_back(std::move(entry));
    return {};
  }));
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
    taken.push_back(std::move(entry));
    return {};
  }));
  return taken;
}

}  // namespace qv
