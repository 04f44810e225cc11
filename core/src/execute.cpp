/*
 * Carries out the two rule actions that need no quarantine: emptying the recycle bins through the
 * platform layer, and launching the one white-listed command. execute_rule dispatches on the
 * rule's action. The four actions that change files, registry values, streams or SQL rows get an
 * error pointing at quarantine and are left untouched. run_windows_command checks the text against
 * ALLOWED_COMMANDS before anything is split or launched, and every failure comes back as a Result
 * error with a French message.
 */
#include "execute.h"

#include <fmt/format.h>

#include <vector>

#include "platform/process.h"
#include "platform/recycle_bin.h"
#include "text.h"
#include "unicode_space.h"

namespace qv {
namespace {

Result<ExecOutcome> empty_recycle_bins() {
  const platform::HResult result = platform::empty_recycle_bin();
  // The shell answers E_UNEXPECTED when the bins were already empty.
  if (result == platform::HRESULT_S_OK || result == platform::HRESULT_E_UNEXPECTED) return exec::RecycleBinEmptied{};
  return fail(fmt::format("SHEmptyRecycleBin a échoué (HRESULT {:#x})", result));
}

}  // namespace

// Collapses each run of white space to one space and drops runs at either end, so "  IPCONFIG
// /FlushDNS " becomes "IPCONFIG /FlushDNS" and matches "ipconfig /flushdns"; empty or blank text
// matches no entry.
bool is_allowed_command(std::string_view command) {
  std::string normalized;
  for (const std::string_view word : split_unicode_space(command)) {
    if (!normalized.empty()) normalized.push_back(' ');
    normalized.append(word);
  }
  for (const std::string_view allowed : ALLOWED_COMMANDS) {
    if (ascii_iequal(normalized, allowed)) return true;
  }
  return false;
}

Result<ExecOutcome> run_windows_command(const CommandSpec& command) {
  if (!command.windows) return fail("aucune commande Windows définie");
  const std::string& text = *command.windows;
  // The white list is checked before the text is split or any program is looked up, so a refused
  // text launches nothing.
  if (!is_allowed_command(text)) return fail(fmt::format("commande refusée (hors liste blanche) : {}", text));

  // The words as written, not the normalised form. On Linux no ".exe" is added to the program
  // name: programs carry no extension here, and the search is the program's folder, then PATH.
  std::vector<std::string> args;
  for (const std::string_view word : split_unicode_space(text)) args.emplace_back(word);
  // The first word is the program and the rest are its arguments; only a failed launch is an
  // error, while a nonzero exit code still comes back as an outcome.
  auto exit_code = platform::run_program(args);
  if (!exit_code) {
    return fail(fmt::format("échec du lancement de « {} » : {}", text, exit_code.error().message));
  }
  return exec::Command{text, *exit_code};
}

Result<ExecOutcome> execute_rule(const Rule& rule) {
  return std::visit(
      [](const auto& action) -> Result<ExecOutcome> {
        using A = std::decay_t<decltype(action)>;
        if constexpr (std::is_same_v<A, action::EmptyRecycleBin>) {
          return empty_recycle_bins();
        } else if constexpr (std::is_same_v<A, action::Command>) {
          return run_windows_command(action.command);
        } else if constexpr (std::is_same_v<A, action::DeleteFiles>) {
          return fail("execute_rule ne traite pas delete_files (voir quarantine)");
        } else if constexpr (std::is_same_v<A, action::DeleteRegistryValues>) {
          return fail("execute_rule ne traite pas le registre (voir quarantine)");
        } else if constexpr (std::is_same_v<A, action::RemoveAds>) {
          return fail("execute_rule ne traite pas les ADS (voir quarantine)");
        } else {
          // The static_assert turns an action added to the variant without a branch of its own
          // into a compile error, instead of letting it fall into the SQL refusal.
          static_assert(std::is_same_v<A, action::SqlDelete>);
          return fail("execute_rule ne traite pas le SQL (voir quarantine)");
        }
      },
      rule.action);
}

}  // namespace qv
