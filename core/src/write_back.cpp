#include "write_back.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "place_inspector.h"
#include "places.h"
#include "platform/registry_store.h"
#include "platform/streams.h"
#include "registry.h"
#include "registry_address.h"
#include "registry_export.h"
#include "sanctuary.h"
#include "guards.h"
#include "registry_guard.h"
#include "sql.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::unexpected<WriteBackFailure> failed(WriteBackStep step, Error error) {
  return std::unexpected(WriteBackFailure{step, std::move(error)});
}

std::string temporary_name(const QuarantineEntry& entry, std::string_view operation_id) {
  const std::string digest = sha256_hex(std::string(operation_id) + "\n" + entry.payload_name);
  return ".quorvane-" + digest.substr(0, 24) + ".tmp";
}

// The restore checks each file against its recorded digest; a rollback does not.
bool checks_digest(const WriteBackContext& context) { return context.mode == WriteBackMode::Restore; }

// Whether the payload is sealed: the restore opens registry, stream and database payloads with the
// key whatever their record says; a rollback opens only a payload recorded as encrypted.
bool sealed_payload(const QuarantineEntry& entry, const WriteBackContext& context) {
  return entry.encrypted || context.mode == WriteBackMode::Restore;
}

// The sanctuary, a suspicious name or a network path: the text is the real destination, since
// places are reached with no link on the way.
bool refused_place(std::string_view path) {
  return is_protected_data(path) || is_suspicious_name(path) || is_unc_path(path);
}

// Takes away the folders an entry that failed made, once no other entry stands between pinning
// a place and making its temporary file there.
void remove_made(const NewFolders& made, const WriteBackContext& context) {
  if (made.made.empty()) return;
  const std::unique_lock removing(context.place_folders);
  made.remove();
}

