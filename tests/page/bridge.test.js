// The page on the real command bridge, in temporary folders. Where a command is not answered yet
// by this build, the page must show the bridge's own error text; once it is, the same tests check
// the page against the bridge's answers.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startBrowser, withPage, firstTour, setPosture, cards, text, statusHistory, eventually } from './harness.js';
import { Bridge, BRIDGE, bridgeAvailable, makeSandbox } from './bridge.js';

let env;
before(async () => {
  if (!bridgeAvailable()) throw new Error(`pont de commandes introuvable : ${BRIDGE} (construisez d'abord le projet)`);
  env = await startBrowser();
});
after(() => env?.close());

const ruleFile = (fields) =>
  JSON.stringify({
    os: ['windows'],
    risk: 'faible',
    requires_admin: false,
    restorable: true,
    explanation: 'Une explication.',
    ...fields,
  });

const RULES = {
  'systeme.fichiers-temp.json': ruleFile({
    id: 'systeme.fichiers-temp',
    name: 'Fichiers temporaires',
    category: 'systeme',
    explanation: 'Les fichiers que les programmes laissent dans le dossier temporaire.',
    action: { type: 'delete_files', targets: [{ path: '%TEMP%\\qv-traces' }] },
  }),
  'confidentialite.rapports.json': ruleFile({
    id: 'confidentialite.rapports',
    name: 'Rapports de diagnostic',
    category: 'confidentialite',
    action: { type: 'delete_files', targets: [{ path: '%LOCALAPPDATA%\\Rapports', glob: '*.log' }] },
  }),
  'systeme.recycle-bin.json': ruleFile({
    id: 'systeme.recycle-bin',
    name: 'Corbeille',
    category: 'systeme',
    restorable: false,
    risk: 'moyen',
    enabled_by_default: false,
    action: { type: 'empty_recycle_bin' },
  }),
};

// A sandbox with the rules above and a few traces for them to find.
function seededSandbox(rules = RULES) {
  const box = makeSandbox(rules);
  const temp = path.join(box.dirs.temp, 'qv-traces');
  fs.mkdirSync(temp);
  fs.writeFileSync(path.join(temp, 'a.tmp'), 'a'.repeat(3000));
  fs.writeFileSync(path.join(temp, 'b.tmp'), 'b'.repeat(5000));
  const reports = path.join(box.dirs.local, 'Rapports');
  fs.mkdirSync(reports);
  fs.writeFileSync(path.join(reports, 'x.log'), 'x'.repeat(2048));
  return { ...box, temp, reports };
}

// A bridge whose answers are kept, so the test can hold the page to what the bridge said.
function recordingBridge(env) {
  const bridge = new Bridge(env);
  const answers = [];
  const handle = bridge.handle.bind(bridge);
  bridge.handle = async (cmd, args) => {
    const answer = await handle(cmd, args);
    answers.push({ cmd, args, answer });
    return answer;
  };
  bridge.answers = answers;
  bridge.lastAnswer = (cmd) => answers.filter((a) => a.cmd === cmd).at(-1)?.answer;
  return bridge;
}

async function withBridge(sandbox, fn) {
  const bridge = recordingBridge(sandbox.env);
  try {
    await fn(bridge, sandbox);
  } finally {
    await bridge.close();
    sandbox.remove();
  }
}

// The page's size format, to compare its total with the bridge's own figures.
function size(bytes) {
  if (bytes < 1024) return `${bytes} o`;
  let v = bytes;
  let i = -1;
  const units = ['Ko', 'Mo', 'Go', 'To'];
  while (v >= 1024 && i < 3) {
    v /= 1024;
    i += 1;
  }
  return `${v >= 100 || i === 0 ? v.toFixed(0) : v.toFixed(1)} ${units[i]}`;
}

const errorsShown = async (page) => (await statusHistory(page)).filter((s) => s.style === 'error').map((s) => s.texte);

