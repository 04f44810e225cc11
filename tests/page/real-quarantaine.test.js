// Ranger, the Quarantaine view (Restaurer, a conflict, Purger, an interrupted operation) and the
// Journal, on the real command bridge: the tests look on disk for what the page announces.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startBrowser, firstTour, setPosture, cards, text, status, statusHistory, eventually } from './harness.js';
import { requireBridge, withRealPage } from './bridge.js';
import { snapshot, zoneMark, cookieRows, runValues, seededRunValues, interrupt, ZONE_MARK, COOKIES_DB } from './sandbox.js';

let env;
before(async () => {
  requireBridge();
  env = await startBrowser();
});
after(() => env?.close());

const dialog = (page) =>
  page.evaluate(() => ({
    titre: document.getElementById('dialogue-titre').textContent,
    texte: document.getElementById('dialogue-texte').textContent,
    details: [...document.querySelectorAll('#dialogue-details li')].map((li) => [li.textContent, li.classList.contains('definitif')]),
    danger: document.getElementById('dialogue-confirmer').classList.contains('btn-danger'),
  }));

const statusIs = (page, texte) =>
  page.waitForFunction((t) => document.getElementById('statut-texte').textContent === t, texte);

const opDetail = (page, op) => text(page, `.operation[data-op="${op}"] .operation-detail`);

// Waits until the view, reloaded after a gesture, shows `want` for the operation.
const opDetailBecomes = (page, op, want) =>
  page.waitForFunction(
    ([o, w]) => document.querySelector(`.operation[data-op="${o}"] .operation-detail`)?.textContent.replace(/\s+/g, ' ').trim() === w,
    [op, want],
  );

const journalLines = (page) =>
  page.$$eval('.journal-ligne', (els) =>
    els.map((e) => [
      e.querySelector('.journal-badge').textContent,
      e.querySelector('.journal-badge').className.replace('journal-badge ', ''),
      e.querySelector('.journal-texte').textContent,
      e.querySelector('.journal-taille')?.textContent ?? null,
    ]),
  );

// What a test lays out before the page opens: a rule's traces already in quarantine.
async function quarantine(bridge, ruleId) {
  const plan = await bridge.ok('plan_rule', { ruleId });
  return bridge.ok('quarantine_plan', { operationId: plan.operation_id });
}

async function openQuarantaine(page) {
  await firstTour(page);
  await page.click('.onglet[data-vue="quarantaine"]');
  await page.waitForSelector('#operations .operation, #operations .vide');
}

