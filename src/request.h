// The reading of one request's JSON text and the writing of an answer's, shared by the window and
// the command bridge. Everything nlohmann does with a value (parsing it, copying it, writing it
// back) recurses once per level of nesting, so a request nested deep enough would end the process
// on its stack: the nesting is bounded on the raw text first, before anything recursive touches it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::app {

// Most levels of arrays and objects a request may nest, the request object itself counted: the
// bound of the strict reader of the file formats.
inline constexpr size_t REQUEST_NESTING_MAX = 127;

// The arrays and objects of `text` nest at most `limit` levels (brackets inside strings do not
// count). Not a validation: a text that is not JSON is left to the parser.
bool nesting_within(std::string_view text, size_t limit);

// The request's value; nullopt when the text is not JSON or nests deeper than REQUEST_NESTING_MAX.
std::optional<nlohmann::json> parse_request(std::string_view text);

// A request: {"cmd": NAME, "args": VALUE}, its arguments absent when not given.
struct Request {
  std::string command;
  std::optional<nlohmann::json> args;
};

// The request of `text`; nullopt unless it parses (as parse_request) to an object whose "cmd" is
// a string. What the arguments must be is the caller's to say.
std::optional<Request> read_request(std::string_view text);

// The value's compact JSON text, invalid UTF-8 replaced rather than thrown on.
std::string compact_text(const nlohmann::json& value);

}  // namespace qv::app