describe('real command bridge', { concurrency: 3 }, () => {
  test('first tour: the page shows the catalogue and figures the bridge answers, or its error', async () => {
    await withBridge(seededSandbox(), async (bridge) => {
      await withPage(env, bridge, {}, async (page) => {
        await firstTour(page);
        await setPosture(page, 'expert');
        const rules = bridge.lastAnswer('list_rules');
        const scan = bridge.lastAnswer('scan_all');
        const errors = await errorsShown(page);
        for (const answer of [rules, scan]) {
          if ('err' in answer) assert.ok(errors.includes(`✗ ${answer.err}`), `${answer.err} absent de ${errors}`);
        }
        if ('ok' in rules) {
          assert.deepEqual(
            (await cards(page)).map((c) => c.name).sort(),
            rules.ok.map((r) => r.name).sort(),
          );
        } else {
          assert.equal(await text(page, '#liste-sous'), '0 catégorie(s) · 0 avec quelque chose à ranger · 0 o récupérables');
        }
        const total = 'ok' in rules && 'ok' in scan ? scan.ok.reduce((s, r) => s + r.bytes, 0) : 0;
        assert.equal(
          (await statusHistory(page)).at(-1).texte,
          `✓ Premier tour terminé. ${size(total)} récupérables, rien n'a été touché. Explorez, puis décidez.`,
        );
        assert.deepEqual(bridge.answers.slice(0, 2).map((a) => a.cmd), ['list_rules', 'scan_all']);
      });
    });
  });

  test('a rule file that does not parse: the loader text reaches the status bar', async () => {
    const rules = { ...RULES, 'zz.cassee.json': '{"id": "zz.cassee", "name": "x",}' };
    await withBridge(seededSandbox(rules), async (bridge) => {
      const direct = await bridge.handle('list_rules', {});
      assert.ok('err' in direct, 'a broken catalogue cannot be listed');
      await withPage(env, bridge, {}, async (page) => {
        await firstTour(page);
        assert.ok((await errorsShown(page)).includes(`✗ ${direct.err}`));
        assert.equal(await page.locator('.univers-entree').count(), 1);
        assert.equal(await text(page, '.univers-entree'), 'Tous les univers 0 o');
        assert.match((await statusHistory(page)).at(-1).texte, /^✓ Premier tour terminé\. 0 o récupérables/);
      });
    });
  });

  test('Quarantaine and Journal views on a fresh data folder', async () => {
    await withBridge(seededSandbox(), async (bridge) => {
      await withPage(env, bridge, {}, async (page) => {
        await firstTour(page);
        await page.click('.onglet[data-vue="quarantaine"]');
        await page.waitForSelector('#operations .vide');
        assert.equal(await text(page, '#operations'), 'Rien en quarantaine. Ce que vous rangez apparaîtra ici, récupérable.');
        assert.equal(await page.locator('.interrompue').count(), 0);
        for (const cmd of ['list_quarantine', 'list_interrupted']) {
          const answer = bridge.lastAnswer(cmd);
          if ('err' in answer) assert.ok((await errorsShown(page)).includes(`✗ ${answer.err}`));
          else assert.deepEqual(answer.ok, []);
        }

        await page.click('.onglet[data-vue="journal"]');
        await eventually(() => bridge.lastAnswer('read_journal'));
        await page.waitForSelector('#journal .vide, #journal .journal-ligne');
        const journal = bridge.lastAnswer('read_journal');
        if ('ok' in journal && journal.ok.length > 0) {
          const badges = await page.$$eval('.journal-badge', (els) => els.map((e) => e.textContent));
          assert.deepEqual(badges, journal.ok.map((e) => e.kind).reverse());
        } else {
          assert.equal(await text(page, '#journal'), 'Le journal est vide.');
          if ('err' in journal) assert.ok((await errorsShown(page)).includes(`✗ ${journal.err}`));
        }
      });
    });
  });

  // Runs as soon as the bridge serves the commands of the flow; skipped with a note until then.
  test('Ranger, Restaurer, Purger and the Journal through the real backend', async (t) => {
    await withBridge(seededSandbox(), async (bridge, box) => {
      const probe = await bridge.handle('plan_rule', { ruleId: 'regle.absente' });
      const missing = ['list_quarantine', 'restore_op', 'purge_op', 'read_journal'];
      const answers = [probe];
      for (const cmd of missing) answers.push(await bridge.handle(cmd, cmd.endsWith('_op') ? { operationId: 'op-0-0-0' } : {}));
      const notServed = answers.find((a) => 'err' in a && a.err.startsWith('commande non disponible'));
      if (notServed) {
        t.skip(`pas encore servi par le pont : ${notServed.err}`);
        return;
      }
      await withPage(env, bridge, {}, async (page) => {
        await firstTour(page);
        const selected = (await cards(page)).filter((c) => c.selected).map((c) => c.id).sort();
        assert.deepEqual(selected, ['confidentialite.rapports', 'systeme.fichiers-temp']);
        await page.click('#ranger');
        await page.click('#dialogue-confirmer');
        await page.waitForFunction(() => document.getElementById('statut-texte').textContent.includes('rangée(s)'));
        assert.deepEqual((await statusHistory(page)).at(-1), {
          texte: '✓ 2 trace(s) rangée(s), tout est dans la Quarantaine.',
          style: 'plain',
        });
        assert.deepEqual(fs.readdirSync(box.temp), []);
        assert.deepEqual(fs.readdirSync(box.reports), []);

        await page.click('.onglet[data-vue="quarantaine"]');
        await page.waitForFunction(() => document.querySelectorAll('#operations .operation').length === 2);
        const ops = bridge.lastAnswer('list_quarantine').ok;
        const shown = await page.$$eval('.operation-detail', (els) => els.map((e) => e.textContent));
        assert.deepEqual(shown, ops.map((o) => `${o.en_quarantaine}/${o.total} élément(s) · ${size(o.bytes)} · ${o.operation_id}`));
        const temp = ops.find((o) => o.rule_id === 'systeme.fichiers-temp');
        const reports = ops.find((o) => o.rule_id === 'confidentialite.rapports');

        await page.click(`.operation[data-op="${temp.operation_id}"] [data-geste="restaurer"]`);
        await page.waitForFunction(() => document.getElementById('statut-texte').textContent.startsWith('✓ 2 restauré(s)'));
        assert.deepEqual(fs.readdirSync(box.temp).sort(), ['a.tmp', 'b.tmp']);

        await page.click(`.operation[data-op="${reports.operation_id}"] [data-geste="purger"]`);
        await page.click('#dialogue-confirmer');
        await page.waitForFunction(() => document.getElementById('statut-texte').textContent === '✓ 1 élément(s) purgé(s) définitivement.');
        await page.waitForFunction(() => document.querySelectorAll('#operations .operation').length === 1);

        await page.click('.onglet[data-vue="journal"]');
        await page.waitForSelector('.journal-ligne');
        const badges = await page.$$eval('.journal-badge', (els) => els.map((e) => e.textContent));
        assert.equal(badges[0], 'purge');
        for (const kind of ['restore', 'quarantine', 'plan', 'scan']) assert.ok(badges.includes(kind), kind);
      });
    });
  });
});