// A new file beside the place, removed when dropped unless it was moved into place.
class Temporary {
 public:
  Temporary(const platform::Folder& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  ~Temporary() {
    file_.reset();
    if (created_ && !placed_) (void)folder_.remove_file(name_);
  }

  Status create() {
    auto file = folder_.create_file(name_);
    if (!file && file.error().is(ErrorKind::Exists)) {
      (void)folder_.remove_file(name_);  // what a stopped run of this operation left
      file = folder_.create_file(name_);
    }
    QV_ASSIGN_OR_RETURN(platform::File created, std::move(file));
    file_.emplace(std::move(created));
    created_ = true;
    return {};
  }
  platform::File& file() { return *file_; }
  void close() { file_.reset(); }
  const std::string& name() const { return name_; }
  void mark_placed() { placed_ = true; }

 private:
  const platform::Folder& folder_;
  std::string name_;
  std::optional<platform::File> file_;
  bool created_ = false;
  bool placed_ = false;
};

// Copies the payload into `out` in bounded pieces, through `opener` when it is sealed. The tag is
// checked at the end: until then the bytes written are unverified.
WriteBackResult stream_payload(platform::File& payload, PayloadOpener* opener, platform::File& out) {
  const std::unique_ptr<char[]> buffer(new char[PAYLOAD_STREAM_CHUNK]);
  const std::span<char> chunk(buffer.get(), PAYLOAD_STREAM_CHUNK);
  for (;;) {
    auto got = payload.read(std::as_writable_bytes(chunk));
    if (!got) return failed(WriteBackStep::ReadPayload, std::move(got).error());
    if (*got == 0) break;
    const std::string_view piece(chunk.data(), *got);
    if (opener) {
      auto plain = opener->update(piece);
      if (!plain) return failed(WriteBackStep::Decrypt, std::move(plain).error());
      if (Status wrote = out.write_all(*plain); !wrote) return failed(WriteBackStep::Write, std::move(wrote).error());
    } else if (Status wrote = out.write_all(piece); !wrote) {
      return failed(WriteBackStep::Write, std::move(wrote).error());
    }
  }
  if (opener) {
    if (Status sealed = opener->finish(); !sealed) return failed(WriteBackStep::Decrypt, std::move(sealed).error());
  }
  return {};
}

Result<std::string> digest_of(const platform::Folder& folder, std::string_view name) {
  QV_ASSIGN_OR_RETURN(platform::File file, folder.open_file(name));
  return sha256_file(file);
}

Result<platform::File> open_payload(const QuarantineEntry& entry, const WriteBackContext& context) {
  if (!payload_file(fs::path(), entry.payload_name)) return fail(not_found_error());
  return context.payload_folder->open_file(entry.payload_name);
}

// The whole payload, opened when sealed.
std::expected<std::string, WriteBackFailure> whole_plaintext(const QuarantineEntry& entry,
                                                             const WriteBackContext& context) {
  auto payload = open_payload(entry, context);
  if (!payload) return failed(WriteBackStep::ReadPayload, std::move(payload).error());
  std::string content;
  std::byte chunk[65536];
  for (;;) {
    auto got = payload->read(chunk);
    if (!got) return failed(WriteBackStep::ReadPayload, std::move(got).error());
    if (*got == 0) break;
    content.append(reinterpret_cast<const char*>(chunk), *got);
  }
  if (!sealed_payload(entry, context)) return content;
  if (!context.key) return failed(WriteBackStep::MissingKey, Error{});
  auto plain = decrypt_payload(*context.key, content, entry.original_path);
  if (!plain) return failed(WriteBackStep::Decrypt, std::move(plain).error());
  return std::move(*plain);
}

WriteBackResult write_file_back(const QuarantineEntry& entry, const WriteBackContext& context) {
  const std::string& path = entry.original_path;
  auto payload = open_payload(entry, context);
  if (!payload) return failed(WriteBackStep::ReadPayload, std::move(payload).error());
  std::optional<PayloadOpener> opener;
  if (entry.encrypted) {
    if (!context.key) return failed(WriteBackStep::MissingKey, Error{});
    auto started = PayloadOpener::start(*context.key, path);
    if (!started) return failed(WriteBackStep::Decrypt, std::move(started).error());
    opener.emplace(std::move(*started));
  }
  if (refused_place(path) || !context.allowed_folders->holds(path)) return failed(WriteBackStep::Refused, Error{});

  NewFolders made;
  std::shared_lock placing(context.place_folders);
  auto place = context.allowed_folders->pin_creating(path, made);
  if (!place) {
    placing.unlock();
    remove_made(made, context);
    return failed(WriteBackStep::MakeFolder, std::move(place).error());
  }
  if (context.after_pin) context.after_pin(fs::path(path));
  WriteBackResult outcome = [&]() -> WriteBackResult {
    Temporary staged(place->folder, temporary_name(entry, context.operation_id));
    Status created = staged.create();
    placing.unlock();  // the folder holds the temporary file now: no one removes it
    if (!created) return failed(WriteBackStep::Write, std::move(created).error());
    QV_RETURN_IF_ERROR(stream_payload(*payload, opener ? &*opener : nullptr, staged.file()));
    staged.close();
    if (checks_digest(context)) {
      auto digest = digest_of(place->folder, staged.name());
      if (!digest) return failed(WriteBackStep::Reread, std::move(digest).error());
      if (*digest != entry.sha256) return failed(WriteBackStep::Integrity, Error{});
    }
    if (context.before_place) context.before_place(fs::path(path));
    Status moved = place->folder.rename_no_replace(staged.name(), place->folder, place->name);
    if (moved) {
      staged.mark_placed();
      return {};
    }
    // Taken meanwhile: the place keeps what is there, unless it is already this very copy.
    if (moved.error().is(ErrorKind::Exists)) {
      if (place_holds_recorded_bytes(entry, *context.allowed_folders)) return {};
      return failed(WriteBackStep::Taken, std::move(moved).error());
    }
    return failed(WriteBackStep::Write, std::move(moved).error());
  }();
  if (!outcome) remove_made(made, context);
  return outcome;
}

// The place of a database or a stream, whose folder must still be there: folders are made for
// files only, so an entry whose folder is gone is not written.
std::expected<PinnedPlace, WriteBackFailure> pin_standing_place(const QuarantineEntry& entry,
                                                                const WriteBackContext& context) {
  if (refused_place(entry.original_path)) return failed(WriteBackStep::Refused, Error{});
  auto place = context.allowed_folders->pin(entry.original_path);
  if (!place) return failed(WriteBackStep::Write, std::move(place).error());
  return std::move(*place);
}

WriteBackResult write_database_back(const QuarantineEntry& entry, const std::string& plain,
                                    const WriteBackContext& context) {
  QV_ASSIGN_OR_RETURN(const PinnedPlace place, pin_standing_place(entry, context));
  Temporary staged(place.folder, temporary_name(entry, context.operation_id));
  Status written = staged.create();
  if (written) written = staged.file().write_all(plain);
  if (written) written = staged.file().sync();
  staged.close();
  // The name is replaced, never written through: a link put at the place is replaced itself.
  if (written) written = place.folder.replace(staged.name(), place.name);
  if (!written) return failed(WriteBackStep::Write, std::move(written).error());
  staged.mark_placed();
  remove_database_sidecars(place.folder, place.name);
  return {};
}

WriteBackResult write_stream_back(const QuarantineEntry& entry, const std::string& plain,
                                  const WriteBackContext& context) {
  QV_ASSIGN_OR_RETURN(const PinnedPlace place, pin_standing_place(entry, context));
  auto file = place.folder.open_file(place.name);
  if (!file) return failed(WriteBackStep::Write, std::move(file).error());
  // A file given a second name since: the stream would be set under that name too, which may lie
  // outside the allowed folders (the quarantine took no stream of such a file either).
  const auto opened = file->metadata();
  if (!opened) return failed(WriteBackStep::Write, opened.error());
  if (opened->hard_links > 1) return failed(WriteBackStep::Write, second_name_error());
  if (Status written = platform::write_zone_identifier(*file, plain); !written) {
    return failed(WriteBackStep::Write, std::move(written).error());
  }
  return {};
}

// The whole payload opened, read by the whole-text reader, then imported (through the session
// when there is one, inside its own savepoint). Every check in the restore's order.
WriteBackResult registry_from_whole(const QuarantineEntry& entry, const WriteBackContext& context,
                                    platform::RegistrySession* session) {
  QV_ASSIGN_OR_RETURN(const std::string plain, whole_plaintext(entry, context));
  const std::string& path = entry.original_path;
  const auto address = parse_registry_address(path);
  if (!address) return failed(WriteBackStep::BadAddress, Error{});
  if (is_protected_registry_key(hive_name(address->hive), address->key_path)) {
    return failed(WriteBackStep::ProtectedKey, Error{});
  }
  auto exported = reg_export_from_json(plain);
  if (!exported) return failed(WriteBackStep::BadExport, std::move(exported).error());
  if (session == nullptr) {
    if (Status written = import_reg_export(address->hive, address->key_path, *exported); !written) {
      return failed(WriteBackStep::Write, std::move(written).error());
    }
    return {};
  }
  if (auto opened = session->savepoint(); !opened) return failed(WriteBackStep::Write, registry_error(opened.error()));
  if (Status written = import_reg_export(*session, address->hive, address->key_path, *exported); !written) {
    session->rollback_savepoint();
    return failed(WriteBackStep::Write, std::move(written).error());
  }
  session->release_savepoint();
  return {};
}

// The payload opened and read as it streams, each value written as soon as it is read, inside
// a savepoint that is kept only once the payload's tag has checked out: nothing unverified stays
// written, and no more than one value is held whole. False when anything stopped it (nothing of
// it is left); the whole-payload way then gives the answer.
bool registry_streamed(const QuarantineEntry& entry, const WriteBackContext& context,
                       platform::RegistrySession& session, const RegAddress& address) {
  const bool sealed = sealed_payload(entry, context);
  if (sealed && !context.key) return false;
  auto payload = open_payload(entry, context);
  if (!payload) return false;
  std::optional<PayloadOpener> opener;
  if (sealed) {
    auto started = PayloadOpener::start(*context.key, entry.original_path);
    if (!started) return false;
    opener.emplace(std::move(*started));
  }
  if (!session.savepoint()) return false;
  PayloadText text(*payload, opener ? &*opener : nullptr);
  const TextSource source = std::ref(text);
  RegImporter importer(session, address.hive, address.key_path);
  const bool read = read_reg_export_stream(source, importer).has_value();
  if (!read || (opener && !opener->finish())) {
    session.rollback_savepoint();
    return false;
  }
  session.release_savepoint();
  return true;
}

WriteBackResult write_registry_in_session(const QuarantineEntry& entry, const WriteBackContext& context,
                                          platform::RegistrySession& session) {
  const auto address = parse_registry_address(entry.original_path);
  if (address && !is_protected_registry_key(hive_name(address->hive), address->key_path) &&
      registry_streamed(entry, context, session, *address)) {
    return {};
  }
  return registry_from_whole(entry, context, &session);
}

}  // namespace

