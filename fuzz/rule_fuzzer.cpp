// libFuzzer target: the rule-file reader on any bytes. It must never crash, hang, leak or
// recurse without bound, and every refusal of a rule file carries its position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "rules.h"

namespace {

// A record that skips unknown keys, so that skipped values are read from the stream too.
struct Loose {
  std::string kind;
  std::optional<std::string> id;
  uint64_t count = 0;
  int32_t code = 0;
  std::vector<uint8_t> bytes;
};

const qv::json::Reader<Loose>& loose_reader() {
  using namespace qv::json;
  static const Reader<Loose> kind = record(Record<Loose>{
      .expecting = "struct Loose",
      .unknown_keys = UnknownKeys::Skip,
      .array_form = true,
      .fields = {field("kind", &Loose::kind, string()),
                 field("id", &Loose::id, optional(string()), Presence::Optional),
                 field("count", &Loose::count, u64(), Presence::Optional),
                 field("code", &Loose::code, i32(), Presence::Optional),
                 field("bytes", &Loose::bytes, list(u8()), Presence::Optional)}});
  return kind;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rule = qv::parse_rule(text);
  if (!rule && rule.error().message.find(" at line ") == std::string::npos) std::abort();
  auto loose = qv::json::parse(text, loose_reader());
  if (!loose && loose.error().message.empty()) std::abort();
  return 0;
}
