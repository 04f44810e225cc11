/*
 * Maps each SkipReason to the French text recorded for a path that a plan leaves out.
 */
#include "skip_reason.h"

namespace qv {

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::ReparsePoint:
      return "lien / jonction (reparse point) — non suivi";
    case SkipReason::OutsideScope:
      return "hors du périmètre autorisé";
    case SkipReason::NetworkPath:
      return "chemin réseau (UNC) — refusé";
    case SkipReason::OtherVolume:
      return "volume différent du périmètre — refusé";
    case SkipReason::SuspiciousName:
      return "nom suspect (flux ADS ':' ou '..') — refusé";
    case SkipReason::ProtectedData:
      return "donnée protégée (sanctuaire) — jamais supprimée";
    case SkipReason::InvalidOperationId:
      return "identifiant d'opération invalide — refusé";
  }
  // Reached only for a value outside the enumerators, such as a cast integer, and the caller then
  // gets an empty view.
  return {};
}

}  // namespace qv
