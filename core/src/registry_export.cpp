#include "registry_export.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/syntax.h"
#include "json/write.h"
#include "text.h"

namespace qv {
namespace {

// Text is handed on in pieces of this size; reading asks for as much at a time.
constexpr size_t TEXT_PIECE = size_t{256} * 1024;
// A value's data is read from the store, and kept while it is read from a text, in blocks of
// at most this size (never one buffer grown by copying), the first ones smaller.
constexpr size_t DATA_BLOCK = size_t{1} << 20;
constexpr size_t FIRST_DATA_BLOCK = size_t{4} << 10;
// The window a text is read through starts this small.
constexpr size_t FIRST_WINDOW = size_t{16} << 10;

// "0," .. "255," for the data arrays, the hot part of writing a large value.
struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<uint8_t, 256> length{};
  ByteTexts() {
    for (int b = 0; b < 256; ++b) {
      const std::string s = std::to_string(b) + ",";
      std::memcpy(text[static_cast<size_t>(b)].data(), s.data(), s.size());
      length[static_cast<size_t>(b)] = static_cast<uint8_t>(s.size());
    }
  }
};
const ByteTexts& byte_texts() {
  static const ByteTexts texts;
  return texts;
}

}  // namespace

// ---- Writer

// Room for a whole piece and the longest text one call adds before it flushes: a byte's text
// ("255,") or a value's head, whose name may be long (handed on directly then).
constexpr size_t WRITER_ROOM = TEXT_PIECE + 4096;

RegExportWriter::RegExportWriter(TextSink sink) : sink_(std::move(sink)) {}

Status RegExportWriter::flush() {
  if (used_ == 0) return {};
  Status handed = sink_(std::string_view(buffer_.get(), used_));
  used_ = 0;
  return handed;
}

Status RegExportWriter::put(std::string_view text) {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(WRITER_ROOM);
  if (used_ + text.size() > WRITER_ROOM) {
    QV_RETURN_IF_ERROR(flush());
    if (text.size() > WRITER_ROOM) return sink_(text);
  }
  std::memcpy(buffer_.get() + used_, text.data(), text.size());
  used_ += text.size();
  if (used_ >= TEXT_PIECE) return flush();
  return {};
}

Status RegExportWriter::value_begin(std::string_view name, uint32_t kind, bool whole) {
  std::string head;
  if (whole) {
    head = "{\"Value\":";
  } else {
    if (frames_.empty() || frames_.back().in_subkeys) return fail("export registre : valeur hors de sa clé");
    if (!frames_.back().first) head.push_back(',');
    frames_.back().first = false;
  }
  head += "{\"name\":";
  json::append_string(head, name);
  head += fmt::format(",\"kind\":{},\"data\":[", kind);
  value_whole_ = whole;
  first_byte_ = true;
  return put(head);
}

Status RegExportWriter::value_data(std::span<const uint8_t> piece) {
  if (piece.empty()) return {};
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(WRITER_ROOM);
  const ByteTexts& texts = byte_texts();
  size_t at = 0;
  if (!first_byte_) QV_RETURN_IF_ERROR(put(","));
  first_byte_ = false;
  while (at < piece.size()) {
    // Each byte takes at most 4 characters ("255,"), written straight into the free room; the
    // comma after the piece's last byte is taken back.
    const size_t take = std::min(piece.size() - at, (WRITER_ROOM - used_) / 4);
    if (take == 0) {
      QV_RETURN_IF_ERROR(flush());
      continue;
    }
    char* out = buffer_.get() + used_;
    for (size_t i = 0; i < take; ++i) {
      const uint8_t b = piece[at + i];
      std::memcpy(out, texts.text[b].data(), 4);
      out += texts.length[b];
    }
    used_ = static_cast<size_t>(out - buffer_.get());
    at += take;
    if (at < piece.size()) {
      if (used_ >= TEXT_PIECE) QV_RETURN_IF_ERROR(flush());
    } else {
      --used_;  // the last comma
    }
  }
  if (used_ >= TEXT_PIECE) return flush();
  return {};
}

Status RegExportWriter::value_end() { return put(value_whole_ ? "]}}" : "]}"); }

