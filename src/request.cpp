/*
 * Turns request text into a value in two passes: a flat scan that counts bracket depth without
 * recursion, then nlohmann's non-throwing parse. read_request then pulls out the command name and
 * any arguments, and compact_text writes an answer back as text.
 */
#include "request.h"

namespace qv::app {

bool nesting_within(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Each bracket outside a string adds one level: with a limit of 2, `[[1]]` passes and `[[[1]]]`
  // returns false at its third `[`.
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // An unmatched closer is left for the parser to reject; the check at zero keeps the
        // unsigned depth from wrapping round.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

std::optional<nlohmann::json> parse_request(std::string_view text) {
  if (!nesting_within(text, REQUEST_NESTING_MAX)) return std::nullopt;
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Request> read_request(std::string_view text) {
  std::optional<nlohmann::json> parsed = parse_request(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto command = parsed->find("cmd");
  if (command == parsed->end() || !command->is_string()) return std::nullopt;
  Request request{command->get<std::string>(), std::nullopt};
  // An "args" key holding null is still found, so it arrives as a JSON null rather than nullopt.
  if (const auto args = parsed->find("args"); args != parsed->end()) request.args = std::move(*args);
  return request;
}

std::string compact_text(const nlohmann::json& value) {
  // An indent of -1 gives the single-line form, and ensure_ascii false leaves non-ASCII text as
  // UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv::app
