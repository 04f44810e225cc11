// A small catalogue that resembles the starter one: every univers, every action, both postures.
import { rule } from './mock-backend.js';

export function catalogue() {
  const rules = [
    rule({ id: 'confidentialite.activites-recentes', name: 'Activités récentes', category: 'confidentialite',
      explanation: "La liste des documents et dossiers ouverts récemment, que Windows garde pour vous les reproposer.", recommended_frequency: 'hebdomadaire' }),
    rule({ id: 'confidentialite.telemetrie', name: 'Rapports de télémétrie', category: 'confidentialite',
      explanation: 'Les rapports de diagnostic en attente d’envoi, qui décrivent ce que vous faites de votre machine.', risk: 'moyen' }),
    rule({ id: 'confidentialite.historique-run', name: 'Historique de la boîte Exécuter', category: 'confidentialite',
      action_type: 'delete_registry_values', explanation: 'Les commandes tapées dans la boîte Exécuter (Windows + R).' }),
    rule({ id: 'navigateur.firefox-cache', name: 'Cache de Firefox', category: 'navigateur',
      explanation: 'Les pages et images que Firefox garde pour afficher plus vite les sites déjà visités.' }),
    rule({ id: 'navigateur.firefox-cookies', name: 'Cookies de Firefox', category: 'navigateur', action_type: 'sql_delete',
      explanation: 'Les cookies qui vous gardent connecté à vos sites.', peut_deconnecter: true, enabled_by_default: false }),
    rule({ id: 'systeme.temp-utilisateur', name: 'Fichiers temporaires', category: 'systeme',
      explanation: 'Les fichiers que les programmes laissent derrière eux dans votre dossier temporaire.' }),
    rule({ id: 'systeme.recycle-bin', name: 'Corbeille', category: 'systeme', action_type: 'empty_recycle_bin',
      explanation: 'Ce que vous avez déjà jeté à la corbeille.', restorable: false, risk: 'moyen', enabled_by_default: false }),
    rule({ id: 'systeme.windows-update-cache', name: 'Cache de Windows Update', category: 'systeme', requires_admin: true,
      explanation: 'Les mises à jour déjà installées que Windows garde téléchargées.', risk: 'eleve', enabled_by_default: false }),
    rule({ id: 'explorateur.miniatures', name: 'Miniatures', category: 'explorateur',
      explanation: "Les aperçus d'images que l'Explorateur garde pour afficher les dossiers plus vite." }),
    rule({ id: 'reseau.cache-dns', name: 'Cache DNS', category: 'reseau', action_type: 'command', restorable: false,
      explanation: 'Les adresses des sites visités récemment, gardées par Windows.', enabled_by_default: false }),
    rule({ id: 'developpement.vscode-cache', name: 'Cache de VS Code', category: 'developpement',
      explanation: 'Les données en cache de l’éditeur de code.', recommended_frequency: 'mensuelle' }),
    rule({ id: 'developpement.discord-session', name: 'Session Discord', category: 'developpement', peut_deconnecter: true,
      explanation: 'Le jeton de session de Discord et son cache.' }),
  ];
  const figures = {
    'confidentialite.activites-recentes': { files: 48, bytes: 96_256 },
    'confidentialite.telemetrie': { files: 12, bytes: 5_452_595 },
    'confidentialite.historique-run': { files: 7, bytes: 410 },
    'navigateur.firefox-cache': { files: 1_830, bytes: 412_090_368, locked: 3 },
    'navigateur.firefox-cookies': { files: 1, bytes: 524_288 },
    'systeme.temp-utilisateur': { files: 214, bytes: 157_286_400, locked: 2 },
    'systeme.recycle-bin': { files: 5, bytes: 2_202_009 },
    'systeme.windows-update-cache': { files: 0, bytes: 0 },
    'explorateur.miniatures': { files: 3, bytes: 1_572_864 },
    'reseau.cache-dns': { files: 1, bytes: 0 },
    'developpement.vscode-cache': { files: 0, bytes: 0 },
    'developpement.discord-session': { files: 9, bytes: 18_874_368 },
  };
  return { rules, figures };
}
