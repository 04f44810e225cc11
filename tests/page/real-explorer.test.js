// The Explorer as a person meets it, on the real command bridge in a seeded sandbox: the first
// tour, the default selection and its totals, univers, postures, the two banners.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startBrowser, firstTour, setPosture, cards, text, status, statusHistory, advanceUntil } from './harness.js';
import { requireBridge, withRealPage } from './bridge.js';
import { RULES } from './sandbox.js';

let env;
before(async () => {
  requireBridge();
  env = await startBrowser();
});
after(() => env?.close());

const ids = (list) => list.map((c) => c.id);
const selectedIds = (list) => list.filter((c) => c.selected).map((c) => c.id);

// What the seeded sandbox holds, in the page's words. Files: TEMP 4 (1,594,044 bytes; the .lock
// is excluded), Firefox cache 3 (2,454,096), thumbnails 2 (312,320), telemetry 2 (41,000), the
// trash 1 (2,000); one marked download, three Run-box values, one cookie database.
const TOTAL = '4.2 Mo';
const DEFAULT_SELECTION = [
  'confidentialite.run-mru',
  'confidentialite.zone-identifier',
  'explorateur.miniatures',
  'navigateur.firefox-cache',
  'systeme.temp',
];
const STANDARD = [
  'navigateur.firefox-cache',
  'systeme.temp',
  'explorateur.miniatures',
  // equal sizes keep catalogue order
  'confidentialite.run-mru',
  'confidentialite.zone-identifier',
  'developpement.vscode-cache',
];

const scanLines = (page) => page.$$eval('#scan-lignes li', (els) => els.map((e) => e.textContent));

