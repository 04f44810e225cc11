#include "recovery.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "ads.h"
#include "platform/fs.h"
#include "quarantine/crypto.h"
#include "registry.h"
#include "restore.h"
#include "security.h"
#include "sql.h"
#include "text.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

bool is_plain_file(const fs::path& path) {
  const auto found = platform::metadata(path);
  return found && !found->is_directory() && !found->is_reparse_point();
}

// One item written back; nullopt on success, else the text that keeps it.
class ItemRollback {
 public:
  ItemRollback(const QuarantineEntry& entry, const fs::path& payload_path, const std::optional<QuarantineKey>& key)
      : entry_(entry), path_(entry.original_path), payload_path_(payload_path), key_(key) {}

  std::optional<std::string> run() {
    if (entry_.kind == EntryKind::File) return file();
    auto payload = platform::read_file(payload_path_);
    if (!payload) return unreadable(payload.error());
    std::string plain;
    if (entry_.encrypted) {
      auto opened = decrypt_payload(*key_, *payload, path_);
      if (!opened) return undecryptable(opened.error());
      plain = std::move(*opened);
    } else {
      plain = std::move(*payload);
    }
    switch (entry_.kind) {
      case EntryKind::Registry: return registry(plain);
      case EntryKind::Ads: return stream(plain);
      case EntryKind::SqlBackup: return database(plain);
      case EntryKind::File: break;
    }
    return std::nullopt;
  }

 private:
  std::string unreadable(const Error& error) const {
    return fmt::format("copie illisible, conservée : {} ({})", path_, error.message);
  }
  std::string undecryptable(const Error& error) const {
    return fmt::format("{} : {}", path_, fmt::format("déchiffrement KO ({})", error.message));
  }
  std::optional<std::string> refused_path() const {
    if (is_protected_data(path_) || is_suspicious_name(path_) || is_unc_path(path_)) {
      return fmt::format("chemin protégé/suspect, copie conservée : {}", path_);
    }
    return std::nullopt;
  }
  std::string reappeared() const {
    return fmt::format("fichier réapparu, copie conservée (aucun écrasement) : {}", path_);
  }

  // Streamed through a hidden file beside the place and moved in without replacing, so nothing
  // unverified reaches the place and a file that appears meanwhile is never overwritten.
  std::optional<std::string> file() {
    auto payload = platform::File::open_read(payload_path_);
    if (!payload) return unreadable(payload.error());
    std::optional<PayloadOpener> opener;
    if (entry_.encrypted) {
      auto started = PayloadOpener::start(*key_, path_);
      if (!started) return undecryptable(started.error());
      opener.emplace(std::move(*started));
    }
    if (auto refused = refused_path()) return refused;
    const fs::path target(path_);
    if (platform::symlink_metadata(target)) return reappeared();
    if (Status made = ensure_parent_folder(target); !made) {
      return fmt::format("création dossier KO : {} ({})", path_, made.error().message);
    }
    const auto write_failure = [&](const Error& error) {
      return fmt::format("écriture KO : {} ({})", path_, error.message);
    };
    auto staged = StagedFile::create(target);
    if (!staged) return write_failure(staged.error());
    if (auto streamed = stream_payload(*payload, opener ? &*opener : nullptr, *staged); !streamed) {
      const StreamError& failure = streamed.error();
      switch (failure.step) {
        case StreamStep::ReadPayload: return unreadable(failure.error);
        case StreamStep::Decrypt: return undecryptable(failure.error);
        case StreamStep::Write: return write_failure(failure.error);
      }
    }
    if (Status placed = staged->place(); !placed) {
      if (placed.error().os_code == EEXIST) return reappeared();
      return write_failure(placed.error());
    }
    return std::nullopt;
  }

  std::optional<std::string> stream(const std::string& plain) const {
    if (auto refused = refused_path()) return refused;
    if (Status written = qv::write_zone_identifier(path_, plain); !written) {
      return fmt::format("réécriture flux KO : {} ({})", path_, written.error().message);
    }
    return std::nullopt;
  }

  std::optional<std::string> database(const std::string& plain) const {
    if (auto refused = refused_path()) return refused;
    if (Status written = platform::write_file(fs::path(path_), plain); !written) {
      return fmt::format("réécriture base KO : {} ({})", path_, written.error().message);
    }
    remove_wal_sidecars(path_);
    return std::nullopt;
  }

