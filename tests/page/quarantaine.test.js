// Quarantaine and Journal views against the mock backend: failures, calls dropped while the lists
// load, escaping and the journal's badge rules, which the real backend cannot be made to show.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBrowser, withPage, firstTour, text, status, statusHistory, eventually } from './harness.js';
import { MockBackend, quarantineOp, journalEntry } from './mock-backend.js';

let env;
before(async () => {
  env = await startBrowser();
});
after(() => env.close());

const OP_A = 'op-6955b900-1e240-0';
const OP_B = 'op-6955b8f0-3a98-1';
const OP_I = 'op-6955b910-75bcd15-2';

function backendWithOperations() {
  return new MockBackend({
    quarantine: [
      quarantineOp({ operation_id: OP_A, rule_id: 'systeme.temp-utilisateur', rule_name: 'Fichiers temporaires', total: 14, en_quarantaine: 12, bytes: 157_286_400, created_unix: 1767225700 }),
      quarantineOp({ operation_id: OP_B, rule_id: 'ancienne.regle', rule_name: 'ancienne.regle', total: 3, en_quarantaine: 0, bytes: 0, created_unix: 1767225600 }),
    ],
    interrupted: [{ moved: 4, operation_id: OP_I, rule_id: 'navigateur.firefox-cache' }],
  });
}

// The first opening of a view comes after the first tour, as for a user.
async function openView(page, name) {
  if ((await page.locator('#accueil').count()) > 0) await firstTour(page);
  await page.click(`.onglet[data-vue="${name}"]`);
}

const settled = (backend, cmd, n) => eventually(() => backend.count(cmd) >= n);

describe('Quarantaine', { concurrency: 3 }, () => {
  // What fails stays on the status bar; the view shows its empty text or reloads anyway.
  test('a list that fails: the empty text with the quarantaine icon and the error', async () => {
    const backend = new MockBackend();
    backend.fail('list_quarantine', 'accès refusé (os error 13)');
    await withPage(env, backend, {}, async (page) => {
      await openView(page, 'quarantaine');
      await page.waitForSelector('#operations .vide');
      assert.equal(await text(page, '#operations'), 'Rien en quarantaine. Ce que vous rangez apparaîtra ici, récupérable.');
      assert.equal(await page.locator('#operations .ic-quarantaine').count(), 1);
      assert.deepEqual(await status(page), { texte: '✗ accès refusé (os error 13)', style: 'error' });
    });
  });

  test('a Restaurer that fails shows the error and reloads the view', async () => {
    const backend = backendWithOperations();
    backend.fail('restore_op', 'lecture du manifeste impossible');
    await withPage(env, backend, {}, async (page) => {
      await openView(page, 'quarantaine');
      await page.waitForSelector('#operations .operation');
      await page.click(`.operation[data-op="${OP_A}"] [data-geste="restaurer"]`);
      await settled(backend, 'list_quarantine', 2);
      await page.waitForFunction(() => document.getElementById('statut').dataset.style === 'error');
      assert.deepEqual(await status(page), { texte: '✗ lecture du manifeste impossible', style: 'error' });
      assert.deepEqual(backend.calls.find((c) => c.cmd === 'restore_op').args, { operationId: OP_A });
    });
  });

  test('Restaurer while both lists are loading sends nothing and only reloads the view', async () => {
    const backend = backendWithOperations();
    await withPage(env, backend, {}, async (page) => {
      await openView(page, 'quarantaine');
      await page.waitForSelector('#operations .operation');
      const releaseQ = backend.hold('list_quarantine');
      const releaseI = backend.hold('list_interrupted');
      await page.click('#quarantaine-rafraichir');
      await settled(backend, 'list_interrupted', 2);
      await page.click(`.operation[data-op="${OP_A}"] [data-geste="restaurer"]`);
      await page.click('.interrompue [data-geste="garder"]');
      releaseQ();
      releaseI();
      await settled(backend, 'list_interrupted', 4);
      assert.equal(backend.count('restore_op'), 0);
      assert.equal(backend.count('recover_finalize_op'), 0);
      assert.ok(!(await statusHistory(page)).some((s) => s.style === 'busy'));
    });
  });

  test('an interrupted operation whose recovery fails: the error stays, the view is reloaded', async () => {
    const backend = backendWithOperations();
    backend.fail('recover_restore_op', "pas d'opération interrompue ici");
    await withPage(env, backend, {}, async (page) => {
      await openView(page, 'quarantaine');
      await page.waitForSelector('.interrompue');
      await page.click('.interrompue [data-geste="remettre"]');
      await settled(backend, 'list_interrupted', 2);
      await page.waitForFunction(() => document.getElementById('statut').dataset.style === 'error');
      assert.deepEqual(await status(page), { texte: "✗ pas d'opération interrompue ici", style: 'error' });
      assert.deepEqual(backend.calls.find((c) => c.cmd === 'recover_restore_op').args, { operationId: OP_I });
    });
  });

  test('operation texts are escaped', async () => {
    const hostile = '<img src=x onerror="window.__pirate=1">';
    const backend = new MockBackend({
      quarantine: [quarantineOp({ operation_id: `op-${hostile}`, rule_name: hostile })],
      interrupted: [{ moved: 1, operation_id: hostile, rule_id: hostile }],
    });
    await withPage(env, backend, {}, async (page) => {
      await openView(page, 'quarantaine');
      await page.waitForSelector('#operations .operation');
      assert.equal(await page.locator('#vue-quarantaine img').count(), 0);
      assert.equal(await text(page, '.operation-nom'), hostile);
      await page.click('.operation [data-geste="restaurer"]');
      await settled(backend, 'restore_op', 1);
      assert.deepEqual(backend.calls.find((c) => c.cmd === 'restore_op').args, { operationId: `op-${hostile}` });
    });
  });
});

