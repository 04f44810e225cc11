// The page's one size format, the explanation cut, risk words and counting labels, read off the
// cards that the page draws from mock answers.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, withPage, firstTour, setPosture, cards } from './harness.js';
import { MockBackend, rule } from './mock-backend.js';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const KIB = 1024;
const MIB = KIB * KIB;
const GIB = MIB * KIB;
const TIB = GIB * KIB;


describe('formats', { concurrency: 3 }, () => {
  test('sizes: bytes, then Ko without decimal, then one decimal below 100', async () => {
    const cases = [
      [0, '0 o'],
      [512, '512 o'],
      [1023, '1023 o'],
      [1024, '1 Ko'],
      [1536, '2 Ko'],
      [1535, '1 Ko'],
      [150 * KIB, '150 Ko'],
      [MIB - 1, '1024 Ko'],
      [MIB, '1.0 Mo'],
      [1_572_864, '1.5 Mo'],
      [99.94 * MIB, '99.9 Mo'],
      [100 * MIB, '100 Mo'],
      [157_286_400, '150 Mo'],
      [GIB, '1.0 Go'],
      [2.25 * GIB, '2.3 Go'],
      [TIB, '1.0 To'],
      [150 * TIB, '150 To'],
      [2048 * TIB, '2048 To'],
      ['12', '0 o'],
      [null, '0 o'],
      [undefined, '0 o'],
    ];
    const rules = cases.map((_, i) => rule({ id: `systeme.taille-${String(i).padStart(2, '0')}` }));
    const figures = Object.fromEntries(cases.map(([bytes], i) => [rules[i].id, { files: 1, bytes }]));
    await withPage(env, new MockBackend({ rules, figures }), {}, async (page) => {
      await firstTour(page);
      const shown = Object.fromEntries(
        (await cards(page)).map((c) => [c.id, `${c.chiffre} ${c.sous.split(' · ')[1]}`]),
      );
      cases.forEach(([bytes, expected], i) => assert.equal(shown[rules[i].id], expected, `${bytes} octets`));
    });
  });

  test('explanations are cut after 96 characters', async () => {
    const a96 = 'é'.repeat(90) + 'abcdef';
    const emoji = '🍪'.repeat(96);
    const cases = [
      ['court', 'Court.', 'Court.'],
      ['n95', 'x'.repeat(95), 'x'.repeat(95)],
      ['n96', a96, a96],
      ['n97', a96 + 'Z', a96 + '…'],
      ['n200', 'y'.repeat(200), 'y'.repeat(96) + '…'],
      ['emoji96', emoji, emoji],
      ['emoji97', emoji + '🍪', emoji + '…'],
    ];
    const rules = cases.map(([id, explanation]) => rule({ id: `systeme.${id}`, explanation }));
    await withPage(env, new MockBackend({ rules, figures: {} }), {}, async (page) => {
      await firstTour(page);
      const shown = Object.fromEntries((await cards(page)).map((c) => [c.id, c.explication]));
      for (const [id, , expected] of cases) assert.equal(shown[`systeme.${id}`], expected, id);
      // The fiche tells the whole explanation.
      await page.click('.trace[data-id="systeme.n200"] .trace-nom');
      assert.equal(
        await page.textContent('.trace[data-id="systeme.n200"] .etape-texte'),
        'y'.repeat(200),
      );
    });
  });

  test('risk words and counting labels', async () => {
    const cases = [
      // risk, action, risk shown, risk style, label under the count
      ['eleve', 'delete_registry_values', 'risque élevé', 'risque-eleve', 'entrées registre'],
      ['moyen', 'remove_ads', 'risque moyen', 'risque-moyen', 'fichiers marqués'],
      ['faible', 'sql_delete', 'risque faible', 'risque-faible', 'bases'],
      ['inconnu', 'empty_recycle_bin', 'risque inconnu', 'risque-faible', 'corbeille'],
      ['Eleve', 'command', 'risque Eleve', 'risque-faible', 'action réseau'],
      ['faible', 'autre_chose', 'risque faible', 'risque-faible', 'éléments'],
    ];
    const rules = cases.map(([risk, action_type], i) => rule({ id: `systeme.r${i}`, risk, action_type }));
    await withPage(env, new MockBackend({ rules, figures: {} }), {}, async (page) => {
      await firstTour(page);
      await setPosture(page, 'expert');
      const shown = await page.$$eval('.trace', (els) =>
        Object.fromEntries(
          els.map((el) => {
            const r = el.querySelector('.risque');
            return [el.dataset.id, [r.textContent, [...r.classList].find((c) => c.startsWith('risque-')), el.querySelector('.chiffre-petit').textContent]];
          }),
        ),
      );
      cases.forEach(([, , texte, style, label], i) => assert.deepEqual(shown[`systeme.r${i}`], [texte, style, label], `case ${i}`));
    });
  });
});