Status RegExportWriter::begin_subtree() {
  frames_.push_back(Frame{});
  return put("{\"Subtree\":{\"values\":[");
}

Status RegExportWriter::begin_subkey(std::string_view name) {
  if (frames_.empty()) return fail("export registre : sous-clé hors de sa clé");
  Frame& frame = frames_.back();
  std::string head;
  if (!frame.in_subkeys) {
    head = "],\"subkeys\":[";
    frame.in_subkeys = true;
    frame.first = true;
  }
  if (!frame.first) head.push_back(',');
  frame.first = false;
  head.push_back('[');
  json::append_string(head, name);
  head.push_back(',');
  return put(head);
}

Status RegExportWriter::end_subkey() { return put("]"); }

Status RegExportWriter::end_subtree() {
  if (frames_.empty()) return fail("export registre : fin de clé sans début");
  const bool in_subkeys = frames_.back().in_subkeys;
  frames_.pop_back();
  return put(in_subkeys ? "]}}" : "],\"subkeys\":[]}}");
}

Status RegExportWriter::finish() { return flush(); }

Status RegExportCopy::value(std::string_view name, uint32_t kind, std::span<const std::span<const uint8_t>> data,
                            uint64_t, bool whole) {
  QV_RETURN_IF_ERROR(writer_.value_begin(name, kind, whole));
  for (const auto& piece : data) QV_RETURN_IF_ERROR(writer_.value_data(piece));
  return writer_.value_end();
}

// ---- Stream reader

namespace {

// The export's text pulled from a source into a window that holds at least what one token
// needs. A NUL always follows the bytes held, so that scanning a number stops there.
class TextWindow {
 public:
  explicit TextWindow(const TextSource& source) : source_(source) {
    buffer_.resize(FIRST_WINDOW + 1);
    buffer_[0] = '\0';
  }

  // Makes at least `count` bytes available unless the text ends first.
  std::expected<void, ReadFailure> want(size_t count) {
    while (end_ - pos_ < count && !ended_) {
      if (pos_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      // Grown only while it is less than a piece or a token does not fit: small texts stay small.
      if (buffer_.size() - 1 - end_ < std::max(count, buffer_.size() / 2))
        buffer_.resize(std::max(std::min(buffer_.size() * 2, TEXT_PIECE + 1), end_ + count + FIRST_WINDOW + 1));
      auto got = source_(std::span<char>(buffer_.data() + end_, buffer_.size() - 1 - end_));
      if (!got) return std::unexpected(ReadFailure{ReadStop::Source, std::move(got).error()});
      if (*got == 0) ended_ = true;
      end_ += *got;
      buffer_[end_] = '\0';
    }
    return {};
  }

  // The next byte after white space, -1 at the end.
  std::expected<int, ReadFailure> next_token() {
    for (;;) {
      while (pos_ < end_) {
        const char c = buffer_[pos_];
        if (!json::is_whitespace(c)) return static_cast<unsigned char>(c);
        ++pos_;
      }
      if (ended_) return -1;
      QV_RETURN_IF_ERROR(want(1));
      if (pos_ == end_) return -1;
    }
  }

  const char* at() const { return buffer_.data() + pos_; }
  size_t held() const { return end_ - pos_; }
  void skip(size_t count) { pos_ += count; }

 private:
  const TextSource& source_;
  std::string buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool ended_ = false;
};

std::unexpected<ReadFailure> not_taken() { return std::unexpected(ReadFailure{ReadStop::Text, Error{}}); }

using Step = std::expected<void, ReadFailure>;

// What the events answered, as a step of reading: their own error stops it.
Step told(Status answer) {
  if (!answer) return std::unexpected(ReadFailure{ReadStop::Events, std::move(answer).error()});
  return {};
}

class StreamReader {
 public:
  StreamReader(const TextSource& source, RegExportEvents& events) : text_(source), events_(events) {}

  Step run();

 private:
  struct Frame {
    bool values_seen = false;
    bool subkeys_seen = false;
    bool first_member = true;
  };
  enum class Next { Export, Members, AfterExport };

