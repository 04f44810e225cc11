// Explorer view against the mock backend: the page's own rules on catalogues the real sandbox does
// not have (unknown univers, every icon and badge, empty catalogue, log-out traces that cannot be
// restored), the collective gestures, the fiche, and escaping of answer texts.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, withPage, firstTour, setPosture, cards, text, status } from './harness.js';
import { MockBackend, rule } from './mock-backend.js';
import { catalogue } from './catalogue.js';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const selectedIds = (list) => list.filter((c) => c.selected).map((c) => c.id);
const ids = (list) => list.map((c) => c.id);

describe('Explorer', { concurrency: 3 }, () => {
  test('univers column lists the six univers in order with their sizes; unknown categories only under all', async () => {
    const { rules, figures } = catalogue();
    rules.push(rule({ id: 'autre.trace', name: 'Trace sans univers', category: 'divers' }));
    figures['autre.trace'] = { files: 1, bytes: 2048 };
    await withPage(env, new MockBackend({ rules, figures }), {}, async (page) => {
      await firstTour(page);
      const entries = await page.$$eval('.univers-entree', (els) =>
        els.map((e) => [e.dataset.univers, e.querySelector('.univers-nom').textContent, e.querySelector('.univers-taille').textContent]),
      );
      assert.deepEqual(entries, [
        ['__all', 'Tous les univers', '570 Mo'],
        ['confidentialite', 'Confidentialité', '5.3 Mo'],
        ['navigateur', 'Navigateurs', '394 Mo'],
        ['systeme', 'Système', '152 Mo'],
        ['explorateur', 'Explorateur', '1.5 Mo'],
        ['reseau', 'Réseau', '0 o'],
        ['developpement', 'Développement', '18.0 Mo'],
      ]);
      assert.ok(ids(await cards(page)).includes('autre.trace'));

      await page.click('.univers-entree[data-univers="systeme"]');
      assert.equal(await text(page, '#liste-sourcil'), 'Système');
      assert.equal(await text(page, '#liste-titre'), 'Système');
      assert.deepEqual(ids(await cards(page)), ['systeme.temp-utilisateur']);
      assert.equal(await page.getAttribute('.univers-entree.choisi', 'data-univers'), 'systeme');
    });
  });

  test('an empty catalogue shows only "Tous les univers" and the empty-list texts', async () => {
    await withPage(env, new MockBackend(), {}, async (page) => {
      await firstTour(page);
      assert.equal(await page.locator('.univers-entree').count(), 1);
      assert.equal(await text(page, '.univers-entree'), 'Tous les univers 0 o');
      assert.equal(await text(page, '#liste-sous'), '0 catégorie(s) · 0 avec quelque chose à ranger · 0 o récupérables');
      assert.equal(
        await text(page, '#traces'),
        'Rien à montrer dans cet univers pour la posture Standard. Passez en Expert pour voir les traces plus sensibles.',
      );
      assert.equal(await page.locator('#traces .vide b').textContent(), 'Standard');
      assert.equal(await page.locator('#traces .ic-tous-univers').count(), 1);
      await setPosture(page, 'expert');
      assert.equal(await text(page, '#traces'), 'Rien à montrer dans cet univers pour la posture Expert.');
      assert.equal(await page.locator('#barre-action').isHidden(), true);
      assert.equal(await page.isDisabled('#tout-cocher'), true);
      assert.equal((await status(page)).texte, "✓ Premier tour terminé. 0 o récupérables, rien n'a été touché. Explorez, puis décidez.");
    });
  });

  test('card top line: risk, badges, figures, disabled box and icon', async () => {
    await withPage(env, new MockBackend(catalogue()), {}, async (page) => {
      await firstTour(page);
      await setPosture(page, 'expert');
      const byId = Object.fromEntries((await cards(page)).map((c) => [c.id, c]));
      const cases = [
        // id, top line, big figure, small line, box disabled, icon
        ['navigateur.firefox-cache', 'Cache de Firefox risque faible', '393', '1830 fich. · Mo', false, 'firefox'],
        ['systeme.windows-update-cache', "Cache de Windows Update risque élevé non coché d'office admin", '0', '0 fich. · o', true, 'windows'],
        ['navigateur.firefox-cookies', 'Cookies de Firefox risque faible peut vous déconnecter', '1', 'bases', false, 'firefox'],
        ['confidentialite.historique-run', 'Historique de la boîte Exécuter risque faible', '7', 'entrées registre', false, 'confidentialite'],
        ['systeme.recycle-bin', "Corbeille risque moyen non coché d'office", '5', 'corbeille', false, 'corbeille'],
        ['reseau.cache-dns', "Cache DNS risque faible non coché d'office", '1', 'action réseau', false, 'reseau'],
        ['developpement.vscode-cache', 'Cache de VS Code risque faible', '0', '0 fich. · o', true, 'code'],
        ['developpement.discord-session', 'Session Discord risque faible peut vous déconnecter', '18.0', '9 fich. · Mo', false, 'discord'],
        ['explorateur.miniatures', 'Miniatures risque faible', '1.5', '3 fich. · Mo', false, 'explorateur'],
        ['systeme.temp-utilisateur', 'Fichiers temporaires risque faible', '150', '214 fich. · Mo', false, 'systeme'],
      ];
      for (const [id, ligne, chiffre, sous, disabled, icon] of cases) {
        const c = byId[id];
        assert.deepEqual([c.ligne, c.chiffre, c.sous, c.disabled, c.dimmed, c.icon], [ligne, chiffre, sous, disabled, disabled, icon], id);
      }
      assert.equal(
        await page.getAttribute('.trace[data-id="explorateur.miniatures"] .case', 'aria-label'),
        'Sélectionner : Miniatures',
      );
      // A file-deletion trace with nothing found cannot be picked; the box ignores the press.
      await page.click('.trace[data-id="developpement.vscode-cache"] .case', { force: true });
      assert.equal(byId['developpement.vscode-cache'].selected, false);
      assert.equal((await cards(page)).find((c) => c.id === 'developpement.vscode-cache').selected, false);
    });
  });

  test('a non-file trace with a count of 0 can still be selected by hand, showing "·"', async () => {
    const rules = [rule({ id: 'confidentialite.registre-vide', name: 'Registre vide', category: 'confidentialite', action_type: 'delete_registry_values' })];
    await withPage(env, new MockBackend({ rules, figures: {} }), {}, async (page) => {
      await firstTour(page);
      const [c] = await cards(page);
      assert.deepEqual([c.chiffre, c.sous, c.disabled, c.selected], ['·', 'entrées registre', false, false]);
      await page.click('.case');
      assert.equal((await cards(page))[0].selected, true);
      assert.equal(await text(page, '#barre-action-texte'), '1 trace(s) sélectionnée(s) · 0 o');
    });
  });

  test('trace icons follow the identifier, then the category', async () => {
    const cases = [
      ['x.discord-vscode', 'navigateur', 'discord'],
      ['x.psreadline', 'systeme', 'code'],
      ['x.firefox-onedrive', 'systeme', 'firefox'],
      ['x.onedrive', 'navigateur', 'onedrive'],
      ['x.recycle-bin', 'systeme', 'corbeille'],
      ['x.impression', 'systeme', 'impression'],
      ['x.windows-nav', 'navigateur', 'navigateur'],
      ['x.windows-net', 'reseau', 'reseau'],
      ['x.windows-logs', 'systeme', 'windows'],
      ['x.thumbs', 'explorateur', 'explorateur'],
      ['x.secret', 'confidentialite', 'confidentialite'],
      ['x.git', 'developpement', 'developpement'],
      ['x.ailleurs', 'inconnue', 'windows'],
    ];
    const rules = cases.map(([id, category]) => rule({ id, category }));
    await withPage(env, new MockBackend({ rules, figures: {} }), {}, async (page) => {
      await firstTour(page);
      const icons = Object.fromEntries((await cards(page)).map((c) => [c.id, c.icon]));
      for (const [id, , icon] of cases) assert.equal(icons[id], icon, id);
    });
  });

  test('default selection: enabled by default, restorable, with something found, and not logging out', async () => {
    // id, fields, files found, selected after the first tour
    const cases = [
      ['systeme.coche', {}, 3, true],
      ['systeme.pas-par-defaut', { enabled_by_default: false }, 3, false],
      ['systeme.definitive', { restorable: false }, 3, false],
      ['reseau.definitive', { action_type: 'command', restorable: false }, 1, false],
      ['systeme.vide', {}, 0, false],
      ['confidentialite.registre-vide', { action_type: 'delete_registry_values' }, 0, false],
      ['navigateur.session', { peut_deconnecter: true }, 3, false],
    ];
    const rules = cases.map(([id, fields]) => rule({ id, category: id.split('.')[0], ...fields }));
    const figures = Object.fromEntries(cases.map(([id, , files]) => [id, { files, bytes: files * 100 }]));
    await withPage(env, new MockBackend({ rules, figures }), {}, async (page) => {
      await firstTour(page);
      await setPosture(page, 'expert');
      const shown = Object.fromEntries((await cards(page)).map((c) => [c.id, c.selected]));
      for (const [id, , , selected] of cases) assert.equal(shown[id], selected, id);
    });
  });

  test('pressing a box updates box, buttons, banners and action bar in place', async () => {
    await withPage(env, new MockBackend(catalogue()), {}, async (page) => {
      await firstTour(page);
      await page.$eval('#traces', (el) => {
        el.firstElementChild.dataset.marque = 'avant';
      });
      assert.equal(await text(page, '#tout-cocher'), 'Tout décocher');
      await page.click('.trace[data-id="navigateur.firefox-cache"] .case');
      assert.equal(await page.$eval('#traces', (el) => el.firstElementChild.dataset.marque), 'avant', 'list not redrawn');
      assert.equal(await text(page, '#tout-cocher'), 'Tout cocher');
      assert.equal(await text(page, '#barre-action-texte'), '5 trace(s) sélectionnée(s) · 157 Mo');
      // Keyboard: Space on the box toggles it back without opening the fiche.
      await page.focus('.trace[data-id="navigateur.firefox-cache"] .case');
      await page.keyboard.press('Space');
      const c = (await cards(page)).find((x) => x.id === 'navigateur.firefox-cache');
      assert.equal(c.selected, true);
      assert.equal(await page.isHidden('.trace[data-id="navigateur.firefox-cache"] .fiche'), true);
      assert.equal(await text(page, '#tout-cocher'), 'Tout décocher');

      // Unselecting everything hides the action bar.
      await page.click('#tout-cocher');
      assert.deepEqual(selectedIds(await cards(page)), []);
      assert.equal(await page.isHidden('#barre-action'), true);
    });
  });

  test('"Tout cocher" leaves out traces that log out until the sessions container is armed', async () => {
    await withPage(env, new MockBackend(catalogue()), {}, async (page) => {
      await firstTour(page);
      await setPosture(page, 'expert');
      await page.click('#tout-cocher'); // some visible traces are not selected yet: select them
      assert.deepEqual(selectedIds(await cards(page)).sort(), [
        'confidentialite.activites-recentes',
        'confidentialite.historique-run',
        'confidentialite.telemetrie',
        'explorateur.miniatures',
        'navigateur.firefox-cache',
        'reseau.cache-dns',
        'systeme.recycle-bin',
        'systeme.temp-utilisateur',
      ]);
      assert.equal(await text(page, '#tout-cocher'), 'Tout décocher');

      // In an univers whose only visible trace has nothing to store, the button is disabled.
      await setPosture(page, 'standard');
      await page.click('.univers-entree[data-univers="developpement"]');
      assert.deepEqual(ids(await cards(page)), ['developpement.vscode-cache']);
      assert.equal(await page.isDisabled('#tout-cocher'), true);
    });
  });

  test('Blindage never selects a trace that logs out, and reads "Aucun mouchard" when none', async () => {
    const rules = [
      rule({ id: 'confidentialite.a', name: 'A', category: 'confidentialite' }),
      rule({ id: 'confidentialite.session', name: 'Session', category: 'confidentialite', peut_deconnecter: true }),
      rule({ id: 'confidentialite.rien', name: 'Rien', category: 'confidentialite' }),
      rule({ id: 'confidentialite.sensible', name: 'Sensible', category: 'confidentialite', risk: 'eleve' }),
    ];
    const figures = {
      'confidentialite.a': { files: 2, bytes: 100 },
      'confidentialite.session': { files: 3, bytes: 100 },
      'confidentialite.sensible': { files: 1, bytes: 1 },
    };
    await withPage(env, new MockBackend({ rules, figures }), {}, async (page) => {
      await firstTour(page);
      assert.equal(await text(page, '#blindage-texte'), "1 mouchard(s) détecté(s) · 100 o, traces de pistage et d'activité.");
      await page.click('#sessions-bouton'); // the session trace shows up, selected
      await page.click('.trace[data-id="confidentialite.session"] .case');
      await page.click('#blindage-bouton');
      assert.equal((await status(page)).texte, 'Mouchards décochés, aucun ne sera rangé.');
      await page.click('#blindage-bouton');
      assert.equal(
        (await status(page)).texte,
        '1 mouchard(s) cochés. Cliquez « Ranger la sélection » pour les mettre en quarantaine chiffrée.',
      );
      assert.deepEqual(ids(await cards(page)), ['confidentialite.a', 'confidentialite.session', 'confidentialite.rien']);
      assert.deepEqual(selectedIds(await cards(page)), ['confidentialite.a']);
      // Expert shows the high-risk one, which then counts as a mouchard.
      await setPosture(page, 'expert');
      assert.equal(await text(page, '#blindage-texte'), "2 mouchard(s) détecté(s) · 101 o, traces de pistage et d'activité.");
    });
    await withPage(env, new MockBackend({ rules: rules.slice(2, 3), figures: {} }), {}, async (page) => {
      await firstTour(page);
      assert.equal(await text(page, '#blindage-texte'), 'Aucun mouchard actif détecté. Rien à protéger.');
      assert.equal(await page.isDisabled('#blindage-bouton'), true);
    });
  });

  test('Sessions et connexions: armed traces are shown, selected when restorable, then released', async () => {
    const { rules, figures } = catalogue();
    rules.push(rule({ id: 'navigateur.sessions-definitives', name: 'Sessions définitives', category: 'navigateur', peut_deconnecter: true, restorable: false }));
    figures['navigateur.sessions-definitives'] = { files: 2, bytes: 1024 };
    // A log-out trace with nothing found: kept aside like the others, but not counted as armed.
    rules.push(rule({ id: 'navigateur.sessions-vides', name: 'Sessions vides', category: 'navigateur', peut_deconnecter: true }));
    figures['navigateur.sessions-vides'] = { files: 0, bytes: 0 };
    await withPage(env, new MockBackend({ rules, figures }), {}, async (page) => {
      await firstTour(page);
      assert.equal(
        await text(page, '#sessions-texte'),
        "4 trace(s) tenues à l'écart · 18.5 Mo : cookies et sessions ouvertes. Vous restez connecté partout.",
      );
      assert.equal(await text(page, '#sessions-note'), 'Mots de passe et favoris : jamais touchés, même en Expert.');
      assert.equal(await text(page, '#sessions-bouton'), 'Inclure au rangement');
      assert.equal(await page.getAttribute('#sessions-bouton', 'aria-checked'), 'false');

      await page.click('#sessions-bouton');
      assert.equal(
        await text(page, '#sessions-texte'),
        '3 trace(s) armée(s) · 18.5 Mo : vous devrez vous reconnecter à vos sites et à certaines applications.',
      );
      assert.equal(await text(page, '#sessions-bouton'), 'Incluses au rangement');
      assert.equal(await page.getAttribute('#sessions-bouton', 'aria-checked'), 'true');
      assert.equal(
        (await status(page)).texte,
        'Sessions et connexions armées : elles partiront avec le rangement, et vous devrez vous reconnecter.',
      );
      const armed = await cards(page);
      assert.ok(ids(armed).includes('navigateur.sessions-definitives'), 'visible once armed in Standard');
      const sel = selectedIds(armed);
      assert.ok(sel.includes('navigateur.firefox-cookies') && sel.includes('developpement.discord-session'));
      assert.ok(!sel.includes('navigateur.sessions-definitives'), 'not restorable: left unselected');
      assert.ok(!sel.includes('navigateur.sessions-vides'), 'nothing found: left unselected');

      await page.click('#sessions-bouton');
      assert.equal((await status(page)).texte, "Sessions et connexions tenues à l'écart : rien ne vous déconnectera.");
      const after = await cards(page);
      assert.ok(!ids(after).includes('navigateur.firefox-cookies'));
      await setPosture(page, 'expert');
      const sel2 = selectedIds(await cards(page));
      assert.ok(!sel2.includes('navigateur.firefox-cookies') && !sel2.includes('developpement.discord-session'));
    });
  });

  test('the fiche tells the trace in four steps, opened by pointer or keyboard', async () => {
    await withPage(env, new MockBackend(catalogue()), {}, async (page) => {
      await firstTour(page);
      await setPosture(page, 'expert');
      await page.click('#sessions-bouton');
      const fiche = async (id) => {
        await page.click(`.trace[data-id="${id}"] .trace-nom`);
        return page.$$eval(`.trace[data-id="${id}"] .etape`, (els) =>
          els.map((e) => [e.querySelector('.etape-titre').textContent, e.querySelector('.etape-texte').textContent.replace(/\s+/g, ' ').trim()]),
        );
      };
      assert.deepEqual(await fiche('navigateur.firefox-cache'), [
        ["Ce que c'est", 'Les pages et images que Firefox garde pour afficher plus vite les sites déjà visités.'],
        ['Où elle vit', 'Univers Navigateurs.'],
        ["Ce qu'elle contient ici", '1830 fichier(s), 393 Mo · 3 verrouillé(s), laissés tranquilles.'],
        ['Si vous la rangez', 'Rangé en quarantaine chiffrée, restaurable 30 jours. Rien de définitif. Vous pouvez tout remettre.'],
      ]);
      const recycle = await fiche('systeme.recycle-bin');
      assert.deepEqual(recycle.slice(1), [
        ['Où elle vit', 'Univers Système.'],
        ["Ce qu'elle contient ici", '5 corbeille.'],
        ['Si vous la rangez', 'Définitif : cette action ne passe pas par la quarantaine et ne peut pas être annulée. Risque annoncé : moyen.'],
      ]);
      assert.equal(await page.locator('.trace[data-id="systeme.recycle-bin"] .etape-definitive').count(), 1);
      const update = await fiche('systeme.windows-update-cache');
      assert.deepEqual(update.slice(1, 3), [
        ['Où elle vit', 'Univers Système · nécessite les droits administrateur.'],
        ["Ce qu'elle contient ici", '0 fichier(s), 0 o.'],
      ]);
      assert.deepEqual((await fiche('confidentialite.activites-recentes'))[1], ['Où elle vit', 'Univers Confidentialité · conseillé : hebdomadaire.']);
      assert.deepEqual((await fiche('developpement.discord-session'))[3], [
        'Si vous la rangez',
        'Rangé en quarantaine chiffrée, restaurable 30 jours. Rien de définitif. Vous pouvez tout remettre. Vous serez déconnecté des sites ou applications concernés, et devrez vous reconnecter. Vos mots de passe enregistrés et vos favoris ne sont jamais touchés.',
      ]);
      assert.deepEqual((await fiche('reseau.cache-dns'))[2], ["Ce qu'elle contient ici", '1 action réseau.']);

      // A second press closes; Enter on the focused top line opens again.
      const haut = '.trace[data-id="navigateur.firefox-cache"] .trace-haut';
      await page.click(haut);
      assert.equal(await page.getAttribute(haut, 'aria-expanded'), 'false');
      await page.focus(haut);
      await page.keyboard.press('Enter');
      assert.equal(await page.getAttribute(haut, 'aria-expanded'), 'true');
      assert.equal(await page.isVisible('.trace[data-id="navigateur.firefox-cache"] .fiche'), true);
      await page.keyboard.press(' ');
      assert.equal(await page.isHidden('.trace[data-id="navigateur.firefox-cache"] .fiche'), true);
    });
  });

  test('texts from answers are shown as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__pirate=1">"&';
    const rules = [rule({ id: `systeme.${hostile}`, name: `Nom ${hostile}`, category: 'systeme', explanation: `<b>gras</b> ${hostile}`, recommended_frequency: hostile })];
    await withPage(env, new MockBackend({ rules, figures: { [`systeme.${hostile}`]: { files: 1, bytes: 1 } } }), {}, async (page) => {
      await firstTour(page);
      await page.click('.trace-nom');
      assert.equal(await page.locator('#traces img, #traces .trace-explication b').count(), 0);
      assert.equal(await text(page, '.trace-nom'), `Nom ${hostile}`);
      assert.equal(await page.getAttribute('.trace', 'data-id'), `systeme.${hostile}`);
      assert.equal(await page.getAttribute('.case', 'aria-label'), `Sélectionner : Nom ${hostile}`);
      assert.equal(await page.evaluate(() => window.__pirate), undefined);
      // Toggling by identifier still works with such an identifier.
      await page.click('.case');
      assert.equal((await cards(page))[0].selected, false);
    });
  });

  test('a failed scan keeps the previous figures and its error is replaced by the final message', async () => {
    const backend = new MockBackend(catalogue());
    await withPage(env, backend, {}, async (page) => {
      await firstTour(page);
      backend.fail('scan_all', 'journal illisible');
      await page.click('#reeclairer');
      await page.waitForFunction(() => document.getElementById('statut-texte').textContent.startsWith('✓ Ré-éclairé.'));
      const history = await page.evaluate(() => window.__statuts);
      assert.deepEqual(history.at(-2), { texte: '✗ journal illisible', style: 'error' });
      assert.deepEqual(history.at(-1), { texte: '✓ Ré-éclairé. 570 Mo récupérables.', style: 'plain' });
      assert.equal((await cards(page))[0].chiffre, '393');
    });
  });
});