WriteBackResult write_back(const QuarantineEntry& entry, const WriteBackContext& context) {
  if (entry.kind == EntryKind::File) return write_file_back(entry, context);
  if (entry.kind == EntryKind::Registry) {
    const std::array one{&entry};
    return std::move(write_registry_group(one, context)[0]);
  }
  if (refused_place(entry.original_path)) {
    // Refused before the payload is even opened as a whole.
    auto payload = open_payload(entry, context);
    if (!payload) return failed(WriteBackStep::ReadPayload, std::move(payload).error());
    return failed(WriteBackStep::Refused, Error{});
  }
  QV_ASSIGN_OR_RETURN(const std::string plain, whole_plaintext(entry, context));
  switch (entry.kind) {
    case EntryKind::Registry: break;
    case EntryKind::Ads: return write_stream_back(entry, plain, context);
    case EntryKind::SqlBackup: return write_database_back(entry, plain, context);
    case EntryKind::File: break;
  }
  return {};
}

std::vector<WriteBackResult> write_registry_group(std::span<const QuarantineEntry* const> entries,
                                                  const WriteBackContext& context) {
  std::vector<WriteBackResult> outcomes(entries.size());
  const auto each = [&](platform::RegistrySession* session) {
    for (size_t i = 0; i < entries.size(); ++i) {
      outcomes[i] = session ? write_registry_in_session(*entries[i], context, *session)
                            : registry_from_whole(*entries[i], context, nullptr);
    }
  };
  auto session = platform::RegistrySession::open_for_write();
  if (!session || !session->begin()) {
    // Each entry on its own, which words whatever stops it.
    each(nullptr);
    return outcomes;
  }
  each(&*session);
  if (auto committed = session->commit(); !committed) {
    session->rollback();
    for (WriteBackResult& outcome : outcomes) {
      if (outcome) outcome = failed(WriteBackStep::Write, registry_error(committed.error()));
    }
  }
  return outcomes;
}

bool write_back_refuses(const QuarantineEntry& entry, const PinnedFolders& allowed_folders) {
  const std::string& path = entry.original_path;
  if (entry.kind == EntryKind::Registry) {
    const auto address = parse_registry_address(path);
    return !address || is_protected_registry_key(hive_name(address->hive), address->key_path);
  }
  return refused_place(path) || !allowed_folders.holds(path);
}

void remove_leftover_temporary(const QuarantineEntry& entry, std::string_view operation_id,
                               const PinnedFolders& allowed_folders) {
  if (entry.kind != EntryKind::File && entry.kind != EntryKind::SqlBackup) return;
  auto place = allowed_folders.pin(entry.original_path);
  if (!place) return;
  (void)place->folder.remove_file(temporary_name(entry, operation_id));
}

}  // namespace qv
