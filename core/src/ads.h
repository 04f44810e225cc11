// Zone.Identifier streams, the marks that downloaded files carry: finding the marked files under
// a rule's folders, and writing a stream's content back when it is restored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "rules.h"

namespace qv {

// Path texts of the files under the targets' folders that carry a Zone.Identifier stream (an
// empty one included), in the order found. Each walk starts from the canonical folder, and only
// when that lies in an allowed folder; it enters subfolders only when the target is recursive,
// and passes over links and protected entries.
// A file reached through two targets is listed twice. Never fails.
std::vector<std::string> find_ads_files(const std::vector<AdsTarget>& targets);

// Creates the file's stream or replaces its whole content; the error is the platform's.
Status write_zone_identifier(std::string_view path_text, std::string_view content);

}  // namespace qv