describe('Quarantaine on the real bridge', { concurrency: 3 }, () => {
  test('Ranger a mixed selection, see it in the Quarantaine, Restaurer it byte for byte, read the Journal', async () => {
    await withRealPage(env, {}, async (page, bridge, box) => {
      const temp = snapshot(box.dirs.temp);
      const download = box.path('Downloads/facture-2025.pdf');
      const downloadBytes = fs.readFileSync(download);
      const cookies = cookieRows(box.path(COOKIES_DB));
      const untouched = { ...snapshot(box.path('AppData/Local/Mozilla')), ...snapshot(box.path('AppData/Local/Microsoft')) };
      assert.equal(Object.keys(temp).length, 5);
      assert.equal(cookies.length, 3);

      await firstTour(page);
      // Keep the caches and thumbnails, take the cookies (sessions armed), and try the trash.
      await page.click('.trace[data-id="explorateur.miniatures"] .case');
      await page.click('.trace[data-id="navigateur.firefox-cache"] .case');
      await page.click('#sessions-bouton');
      await setPosture(page, 'expert');
      await page.click('.trace[data-id="systeme.recycle-bin"] .case');
      await page.click('#ranger');
      assert.deepEqual(await dialog(page), {
        titre: 'Ranger 5 trace(s) ?',
        texte:
          "La plupart partiront en quarantaine chiffrée, réversible 30 jours. 1 action(s) sont DÉFINITIVES (marquées ci-dessous). Rien d'autre n'est détruit. 1 trace(s) vous déconnecteront de vos sites ou applications : il faudra vous reconnecter.",
        // The definitive line first, though chosen last: it is never below the list's fold.
        details: [
          ['⚠ Corbeille (définitif)', true],
          ['↩ Commandes de la boîte Exécuter', false],
          ['↩ Marques de provenance', false],
          ['↩ Fichiers temporaires', false],
          ['↩ Cookies de Firefox (vous déconnecte)', false],
        ],
        danger: true,
      });
      await page.click('#dialogue-annuler');
      assert.equal(bridge.count('plan_rule'), 0, 'a cancel sends nothing');
      assert.equal(fs.readdirSync(path.join(box.dirs.data, 'Trash', 'files')).length, 1);

      await page.click('.trace[data-id="systeme.recycle-bin"] .case');
      await page.click('#ranger');
      const plain = await dialog(page);
      assert.equal(plain.titre, 'Ranger 4 trace(s) ?');
      assert.equal(plain.danger, false);
      assert.equal(
        plain.texte,
        "Tout part en quarantaine chiffrée, réversible 30 jours. Rien n'est détruit, vous pourrez tout remettre en place. 1 trace(s) vous déconnecteront de vos sites ou applications : il faudra vous reconnecter.",
      );
      const before = bridge.calls.length;
      await page.click('#dialogue-confirmer');
      await statusIs(page, '✓ 4 trace(s) rangée(s), tout est dans la Quarantaine.');
      assert.equal((await status(page)).style, 'plain');
      const busy = (await statusHistory(page)).filter((h) => h.style === 'busy').map((h) => h.texte);
      assert.deepEqual(busy.slice(-5), [
        '… rangement : Commandes de la boîte Exécuter',
        '… rangement : Marques de provenance',
        '… rangement : Fichiers temporaires',
        '… rangement : Cookies de Firefox',
        "… j'éclaire ce que votre PC garde",
      ]);

      // One plan and one confirmation per trace, in selection order, then a new analysis.
      const order = ['confidentialite.run-mru', 'confidentialite.zone-identifier', 'systeme.temp', 'navigateur.firefox-cookies'];
      const calls = bridge.calls.slice(before);
      assert.deepEqual(
        calls.map((c) => c.cmd),
        [...order.flatMap(() => ['plan_rule', 'quarantine_plan']), 'scan_all'],
      );
      assert.deepEqual(calls.filter((c) => c.cmd === 'plan_rule').map((c) => c.args.ruleId), order);

      // On disk: the files left TEMP (the excluded lock stayed), the mark left the download but
      // the download stayed, the cookies and the Run-box values are gone; the rest is untouched.
      assert.deepEqual(Object.keys(snapshot(box.dirs.temp)), ['session.lock']);
      assert.deepEqual(fs.readFileSync(download), downloadBytes);
      assert.equal(zoneMark(download), null);
      assert.deepEqual(cookieRows(box.path(COOKIES_DB)), []);
      assert.deepEqual(runValues(box.registry), []);
      assert.deepEqual({ ...snapshot(box.path('AppData/Local/Mozilla')), ...snapshot(box.path('AppData/Local/Microsoft')) }, untouched);
      assert.equal(await page.isHidden('#barre-action'), true);
      const tempCard = (await cards(page)).find((c) => c.id === 'systeme.temp');
      assert.deepEqual([tempCard.chiffre, tempCard.disabled], ['0', true]);

      await page.click('.onglet[data-vue="quarantaine"]');
      await page.waitForSelector('#operations .operation');
      const ops = Object.fromEntries((await bridge.ok('list_quarantine')).map((o) => [o.rule_id, o.operation_id]));
      const shown = await page.$$eval('#operations .operation', (els) =>
        els.map((e) => [e.querySelector('.operation-nom').textContent, e.querySelector('.operation-detail').textContent]),
      );
      assert.deepEqual(shown.map(([name]) => name).sort(), [
        'Commandes de la boîte Exécuter',
        'Cookies de Firefox',
        'Fichiers temporaires',
        'Marques de provenance',
      ]);
      assert.equal(await opDetail(page, ops['systeme.temp']), `4/4 élément(s) · 1.5 Mo · ${ops['systeme.temp']}`);
      assert.equal(await opDetail(page, ops['confidentialite.run-mru']), `3/3 élément(s) · 116 o · ${ops['confidentialite.run-mru']}`);
      assert.equal(await opDetail(page, ops['confidentialite.zone-identifier']), `1/1 élément(s) · 73 o · ${ops['confidentialite.zone-identifier']}`);

      const restores = [
        ['systeme.temp', '✓ 4 restauré(s).', '0/4 élément(s) · 0 o'],
        ['confidentialite.run-mru', '✓ 3 restauré(s).', '0/3 élément(s) · 0 o'],
        ['confidentialite.zone-identifier', '✓ 1 restauré(s).', '0/1 élément(s) · 0 o'],
        ['navigateur.firefox-cookies', '✓ 1 restauré(s).', '0/1 élément(s) · 0 o'],
      ];
      for (const [rule, message, detail] of restores) {
        await page.click(`.operation[data-op="${ops[rule]}"] [data-geste="restaurer"]`);
        await statusIs(page, message);
        await opDetailBecomes(page, ops[rule], `${detail} · ${ops[rule]}`);
      }

      // Everything is back: files byte for byte, the mark, the cookies, the registry values.
      assert.deepEqual(snapshot(box.dirs.temp), temp);
      assert.deepEqual(fs.readFileSync(download), downloadBytes);
      assert.equal(zoneMark(download), ZONE_MARK);
      assert.deepEqual(cookieRows(box.path(COOKIES_DB)), cookies);
      // Same names, kinds and bytes; the values may come back in another creation order.
      assert.deepEqual(runValues(box.registry).sort(), seededRunValues().sort());

      await page.click('.onglet[data-vue="journal"]');
      await page.waitForSelector('.journal-ligne');
      const lines = await journalLines(page);
      assert.deepEqual(
        lines.map(([kind, ton, texte]) => [kind, ton, texte.split(' · ')[0]]),
        [
          ['restore', 'journal-succes', 'navigateur.firefox-cookies'],
          ['restore', 'journal-succes', 'confidentialite.zone-identifier'],
          ['restore', 'journal-succes', 'confidentialite.run-mru'],
          ['restore', 'journal-succes', 'systeme.temp'],
          ['scan', 'journal-succes', '9 élément(s)'], // the cookie database is still there
          ['quarantine', 'journal-succes', 'navigateur.firefox-cookies'],
          ['plan', 'journal-succes', 'navigateur.firefox-cookies'],
          ['quarantine', 'journal-succes', 'systeme.temp'],
          ['plan', 'journal-succes', 'systeme.temp'],
          ['quarantine', 'journal-succes', 'confidentialite.zone-identifier'],
          ['plan', 'journal-succes', 'confidentialite.zone-identifier'],
          ['quarantine', 'journal-succes', 'confidentialite.run-mru'],
          ['plan', 'journal-succes', 'confidentialite.run-mru'],
          ['scan', 'journal-succes', '17 élément(s)'],
        ],
      );
      assert.deepEqual(lines[7], ['quarantine', 'journal-succes', 'systeme.temp · 4 élément(s)', '1.5 Mo']);
      assert.deepEqual(lines.at(-1), ['scan', 'journal-succes', '17 élément(s)', '4.2 Mo']);
    });
  });

  // The DNS flush runs directly, for good: the final message must not say that everything is in
  // the Quarantaine. The sandbox's stand-in `ipconfig` runs it; without one, it is a problem.
  const directRuns = [
    {
      name: 'carried out',
      ipconfig: true,
      final: { texte: '✓ 5 trace(s) rangée(s) dans la Quarantaine, 1 action(s) définitive(s) effectuée(s).', style: 'plain' },
      runs: '/flushdns\n',
    },
    {
      name: 'failing',
      ipconfig: false,
      final: {
        texte: '✓ 5 trace(s) rangée(s) dans la Quarantaine, 0 action(s) définitive(s) effectuée(s) · 1 à revoir.',
        style: 'error',
      },
      runs: null,
    },
  ];
  for (const c of directRuns) {
    test(`a run holding a direct action (${c.name}) tells what went to the Quarantaine and what was done for good`, async () => {
      await withRealPage(env, { sandbox: { ipconfig: c.ipconfig } }, async (page, bridge, box) => {
        await firstTour(page);
        await setPosture(page, 'expert');
        await page.click('.trace[data-id="reseau.cache-dns"] .case');
        await page.click('#ranger');
        const asked = await dialog(page);
        assert.equal(asked.titre, 'Ranger 6 trace(s) ?');
        assert.equal(asked.danger, true);
        assert.deepEqual(asked.details[0], ['⚠ Cache DNS (définitif)', true]);
        assert.equal(asked.details.length, 6);
        await page.click('#dialogue-confirmer');
        await page.waitForFunction(() => document.getElementById('statut-texte').textContent.includes('rangée(s)'));
        assert.deepEqual(await status(page), c.final);
        assert.equal(fs.existsSync(box.ipconfigRuns) ? fs.readFileSync(box.ipconfigRuns, 'utf8') : null, c.runs);
        const answer = bridge.lastAnswer('quarantine_plan');
        assert.equal(c.ipconfig ? answer.ok.irreversible : 'err' in answer, true);
        // The five others are in the Quarantaine, and only they.
        await page.click('.onglet[data-vue="quarantaine"]');
        await page.waitForSelector('#operations .operation');
        assert.equal(await page.locator('#operations .operation').count(), 5);
      });
    });
  }

  test('Restaurer with files recreated meanwhile: the conflict message, nothing overwritten', async () => {
    let op;
    await withRealPage(
      env,
      {
        prepare: async (bridge, box) => {
          box.temp = snapshot(box.dirs.temp);
          op = (await quarantine(bridge, 'systeme.temp')).operation_id;
          for (const rel of ['brouillon~1.tmp', 'setup-7f3a/install.log']) {
            fs.mkdirSync(path.dirname(path.join(box.dirs.temp, rel)), { recursive: true });
            fs.writeFileSync(path.join(box.dirs.temp, rel), 'recréé entre-temps');
          }
        },
      },
      async (page, bridge, box) => {
        await openQuarantaine(page);
        await page.click(`.operation[data-op="${op}"] [data-geste="restaurer"]`);
        const message = '✓ 2 restauré(s) · 2 conflit(s) (fichier déjà présent, rien écrasé).';
        await statusIs(page, message);
        assert.deepEqual(await status(page), { texte: message, style: 'error' });
        assert.ok((await statusHistory(page)).some((h) => h.texte === '… restore_op' && h.style === 'busy'));
        await opDetailBecomes(page, op, `2/4 élément(s) · 21 Ko · ${op}`);
        const now = snapshot(box.dirs.temp);
        assert.equal(now['brouillon~1.tmp'].toString(), 'recréé entre-temps');
        assert.equal(now['setup-7f3a/install.log'].toString(), 'recréé entre-temps');
        assert.deepEqual(now['setup-7f3a/extract/data.cab'], box.temp['setup-7f3a/extract/data.cab']);
        assert.deepEqual(now['vide.tmp'], Buffer.alloc(0));

        // Once the places are free again, the rest comes back too.
        fs.rmSync(path.join(box.dirs.temp, 'brouillon~1.tmp'));
        fs.rmSync(path.join(box.dirs.temp, 'setup-7f3a/install.log'));
        await page.click(`.operation[data-op="${op}"] [data-geste="restaurer"]`);
        await statusIs(page, '✓ 2 restauré(s).');
        await opDetailBecomes(page, op, `0/4 élément(s) · 0 o · ${op}`);
        assert.deepEqual(snapshot(box.dirs.temp), box.temp);
      },
    );
  });

  test('Purger asks with the danger dialog, then the operation folder is gone', async () => {
    let reply;
    await withRealPage(env, { prepare: async (bridge) => (reply = await quarantine(bridge, 'systeme.temp')) }, async (page, bridge, box) => {
      const op = reply.operation_id;
      assert.ok(fs.existsSync(path.join(reply.op_dir, 'manifest.json')));
      await openQuarantaine(page);
      const purge = `.operation[data-op="${op}"] [data-geste="purger"]`;
      await page.click(purge);
      assert.deepEqual(await dialog(page), {
        titre: 'Purger définitivement ?',
        texte: 'Les éléments de cette opération seront supprimés pour de bon. Cette action est irréversible.',
        details: [],
        danger: true,
      });
      await page.click('#dialogue-annuler');
      assert.equal(bridge.count('purge_op'), 0);
      assert.ok(fs.existsSync(reply.op_dir));

      await page.click(purge);
      await page.click('#dialogue-confirmer');
      await statusIs(page, '✓ 4 élément(s) purgé(s) définitivement.');
      await page.waitForSelector('#operations .vide');
      assert.equal(await text(page, '#operations'), 'Rien en quarantaine. Ce que vous rangez apparaîtra ici, récupérable.');
      assert.equal(fs.existsSync(reply.op_dir), false);
      assert.deepEqual(Object.keys(snapshot(box.dirs.temp)), ['session.lock']);

      await page.click('.onglet[data-vue="journal"]');
      await page.waitForSelector('.journal-ligne');
      assert.deepEqual((await journalLines(page))[0], ['purge', 'journal-succes', 'systeme.temp · 4 élément(s)', null]);
    });
  });

  const recoveries = [
    ['Tout remettre en place', '✓ Opération remise en place.'],
    ['La garder', '✓ Opération conservée en quarantaine.'],
  ];
  for (const [button, message] of recoveries) {
    test(`an interrupted operation: "${button}"`, async () => {
      let reply;
      await withRealPage(
        env,
        {
          prepare: async (bridge, box) => {
            box.temp = snapshot(box.dirs.temp);
            reply = await quarantine(bridge, 'systeme.temp');
            interrupt(reply.op_dir);
          },
        },
        async (page, bridge, box) => {
          const op = reply.operation_id;
          await openQuarantaine(page);
          await page.waitForSelector('.interrompue');
          assert.equal(
            await text(page, '.interrompue'),
            'Une opération a été interrompue systeme.temp : 4 élément(s) déjà déplacés. Vous pouvez tout remettre en place, ou la garder comme quarantaine normale. Tout remettre en place La garder',
          );
          assert.equal(await text(page, '#operations'), 'Rien en quarantaine. Ce que vous rangez apparaîtra ici, récupérable.');

          await page.click(`.interrompue button:text-is("${button}")`);
          await statusIs(page, message);
          await page.waitForFunction(() => document.querySelectorAll('.interrompue').length === 0);
          assert.equal(fs.existsSync(path.join(reply.op_dir, 'inprogress.json')), false);
          if (button === 'Tout remettre en place') {
            assert.deepEqual(snapshot(box.dirs.temp), box.temp);
            assert.equal(await text(page, '#operations'), 'Rien en quarantaine. Ce que vous rangez apparaîtra ici, récupérable.');
          } else {
            assert.deepEqual(Object.keys(snapshot(box.dirs.temp)), ['session.lock']);
            await opDetailBecomes(page, op, `4/4 élément(s) · 1.5 Mo · ${op}`);
            assert.equal(await text(page, `.operation[data-op="${op}"] .operation-nom`), 'Fichiers temporaires');
            // Kept as an ordinary operation, it restores like one.
            await page.click(`.operation[data-op="${op}"] [data-geste="restaurer"]`);
            await statusIs(page, '✓ 4 restauré(s).');
            assert.deepEqual(snapshot(box.dirs.temp), box.temp);
          }
        },
      );
    });
  }

  test('a fresh data folder: nothing in quarantine, the first tour alone in the Journal; each opening reloads', async () => {
    await withRealPage(env, {}, async (page, bridge) => {
      await openQuarantaine(page);
      assert.deepEqual(
        [await text(page, '.onglet.actif'), await text(page, '#vue-quarantaine .sourcil'), await text(page, '#vue-quarantaine .vue-titre')],
        ['Quarantaine', 'Réversible', 'La quarantaine'],
      );
      assert.equal(await page.isHidden('#vue-explorer'), true);
      assert.equal(await text(page, '#operations'), 'Rien en quarantaine. Ce que vous rangez apparaîtra ici, récupérable.');
      assert.equal(await page.locator('#operations .ic-quarantaine').count(), 1);
      assert.equal(await page.locator('.interrompue').count(), 0);
      await page.click('#quarantaine-rafraichir');
      await eventually(() => bridge.count('list_interrupted') === 2);
      await page.click('.onglet[data-vue="explorer"]');
      await page.click('.onglet[data-vue="quarantaine"]');
      await eventually(() => bridge.count('list_interrupted') === 3 && bridge.answers.filter((a) => a.cmd === 'list_interrupted').length === 3);
      assert.equal(bridge.count('list_quarantine'), 3);

      await page.click('.onglet[data-vue="journal"]');
      await page.waitForSelector('.journal-ligne');
      assert.deepEqual([await text(page, '#vue-journal .sourcil'), await text(page, '#vue-journal .vue-titre')], ['Local', 'Le journal']);
      assert.deepEqual(await journalLines(page), [['scan', 'journal-succes', '17 élément(s)', '4.2 Mo']]);
      await page.click('#journal-rafraichir');
      await eventually(() => bridge.answers.filter((a) => a.cmd === 'read_journal').length === 2);
      // The lists and the journal load silently: the status bar still tells the first tour.
      assert.ok((await statusHistory(page)).every((h) => h.style === 'plain'));
    });
  });
});
