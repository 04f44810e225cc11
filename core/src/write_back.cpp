#include "write_back.h"

#include <memory>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "places.h"
#include "platform/streams.h"
#include "registry.h"
#include "registry_address.h"
#include "registry_export.h"
#include "security.h"
#include "sql.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::unexpected<WriteBackFailure> failed(WriteBackStep step, Error error) {
  return std::unexpected(WriteBackFailure{step, std::move(error)});
}
using Step = std::expected<void, WriteBackFailure>;

std::string temporary_name(const QuarantineEntry& entry, const WriteBackContext& context) {
  const std::string digest = sha256_hex(context.operation_id + "\n" + entry.payload_name);
  return ".quorvane-" + digest.substr(0, 24) + ".tmp";
}

// The sanctuary, a suspicious name or a network path: the text is the real destination, since
// places are reached with no link on the way.
bool refused_place(std::string_view path) {
  return is_protected_data(path) || is_suspicious_name(path) || is_unc_path(path);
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
    if (!file) return fail(std::move(file).error());
    file_.emplace(std::move(*file));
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
Step stream_payload(platform::File& payload, PayloadOpener* opener, platform::File& out) {
  const std::unique_ptr<char[]> buffer(new char[kPayloadStreamChunk]);
  const std::span<char> chunk(buffer.get(), kPayloadStreamChunk);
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
  if (!entry.encrypted && !context.open_whole_payloads) return content;
  if (!context.key) return failed(WriteBackStep::MissingKey, Error{});
  auto plain = decrypt_payload(*context.key, content, entry.original_path);
  if (!plain) return failed(WriteBackStep::Decrypt, std::move(plain).error());
  return std::move(*plain);
}

Step write_file_back(const QuarantineEntry& entry, const WriteBackContext& context) {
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
  if (refused_place(path) || !context.places->holds(path)) return failed(WriteBackStep::Refused, Error{});

  NewFolders made;
  auto place = context.places->pin_creating(path, made);
  if (!place) {
    made.remove();
    return failed(WriteBackStep::MakeFolder, std::move(place).error());
  }
  Step outcome = [&]() -> Step {
    Temporary staged(place->folder, temporary_name(entry, context));
    if (Status created = staged.create(); !created) return failed(WriteBackStep::Write, std::move(created).error());
    QV_RETURN_IF_ERROR(stream_payload(*payload, opener ? &*opener : nullptr, staged.file()));
    staged.close();
    if (context.verify_digest) {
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
      if (place_holds_recorded_bytes(entry, context)) return {};
      return failed(WriteBackStep::Taken, std::move(moved).error());
    }
    return failed(WriteBackStep::Write, std::move(moved).error());
  }();
  if (!outcome) made.remove();
  return outcome;
}

Step write_database_back(const QuarantineEntry& entry, const std::string& plain, const WriteBackContext& context) {
  const std::string& path = entry.original_path;
  if (refused_place(path)) return failed(WriteBackStep::Refused, Error{});
  // Folders are made for files only: a database whose folder is gone is not written.
  auto place = context.places->pin(path);
  if (!place) return failed(WriteBackStep::Write, std::move(place).error());
  Temporary staged(place->folder, temporary_name(entry, context));
  Status written = staged.create();
  if (written) written = staged.file().write_all(plain);
  if (written) written = staged.file().sync();
  staged.close();
  // The name is replaced, never written through: a link put at the place is replaced itself.
  if (written) written = place->folder.replace(staged.name(), place->name);
  if (!written) return failed(WriteBackStep::Write, std::move(written).error());
  staged.mark_placed();
  (void)place->folder.remove_file(place->name + "-wal");
  (void)place->folder.remove_file(place->name + "-shm");
  return {};
}

Step write_stream_back(const QuarantineEntry& entry, const std::string& plain, const WriteBackContext& context) {
  const std::string& path = entry.original_path;
  if (refused_place(path)) return failed(WriteBackStep::Refused, Error{});
  auto place = context.places->pin(path);
  if (!place) return failed(WriteBackStep::Write, std::move(place).error());
  auto file = place->folder.open_file(place->name);
  if (!file) return failed(WriteBackStep::Write, std::move(file).error());
  if (Status written = platform::write_zone_identifier(*file, plain); !written) {
    return failed(WriteBackStep::Write, std::move(written).error());
  }
  return {};
}

Step write_registry_back(const QuarantineEntry& entry, const std::string& plain) {
  const std::string& path = entry.original_path;
  const auto address = parse_registry_address(path);
  if (!address) return failed(WriteBackStep::BadAddress, Error{});
  if (is_protected_registry_key(hive_name(address->hive), address->key_path)) {
    return failed(WriteBackStep::ProtectedKey, Error{});
  }
  auto exported = reg_export_from_json(plain);
  if (!exported) return failed(WriteBackStep::BadExport, std::move(exported).error());
  if (Status written = import_reg_export(address->hive, address->key_path, *exported); !written) {
    return failed(WriteBackStep::Write, std::move(written).error());
  }
  return {};
}

}  // namespace

std::optional<WriteBackFailure> write_back(const QuarantineEntry& entry, const WriteBackContext& context) {
  Step outcome = [&]() -> Step {
    if (entry.kind == EntryKind::File) return write_file_back(entry, context);
    if (entry.kind != EntryKind::Registry && refused_place(entry.original_path)) {
      // Refused before the payload is even opened as a whole.
      auto payload = open_payload(entry, context);
      if (!payload) return failed(WriteBackStep::ReadPayload, std::move(payload).error());
      return failed(WriteBackStep::Refused, Error{});
    }
    auto plain = whole_plaintext(entry, context);
    if (!plain) return std::unexpected(std::move(plain).error());
    switch (entry.kind) {
      case EntryKind::Registry: return write_registry_back(entry, *plain);
      case EntryKind::Ads: return write_stream_back(entry, *plain, context);
      case EntryKind::SqlBackup: return write_database_back(entry, *plain, context);
      case EntryKind::File: break;
    }
    return {};
  }();
  if (outcome) return std::nullopt;
  return std::move(outcome).error();
}

bool place_holds_recorded_bytes(const QuarantineEntry& entry, const WriteBackContext& context) {
  if (entry.kind != EntryKind::File || entry.sha256.empty()) return false;
  auto place = context.places->pin(entry.original_path);
  if (!place) return false;
  auto digest = digest_of(place->folder, place->name);
  return digest && *digest == entry.sha256;
}

void remove_leftover_temporary(const QuarantineEntry& entry, const WriteBackContext& context) {
  if (entry.kind != EntryKind::File && entry.kind != EntryKind::SqlBackup) return;
  auto place = context.places->pin(entry.original_path);
  if (!place) return;
  (void)place->folder.remove_file(temporary_name(entry, context));
}

}  // namespace qv