describe('Explorer on the real bridge', { concurrency: 3 }, () => {
  test('first tour: welcome, scan moment, default selection and totals from the real scan', async () => {
    await withRealPage(env, {}, async (page, bridge) => {
      assert.equal(await text(page, '#premier-tour'), 'Faire un premier tour');
      await page.click('#premier-tour');
      await advanceUntil(page, { step: 300, limit: 60 }, async () => (await scanLines(page)).length === 6);
      assert.deepEqual(await scanLines(page), [
        'Je regarde les fichiers temporaires…',
        'les caches des navigateurs…',
        'les miniatures et aperçus…',
        'les traces réseau et Internet…',
        'ce que le système garde en mémoire…',
        `✓ ${TOTAL} récupérables, rien n'a été touché.`,
      ]);
      await firstTour(page, { press: false });
      assert.deepEqual(await status(page), {
        texte: `✓ Premier tour terminé. ${TOTAL} récupérables, rien n'a été touché. Explorez, puis décidez.`,
        style: 'plain',
      });
      assert.deepEqual(bridge.calls.map((c) => c.cmd), ['list_rules', 'scan_all']);
      assert.ok(!(await statusHistory(page)).some((s) => s.style === 'error'));

      const shown = await cards(page);
      assert.deepEqual(ids(shown), STANDARD);
      assert.deepEqual(selectedIds(shown).sort(), DEFAULT_SELECTION);
      const byId = Object.fromEntries(shown.map((c) => [c.id, c]));
      const figures = [
        // id, big figure, line under it, box disabled
        ['navigateur.firefox-cache', '2.3', '3 fich. · Mo', false],
        ['systeme.temp', '1.5', '4 fich. · Mo', false],
        ['explorateur.miniatures', '305', '2 fich. · Ko', false],
        ['confidentialite.run-mru', '3', 'entrées registre', false],
        ['confidentialite.zone-identifier', '1', 'fichiers marqués', false],
        ['developpement.vscode-cache', '0', '0 fich. · o', true],
      ];
      for (const [id, chiffre, sous, disabled] of figures) {
        assert.deepEqual([byId[id].chiffre, byId[id].sous, byId[id].disabled], [chiffre, sous, disabled], id);
      }
      assert.equal(await text(page, '#liste-sous'), `6 catégorie(s) · 5 avec quelque chose à ranger · ${TOTAL} récupérables`);
      assert.equal(await text(page, '#barre-action-texte'), `5 trace(s) sélectionnée(s) · ${TOTAL}`);

      // The fiche tells what the scan found, here the TEMP folder.
      await page.click('.trace[data-id="systeme.temp"] .trace-nom');
      assert.equal(
        await text(page, '.trace[data-id="systeme.temp"] .etape:nth-child(3) .etape-texte'),
        '4 fichier(s), 1.5 Mo.',
      );
    });
  });

  test('choosing a univers, then Standard and Expert', async () => {
    await withRealPage(env, {}, async (page) => {
      await firstTour(page);
      const univers = await page.$$eval('.univers-entree', (els) =>
        els.map((e) => [e.dataset.univers, e.querySelector('.univers-nom').textContent, e.querySelector('.univers-taille').textContent]),
      );
      assert.deepEqual(univers, [
        ['__all', 'Tous les univers', TOTAL],
        ['confidentialite', 'Confidentialité', '40 Ko'],
        ['navigateur', 'Navigateurs', '2.3 Mo'],
        ['systeme', 'Système', '1.5 Mo'],
        ['explorateur', 'Explorateur', '305 Ko'],
        ['reseau', 'Réseau', '0 o'],
        ['developpement', 'Développement', '0 o'],
      ]);

      await page.click('.univers-entree[data-univers="systeme"]');
      assert.deepEqual([await text(page, '#liste-sourcil'), await text(page, '#liste-titre')], ['Système', 'Système']);
      assert.deepEqual(ids(await cards(page)), ['systeme.temp'], 'the trash is not shown in Standard');
      await setPosture(page, 'expert');
      const expert = await cards(page);
      assert.deepEqual(ids(expert), ['systeme.temp', 'systeme.recycle-bin']);
      assert.equal(expert[1].ligne, "Corbeille risque élevé non coché d'office");
      assert.equal(expert[1].selected, false, 'Expert adds nothing to the selection');

      await page.click('.univers-entree[data-univers="confidentialite"]');
      assert.deepEqual(ids(await cards(page)), ['confidentialite.telemetrie', 'confidentialite.run-mru', 'confidentialite.zone-identifier']);
      await page.click('.trace[data-id="confidentialite.telemetrie"] .case');
      await page.click('.univers-entree[data-univers="navigateur"]');
      assert.deepEqual(ids(await cards(page)), ['navigateur.firefox-cache', 'navigateur.firefox-cookies']);
      assert.equal(await text(page, '#barre-action-texte'), '6 trace(s) sélectionnée(s) · 4.2 Mo');

      // Back in Standard the telemetry reports are hidden again, and leave the selection.
      await setPosture(page, 'standard');
      assert.deepEqual(ids(await cards(page)), ['navigateur.firefox-cache']);
      assert.equal(await text(page, '#barre-action-texte'), `5 trace(s) sélectionnée(s) · ${TOTAL}`);
      await page.click('.univers-entree[data-univers="developpement"]');
      assert.equal(await page.isDisabled('#tout-cocher'), true, 'nothing to pick in an empty cache');
      await page.click('.univers-entree[data-univers="reseau"]');
      assert.equal(
        await text(page, '#traces'),
        'Rien à montrer dans cet univers pour la posture Standard. Passez en Expert pour voir les traces plus sensibles.',
      );
    });
  });

  test('choosing another univers opens its list at the top; the same one keeps its place', async () => {
    await withRealPage(env, { viewport: { width: 720, height: 560 } }, async (page) => {
      await firstTour(page);
      await setPosture(page, 'expert');
      const scrollTop = () => page.$eval('#zone-defilante', (el) => el.scrollTop);
      const scrollTo = (y) => page.$eval('#zone-defilante', (el, top) => { el.scrollTop = top; }, y);
      await scrollTo(10_000);
      assert.ok((await scrollTop()) > 200, 'the whole list scrolls at the minimum size');
      await page.click('.univers-entree[data-univers="confidentialite"]');
      assert.equal(await scrollTop(), 0);
      await scrollTo(120);
      assert.equal(await scrollTop(), 120);
      await page.click('.univers-entree[data-univers="confidentialite"]');
      assert.equal(await scrollTop(), 120);
      await page.click('.univers-entree[data-univers="__all"]');
      assert.equal(await scrollTop(), 0);
    });
  });

  test('arming the sessions, and the Blindage', async () => {
    await withRealPage(env, {}, async (page) => {
      await firstTour(page);
      assert.equal(
        await text(page, '#sessions-texte'),
        "1 trace(s) tenues à l'écart : cookies et sessions ouvertes. Vous restez connecté partout.",
      );
      await page.click('#sessions-bouton');
      assert.equal(
        await text(page, '#sessions-texte'),
        '1 trace(s) armée(s) : vous devrez vous reconnecter à vos sites et à certaines applications.',
      );
      const armed = await cards(page);
      const cookies = armed.find((c) => c.id === 'navigateur.firefox-cookies');
      assert.deepEqual([cookies.selected, cookies.chiffre, cookies.sous], [true, '1', 'bases']);
      assert.equal(cookies.ligne, 'Cookies de Firefox risque moyen peut vous déconnecter');

      // Blindage: in Standard the two confidentiality traces with something found.
      assert.equal(await text(page, '#blindage-texte'), "2 mouchard(s) détecté(s), traces de pistage et d'activité.");
      assert.equal(await text(page, '#blindage-bouton'), 'Décocher tous les mouchards');
      await page.click('#blindage-bouton');
      assert.equal((await status(page)).texte, 'Mouchards décochés, aucun ne sera rangé.');
      assert.equal(await page.getAttribute('.univers-entree.choisi', 'data-univers'), 'confidentialite');
      assert.deepEqual(selectedIds(await cards(page)), []);
      await setPosture(page, 'expert');
      assert.equal(await text(page, '#blindage-texte'), "3 mouchard(s) détecté(s) · 40 Ko, traces de pistage et d'activité.");
      await page.click('#blindage-bouton');
      assert.equal(
        (await status(page)).texte,
        '3 mouchard(s) cochés. Cliquez « Ranger la sélection » pour les mettre en quarantaine chiffrée.',
      );
      assert.deepEqual(selectedIds(await cards(page)), ['confidentialite.telemetrie', 'confidentialite.run-mru', 'confidentialite.zone-identifier']);

      await page.click('#sessions-bouton');
      assert.equal((await status(page)).texte, "Sessions et connexions tenues à l'écart : rien ne vous déconnectera.");
      await page.click('.univers-entree[data-univers="__all"]');
      assert.ok(!selectedIds(await cards(page)).includes('navigateur.firefox-cookies'));
    });
  });

  test('a rule file that does not parse: the loader text reaches the status bar', async () => {
    const rules = { ...RULES, 'zz.cassee.json': '{"id": "zz.cassee", "name": "x",}' };
    await withRealPage(env, { sandbox: { rules } }, async (page, bridge) => {
      await firstTour(page);
      const listed = bridge.lastAnswer('list_rules');
      assert.match(listed.err, /zz\.cassee\.json/);
      const errors = (await statusHistory(page)).filter((s) => s.style === 'error').map((s) => s.texte);
      assert.ok(errors.includes(`✗ ${listed.err}`), errors.join('\n'));
      assert.equal(await text(page, '.univers-entree'), 'Tous les univers 0 o');
      assert.match((await status(page)).texte, /^✓ Premier tour terminé\. 0 o récupérables/);
    });
  });

  test('"Ré-éclairer" sees what changed on disk and keeps the selection', async () => {
    await withRealPage(env, {}, async (page, bridge, box) => {
      await firstTour(page);
      await page.click('.trace[data-id="explorateur.miniatures"] .case');
      fs.mkdirSync(box.path('AppData/Roaming/Code/Cache'), { recursive: true });
      fs.writeFileSync(path.join(box.path('AppData/Roaming/Code/Cache'), 'data_1'), Buffer.alloc(3 * 1024 * 1024));
      await page.click('#reeclairer');
      await page.waitForFunction(() => document.getElementById('statut-texte').textContent.startsWith('✓ Ré-éclairé.'));
      assert.deepEqual((await statusHistory(page)).slice(-2), [
        { texte: "… j'éclaire ce que votre PC garde", style: 'busy' },
        { texte: '✓ Ré-éclairé. 7.2 Mo récupérables.', style: 'plain' },
      ]);
      assert.deepEqual(bridge.calls.map((c) => c.cmd), ['list_rules', 'scan_all', 'scan_all']);
      const shown = await cards(page);
      assert.equal(shown[0].id, 'developpement.vscode-cache', 'largest first');
      assert.deepEqual([shown[0].chiffre, shown[0].disabled, shown[0].selected], ['3.0', false, false]);
      assert.deepEqual(selectedIds(shown).sort(), DEFAULT_SELECTION.filter((id) => id !== 'explorateur.miniatures'));
    });
  });
});
