// Quorvane's page: every state lives in `etat`, every backend call goes through `call`,
// and every text that comes from an answer is escaped before it reaches the markup.
'use strict';

(() => {
  const UNIVERS = [
    { cle: 'confidentialite', nom: 'Confidentialité' },
    { cle: 'navigateur', nom: 'Navigateurs' },
    { cle: 'systeme', nom: 'Système' },
    { cle: 'explorateur', nom: 'Explorateur' },
    { cle: 'reseau', nom: 'Réseau' },
    { cle: 'developpement', nom: 'Développement' },
  ];
  const TOUS = '__all';

  const LIBELLES_COMPTE = {
    delete_registry_values: 'entrées registre',
    remove_ads: 'fichiers marqués',
    sql_delete: 'bases',
    empty_recycle_bin: 'corbeille',
    command: 'action réseau',
  };

  // Actions the backend carries out itself, for good, instead of storing them.
  const ACTIONS_DIRECTES = new Set(['empty_recycle_bin', 'command']);

  const LIGNES_SCAN = [
    'Je regarde les fichiers temporaires…',
    'les caches des navigateurs…',
    'les miniatures et aperçus…',
    'les traces réseau et Internet…',
    'ce que le système garde en mémoire…',
  ];

  const DUREE_SCAN_MIN_MS = 2600;
  const PAS_SCAN_MS = 620;
  const FIN_SCAN_MS = 900;
  const ACCUEIL_MS = 480;
  const FLOTTEMENT_ACCUEIL_MS = 6000;
  const FLOTTEMENT_SCAN_MS = 4000;
  const COUPE_EXPLICATION = 96;

  const etat = {
    rules: [],
    scan: new Map(),
    univers: null,
    selection: new Set(),
    posture: 'standard',
    sessions: false,
    occupe: false,
  };

  // Cards whose fiche is open; kept across redraws so a redraw does not fold them.
  const ouvertes = new Set();
  let rangementEnCours = false;

  const $ = (id) => document.getElementById(id);

  // ---- Texts and figures ----------------------------------------------------------------

  function echapper(valeur) {
    return String(valeur ?? '')
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;');
  }

  function nombre(valeur) {
    return typeof valeur === 'number' && Number.isFinite(valeur) ? valeur : 0;
  }

  // Number and unit of a byte count, in the page's one size format.
  function taille(octets) {
    let v = nombre(octets);
    if (v < 1024) return [String(v), 'o'];
    const unites = ['Ko', 'Mo', 'Go', 'To'];
    let i = -1;
    while (v >= 1024 && i < unites.length - 1) {
      v /= 1024;
      i += 1;
    }
    const unite = unites[i];
    const texte = v >= 100 || unite === 'Ko' ? v.toFixed(0) : v.toFixed(1);
    return [texte, unite];
  }

  function tailleTexte(octets) {
    return taille(octets).join(' ');
  }

  function coupe(texte) {
    const signes = Array.from(String(texte ?? ''));
    if (signes.length <= COUPE_EXPLICATION) return signes.join('');
    return signes.slice(0, COUPE_EXPLICATION).join('') + '…';
  }

  function risque(mot) {
    if (mot === 'eleve') return { libelle: 'élevé', classe: 'eleve' };
    if (mot === 'moyen') return { libelle: 'moyen', classe: 'moyen' };
    return { libelle: String(mot ?? ''), classe: 'faible' };
  }

  function libelleCompte(action) {
    return Object.hasOwn(LIBELLES_COMPTE, action) ? LIBELLES_COMPTE[action] : 'éléments';
  }

  function nomUnivers(cle) {
    const u = UNIVERS.find((x) => x.cle === cle);
    return u ? u.nom : String(cle ?? '');
  }

  function figures(id) {
    const r = etat.scan.get(id);
    return { files: nombre(r?.files), bytes: nombre(r?.bytes), locked: nombre(r?.locked) };
  }

  const fichiers = (t) => figures(t.id).files;
  const octets = (t) => figures(t.id).bytes;
  const somme = (traces) => traces.reduce((s, t) => s + octets(t), 0);
  const estSuppression = (t) => t.action_type === 'delete_files';

  function iconeTrace(t) {
    const id = String(t.id ?? '');
    if (id.includes('discord')) return 'discord';
    if (id.includes('vscode') || id.includes('psreadline')) return 'code';
    if (id.includes('firefox')) return 'firefox';
    if (id.includes('onedrive')) return 'onedrive';
    if (id.includes('recycle-bin')) return 'corbeille';
    if (id.includes('impression')) return 'impression';
    if (t.category === 'navigateur') return 'navigateur';
    if (t.category === 'reseau') return 'reseau';
    if (id.includes('windows')) return 'windows';
    return UNIVERS.some((u) => u.cle === t.category) ? t.category : 'windows';
  }

  const icone = (nom, classe = '') => `<span class="icone ic-${nom} ${classe}" aria-hidden="true"></span>`;

  // ---- Status bar, call wrapper, dialog ----------------------------------------------------

  function statut(texte, style = 'plain') {
    $('statut-texte').textContent = texte;
    $('statut').dataset.style = style;
  }

  function texteErreur(erreur) {
    if (erreur instanceof Error) return erreur.message;
    return typeof erreur === 'string' ? erreur : String(erreur);
  }

  function invoquer(commande, args) {
    const pont = window.quorvane;
    if (!pont || typeof pont.invoke !== 'function') {
      return Promise.reject(new Error('liaison avec Quorvane indisponible'));
    }
    return pont.invoke(commande, args);
  }

  // Resolves with the answer, or with undefined when there is none (dropped or failed).
  async function call(commande, args = {}, silent = false) {
    if (!silent && etat.occupe) return undefined;
    etat.occupe = true;
    if (!silent) statut(`… ${commande}`, 'busy');
    try {
      return await invoquer(commande, args);
    } catch (erreur) {
      statut(`✗ ${texteErreur(erreur)}`, 'error');
      return undefined;
    } finally {
      etat.occupe = false;
    }
  }

  let dialogueOuvert = null;

  // Detail lines are texts, or { texte, definitif } for a line in the caution colour.
  function demander(titre, texte, details = [], danger = false) {
    const fond = $('dialogue');
    $('dialogue-titre').textContent = titre || 'Confirmer';
    $('dialogue-texte').textContent = texte;
    $('dialogue-details').innerHTML = details
      .map((d) => {
        const ligne = typeof d === 'string' ? { texte: d, definitif: false } : d;
        return `<li class="${ligne.definitif ? 'definitif' : ''}">${echapper(ligne.texte)}</li>`;
      })
      .join('');
    $('dialogue-details').hidden = details.length === 0;
    $('dialogue-confirmer').className = danger ? 'btn-quorvane btn-danger' : 'btn-or';
    const retour = document.activeElement;
    fond.hidden = false;
    $('dialogue-annuler').focus();
    return new Promise((resoudre) => {
      dialogueOuvert = (reponse) => {
        dialogueOuvert = null;
        fond.hidden = true;
        if (retour && typeof retour.focus === 'function' && document.contains(retour)) retour.focus();
        resoudre(reponse);
      };
    });
  }

  function brancherDialogue() {
    $('dialogue-confirmer').addEventListener('click', () => dialogueOuvert?.(true));
    $('dialogue-annuler').addEventListener('click', () => dialogueOuvert?.(false));
    // Keep the keyboard inside the dialog while it is open.
    $('dialogue').addEventListener('keydown', (e) => {
      if (e.key !== 'Tab') return;
      const boutons = [$('dialogue-annuler'), $('dialogue-confirmer')];
      const i = boutons.indexOf(document.activeElement);
      e.preventDefault();
      const suivant = e.shiftKey ? (i <= 0 ? 1 : 0) : i === 0 ? 1 : 0;
      boutons[suivant].focus();
    });
  }

  const attendre = (ms) => new Promise((r) => setTimeout(r, ms));

  // ---- Floating logos ------------------------------------------------------------------------

  // The big logos float up and down by 10 px on a sine ease. An animation would have the window
  // drawn 60 times a second for a logo that moves a pixel now and then: instead a timer moves it
  // a step at a time at the moments the smooth curve crosses each half step (the same curve,
  // rounded to steps), and the window is drawn only then. Steps of 2 px: 10 drawings a cycle,
  // which keeps the idle welcome screen well under 5 % of a core even where the window is drawn
  // in software (1 px steps measured about 1.2 % more).
  const FLOTTEMENT_PX = 10;
  const FLOTTEMENT_PAS_PX = 2;
  const mouvementReduit = window.matchMedia('(prefers-reduced-motion: reduce)');

  function hauteurFlottement(phase, periode, pasPx) {
    const lisse = (FLOTTEMENT_PX * (1 - Math.cos((2 * Math.PI * phase) / periode))) / 2;
    return Math.round(lisse / pasPx) * pasPx;
  }

  // Moments of a cycle (ms, ascending) at which the rounded height changes.
  function momentsFlottement(periode, pasPx) {
    const croisement = (h) => ((periode / 2) * Math.acos(1 - (2 * h) / FLOTTEMENT_PX)) / Math.PI;
    const montee = [];
    for (let k = 1; k * pasPx <= FLOTTEMENT_PX; k += 1) montee.push(croisement((k - 0.5) * pasPx));
    return [...montee, ...montee.map((m) => periode - m).reverse()];
  }

  // Makes `el` float with the given period for as long as it is shown and motion is welcome.
  function flotter(el, periode, pasPx) {
    const moments = momentsFlottement(periode, pasPx);
    let minuteur = null;
    let debut = 0;
    let montre = false;
    const arreter = () => {
      clearTimeout(minuteur);
      minuteur = null;
      el.style.transform = '';
    };
    const pas = () => {
      if (!el.isConnected) return arreter();
      const phase = (performance.now() - debut) % periode;
      el.style.transform = `translateY(${-hauteurFlottement(phase, periode, pasPx)}px)`;
      const prochain = moments.find((m) => m > phase) ?? periode + moments[0];
      // A little past the crossing, so that the rounding there is already the new step.
      minuteur = setTimeout(pas, prochain - phase + 2);
      return undefined;
    };
    const suivre = () => {
      arreter();
      if (!montre || mouvementReduit.matches) return;
      debut = performance.now();
      pas();
    };
    // Hidden or removed, the logo costs nothing: the observer stops the timer and starts it again.
    new IntersectionObserver((entrees) => {
      montre = entrees[entrees.length - 1].isIntersecting;
      suivre();
    }).observe(el);
    mouvementReduit.addEventListener('change', suivre);
  }

  // ---- Welcome and scan moment -------------------------------------------------------------

  function brancherAccueil() {
    $('premier-tour').addEventListener(
      'click',
      () => {
        const accueil = $('accueil');
        accueil.classList.add('sortie');
        setTimeout(() => accueil.remove(), ACCUEIL_MS);
        analyser(true);
      },
      { once: true },
    );
  }

  const momentScan = { minuteur: null, suivante: 0 };

  function ajouterLigneScan(html) {
    const lignes = $('scan-lignes');
    for (const l of lignes.children) l.classList.add('finie');
    const li = document.createElement('li');
    li.className = 'scan-ligne';
    li.innerHTML = html;
    lignes.append(li);
  }

  function debutScan() {
    $('scan-lignes').textContent = '';
    $('scan').hidden = false;
    momentScan.suivante = 0;
    const pas = () => {
      ajouterLigneScan(echapper(LIGNES_SCAN[momentScan.suivante]));
      momentScan.suivante += 1;
      momentScan.minuteur =
        momentScan.suivante < LIGNES_SCAN.length ? setTimeout(pas, PAS_SCAN_MS) : null;
    };
    pas();
  }

  function finScan(total) {
    clearTimeout(momentScan.minuteur);
    momentScan.minuteur = null;
    ajouterLigneScan(
      `✓ <span class="scan-total">${echapper(tailleTexte(total))}</span> récupérables, rien n'a été touché.`,
    );
    setTimeout(() => {
      $('scan').hidden = true;
    }, FIN_SCAN_MS);
  }

  // ---- Analysis and selection rules --------------------------------------------------------

  async function analyser(premier) {
    const debut = performance.now();
    if (premier) debutScan();
    else statut("… j'éclaire ce que votre PC garde", 'busy');

    if (premier || etat.rules.length === 0) {
      const regles = await call('list_rules', {}, true);
      if (regles !== undefined) etat.rules = Array.isArray(regles) ? regles.filter(estObjet) : [];
    }
    const resultats = await call('scan_all', {}, true);
    if (resultats !== undefined) {
      etat.scan = new Map();
      for (const r of Array.isArray(resultats) ? resultats : []) {
        if (estObjet(r)) etat.scan.set(r.id, r);
      }
    }
    if (premier) selectionParDefaut();
    if (etat.univers == null) etat.univers = TOUS;
    const total = somme(etat.rules);
    if (premier) {
      const reste = DUREE_SCAN_MIN_MS - (performance.now() - debut);
      if (reste > 0) await attendre(reste);
      finScan(total);
    }
    dessiner();
    statut(
      premier
        ? `✓ Premier tour terminé. ${tailleTexte(total)} récupérables, rien n'a été touché. Explorez, puis décidez.`
        : `✓ Ré-éclairé. ${tailleTexte(total)} récupérables.`,
    );
  }

  function estObjet(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  function selectionParDefaut() {
    etat.selection.clear();
    for (const t of etat.rules) {
      if (t.enabled_by_default && t.restorable && fichiers(t) > 0 && !t.peut_deconnecter) {
        etat.selection.add(t.id);
      }
    }
  }

  // What the posture (and the sessions container) lets the page show.
  function visible(t) {
    if (t.peut_deconnecter) return etat.posture === 'expert' || etat.sessions;
    return etat.posture === 'expert' || (t.enabled_by_default === true && t.risk !== 'eleve');
  }

  function tracesDuUnivers() {
    return etat.univers === TOUS
      ? etat.rules
      : etat.rules.filter((t) => t.category === etat.univers);
  }

  function tracesVisibles() {
    return tracesDuUnivers()
      .filter(visible)
      .map((t, i) => [t, i])
      .sort((a, b) => octets(b[0]) - octets(a[0]) || a[1] - b[1])
      .map(([t]) => t);
  }

  const estSelectionnee = (t) => etat.selection.has(t.id);

  function selectionner(traces, oui) {
    for (const t of traces) {
      if (oui) etat.selection.add(t.id);
      else etat.selection.delete(t.id);
    }
  }

  function concernesToutCocher() {
    return tracesVisibles().filter(
      (t) => fichiers(t) > 0 && (!t.peut_deconnecter || etat.sessions),
    );
  }

  function mouchards() {
    return etat.rules.filter(
      (t) => t.category === 'confidentialite' && !t.peut_deconnecter && visible(t) && fichiers(t) > 0,
    );
  }

  const deconnectantes = () => etat.rules.filter((t) => t.peut_deconnecter);

  function tracesSelectionnees() {
    const vues = new Set();
    const traces = [];
    for (const id of etat.selection) {
      const t = etat.rules.find((r) => r.id === id);
      if (t && !vues.has(id)) {
        vues.add(id);
        traces.push(t);
      }
    }
    return traces;
  }

  // ---- Drawing -------------------------------------------------------------------------------

  function dessiner() {
    dessinerUnivers();
    dessinerTraces();
    majSelection();
  }

  function dessinerUnivers() {
    const entree = (cle, nom, nomIcone, octetsTotal) => {
      const choisi = etat.univers === cle;
      return `<button type="button" class="univers-entree${choisi ? ' choisi' : ''}" data-univers="${echapper(cle)}" aria-current="${choisi ? 'true' : 'false'}">
        ${icone(nomIcone, 'univers-icone')}
        <span class="univers-nom">${echapper(nom)}</span>
        <span class="univers-taille">${echapper(tailleTexte(octetsTotal))}</span>
      </button>`;
    };
    let html = '<p class="univers-titre">Tout</p>';
    html += entree(TOUS, 'Tous les univers', 'tous-univers', somme(etat.rules));
    html += '<p class="univers-titre">Univers</p>';
    for (const u of UNIVERS) {
      const siens = etat.rules.filter((t) => t.category === u.cle);
      if (siens.length > 0) html += entree(u.cle, u.nom, u.cle, somme(siens));
    }
    $('univers').innerHTML = html;
  }

  function dessinerTraces() {
    const traces = tracesVisibles();
    const tous = etat.univers === TOUS;
    $('liste-sourcil').textContent = tous ? 'Tous les univers' : nomUnivers(etat.univers);
    $('liste-titre').textContent = tous ? 'Ce que votre PC retient' : nomUnivers(etat.univers);
    const avec = traces.filter((t) => fichiers(t) > 0);
    $('liste-sous').textContent =
      `${traces.length} catégorie(s) · ${avec.length} avec quelque chose à ranger · ${tailleTexte(somme(avec))} récupérables`;

    if (traces.length === 0) {
      const expert = etat.posture === 'expert';
      $('traces').innerHTML = `<div class="vide">${icone('tous-univers', 'vide-icone')}
        <p>Rien à montrer dans cet univers pour la posture <b>${expert ? 'Expert' : 'Standard'}</b>.${
          expert ? '' : ' Passez en Expert pour voir les traces plus sensibles.'
        }</p></div>`;
      return;
    }
    $('traces').innerHTML = traces.map(carte).join('');
  }

  function carte(t) {
    const f = figures(t.id);
    const suppression = estSuppression(t);
    const inactive = suppression && f.files === 0;
    const r = risque(t.risk);
    const ouverte = ouvertes.has(t.id);
    const badges = [];
    if (t.peut_deconnecter) badges.push('<span class="badge badge-deconnexion">peut vous déconnecter</span>');
    if (!t.enabled_by_default && !t.peut_deconnecter) badges.push('<span class="badge">non coché d\'office</span>');
    if (t.requires_admin) badges.push('<span class="badge">admin</span>');

    let chiffres;
    if (suppression) {
      const [n, unite] = taille(f.bytes);
      chiffres = `<span class="chiffre-grand">${echapper(n)}</span>
        <span class="chiffre-petit">${f.files} fich. · ${echapper(unite)}</span>`;
    } else {
      chiffres = `<span class="chiffre-grand">${f.files === 0 ? '·' : f.files}</span>
        <span class="chiffre-petit">${echapper(libelleCompte(t.action_type))}</span>`;
    }
    const selectionnee = estSelectionnee(t);
    return `<article class="trace${inactive ? ' inactive' : ''}${ouverte ? ' ouverte' : ''}" data-id="${echapper(t.id)}">
      <div class="trace-haut" role="button" tabindex="0" aria-expanded="${ouverte}">
        <button type="button" class="case${selectionnee ? ' cochee' : ''}" role="checkbox"
          aria-checked="${selectionnee}" aria-label="Sélectionner : ${echapper(t.name)}"${inactive ? ' disabled' : ''}>${icone('valide')}</button>
        ${icone(iconeTrace(t), 'trace-icone')}
        <div class="trace-corps">
          <div class="trace-ligne">
            <span class="trace-nom">${echapper(t.name)}</span>
            <span class="risque risque-${r.classe}">risque ${echapper(r.libelle)}</span>
            ${badges.join(' ')}
          </div>
          <p class="trace-explication">${echapper(coupe(t.explanation))}</p>
        </div>
        <div class="trace-chiffres">${chiffres}</div>
        <span class="fleche" aria-hidden="true"></span>
      </div>
      <div class="fiche"${ouverte ? '' : ' hidden'}>${fiche(t, f, r)}</div>
    </article>`;
  }

  function fiche(t, f, r) {
    let ou = `Univers <b>${echapper(nomUnivers(t.category))}</b>`;
    if (t.requires_admin) ou += ' · nécessite les droits administrateur';
    if (typeof t.recommended_frequency === 'string' && t.recommended_frequency !== '') {
      ou += ` · conseillé : ${echapper(t.recommended_frequency)}`;
    }
    ou += '.';

    let contenu;
    if (estSuppression(t)) {
      contenu = `<b>${f.files}</b> fichier(s), <b>${echapper(tailleTexte(f.bytes))}</b>`;
      if (f.locked !== 0) contenu += ` · ${f.locked} verrouillé(s), laissés tranquilles`;
      contenu += '.';
    } else {
      contenu = `<b>${f.files === 0 ? '·' : f.files}</b> ${echapper(libelleCompte(t.action_type))}.`;
    }

    const deconnexion = t.peut_deconnecter
      ? ' <b>Vous serez déconnecté</b> des sites ou applications concernés, et devrez vous reconnecter. Vos mots de passe enregistrés et vos favoris ne sont jamais touchés.'
      : '';
    const rangement = t.restorable
      ? `Rangé en quarantaine <b>chiffrée</b>, <b>restaurable 30 jours</b>. Rien de définitif. Vous pouvez tout remettre.${deconnexion}`
      : `<span class="definitif"><b>Définitif</b> : cette action ne passe pas par la quarantaine et ne peut pas être annulée. Risque annoncé : ${echapper(r.libelle)}.${deconnexion}</span>`;

    const etape = (titre, texte, classe = '') =>
      `<li class="etape ${classe}"><h3 class="etape-titre">${titre}</h3><p class="etape-texte">${texte}</p></li>`;
    return `<ol class="etapes">
      ${etape("Ce que c'est", echapper(t.explanation))}
      ${etape('Où elle vit', ou)}
      ${etape("Ce qu'elle contient ici", contenu)}
      ${etape('Si vous la rangez', rangement, t.restorable ? '' : 'etape-definitive')}
    </ol>`;
  }

  // Updates what depends on the selection without redrawing the list.
  function majSelection() {
    for (const el of document.querySelectorAll('#traces .trace')) {
      const oui = etat.selection.has(el.dataset.id);
      const caseEl = el.querySelector('.case');
      caseEl.classList.toggle('cochee', oui);
      caseEl.setAttribute('aria-checked', String(oui));
    }
    majToutCocher();
    majBlindage();
    majSessions();
    majBarreAction();
  }

  function majToutCocher() {
    const concernes = concernesToutCocher();
    const tous = concernes.length > 0 && concernes.every(estSelectionnee);
    const bouton = $('tout-cocher');
    bouton.textContent = tous ? 'Tout décocher' : 'Tout cocher';
    bouton.disabled = concernes.length === 0;
  }

  function majBlindage() {
    const liste = mouchards();
    const bouton = $('blindage-bouton');
    if (liste.length === 0) {
      $('blindage-texte').textContent = 'Aucun mouchard actif détecté. Rien à protéger.';
      bouton.textContent = 'Cocher tous les mouchards';
      bouton.disabled = true;
      return;
    }
    const total = somme(liste);
    $('blindage-texte').textContent =
      `${liste.length} mouchard(s) détecté(s)${total !== 0 ? ` · ${tailleTexte(total)}` : ''}, traces de pistage et d'activité.`;
    bouton.textContent = liste.every(estSelectionnee) ? 'Décocher tous les mouchards' : 'Cocher tous les mouchards';
    bouton.disabled = false;
  }

  function majSessions() {
    const toutes = deconnectantes();
    const avec = toutes.filter((t) => fichiers(t) > 0);
    const total = somme(avec);
    const tailleEnPlus = total !== 0 ? ` · ${tailleTexte(total)}` : '';
    $('sessions-texte').textContent = etat.sessions
      ? `${avec.length} trace(s) armée(s)${tailleEnPlus} : vous devrez vous reconnecter à vos sites et à certaines applications.`
      : `${toutes.length} trace(s) tenues à l'écart${tailleEnPlus} : cookies et sessions ouvertes. Vous restez connecté partout.`;
    $('sessions-note').textContent = 'Mots de passe et favoris : jamais touchés, même en Expert.';
    $('sessions-libelle').textContent = etat.sessions ? 'Incluses au rangement' : 'Inclure au rangement';
    $('sessions-bouton').setAttribute('aria-checked', String(etat.sessions));
    $('sessions').classList.toggle('armee', etat.sessions);
  }

  function majBarreAction() {
    const barre = $('barre-action');
    if (etat.selection.size === 0) {
      barre.hidden = true;
      return;
    }
    const traces = tracesSelectionnees();
    $('barre-action-texte').innerHTML =
      `<b>${traces.length}</b> trace(s) sélectionnée(s) · <b>${echapper(tailleTexte(somme(traces)))}</b>`;
    barre.hidden = false;
  }

  // ---- Explorer gestures -------------------------------------------------------------------

  function basculerCarte(el) {
    const id = el.dataset.id;
    const ouverte = !el.classList.contains('ouverte');
    if (ouverte) ouvertes.add(id);
    else ouvertes.delete(id);
    el.classList.toggle('ouverte', ouverte);
    el.querySelector('.fiche').hidden = !ouverte;
    el.querySelector('.trace-haut').setAttribute('aria-expanded', String(ouverte));
  }

  function basculerCase(el) {
    const caseEl = el.querySelector('.case');
    if (caseEl.disabled) return;
    const id = el.dataset.id;
    if (etat.selection.has(id)) etat.selection.delete(id);
    else etat.selection.add(id);
    majSelection();
  }

  function brancherExplorer() {
    $('univers').addEventListener('click', (e) => {
      const entree = e.target.closest('.univers-entree');
      if (!entree) return;
      const autre = etat.univers !== entree.dataset.univers;
      etat.univers = entree.dataset.univers;
      dessinerUnivers();
      dessinerTraces();
      majSelection();
      // Another univers is another list: it opens at its top.
      if (autre) $('zone-defilante').scrollTop = 0;
      $('univers').querySelector(`.univers-entree[aria-current="true"]`)?.focus();
    });

    const traces = $('traces');
    traces.addEventListener('click', (e) => {
      const el = e.target.closest('.trace');
      if (!el) return;
      if (e.target.closest('.case')) basculerCase(el);
      else if (e.target.closest('.trace-haut')) basculerCarte(el);
    });
    traces.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      // The box is a button: its own click already handles Enter and Space.
      if (e.target.closest('.case')) return;
      const haut = e.target.closest('.trace-haut');
      if (!haut || e.target !== haut) return;
      e.preventDefault();
      basculerCarte(haut.closest('.trace'));
    });

    $('tout-cocher').addEventListener('click', () => {
      const concernes = concernesToutCocher();
      if (concernes.length === 0) return;
      selectionner(concernes, !concernes.every(estSelectionnee));
      dessinerTraces();
      majSelection();
    });

    $('reeclairer').addEventListener('click', () => analyser(false));

    $('blindage-bouton').addEventListener('click', () => {
      const liste = mouchards();
      if (liste.length === 0) return;
      const tousCoches = liste.every(estSelectionnee);
      selectionner(liste, !tousCoches);
      if (etat.univers !== 'confidentialite') $('zone-defilante').scrollTop = 0;
      etat.univers = 'confidentialite';
      dessiner();
      statut(
        tousCoches
          ? 'Mouchards décochés, aucun ne sera rangé.'
          : `${liste.length} mouchard(s) cochés. Cliquez « Ranger la sélection » pour les mettre en quarantaine chiffrée.`,
      );
    });

    $('sessions-bouton').addEventListener('click', () => {
      etat.sessions = !etat.sessions;
      for (const t of deconnectantes()) {
        selectionner([t], etat.sessions && fichiers(t) > 0 && t.restorable === true);
      }
      dessiner();
      statut(
        etat.sessions
          ? 'Sessions et connexions armées : elles partiront avec le rangement, et vous devrez vous reconnecter.'
          : 'Sessions et connexions tenues à l\'écart : rien ne vous déconnectera.',
      );
    });

    for (const bouton of document.querySelectorAll('.posture-choix')) {
      bouton.addEventListener('click', () => changerPosture(bouton.dataset.posture));
    }

    $('ranger').addEventListener('click', ranger);
  }

  function changerPosture(posture) {
    etat.posture = posture === 'expert' ? 'expert' : 'standard';
    for (const b of document.querySelectorAll('.posture-choix')) {
      const actif = b.dataset.posture === etat.posture;
      b.classList.toggle('actif', actif);
      b.setAttribute('aria-pressed', String(actif));
    }
    if (etat.posture === 'standard') {
      for (const id of [...etat.selection]) {
        const siennes = etat.rules.filter((t) => t.id === id);
        if (siennes.length > 0 && !siennes.some(visible)) etat.selection.delete(id);
      }
    }
    if (etat.univers != null) dessiner();
  }

  // ---- Ranger ------------------------------------------------------------------------------

  async function ranger() {
    if (rangementEnCours) return;
    const ids = [...etat.selection];
    const traces = ids.map((id) => etat.rules.find((t) => t.id === id)).filter(Boolean);
    // The definitive lines first: the list scrolls, and none of them may hide below its fold.
    const details = [...traces.filter((t) => !t.restorable), ...traces.filter((t) => t.restorable)].map((t) => {
      let texte = t.restorable ? `↩ ${t.name}` : `⚠ ${t.name} (définitif)`;
      if (t.peut_deconnecter) texte += ' (vous déconnecte)';
      return { texte, definitif: !t.restorable };
    });
    const definitives = traces.filter((t) => !t.restorable).length;
    let texte =
      definitives === 0
        ? "Tout part en quarantaine chiffrée, réversible 30 jours. Rien n'est détruit, vous pourrez tout remettre en place."
        : `La plupart partiront en quarantaine chiffrée, réversible 30 jours. ${definitives} action(s) sont DÉFINITIVES (marquées ci-dessous). Rien d'autre n'est détruit.`;
    const deconnexions = traces.filter((t) => t.peut_deconnecter).length;
    if (deconnexions > 0) {
      texte += ` ${deconnexions} trace(s) vous déconnecteront de vos sites ou applications : il faudra vous reconnecter.`;
    }
    rangementEnCours = true;
    try {
      if (!(await demander(`Ranger ${ids.length} trace(s) ?`, texte, details, definitives > 0))) return;
      let rangees = 0;
      let pourDeBon = 0;
      let aRevoir = 0;
      for (const t of traces) {
        statut(`… rangement : ${t.name}`, 'busy');
        const plan = await call('plan_rule', { ruleId: t.id }, true);
        if (!estObjet(plan) || typeof plan.operation_id !== 'string') {
          aRevoir += 1;
          continue;
        }
        const fait = await call('quarantine_plan', { operationId: plan.operation_id }, true);
        if (fait === undefined) aRevoir += 1;
        // The backend marks what it carried out itself, outside the quarantine.
        else if (estObjet(fait) && fait.irreversible === true) pourDeBon += 1;
        else rangees += 1;
      }
      etat.selection.clear();
      await analyser(false);
      const revoir = aRevoir > 0 ? ` · ${aRevoir} à revoir` : '';
      const directes = pourDeBon > 0 || traces.some((t) => ACTIONS_DIRECTES.has(t.action_type));
      statut(
        directes
          ? `✓ ${rangees} trace(s) rangée(s) dans la Quarantaine, ${pourDeBon} action(s) définitive(s) effectuée(s)${revoir}.`
          : `✓ ${rangees} trace(s) rangée(s)${revoir}, tout est dans la Quarantaine.`,
        aRevoir > 0 ? 'error' : 'plain',
      );
    } finally {
      rangementEnCours = false;
    }
  }

  // ---- Views -------------------------------------------------------------------------------

  function montrerVue(nom) {
    for (const onglet of document.querySelectorAll('.onglet')) {
      const actif = onglet.dataset.vue === nom;
      onglet.classList.toggle('actif', actif);
      onglet.setAttribute('aria-selected', String(actif));
    }
    $('vue-explorer').hidden = nom !== 'explorer';
    $('vue-quarantaine').hidden = nom !== 'quarantaine';
    $('vue-journal').hidden = nom !== 'journal';
    if (nom === 'quarantaine') chargerQuarantaine();
    if (nom === 'journal') chargerJournal();
  }

  function videVue(nomIcone, texte) {
    return `<div class="vide">${icone(nomIcone, 'vide-icone')}<p>${echapper(texte)}</p></div>`;
  }

  async function chargerQuarantaine() {
    const [operations, interrompues] = await Promise.all([
      call('list_quarantine', {}, true),
      call('list_interrupted', {}, true),
    ]);

    const listeInterrompues = Array.isArray(interrompues) ? interrompues.filter(estObjet) : [];
    $('interrompues').innerHTML = listeInterrompues
      .map(
        (op) => `<section class="interrompue" data-op="${echapper(op.operation_id)}">
          <h3 class="interrompue-titre">Une opération a été interrompue</h3>
          <p class="interrompue-texte">${echapper(op.rule_id)} : ${nombre(op.moved)} élément(s) déjà déplacés. Vous pouvez tout remettre en place, ou la garder comme quarantaine normale.</p>
          <div class="interrompue-boutons">
            <button type="button" class="btn-quorvane" data-geste="remettre">Tout remettre en place</button>
            <button type="button" class="btn-quorvane" data-geste="garder">La garder</button>
          </div>
        </section>`,
      )
      .join('');

    const listeOperations = Array.isArray(operations) ? operations.filter(estObjet) : [];
    $('operations').innerHTML =
      listeOperations.length === 0
        ? videVue('quarantaine', 'Rien en quarantaine. Ce que vous rangez apparaîtra ici, récupérable.')
        : listeOperations
            .map(
              (op) => `<article class="operation" data-op="${echapper(op.operation_id)}">
                <div class="operation-corps">
                  <h3 class="operation-nom">${echapper(op.rule_name)}</h3>
                  <p class="operation-detail">${nombre(op.en_quarantaine)}/${nombre(op.total)} élément(s) · ${echapper(tailleTexte(op.bytes))} · <span class="mono">${echapper(op.operation_id)}</span></p>
                </div>
                <div class="operation-boutons">
                  <button type="button" class="btn-operation btn-restaurer" data-geste="restaurer">Restaurer</button>
                  <button type="button" class="btn-operation btn-purger" data-geste="purger">Purger</button>
                </div>
              </article>`,
            )
            .join('');
  }

  async function gesteQuarantaine(geste, operationId) {
    if (geste === 'remettre') {
      const r = await call('recover_restore_op', { operationId }, false);
      if (r !== undefined) statut('✓ Opération remise en place.');
    } else if (geste === 'garder') {
      const r = await call('recover_finalize_op', { operationId }, false);
      if (r !== undefined) statut('✓ Opération conservée en quarantaine.');
    } else if (geste === 'restaurer') {
      const r = await call('restore_op', { operationId }, false);
      if (r !== undefined) {
        const conflits = Array.isArray(r?.conflicts) ? r.conflicts.length : 0;
        statut(
          `✓ ${nombre(r?.restored)} restauré(s)${conflits > 0 ? ` · ${conflits} conflit(s) (fichier déjà présent, rien écrasé)` : ''}.`,
          conflits > 0 ? 'error' : 'plain',
        );
      }
    } else if (geste === 'purger') {
      const oui = await demander(
        'Purger définitivement ?',
        'Les éléments de cette opération seront supprimés pour de bon. Cette action est irréversible.',
        [],
        true,
      );
      if (!oui) return;
      const r = await call('purge_op', { operationId }, false);
      if (r !== undefined) statut(`✓ ${nombre(r?.purged)} élément(s) purgé(s) définitivement.`);
    } else {
      return;
    }
    await chargerQuarantaine();
  }

  async function chargerJournal() {
    const lignes = await call('read_journal', {}, true);
    const liste = Array.isArray(lignes) ? lignes.filter(estObjet) : [];
    if (liste.length === 0) {
      $('journal').innerHTML = videVue('journal', 'Le journal est vide.');
      return;
    }
    $('journal').innerHTML = liste
      .slice()
      .reverse()
      .map((e) => {
        const ton = e.status === 'success' ? 'succes' : e.status === 'error' ? 'erreur' : 'neutre';
        let texte = '';
        if (typeof e.rule_id === 'string') texte += `${e.rule_id} · `;
        texte += `${nombre(e.files)} élément(s)`;
        const erreurs = Array.isArray(e.errors) ? e.errors : [];
        if (erreurs.length > 0) texte += ` · ${erreurs.slice(0, 2).join(' ; ')}`;
        const poids = nombre(e.bytes) !== 0 ? `<span class="journal-taille">${echapper(tailleTexte(e.bytes))}</span>` : '';
        return `<div class="journal-ligne">
          <span class="journal-badge journal-${ton}">${echapper(e.kind)}</span>
          <span class="journal-texte">${echapper(texte)}</span>
          ${poids}
        </div>`;
      })
      .join('');
  }

  function brancherVues() {
    for (const onglet of document.querySelectorAll('.onglet')) {
      onglet.addEventListener('click', () => montrerVue(onglet.dataset.vue));
    }
    $('quarantaine-rafraichir').addEventListener('click', chargerQuarantaine);
    $('journal-rafraichir').addEventListener('click', chargerJournal);
    const geste = (e) => {
      const bouton = e.target.closest('button[data-geste]');
      const porteur = bouton?.closest('[data-op]');
      if (bouton && porteur) gesteQuarantaine(bouton.dataset.geste, porteur.dataset.op);
    };
    $('interrompues').addEventListener('click', geste);
    $('operations').addEventListener('click', geste);
  }

  flotter(document.querySelector('.quorvane-xl'), FLOTTEMENT_ACCUEIL_MS, FLOTTEMENT_PAS_PX);
  flotter(document.querySelector('.quorvane-scan'), FLOTTEMENT_SCAN_MS, FLOTTEMENT_PAS_PX);
  brancherDialogue();
  brancherAccueil();
  brancherExplorer();
  brancherVues();
})();
