// The JSON form of a registry export, as a payload of the quarantine holds it.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "registry.h"

namespace qv {

// Compact JSON: {"Value":{"name":..,"kind":..,"data":[..]}} or
// {"Subtree":{"values":[..],"subkeys":[["name",{..}],..]}}.
std::string reg_export_to_json(const RegExport& exported);
// The strict reader's failure text (message with line and column) on error.
Result<RegExport> reg_export_from_json(std::string_view json);

}  // namespace qv
