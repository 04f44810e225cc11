// Writing helpers for the records written piece by piece (the manifest, registry exports): a JSON
// string escaped exactly as the records' JSON writer escapes it, so that a record streamed out is
// byte for byte the one written whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "error.h"

namespace qv {

// Where written text goes, piece after piece.
using TextSink = std::function<Status(std::string_view)>;

}  // namespace qv

namespace qv::json {

// Appends `text` as a JSON string: the quotation mark, the backslash and the control characters
// escaped (\b \t \n \f \r, else \u00xx), everything else as UTF-8. Ill-formed UTF-8 is replaced
// by U+FFFD first, a maximal subpart at a time.
void append_string(std::string& out, std::string_view text);

}  // namespace qv::json