  std::optional<std::string> registry(const std::string& plain) const {
    const auto address = parse_registry_address(path_);
    if (!address) return fmt::format("adresse registre invalide : {}", path_);
    if (is_protected_registry_key(hive_name(address->hive), address->key_path)) {
      return fmt::format("clé protégée, copie conservée : {}", path_);
    }
    auto exported = reg_export_from_json(plain);
    if (!exported) return fmt::format("export illisible : {} ({})", path_, exported.error().message);
    if (Status written = import_reg_export(address->hive, address->key_path, *exported); !written) {
      return fmt::format("écriture registre KO : {} ({})", path_, written.error().message);
    }
    return std::nullopt;
  }

  const QuarantineEntry& entry_;
  const std::string& path_;
  const fs::path& payload_path_;
  const std::optional<QuarantineKey>& key_;
};

}  // namespace

Result<InProgress> read_in_progress_marker(const fs::path& operation_folder) {
  QV_ASSIGN_OR_RETURN(const std::string text, platform::read_file(operation_folder / kInProgressFile));
  if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return parse_in_progress(text);
}

Result<std::vector<QuarantineEntry>> load_moved_entries(const fs::path& operation_folder) {
  auto content = platform::read_file(operation_folder / kEntriesFile);
  if (!content) {
    if (content.error().os_code == ENOENT) return std::vector<QuarantineEntry>{};
    return fail(std::move(content).error());
  }
  return read_entries_lines(*content);
}

std::vector<QuarantineEntry> read_moved_entries(const fs::path& operation_folder) {
  auto entries = load_moved_entries(operation_folder);
  if (!entries) return {};
  return std::move(*entries);
}

std::vector<InterruptedOperation> find_interrupted_operations(const fs::path& quarantine_folder) {
  std::vector<InterruptedOperation> found;
  auto listing = platform::DirListing::open(quarantine_folder);
  if (!listing) return found;
  while (auto next = listing->next()) {
    if (!*next) continue;
    const fs::path folder = quarantine_folder / **next;
    const auto meta = platform::metadata(folder);
    if (!meta || !meta->is_directory()) continue;
    if (!platform::metadata(folder / kInProgressFile)) continue;
    auto marker = read_in_progress_marker(folder);
    if (!marker) continue;
    found.push_back(InterruptedOperation{folder, std::move(marker->operation_id), std::move(marker->rule_id),
                                         read_moved_entries(folder).size()});
  }
  return found;
}

Result<Manifest> finalize_interrupted(const fs::path& operation_folder) {
  QV_ASSIGN_OR_RETURN(InProgress marker, read_in_progress_marker(operation_folder));
  QV_ASSIGN_OR_RETURN(std::vector<QuarantineEntry> entries, load_moved_entries(operation_folder));
  Manifest manifest;
  manifest.manifest_version = marker.manifest_version;
  manifest.operation_id = std::move(marker.operation_id);
  manifest.rule_id = std::move(marker.rule_id);
  manifest.rule_version = marker.rule_version;
  manifest.created_unix = marker.created_unix;
  manifest.entries = std::move(entries);
  QV_RETURN_IF_ERROR(write_manifest(operation_folder, manifest));
  (void)platform::remove_file(operation_folder / kInProgressFile);
  (void)platform::remove_file(operation_folder / kEntriesFile);
  return manifest;
}

Result<RecoveryReport> roll_back_interrupted(const fs::path& operation_folder) {
  if (!is_plain_file(operation_folder / kInProgressFile)) {
    return fail(fmt::format("« {} » n'est pas une opération interrompue (marqueur {} absent) — refusé",
                            path_text(operation_folder), kInProgressFile));
  }
  QV_ASSIGN_OR_RETURN(std::vector<QuarantineEntry> entries, load_moved_entries(operation_folder));
  std::optional<QuarantineKey> key;
  if (std::any_of(entries.begin(), entries.end(), [](const QuarantineEntry& e) { return e.encrypted; })) {
    QV_ASSIGN_OR_RETURN(key, load_or_create_key(key_folder(operation_folder)));
  }

  RecoveryReport report;
  const fs::path payload_folder = operation_folder / kPayloadFolder;
  for (const QuarantineEntry& entry : entries) {
    // A name leading outside the payload folder is read as a missing copy.
    const auto payload_path = payload_file(payload_folder, entry.payload_name);
    std::optional<std::string> kept =
        payload_path ? ItemRollback(entry, *payload_path, key).run()
                     : fmt::format("copie illisible, conservée : {} ({})", entry.original_path,
                                   os_error_text(ENOENT));
    if (kept) {
      report.errors.push_back(std::move(*kept));
      ++report.kept;
    } else {
      ++report.restored;
    }
  }

  if (report.kept > 0) {
    (void)finalize_interrupted(operation_folder);
    report.op_conservee = true;
  } else {
    QV_RETURN_IF_ERROR(platform::remove_all(operation_folder));
  }
  return report;
}

}  // namespace qv
