// Welcome screen and the scan moment of the first analysis, on the page's own clock.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, withPage, text, status, statusHistory, eventually } from './harness.js';
import { MockBackend } from './mock-backend.js';
import { catalogue } from './catalogue.js';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const scanLines = (page) =>
  page.$$eval('#scan-lignes li', (els) => els.map((e) => [e.textContent, e.classList.contains('finie')]));


describe('welcome and scan moment', { concurrency: 3 }, () => {
  test('welcome screen texts, and the page before any analysis', async () => {
    await withPage(env, new MockBackend(), {}, async (page) => {
      assert.equal(await page.title(), "Quorvane · l'explorateur de vie privée");
      assert.equal(await page.getAttribute('html', 'lang'), 'fr');
      assert.equal(await text(page, '.accueil-marque'), 'Quorvane');
      assert.equal(
        await page.textContent('.accueil-promesse'),
        "Bonjour. Avant de regarder, mettons-nous d'accord\u00a0: je ne supprime jamais rien sans votre accord, et rien ne quitte cet ordinateur.",
      );
      assert.equal(await page.textContent('.accueil-promesse .or'), 'jamais rien sans votre accord');
      assert.equal(await text(page, '#premier-tour'), 'Faire un premier tour');
      assert.equal(
        await text(page, '.accueil-ligne'),
        'On regarde ensemble ce que votre PC retient de vous. Vous comprenez, puis vous décidez.',
      );
      assert.deepEqual(await page.$$eval('.accueil-petites li', (els) => els.map((e) => e.textContent)), [
        'Gratuit',
        'Sans compte',
        'Hors ligne',
        "Rien n'est envoyé",
      ]);
      assert.equal(await page.isHidden('#scan'), true);
      assert.equal(await page.isHidden('#dialogue'), true);
      assert.deepEqual(await status(page), { texte: 'Prêt.', style: 'plain' });
      assert.equal(await text(page, '#blindage-texte'), '…');
      assert.equal(await text(page, '#sessions-texte'), '…');
      assert.equal(await text(page, '#liste-sous'), 'Chargement…');
      assert.equal(await text(page, '.onglet.actif'), 'Explorer');
      assert.equal(await text(page, '.posture-choix.actif'), 'Standard');
      assert.equal(await page.getAttribute('.posture-choix[data-posture="standard"]', 'title'), "Ne montre que les traces sûres, cochées d'office");
      assert.equal(await page.getAttribute('.posture-choix[data-posture="expert"]', 'title'), 'Montre toutes les traces, y compris les plus sensibles');
      assert.equal(await text(page, '.hors-ligne'), "Hors ligne · rien n'est envoyé");
      assert.equal(await page.getAttribute('#tout-cocher', 'title'), 'Cocher ou décocher tout cet univers');
      assert.equal(await page.getAttribute('#reeclairer', 'title'), 'Ré-analyser (lecture seule)');
      assert.equal(await page.locator('svg.quorvane-xl, svg.quorvane-scan, svg.quorvane').count(), 3);
      assert.equal(await page.evaluate(() => document.cookie + JSON.stringify(localStorage)), '{}');
    });
  });

  test('a quick first analysis keeps the scan moment for 2600 ms, one line every 620 ms', async () => {
    const backend = new MockBackend(catalogue());
    await withPage(env, backend, {}, async (page) => {
      await page.click('#premier-tour');
      assert.equal(await page.evaluate(() => document.getElementById('accueil').classList.contains('sortie')), true);
      await eventually(() => backend.count('scan_all') === 1);
      assert.deepEqual(backend.calls.map((c) => c.cmd), ['list_rules', 'scan_all']);
      assert.deepEqual(await scanLines(page), [['Je regarde les fichiers temporaires…', false]]);

      await page.clock.runFor(479);
      assert.equal(await page.locator('#accueil').count(), 1);
      await page.clock.runFor(1);
      assert.equal(await page.locator('#accueil').count(), 0, 'welcome removed 480 ms after the press');

      await page.clock.runFor(140); // 620 ms
      assert.deepEqual(await scanLines(page), [
        ['Je regarde les fichiers temporaires…', true],
        ['les caches des navigateurs…', false],
      ]);
      await page.clock.runFor(1860); // 2480 ms: the fifth line
      assert.deepEqual((await scanLines(page)).map(([t]) => t), [
        'Je regarde les fichiers temporaires…',
        'les caches des navigateurs…',
        'les miniatures et aperçus…',
        'les traces réseau et Internet…',
        'ce que le système garde en mémoire…',
      ]);
      await page.clock.runFor(119); // 2599 ms
      assert.equal((await scanLines(page)).length, 5);
      assert.deepEqual(await status(page), { texte: 'Prêt.', style: 'plain' }, 'silent calls show nothing');
      await page.clock.runFor(1); // 2600 ms
      const lines = await scanLines(page);
      assert.deepEqual(lines.at(-1), ["✓ 570 Mo récupérables, rien n'a été touché.", false]);
      assert.equal(lines[4][1], true);
      assert.equal(await page.textContent('#scan-lignes li:last-child .scan-total'), '570 Mo');
      assert.deepEqual(await status(page), {
        texte: "✓ Premier tour terminé. 570 Mo récupérables, rien n'a été touché. Explorez, puis décidez.",
        style: 'plain',
      });
      await page.clock.runFor(899);
      assert.equal(await page.isVisible('#scan'), true);
      await page.clock.runFor(1);
      assert.equal(await page.isHidden('#scan'), true);
      await page.clock.runFor(5000);
      assert.equal((await scanLines(page)).length, 6, 'no line after the end');
    });
  });

  test('a slow first analysis ends the scan moment as soon as the scan answers', async () => {
    const backend = new MockBackend(catalogue());
    const release = backend.hold('scan_all');
    await withPage(env, backend, {}, async (page) => {
      await page.click('#premier-tour');
      await eventually(() => backend.count('scan_all') === 1);
      await page.clock.runFor(5000);
      assert.equal((await scanLines(page)).length, 5);
      assert.equal(await page.isVisible('#scan'), true);
      release();
      await page.waitForFunction(() => document.querySelectorAll('#scan-lignes li').length === 6);
      assert.equal(await page.isVisible('#scan'), true);
      await page.clock.runFor(900);
      assert.equal(await page.isHidden('#scan'), true);
    });
  });

  test('failed listing and scan: errors show in the status bar, then the final message replaces them', async () => {
    const backend = new MockBackend(catalogue());
    backend.fail('list_rules', 'C:\\Quorvane\\rules\\windows\\x.json: trailing comma at line 3 column 1');
    backend.fail('scan_all', 'lecture de rules\\windows: No such file or directory (os error 2)');
    await withPage(env, backend, {}, async (page) => {
      await page.click('#premier-tour');
      await eventually(() => backend.count('scan_all') === 1);
      await page.waitForFunction(() => document.getElementById('statut').dataset.style === 'error');
      await page.clock.runFor(3600);
      const history = await statusHistory(page);
      assert.deepEqual(history, [
        { texte: 'Prêt.', style: 'plain' },
        { texte: '✗ C:\\Quorvane\\rules\\windows\\x.json: trailing comma at line 3 column 1', style: 'error' },
        { texte: '✗ lecture de rules\\windows: No such file or directory (os error 2)', style: 'error' },
        { texte: "✓ Premier tour terminé. 0 o récupérables, rien n'a été touché. Explorez, puis décidez.", style: 'plain' },
      ]);
      assert.equal(await page.locator('.univers-entree').count(), 1);
    });
  });
});