  Step expect(char c) {
    QV_ASSIGN_OR_RETURN(const int got, text_.next_token());
    if (got != static_cast<unsigned char>(c)) return not_taken();
    text_.skip(1);
    return {};
  }
  std::expected<int, ReadFailure> peek() { return text_.next_token(); }
  // Reads "[" and says whether the array ends there (its "]" read too).
  std::expected<bool, ReadFailure> open_array();
  // Reads the next key of the object being read into `key`, with its separator and colon, and
  // says whether there was one: false at the closing brace, read too. The first entry has no
  // separator, and an object has at least one entry.
  std::expected<bool, ReadFailure> next_key(bool& first, std::string& key);

  // A string after white space, decoded into `out` as the whole-text reader decodes it.
  Step string(std::string& out);
  std::expected<uint32_t, ReadFailure> kind();
  Step data();
  // A value object, handed to the events.
  Step value(bool whole);
  Step open_export(Next& next);
  Step members(Next& next);
  Step after_export(Next& next);
  Step open_pair();

  TextWindow text_;
  RegExportEvents& events_;
  std::vector<Frame> frames_;
  // The data of the value being read, in blocks kept from one value to the next.
  struct Block {
    std::unique_ptr<uint8_t[]> bytes;
    size_t capacity = 0;
    size_t size = 0;
  };
  uint8_t* next_block(size_t& room);
  std::vector<Block> blocks_;
  size_t blocks_used_ = 0;
  uint64_t data_size_ = 0;
};

Step StreamReader::string(std::string& out) {
  QV_RETURN_IF_ERROR(expect('"'));
  out.clear();
  for (;;) {
    if (text_.held() < 12) QV_RETURN_IF_ERROR(text_.want(12));
    if (text_.held() == 0) return not_taken();
    const char* p = text_.at();
    const size_t n = text_.held();
    const size_t i = json::plain_string_bytes(p, n);
    out.append(p, i);
    text_.skip(i);
    if (i == n) continue;
    const char c = p[i];
    if (c == '"') {
      text_.skip(1);
      if (!is_valid_utf8(out)) return not_taken();
      return {};
    }
    if (c != '\\') return not_taken();  // a control character
    QV_RETURN_IF_ERROR(text_.want(12));
    p = text_.at();
    if (text_.held() < 2) return not_taken();
    if (p[1] != 'u') {
      const int decoded = json::unescaped(p[1]);
      if (decoded < 0) return not_taken();
      out.push_back(static_cast<char>(decoded));
      text_.skip(2);
      continue;
    }
    const auto quad = [&](size_t from) -> int {
      if (text_.held() < from + 4) return -1;
      int value = 0;
      for (size_t k = 0; k < 4; ++k) {
        const int h = hex_digit(p[from + k]);
        if (h < 0) return -1;
        value = value << 4 | h;
      }
      return value;
    };
    const int first = quad(2);
    if (first < 0 || json::is_trailing_surrogate(static_cast<uint32_t>(first))) return not_taken();
    if (!json::is_leading_surrogate(static_cast<uint32_t>(first))) {
      append_utf8(static_cast<uint32_t>(first), out);
      text_.skip(6);
      continue;
    }
    if (text_.held() < 12 || p[6] != '\\' || p[7] != 'u') return not_taken();
    const int second = quad(8);
    if (second < 0 || !json::is_trailing_surrogate(static_cast<uint32_t>(second))) return not_taken();
    append_utf8(json::surrogate_pair(static_cast<uint32_t>(first), static_cast<uint32_t>(second)), out);
    text_.skip(12);
  }
}

std::expected<bool, ReadFailure> StreamReader::open_array() {
  QV_RETURN_IF_ERROR(expect('['));
  QV_ASSIGN_OR_RETURN(const int first, peek());
  if (first != ']') return false;
  text_.skip(1);
  return true;
}

std::expected<bool, ReadFailure> StreamReader::next_key(bool& first, std::string& key) {
  QV_ASSIGN_OR_RETURN(const int token, peek());
  if (token == '}' && !first) {
    text_.skip(1);
    return false;
  }
  if (!first) {
    if (token != ',') return not_taken();
    text_.skip(1);
  }
  first = false;
  QV_RETURN_IF_ERROR(string(key));
  QV_RETURN_IF_ERROR(expect(':'));
  return true;
}

std::expected<uint32_t, ReadFailure> StreamReader::kind() {
  QV_RETURN_IF_ERROR(peek());
  QV_RETURN_IF_ERROR(text_.want(24));
  const char* p = text_.at();
  if (*p < '0' || *p > '9') return not_taken();
  size_t i = 0;
  uint64_t value = 0;
  if (*p == '0') {
    i = 1;
  } else {
    while (p[i] >= '0' && p[i] <= '9' && i < 11) value = value * 10 + static_cast<uint64_t>(p[i++] - '0');
  }
  if ((p[i] >= '0' && p[i] <= '9') || p[i] == '.' || p[i] == 'e' || p[i] == 'E' || value > UINT32_MAX) return not_taken();
  text_.skip(i);
  return static_cast<uint32_t>(value);
}

// The next block to fill, of at most DATA_BLOCK bytes (the first ones smaller).
uint8_t* StreamReader::next_block(size_t& room) {
  if (blocks_used_ == blocks_.size()) blocks_.emplace_back();
  Block& block = blocks_[blocks_used_];
  const size_t want = std::min(DATA_BLOCK, FIRST_DATA_BLOCK << std::min<size_t>(blocks_used_, 10));
  if (block.capacity < want) {
    block.bytes = std::make_unique_for_overwrite<uint8_t[]>(want);
    block.capacity = want;
  }
  block.size = want;
  ++blocks_used_;
  room = want;
  return block.bytes.get();
}

// The number of one to three digits, without a leading zero, that starts at `p` (four bytes
// readable), and how many digits it has; 0 digits for anything else. Without a branch on the
// number's length, which random bytes make unpredictable: the four bytes are read as one word.
struct LeadingNumber {
  unsigned value;
  unsigned digits;
};
LeadingNumber leading_number(const char* p) {
  if constexpr (std::endian::native != std::endian::little) {
    unsigned value = 0;
    unsigned digits = 0;
    while (digits < 4 && p[digits] >= '0' && p[digits] <= '9') value = value * 10 + static_cast<unsigned>(p[digits++] - '0');
    if (digits == 4 || (digits > 1 && p[0] == '0')) return {0, 0};
    return {value, digits};
  } else {
    uint32_t word;
    std::memcpy(&word, p, 4);
    const uint32_t d = word - 0x30303030u;
    // 0x80 in each byte that is not a digit (below '0' the byte wraps, above '9' adding 0x76 sets
    // it); a borrow or carry only moves upward, past the first such byte, which is all that counts.
    const uint32_t not_digit = (d | (d + 0x76767676u)) & 0x80808080u;
    if (not_digit == 0) return {0, 0};  // four digits: not a byte
    const unsigned digits = static_cast<unsigned>(std::countr_zero(not_digit)) >> 3;
    if (digits == 0 || (digits > 1 && p[0] == '0')) return {0, 0};
    // The digits moved to the top of the word, zeros below them, then combined by pairs.
    uint32_t x = d << (32 - 8 * digits);
    x = x * 10 + (x >> 8);
    x = ((x & 0x00FF00FFu) * (1u + (100u << 16))) >> 16;
    return {x, digits};
  }
}

// Kept out of value(), where the byte loop below compiles to more instructions per byte.
[[gnu::noinline]] Step StreamReader::data() {
  QV_ASSIGN_OR_RETURN(const bool empty, open_array());
  blocks_used_ = 0;
  data_size_ = 0;
  if (empty) return {};
  uint8_t* out = nullptr;
  size_t room = 0;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto keep = [&](unsigned byte) {
    if (room == 0) out = next_block(room);
    *out++ = static_cast<uint8_t>(byte);
    --room;
    ++data_size_;
  };
  for (;;) {
    // The writer's own form, "n,n,n", read straight from the window while 8 bytes are there
    // (a number, its separator and what follows); anything else takes the general step below.
    {
      const char* p = text_.at();
      const char* const start = p;
      const char* const end = p + text_.held();
      bool closed = false;
      while (end - p >= 8) {
        const auto [value, digits] = leading_number(p);
        if (digits == 0) break;
        const char after = p[digits];
        if (value > 255 || (after != ',' && after != ']')) break;
        keep(value);
        p += digits + 1;
        if (after == ']') {
          closed = true;
          break;
        }
      }
      text_.skip(static_cast<size_t>(p - start));
      if (closed) break;
    }
    if (text_.held() < 8) QV_RETURN_IF_ERROR(text_.want(8));
    const char* p = text_.at();
    if (!is_digit(*p)) {
      // White space before the number.
      QV_RETURN_IF_ERROR(peek());
      QV_RETURN_IF_ERROR(text_.want(8));
      p = text_.at();
      if (!is_digit(*p)) return not_taken();
    }
    unsigned value = static_cast<unsigned>(*p - '0');
    size_t i = 1;
    if (value != 0) {
      while (is_digit(p[i]) && i < 4) value = value * 10 + static_cast<unsigned>(p[i++] - '0');
    }
    if (value > 255 || is_digit(p[i]) || p[i] == '.' || p[i] == 'e' || p[i] == 'E') return not_taken();
    keep(value);
    text_.skip(i);
    QV_ASSIGN_OR_RETURN(const int separator, peek());
    if (separator != ',' && separator != ']') return not_taken();
    text_.skip(1);
    if (separator == ']') break;
  }
  // The last block holds only what was read into it.
  if (blocks_used_ > 0) blocks_[blocks_used_ - 1].size -= room;
  return {};
}

Step StreamReader::value(bool whole) {
  QV_RETURN_IF_ERROR(expect('{'));
  std::optional<std::string> name;
  std::optional<uint32_t> kind_number;
  bool data_seen = false;
  bool first = true;
  std::string key;
  for (;;) {
    QV_ASSIGN_OR_RETURN(const bool more, next_key(first, key));
    if (!more) break;
    if (key == "name" && !name) {
      QV_RETURN_IF_ERROR(string(name.emplace()));
    } else if (key == "kind" && !kind_number) {
      QV_ASSIGN_OR_RETURN(kind_number, kind());
    } else if (key == "data" && !data_seen) {
      QV_RETURN_IF_ERROR(data());
      data_seen = true;
    } else {
      return not_taken();  // a key read twice, or one the writer never writes
    }
  }
  if (!name || !kind_number || !data_seen) return not_taken();
  std::vector<std::span<const uint8_t>> pieces;
  pieces.reserve(blocks_used_);
  for (size_t i = 0; i < blocks_used_; ++i) pieces.emplace_back(blocks_[i].bytes.get(), blocks_[i].size);
  QV_RETURN_IF_ERROR(told(events_.value(*name, *kind_number, pieces, data_size_, whole)));
  // Blocks beyond the first are given back: a large value's memory is not kept for the next.
  if (blocks_.size() > 1) blocks_.resize(1);
  return {};
}

Step StreamReader::open_export(Next& next) {
  QV_RETURN_IF_ERROR(expect('{'));
  std::string word;
  QV_RETURN_IF_ERROR(string(word));
  QV_RETURN_IF_ERROR(expect(':'));
  if (word == "Value") {
    QV_RETURN_IF_ERROR(value(true));
    QV_RETURN_IF_ERROR(expect('}'));
    next = Next::AfterExport;
    return {};
  }
  if (word != "Subtree") return not_taken();
  QV_RETURN_IF_ERROR(told(events_.begin_subtree()));
  QV_RETURN_IF_ERROR(expect('{'));
  frames_.push_back(Frame{});
  next = Next::Members;
  return {};
}

Step StreamReader::open_pair() {
  QV_RETURN_IF_ERROR(expect('['));
  std::string name;
  QV_RETURN_IF_ERROR(string(name));
  QV_RETURN_IF_ERROR(expect(','));
  return told(events_.begin_subkey(name));
}

Step StreamReader::members(Next& next) {
  Frame& frame = frames_.back();
  std::string key;
  QV_ASSIGN_OR_RETURN(const bool more, next_key(frame.first_member, key));
  if (!more) {
    if (!frame.values_seen || !frame.subkeys_seen) return not_taken();
    frames_.pop_back();
    QV_RETURN_IF_ERROR(told(events_.end_subtree()));
    QV_RETURN_IF_ERROR(expect('}'));
    next = Next::AfterExport;
    return {};
  }
  if (key == "values" && !frame.values_seen) {
    frame.values_seen = true;
    QV_ASSIGN_OR_RETURN(const bool empty, open_array());
    if (empty) return {};
    for (;;) {
      QV_RETURN_IF_ERROR(value(false));
      QV_ASSIGN_OR_RETURN(const int after, peek());
      if (after != ']' && after != ',') return not_taken();
      text_.skip(1);
      if (after == ']') return {};
    }
  }
  if (key == "subkeys" && !frame.subkeys_seen) {
    frame.subkeys_seen = true;
    QV_ASSIGN_OR_RETURN(const bool empty, open_array());
    if (empty) return {};
    QV_RETURN_IF_ERROR(open_pair());
    next = Next::Export;
    return {};
  }
  return not_taken();
}

// After a whole export: the end of the text, or the end of the subkey pair it was the export of.
Step StreamReader::after_export(Next& next) {
  if (frames_.empty()) {
    QV_ASSIGN_OR_RETURN(const int end, peek());
    if (end != -1) return not_taken();
    return {};
  }
  QV_RETURN_IF_ERROR(expect(']'));
  QV_RETURN_IF_ERROR(told(events_.end_subkey()));
  QV_ASSIGN_OR_RETURN(const int token, peek());
  if (token != ',' && token != ']') return not_taken();
  text_.skip(1);
  if (token == ',') {
    QV_RETURN_IF_ERROR(open_pair());
    next = Next::Export;
    return {};
  }
  next = Next::Members;
  return {};
}

Step StreamReader::run() {
  Next next = Next::Export;
  for (;;) {
    switch (next) {
      case Next::Export: QV_RETURN_IF_ERROR(open_export(next)); break;
      case Next::Members: QV_RETURN_IF_ERROR(members(next)); break;
      case Next::AfterExport:
        if (frames_.empty()) return after_export(next);
        QV_RETURN_IF_ERROR(after_export(next));
        break;
    }
  }
}

// ---- Whole-text reading, through the shared strict reader.

const json::Reader<RegExport>& export_reader();

json::Reader<RegValue> value_reader() {
  return json::record(json::Record<RegValue>{
      .expecting = "struct RegValue",
      .unknown_keys = json::UnknownKeys::Skip,
      .array_form = true,
      .fields = {
          json::field("name", &RegValue::name, json::string()),
          json::field("kind", &RegValue::kind, json::u32()),
          json::field("data", &RegValue::data, json::list(json::u8())),
      }});
}

const json::Reader<RegExport>& export_reader() {
  static const json::Reader<RegExport> kind = json::external_enum<RegExport>({
      json::newtype_variant<RegExport, RegValue>("Value", value_reader()),
      json::struct_variant<RegExport, RegSubtree>(
          "Subtree", json::Record<RegSubtree>{
                         .expecting = "struct variant RegExport::Subtree",
                         .unknown_keys = json::UnknownKeys::Skip,
                         .array_form = true,
                         .fields = {
                             json::field("values", &RegSubtree::values, json::list(value_reader())),
                             // A subkey is the pair [name, export]; the export's reader is looked
                             // up as it reads, which lets the description refer to itself.
                             json::field("subkeys", &RegSubtree::subkeys,
                                         json::list(json::pair(json::string(), json::deferred(export_reader)))),
                         }}),
  });
  return kind;
}

// Builds the export in memory from the stream reader's events.
class ExportBuilder : public RegExportEvents {
 public:
  Status value(std::string_view name, uint32_t kind, std::span<const std::span<const uint8_t>> data, uint64_t size,
               bool whole) override {
    RegValue out{std::string(name), kind, {}};
    out.data.reserve(static_cast<size_t>(size));
    for (const auto& piece : data) out.data.insert(out.data.end(), piece.begin(), piece.end());
    if (!whole) {
      open_.back()->values.push_back(std::move(out));
      return {};
    }
    place(RegExport{std::move(out)});
    return {};
  }
  Status begin_subtree() override {
    RegSubtree* made = place(RegExport{RegSubtree{}});
    open_.push_back(made);
    return {};
  }
  Status end_subtree() override {
    open_.pop_back();
    return {};
  }
  Status begin_subkey(std::string_view name) override {
    pending_ = std::string(name);
    return {};
  }
  Status end_subkey() override { return {}; }

