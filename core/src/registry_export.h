// The JSON form of a registry export, as a payload of the quarantine holds it, written and read
// as a stream: a value of any size and a subtree of any depth pass through a fixed buffer, and
// only one value's data is ever held whole.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "json/write.h"
#include "platform/registry_store.h"
#include "registry.h"

namespace qv {

// The store's root for a hive (the two enumerations share their order).
inline platform::RegistryRoot root_of(Hive hive) { return static_cast<platform::RegistryRoot>(hive); }

// Compact JSON: {"Value":{"name":..,"kind":..,"data":[..]}} or
// {"Subtree":{"values":[..],"subkeys":[["name",{..}],..]}}.
std::string reg_export_to_json(const RegExport& exported);
// The strict reader's failure text (message with line and column) on error.
Result<RegExport> reg_export_from_json(std::string_view json);

// ---- Streaming

// Where read text comes from: fills the buffer and gives the count, 0 at the end.
using TextSource = std::function<Result<size_t>(std::span<char>)>;

// Writes the compact export JSON to a sink through a fixed buffer. Calls come in the export's
// order: a subtree's values before its subkeys.
class RegExportWriter {
 public:
  explicit RegExportWriter(TextSink sink);
  // A value object; `data` pieces follow in order, then value_end(). `whole` makes it a Value
  // export ({"Value":...}), else it is the next element of the open subtree's values.
  Status value_begin(std::string_view name, uint32_t kind, bool whole);
  Status value_data(std::span<const uint8_t> piece);
  Status value_end();
  Status begin_subtree();
  Status begin_subkey(std::string_view name);  // the pair's export follows, then end_subkey()
  Status end_subkey();
  Status end_subtree();
  // Hands on what is still buffered.
  Status finish();

 private:
  Status put(std::string_view text);
  Status flush();

  TextSink sink_;
  // Filled in place, never zeroed first: the data arrays are most of the text.
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
  struct Frame {
    bool in_subkeys = false;
    bool first = true;
  };
  std::vector<Frame> frames_;
  bool value_whole_ = false;
  bool first_byte_ = true;
};

// What a reader finds, in the text's order. A value's data comes in pieces whose total is the
// value's size; `whole` says it is a Value export (the item itself, or the export of a subkey)
// rather than an element of a subtree's values.
class RegExportEvents {
 public:
  virtual ~RegExportEvents() = default;
  virtual Status value(std::string_view name, uint32_t kind, std::span<const std::span<const uint8_t>> data,
                       uint64_t size, bool whole) = 0;
  virtual Status begin_subtree() = 0;
  virtual Status end_subtree() = 0;
  virtual Status begin_subkey(std::string_view name) = 0;
  virtual Status end_subkey() = 0;
};

enum class ReadStop {
  Text,    // the text is not in the form the stream reader takes: the whole-text reader decides
  Events,  // the events' own error
  Source,  // the source's own error
};
struct ReadFailure {
  ReadStop stop;
  Error error;
};

// Hands every event on to a writer: the text a reader read, written again.
class RegExportCopy : public RegExportEvents {
 public:
  explicit RegExportCopy(RegExportWriter& writer) : writer_(writer) {}
  Status value(std::string_view name, uint32_t kind, std::span<const std::span<const uint8_t>> data, uint64_t size,
               bool whole) override;
  Status begin_subtree() override { return writer_.begin_subtree(); }
  Status end_subtree() override { return writer_.end_subtree(); }
  Status begin_subkey(std::string_view name) override { return writer_.begin_subkey(name); }
  Status end_subkey() override { return writer_.end_subkey(); }

 private:
  RegExportWriter& writer_;
};

// Reads the export as it streams, with an explicit stack (no limit on the depth of subkeys).
// It takes the JSON the writer produces, with white space anywhere and the keys of an object in
// any order; anything else (extra keys, the array forms, a malformed text) stops with
// ReadStop::Text, and reg_export_from_json then gives the answer and the exact message.
std::expected<void, ReadFailure> read_reg_export_stream(const TextSource& source, RegExportEvents& events);

// The whole-text reader behind reg_export_from_json: every form the format allows, nesting
// limited to 127 levels. Exposed for tests that compare both readers.
Result<RegExport> read_reg_export_whole(std::string_view json);

// ---- Between the store and the text

// Writes the export of the value, or of the key with everything below it, from the store as
// the session sees it; WIN32_ERROR_FILE_NOT_FOUND when the value or key is missing.
Status write_value_export(platform::RegistrySession& session, Hive hive, std::string_view key_path,
                          std::string_view name, RegExportWriter& writer);
Status write_subtree_export(platform::RegistrySession& session, Hive hive, std::string_view key_path,
                            RegExportWriter& writer);

// Writes what it reads into the store through the session, as import_reg_export does: the key
// made, values set (replaced in place), subkeys made below; nothing is removed.
class RegImporter : public RegExportEvents {
 public:
  RegImporter(platform::RegistrySession& session, Hive hive, std::string key_path);
  Status value(std::string_view name, uint32_t kind, std::span<const std::span<const uint8_t>> data, uint64_t size,
               bool whole) override;
  Status begin_subtree() override;
  Status end_subtree() override;
  Status begin_subkey(std::string_view name) override;
  Status end_subkey() override;

 private:
  // The key that the next export lands in, made when missing.
  Result<int64_t> target_key();

  platform::RegistrySession& session_;
  Hive hive_;
  std::string key_path_;
  std::vector<int64_t> keys_;  // the open subtrees' keys
  std::string pending_subkey_;
};

// Imports a whole export already in memory through the session.
Status import_reg_export(platform::RegistrySession& session, Hive hive, std::string_view key_path,
                         const RegExport& exported);

}  // namespace qv
