// The quarantine and recovery commands of the page: listing, restore and purge of finished
// operations, listing, rollback and finalization of interrupted ones, and the journal's tail.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command_support.h"
#include "journal.h"

namespace qv::app {

// The operation's folder inside the quarantine folder, or the refusal text
// "identifiant d'opération invalide — refusé : « {id} »" for an identifier that could lead out.
Result<std::filesystem::path> operation_dir(std::string_view operation_id);

// The 11 keys of a journal line, identifiers null when absent.
nlohmann::json journal_entry_json(const JournalEntry& entry);

// Finished operations newest first (stable); never fails.
CommandResult list_quarantine();
CommandResult restore_op(const std::string& operation_id);
CommandResult purge_op(const std::string& operation_id);
// Interrupted operations in listing order; never fails.
CommandResult list_interrupted();
CommandResult recover_restore_op(const std::string& operation_id);
CommandResult recover_finalize_op(const std::string& operation_id);
// The last JOURNAL_READ_LIMIT journal lines, oldest first; never fails.
CommandResult read_journal();

}  // namespace qv::app