  RegExport take() { return std::move(*result_); }

 private:
  // Puts an export where the reading stands: the result, or the pending subkey of the open
  // subtree. Gives the subtree inside it, if it is one.
  RegSubtree* place(RegExport exported) {
    RegExport* slot = nullptr;
    if (open_.empty()) {
      result_.emplace(std::move(exported));
      slot = &*result_;
    } else {
      open_.back()->subkeys.emplace_back(std::move(pending_), std::move(exported));
      slot = &open_.back()->subkeys.back().second;
    }
    return std::get_if<RegSubtree>(slot);
  }

  std::optional<RegExport> result_;
  std::vector<RegSubtree*> open_;
  std::string pending_;
};

}  // namespace

std::expected<void, ReadFailure> read_reg_export_stream(const TextSource& source, RegExportEvents& events) {
  StreamReader reader(source, events);
  return reader.run();
}

Result<RegExport> read_reg_export_whole(std::string_view json) {
  auto parsed = json::parse(json, export_reader());
  if (!parsed) return fail(parsed.error().text());
  return std::move(*parsed);
}

namespace {

// Hands an export held in memory to the events in the order a reader of its text finds it,
// walked with an explicit stack: (subtree, next subkey index).
Status replay_export(const RegExport& exported, RegExportEvents& events) {
  const auto value = [&](const RegValue& v, bool whole) {
    const std::span<const uint8_t> piece(v.data);
    return events.value(v.name, v.kind, std::span<const std::span<const uint8_t>>(&piece, 1), v.data.size(), whole);
  };
  if (const auto* single = std::get_if<RegValue>(&exported)) return value(*single, true);
  std::vector<std::pair<const RegSubtree*, size_t>> stack;
  const auto open = [&](const RegSubtree& subtree) -> Status {
    QV_RETURN_IF_ERROR(events.begin_subtree());
    for (const RegValue& v : subtree.values) QV_RETURN_IF_ERROR(value(v, false));
    stack.emplace_back(&subtree, 0);
    return {};
  };
  QV_RETURN_IF_ERROR(open(std::get<RegSubtree>(exported)));
  while (!stack.empty()) {
    auto& [subtree, next] = stack.back();
    if (next == subtree->subkeys.size()) {
      QV_RETURN_IF_ERROR(events.end_subtree());
      stack.pop_back();
      if (!stack.empty()) QV_RETURN_IF_ERROR(events.end_subkey());
      continue;
    }
    const auto& [name, below] = subtree->subkeys[next++];
    QV_RETURN_IF_ERROR(events.begin_subkey(name));
    if (const auto* single = std::get_if<RegValue>(&below)) {
      QV_RETURN_IF_ERROR(value(*single, true));
      QV_RETURN_IF_ERROR(events.end_subkey());
      continue;
    }
    QV_RETURN_IF_ERROR(open(std::get<RegSubtree>(below)));
  }
  return {};
}

}  // namespace

std::string reg_export_to_json(const RegExport& exported) {
  std::string out;
  RegExportWriter writer([&](std::string_view piece) -> Status {
    out.append(piece);
    return {};
  });
  // Writing into a string fails nowhere.
  RegExportCopy copy(writer);
  (void)replay_export(exported, copy);
  (void)writer.finish();
  return out;
}

Result<RegExport> reg_export_from_json(std::string_view json) {
  size_t offered = 0;
  const TextSource source = [&](std::span<char> room) -> Result<size_t> {
    const size_t take = std::min(room.size(), json.size() - offered);
    std::memcpy(room.data(), json.data() + offered, take);
    offered += take;
    return take;
  };
  ExportBuilder builder;
  if (auto read = read_reg_export_stream(source, builder); read) return builder.take();
  // Not in the writer's form, or not an export at all: the strict reader decides and words it.
  return read_reg_export_whole(json);
}

// ---- Between the store and the text

namespace {

Status write_stored_value(platform::RegistrySession& session, const platform::ValueInfo& info, bool whole,
                          RegExportWriter& writer) {
  QV_RETURN_IF_ERROR(writer.value_begin(info.name, info.kind, whole));
  Status streamed;
  auto read = session.read_data(info, DATA_BLOCK, [&](std::span<const uint8_t> piece) -> platform::RegStatus {
    streamed = writer.value_data(piece);
    if (!streamed) return std::unexpected(platform::WIN32_ERROR_REGISTRY_IO_FAILED);
    return {};
  });
  QV_RETURN_IF_ERROR(streamed);
  QV_RETURN_IF_ERROR(registry_result(std::move(read)));
  return writer.value_end();
}

}  // namespace

Status write_value_export(platform::RegistrySession& session, Hive hive, std::string_view key_path,
                          std::string_view name, RegExportWriter& writer) {
  QV_ASSIGN_OR_RETURN(const int64_t key, registry_result(session.find_key(root_of(hive), key_path)));
  QV_ASSIGN_OR_RETURN(platform::ValueInfo info, registry_result(session.find_value(key, name)));
  // The value carries the name it was asked for, as a read of one value does.
  info.name = std::string(name);
  return write_stored_value(session, info, true, writer);
}

Status write_subtree_export(platform::RegistrySession& session, Hive hive, std::string_view key_path,
                            RegExportWriter& writer) {
  QV_ASSIGN_OR_RETURN(const int64_t top, registry_result(session.find_key(root_of(hive), key_path)));
  struct Open {
    std::vector<std::pair<std::string, int64_t>> subkeys;
    size_t next = 0;
  };
  std::vector<Open> stack;
  // Opens a key: its values, then its subkeys to walk. A listing that fails counts as empty,
  // as in an export made through the listings.
  const auto open = [&](int64_t key) -> Status {
    QV_RETURN_IF_ERROR(writer.begin_subtree());
    if (auto values = session.values(key)) {
      for (const auto& info : *values) QV_RETURN_IF_ERROR(write_stored_value(session, info, false, writer));
    }
    Open frame;
    if (auto subkeys = session.subkeys(key)) frame.subkeys = std::move(*subkeys);
    stack.push_back(std::move(frame));
    return {};
  };
  QV_RETURN_IF_ERROR(open(top));
  while (!stack.empty()) {
    Open& frame = stack.back();
    if (frame.next == frame.subkeys.size()) {
      stack.pop_back();
      QV_RETURN_IF_ERROR(writer.end_subtree());
      if (!stack.empty()) QV_RETURN_IF_ERROR(writer.end_subkey());
      continue;
    }
    const auto [name, id] = frame.subkeys[frame.next++];
    QV_RETURN_IF_ERROR(writer.begin_subkey(name));
    QV_RETURN_IF_ERROR(open(id));
  }
  return {};
}

// ---- Import

RegImporter::RegImporter(platform::RegistrySession& session, Hive hive, std::string key_path)
    : session_(session), hive_(hive), key_path_(std::move(key_path)) {}

Result<int64_t> RegImporter::target_key() {
  return registry_result(keys_.empty() ? session_.create_key(root_of(hive_), key_path_)
                                       : session_.create_key_below(keys_.back(), pending_subkey_));
}

Status RegImporter::value(std::string_view name, uint32_t kind, std::span<const std::span<const uint8_t>> data,
                          uint64_t size, bool whole) {
  int64_t key = 0;
  if (whole) {
    QV_ASSIGN_OR_RETURN(key, target_key());
  } else {
    key = keys_.back();
  }
  return registry_result(session_.set_value(key, lossy_utf8(name), kind, data, size));
}

Status RegImporter::begin_subtree() {
  QV_ASSIGN_OR_RETURN(const int64_t key, target_key());
  keys_.push_back(key);
  return {};
}

Status RegImporter::end_subtree() {
  keys_.pop_back();
  return {};
}

Status RegImporter::begin_subkey(std::string_view name) {
  pending_subkey_ = lossy_utf8(name);
  return {};
}

Status RegImporter::end_subkey() { return {}; }

Status import_reg_export(platform::RegistrySession& session, Hive hive, std::string_view key_path,
                         const RegExport& exported) {
  RegImporter importer(session, hive, std::string(key_path));
  return replay_export(exported, importer);
}

}  // namespace qv