describe('Journal', { concurrency: 3 }, () => {
  test('entries newest first, kind badges by status, two errors at most, size when not 0', async () => {
    const journal = [
      journalEntry({ kind: 'scan', files: 2062, bytes: 598_099_558 }),
      journalEntry({ kind: 'plan', operation_id: OP_A, rule_id: 'systeme.temp-utilisateur', files: 214, bytes: 157_286_400 }),
      journalEntry({ kind: 'quarantine', operation_id: OP_A, rule_id: 'systeme.temp-utilisateur', status: 'error', code: 1, errors: ['…\\a.tmp : accès refusé', '…\\b.tmp : accès refusé', '…\\c.tmp : accès refusé'] }),
      journalEntry({ kind: 'restore', operation_id: OP_A, rule_id: '<b>r</b>', status: 'partial', code: 1, files: 3, errors: ['conflit : …\\a.tmp'] }),
    ];
    const backend = new MockBackend({ journal });
    await withPage(env, backend, {}, async (page) => {
      await openView(page, 'journal');
      await page.waitForSelector('.journal-ligne');
      assert.equal(await text(page, '#vue-journal .sourcil'), 'Local');
      assert.equal(await text(page, '#vue-journal .vue-titre'), 'Le journal');
      const lines = await page.$$eval('.journal-ligne', (els) =>
        els.map((e) => [
          e.querySelector('.journal-badge').textContent,
          [...e.querySelector('.journal-badge').classList].find((c) => c !== 'journal-badge'),
          e.querySelector('.journal-texte').textContent,
          e.querySelector('.journal-taille')?.textContent ?? null,
        ]),
      );
      assert.deepEqual(lines, [
        ['scan', 'journal-succes', '0 élément(s)', null], // the first tour's scan
        ['restore', 'journal-neutre', '<b>r</b> · 3 élément(s) · conflit : …\\a.tmp', null],
        ['quarantine', 'journal-erreur', 'systeme.temp-utilisateur · 0 élément(s) · …\\a.tmp : accès refusé ; …\\b.tmp : accès refusé', null],
        ['plan', 'journal-succes', 'systeme.temp-utilisateur · 214 élément(s)', '150 Mo'],
        ['scan', 'journal-succes', '2062 élément(s)', '570 Mo'],
      ]);
      assert.equal(await page.locator('#journal b').count(), 0);
      await page.click('#journal-rafraichir');
      await settled(backend, 'read_journal', 2);
    });
  });

  test('an empty or unreadable journal shows "Le journal est vide."', async () => {
    for (const fail of [false, true]) {
      const backend = new MockBackend();
      backend.cmd_scan_all = () => [];
      if (fail) backend.fail('read_journal', 'journal illisible');
      await withPage(env, backend, {}, async (page) => {
        await openView(page, 'journal');
        await page.waitForSelector('#journal .vide');
        assert.equal(await text(page, '#journal'), 'Le journal est vide.');
        assert.equal(await page.locator('#journal .ic-journal').count(), 1);
        if (fail) assert.deepEqual(await status(page), { texte: '✗ journal illisible', style: 'error' });
      });
    }
  });
});
