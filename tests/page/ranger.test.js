// "Ranger" against the mock backend: how the dialog closes, and the counting of traces whose plan
// or confirmation fails (the flow itself runs on the real bridge in real-quarantaine.test.js).
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, withPage, firstTour, setPosture, text, status, statusHistory } from './harness.js';
import { MockBackend } from './mock-backend.js';
import { catalogue } from './catalogue.js';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const dialog = (page) =>
  page.evaluate(() => ({
    open: !document.getElementById('dialogue').hidden,
    titre: document.getElementById('dialogue-titre').textContent,
    texte: document.getElementById('dialogue-texte').textContent,
    details: [...document.querySelectorAll('#dialogue-details li')].map((li) => [li.textContent, li.classList.contains('definitif')]),
    danger: document.getElementById('dialogue-confirmer').classList.contains('btn-danger'),
  }));

const finished = (page) =>
  page.waitForFunction(() => document.getElementById('statut-texte').textContent.includes('rangée(s)'));

describe('Ranger', { concurrency: 3 }, () => {
  test('restorable selection: plain confirmation; cancelling changes nothing', async () => {
    const backend = new MockBackend(catalogue());
    await withPage(env, backend, {}, async (page) => {
      await firstTour(page);
      await page.click('#ranger');
      assert.deepEqual(await dialog(page), {
        open: true,
        titre: 'Ranger 6 trace(s) ?',
        texte: "Tout part en quarantaine chiffrée, réversible 30 jours. Rien n'est détruit, vous pourrez tout remettre en place.",
        details: [
          ['↩ Activités récentes', false],
          ['↩ Rapports de télémétrie', false],
          ['↩ Historique de la boîte Exécuter', false],
          ['↩ Cache de Firefox', false],
          ['↩ Fichiers temporaires', false],
          ['↩ Miniatures', false],
        ],
        danger: false,
      });
      // Only the two buttons close the dialog.
      await page.keyboard.press('Escape');
      await page.mouse.click(5, 5);
      assert.equal((await dialog(page)).open, true);
      await page.click('#dialogue-annuler');
      assert.equal((await dialog(page)).open, false);
      assert.equal(backend.count('plan_rule'), 0);
      assert.equal(await text(page, '#barre-action-texte'), '6 trace(s) sélectionnée(s) · 550 Mo');
    });
  });

  const failures = [
    {
      name: 'every plan fails',
      setup: (b) => b.fail('plan_rule', (args) => `règle inconnue : ${args.ruleId}`),
      final: '✓ 0 trace(s) rangée(s) · 6 à revoir, tout est dans la Quarantaine.',
      error: '✗ règle inconnue : explorateur.miniatures',
    },
    {
      name: 'one confirmation fails',
      setup: (b) => {
        let n = 0;
        b.fail('quarantine_plan', () => (++n === 2 ? 'ce dry-run a plus de 5 minutes : relancez l\'analyse avant de confirmer' : null));
      },
      final: '✓ 5 trace(s) rangée(s) · 1 à revoir, tout est dans la Quarantaine.',
      error: "✗ ce dry-run a plus de 5 minutes : relancez l'analyse avant de confirmer",
    },
    {
      name: 'a plan without operation identifier',
      setup: (b) => {
        const plan = b.cmd_plan_rule.bind(b);
        b.cmd_plan_rule = (args) => (args.ruleId === 'navigateur.firefox-cache' ? { dry_run: 'rien' } : plan(args));
      },
      final: '✓ 5 trace(s) rangée(s) · 1 à revoir, tout est dans la Quarantaine.',
      error: null,
    },
  ];
  for (const c of failures) {
    test(`problems are counted "à revoir" in the error style: ${c.name}`, async () => {
      const backend = new MockBackend(catalogue());
      c.setup(backend);
      await withPage(env, backend, {}, async (page) => {
        await firstTour(page);
        await page.click('#ranger');
        await page.click('#dialogue-confirmer');
        await finished(page);
        assert.deepEqual(await status(page), { texte: c.final, style: 'error' });
        const errors = (await statusHistory(page)).filter((s) => s.style === 'error').map((s) => s.texte);
        if (c.error) assert.ok(errors.includes(c.error), errors.join('\n'));
        assert.equal(await page.isHidden('#barre-action'), true, 'selection emptied');
      });
    });
  }

  test('a run of direct actions only counts them as carried out for good', async () => {
    const backend = new MockBackend(catalogue());
    await withPage(env, backend, {}, async (page) => {
      await firstTour(page);
      await setPosture(page, 'expert');
      await page.click('#tout-cocher');
      await page.click('#tout-cocher');
      await page.click('.trace[data-id="systeme.recycle-bin"] .case');
      await page.click('.trace[data-id="reseau.cache-dns"] .case');
      await page.click('#ranger');
      await page.click('#dialogue-confirmer');
      await finished(page);
      assert.deepEqual(await status(page), {
        texte: '✓ 0 trace(s) rangée(s) dans la Quarantaine, 2 action(s) définitive(s) effectuée(s).',
        style: 'plain',
      });
    });
  });
});
