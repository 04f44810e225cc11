#include "restore.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include "ads.h"
#include "journal.h"
#include "platform/random.h"
#include "registry.h"
#include "security.h"
#include "sql.h"

namespace qv {
namespace fs = std::filesystem;

namespace {


bool needs_key(const Manifest& manifest) {
  return std::any_of(manifest.entries.begin(), manifest.entries.end(), [](const QuarantineEntry& entry) {
    return entry.encrypted && entry.status == kStatusQuarantined;
  });
}

std::string decrypt_failure(const QuarantineEntry& entry, const Error& error) {
  return fmt::format("déchiffrement KO : {} ({})", entry.original_path, error.message);
}

// A file entry: the payload streamed (opened when sealed) into a hidden file beside the place,
// read back and checked, then moved in without replacing. Nothing unchecked is ever left at the
// place: on every failure the staged file goes away and the entry stays quarantined.
bool restore_file(const QuarantineEntry& entry, platform::File& payload, RestoreContext& context) {
  const std::string& path = entry.original_path;
  std::optional<PayloadOpener> opener;
  if (entry.encrypted) {
    if (!context.key) {
      context.add_error(fmt::format("clé de quarantaine manquante : {}", path));
      return false;
    }
    auto started = PayloadOpener::start(*context.key, path);
    if (!started) {
      context.add_error(decrypt_failure(entry, started.error()));
      return false;
    }
    opener.emplace(std::move(*started));
  }

  const fs::path target(path);
  if (Status made = ensure_parent_folder(target); !made) {
    context.add_error(fmt::format("création dossier KO : {} ({})", path, made.error().message));
    return false;
  }
  if (platform::symlink_metadata(target)) {
    context.add_conflict(path);
    return false;
  }

  const auto write_failure = [&](const Error& error) {
    context.add_error(fmt::format("écriture restauration KO : {} ({})", path, error.message));
    return false;
  };
  auto staged = StagedFile::create(target);
  if (!staged) return write_failure(staged.error());
  if (auto streamed = stream_payload(payload, opener ? &*opener : nullptr, *staged); !streamed) {
    const StreamError& failure = streamed.error();
    switch (failure.step) {
      case StreamStep::ReadPayload:
        context.add_error(
            fmt::format("lecture payload KO : {} ({})", entry.payload_name, failure.error.message));
        return false;
      case StreamStep::Decrypt:
        context.add_error(decrypt_failure(entry, failure.error));
        return false;
      case StreamStep::Write:
        return write_failure(failure.error);
    }
  }
  staged->close();

  auto digest = sha256_file(staged->path());
  if (!digest) {
    context.add_error(fmt::format("relecture après restauration KO — copie conservée : {} ({})", path,
                                  digest.error().message));
    return false;
  }
  if (*digest != entry.sha256) {
    context.add_error(
        fmt::format("intégrité KO (empreinte différente) — copie conservée, rien n'est perdu : {}", path));
    return false;
  }
  if (context.before_place) context.before_place(target);
  if (Status placed = staged->place(); !placed) {
    // Taken between the check and the move: the place keeps what is there.
    if (placed.error().os_code == EEXIST) {
      context.add_conflict(path);
      return false;
    }
    return write_failure(placed.error());
  }
  return true;
}

bool restore_registry(const QuarantineEntry& entry, std::string_view payload, RestoreContext& context) {
  const std::string& path = entry.original_path;
  if (!context.key) {
    context.add_error(fmt::format("clé de quarantaine manquante : {}", path));
    return false;
  }
  auto plain = decrypt_entry_payload(*context.key, payload, entry);
  if (!plain) {
    context.add_error(plain.error().message);
    return false;
  }
  const auto address = parse_registry_address(path);
  if (!address) {
    context.add_error(fmt::format("adresse registre invalide : {}", path));
    return false;
  }
  if (is_protected_registry_key(hive_name(address->hive), address->key_path)) {
    context.add_error(fmt::format("restauration refusée (clé protégée) : {}", path));
    return false;
  }
  auto exported = reg_export_from_json(*plain);
  if (!exported) {
    context.add_error(fmt::format("export registre illisible : {} ({})", path, exported.error().message));
    return false;
  }
  if (Status written = import_reg_export(address->hive, address->key_path, *exported); !written) {
    context.add_error(fmt::format("écriture registre KO : {} ({})", path, written.error().message));
    return false;
  }
  return true;
}

bool restore_stream(const QuarantineEntry& entry, std::string_view payload, RestoreContext& context) {
  if (!context.key) {
    context.add_error("clé manquante");
    return false;
  }
  auto plain = decrypt_entry_payload(*context.key, payload, entry);
  if (!plain) {
    context.add_error(plain.error().message);
    return false;
  }
  if (Status written = qv::write_zone_identifier(entry.original_path, *plain); !written) {
    context.add_error(fmt::format("réécriture flux KO : {} ({})", entry.original_path, written.error().message));
    return false;
  }
  return true;
}

bool restore_database(const QuarantineEntry& entry, std::string_view payload, RestoreContext& context) {
  if (!context.key) {
    context.add_error("clé manquante");
    return false;
  }
  auto plain = decrypt_entry_payload(*context.key, payload, entry);
  if (!plain) {
    context.add_error(plain.error().message);
    return false;
  }
  if (Status written = platform::write_file(fs::path(entry.original_path), *plain); !written) {
    context.add_error(fmt::format("réécriture base KO : {} ({})", entry.original_path, written.error().message));
    return false;
  }
  remove_wal_sidecars(entry.original_path);
  return true;
}

bool restore_by_kind(const QuarantineEntry& entry, const fs::path& payload_path, RestoreContext& context) {
  const auto read_failure = [&](const Error& error) {
    context.add_error(fmt::format("lecture payload KO : {} ({})", entry.payload_name, error.message));
    return false;
  };
  const bool guarded = entry.kind != EntryKind::Registry;
  const auto refused = [&] {
    const std::string_view path = entry.original_path;
    if (!guarded || !(is_protected_data(path) || is_suspicious_name(path) || is_unc_path(path))) return false;
    context.add_error(
        fmt::format("restauration refusée (chemin protégé/suspect, manifeste altéré ?) : {}", entry.original_path));
    return true;
  };

  if (entry.kind == EntryKind::File) {
    // Opened now, streamed later: a file payload is never held whole in memory.
    auto payload = platform::File::open_read(payload_path);
    if (!payload) return read_failure(payload.error());
    if (refused()) return false;
    return restore_file(entry, *payload, context);
  }

  auto payload = platform::read_file(payload_path);
  if (!payload) return read_failure(payload.error());
  if (refused()) return false;
  switch (entry.kind) {
    case EntryKind::Registry: return restore_registry(entry, *payload, context);
    case EntryKind::Ads: return restore_stream(entry, *payload, context);
    case EntryKind::SqlBackup: return restore_database(entry, *payload, context);
    case EntryKind::File: break;
  }
  return false;
}

}  // namespace

void RestoreContext::add_error(std::string text) {
  std::lock_guard lock(errors_lock);
  errors.push_back(std::move(text));
}

void RestoreContext::add_conflict(std::string path) {
  std::lock_guard lock(conflicts_lock);
  conflicts.push_back(std::move(path));
}

Result<std::string> decrypt_entry_payload(const QuarantineKey& key, std::string_view payload,
                                          const QuarantineEntry& entry) {
  auto plain = decrypt_payload(key, payload, entry.original_path);
  if (!plain) return fail(decrypt_failure(entry, plain.error()));
  return std::move(*plain);
}

void restore_entry(QuarantineEntry& entry, RestoreContext& context) {
  if (entry.status != kStatusQuarantined) return;
  const auto payload_path = payload_file(context.payload_folder, entry.payload_name);
  if (!payload_path || !platform::metadata(*payload_path)) {
    context.add_error(fmt::format("payload manquant (manifeste incomplet ?) : {}", entry.payload_name));
    return;
  }
  if (!restore_by_kind(entry, *payload_path, context)) return;
  (void)platform::remove_file(*payload_path);  // a payload left behind goes with the purge
  entry.status = std::string(kStatusRestored);
  context.integrity_ok.fetch_add(1);
  context.restored.fetch_add(1);
}

Result<RestoreReport> restore_operation(const fs::path& operation_folder, Manifest& manifest) {
  RestoreContext context;
  context.payload_folder = operation_folder / kPayloadFolder;
  if (needs_key(manifest)) {
    QV_ASSIGN_OR_RETURN(context.key, load_or_create_key(key_folder(operation_folder)));
  }
  try {
    tbb::parallel_for(size_t{0}, manifest.entries.size(),
                      [&](size_t i) { restore_entry(manifest.entries[i], context); });
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  QV_RETURN_IF_ERROR(write_manifest(operation_folder, manifest));
  RestoreReport report;
  report.conflicts = std::move(context.conflicts);
  report.errors = std::move(context.errors);
  report.restored = context.restored.load();
  report.integrity_ok = context.integrity_ok.load();
  return report;
}

Result<RestoreReport> journaled_restore(const fs::path& operation_folder, Manifest& manifest,
                                        const fs::path& journal) {
  const std::string operation_id = manifest.operation_id;
  const std::string rule_id = manifest.rule_id;
  return run_journaled(
      journal, [&] { return restore_operation(operation_folder, manifest); },
      [&](const Result<RestoreReport>& outcome) -> std::optional<JournalRecord> {
        if (!outcome) return std::nullopt;
        JournalRecord record;
        record.kind = "restore";
        record.operation_id = operation_id;
        record.rule_id = rule_id;
        record.files = outcome->restored;
        record.errors = outcome->errors;
        for (const std::string& path : outcome->conflicts) record.errors.push_back(fmt::format("conflit : {}", path));
        if (!record.errors.empty()) {
          record.status = outcome->restored > 0 ? "partial" : "error";
          record.code = 1;
        }
        return record;
      });
}

std::expected<void, StreamError> stream_payload(platform::File& payload, PayloadOpener* opener, StagedFile& out) {
  const auto failed = [](StreamStep step, Error error) {
    return std::unexpected(StreamError{step, std::move(error)});
  };
  const std::unique_ptr<char[]> buffer(new char[kPayloadStreamChunk]);
  const std::span<char> chunk(buffer.get(), kPayloadStreamChunk);
  for (;;) {
    auto got = payload.read(std::as_writable_bytes(chunk));
    if (!got) return failed(StreamStep::ReadPayload, std::move(got).error());
    if (*got == 0) break;
    const std::string_view piece(chunk.data(), *got);
    if (opener) {
      auto plain = opener->update(piece);
      if (!plain) return failed(StreamStep::Decrypt, std::move(plain).error());
      if (Status wrote = out.write_all(*plain); !wrote) return failed(StreamStep::Write, std::move(wrote).error());
    } else if (Status wrote = out.write_all(piece); !wrote) {
      return failed(StreamStep::Write, std::move(wrote).error());
    }
  }
  if (opener) {
    if (Status sealed = opener->finish(); !sealed) return failed(StreamStep::Decrypt, std::move(sealed).error());
  }
  return {};
}

fs::path key_folder(fs::path operation_folder) {
  if (!operation_folder.has_filename()) operation_folder = operation_folder.parent_path();
  const fs::path parent = operation_folder.parent_path();
  return parent.empty() ? operation_folder : parent;
}

Status ensure_parent_folder(const fs::path& target) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return {};
  // Looking first spares the folder's write lock, which mkdir takes even when the folder exists
  // and which the workers restoring into one folder would otherwise queue on.
  if (const auto found = platform::metadata(parent); found && found->is_directory()) return {};
  return platform::create_directories(parent);
}

// ---- StagedFile ----

StagedFile::StagedFile(fs::path target, fs::path temp, platform::File file)
    : target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)) {}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      file_(std::move(other.file_)),
      placed_(std::exchange(other.placed_, true)) {}

StagedFile::~StagedFile() {
  file_.reset();
  if (!placed_ && !temp_.empty()) (void)platform::remove_file(temp_);
}

Result<StagedFile> StagedFile::create(const fs::path& target) {
  const fs::path folder = target.parent_path();
  for (int attempt = 0;; ++attempt) {
    std::array<uint8_t, 8> noise{};
    QV_RETURN_IF_ERROR(platform::secure_random(noise));
    std::string name = ".quorvane-";
    for (const uint8_t byte : noise) name += fmt::format("{:02x}", byte);
    name += ".tmp";
    fs::path temp = folder / name;
    auto file = platform::File::create_new(temp);
    if (file) return StagedFile(target, std::move(temp), std::move(*file));
    if (file.error().os_code != EEXIST || attempt >= 8) return fail(std::move(file).error());
  }
}

Status StagedFile::write_all(std::string_view data) {
  if (!file_) return fail(os_error(EBADF));
  return file_->write_all(data);
}

void StagedFile::close() { file_.reset(); }

Status StagedFile::place() {
  file_.reset();
  QV_RETURN_IF_ERROR(platform::rename_no_replace(temp_, target_));
  placed_ = true;
  return {};
}

}  // namespace qv
