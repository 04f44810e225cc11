// Layout at the window's default and minimum sizes, reduced motion, keyboard focus, and the
// screenshots (tests/page/artifacts/) that a person looks at after a change of style: these walk
// every screen on the real command bridge, in a sandbox with operations to show.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startBrowser, withPage, firstTour, screenshot, setPosture } from './harness.js';
import { MockBackend } from './mock-backend.js';
import { requireBridge, withRealPage } from './bridge.js';
import { catalogue } from './catalogue.js';
import { interrupt } from './sandbox.js';
import { UI_DIR } from './server.js';

let env;
before(async () => {
  requireBridge();
  env = await startBrowser();
});
after(() => env?.close());

const box = (page, selector) => page.$eval(selector, (el) => el.getBoundingClientRect().toJSON());

// The mock's catalogue, for layout checks that need nothing from the backend.
const richBackend = () => new MockBackend(catalogue());

// A sandbox with an interrupted operation and a finished one, so every view has something to show.
async function withOperations(bridge) {
  for (const ruleId of ['confidentialite.telemetrie', 'confidentialite.run-mru']) {
    const plan = await bridge.ok('plan_rule', { ruleId });
    const done = await bridge.ok('quarantine_plan', { operationId: plan.operation_id });
    if (ruleId === 'confidentialite.telemetrie') interrupt(done.op_dir);
  }
}

const SIZES = [
  { width: 1040, height: 720 },
  { width: 720, height: 560 },
];

describe('look', { concurrency: 2 }, () => {
  for (const viewport of SIZES) {
    test(`screens at ${viewport.width} × ${viewport.height}`, async () => {
      const tag = `${viewport.width}x${viewport.height}`;
      await withRealPage(env, { viewport, prepare: withOperations }, async (page) => {
        await screenshot(page, `${tag}-1-accueil`);
        await page.click('#premier-tour');
        await page.clock.runFor(1900);
        await screenshot(page, `${tag}-2-scan`);
        await firstTour(page, { press: false });
        await page.clock.runFor(1000);
        await screenshot(page, `${tag}-3-explorer`);

        // The page itself never scrolls; views fill the space between the two bars.
        const sizes = await page.evaluate(() => ({
          scroll: document.scrollingElement.scrollHeight,
          inner: innerHeight,
          vue: document.getElementById('vue-explorer').getBoundingClientRect().height,
          top: document.querySelector('.barre-haut').getBoundingClientRect().height,
          bottom: document.getElementById('statut').getBoundingClientRect().height,
        }));
        assert.equal(sizes.scroll, viewport.height);
        assert.equal(sizes.top, 55);
        assert.equal(sizes.bottom, 34);
        assert.equal(sizes.vue, viewport.height - 55 - 34);

        const univers = await box(page, '#univers');
        const traces = await box(page, '.zone-traces');
        const blindage = await box(page, '.bandeau-blindage');
        const sessions = await box(page, '.bandeau-sessions');
        assert.ok(sessions.top >= blindage.bottom, 'banners one under the other below 1180 px');
        if (viewport.width >= 780) {
          assert.equal(univers.width, 270);
          assert.ok(traces.left >= univers.right, 'univers column on the left');
        } else {
          assert.ok(traces.top >= univers.bottom, 'univers row above the traces');
          const rows = new Set(await page.$$eval('.univers-entree', (els) => els.map((e) => Math.round(e.getBoundingClientRect().top))));
          assert.ok(rows.size > 1, 'the univers row wraps');
        }
        // The top bar keeps its four parts inside the window.
        for (const part of ['.marque', '.onglets', '.posture', '.hors-ligne']) {
          const b = await box(page, part);
          assert.ok(b.width > 0 && b.right <= viewport.width, `${part} visible`);
        }

        await setPosture(page, 'expert');
        await page.click('.trace[data-id="systeme.recycle-bin"] .trace-nom');
        await page.click('.trace[data-id="systeme.recycle-bin"] .case');
        await page.$eval('.trace[data-id="systeme.recycle-bin"]', (el) => el.scrollIntoView());
        await page.clock.runFor(500);
        await screenshot(page, `${tag}-4-fiche`);
        await page.click('#ranger');
        await screenshot(page, `${tag}-5-confirmation`);
        await page.click('#dialogue-annuler');

        await page.click('.onglet[data-vue="quarantaine"]');
        await page.waitForSelector('#operations .operation');
        await page.waitForSelector('.interrompue');
        await screenshot(page, `${tag}-6-quarantaine`);
        await page.click('.onglet[data-vue="journal"]');
        await page.waitForSelector('.journal-ligne');
        await screenshot(page, `${tag}-7-journal`);
        // One badge width for every kind word ("quarantine" the longest), so the texts line up.
        const badges = await page.$$eval('.journal-badge', (els) => els.map((e) => [e.textContent, e.getBoundingClientRect().width]));
        assert.ok(badges.some(([kind]) => kind === 'quarantine'));
        assert.equal(new Set(badges.map(([, width]) => width)).size, 1, JSON.stringify(badges));
      });
    });
  }

  test('wide windows put the two banners side by side', async () => {
    await withPage(env, richBackend(), { viewport: { width: 1280, height: 800 } }, async (page) => {
      await firstTour(page);
      const blindage = await box(page, '.bandeau-blindage');
      const sessions = await box(page, '.bandeau-sessions');
      assert.equal(sessions.top, blindage.top);
      assert.ok(sessions.left >= blindage.right);
    });
  });

  test('with reduced motion the logos do not float; otherwise they do', async () => {
    for (const [reducedMotion, floating] of [['reduce', false], ['no-preference', true]]) {
      await withPage(env, richBackend(), { reducedMotion }, async (page) => {
        const names = await page.$$eval('.quorvane-xl, .quorvane-scan', (els) => els.map((e) => getComputedStyle(e).animationName));
        assert.deepEqual(names, floating ? ['flotter', 'flotter'] : ['none', 'none']);
        if (!floating) {
          await page.click('#premier-tour');
          assert.equal(await page.$eval('.scan-ligne', (e) => getComputedStyle(e).animationName), 'none');
        }
      });
    }
  });

  test('keyboard focus shows a 2 px gold outline', async () => {
    await withPage(env, richBackend(), {}, async (page) => {
      await page.keyboard.press('Tab');
      const focused = await page.evaluate(() => {
        const el = document.activeElement;
        const s = getComputedStyle(el);
        return [el.id, s.outlineStyle, s.outlineWidth, s.outlineColor];
      });
      assert.deepEqual(focused, ['premier-tour', 'solid', '2px', 'rgb(230, 179, 78)']);
    });
  });

  test('the page holds no inline script and uses no browser dialog', () => {
    const html = fs.readFileSync(new URL('index.html', `file://${UI_DIR}`), 'utf8');
    assert.deepEqual(html.match(/<script\b[^>]*>/g), ['<script src="app.js" defer>']);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i);
    const js = fs.readFileSync(new URL('app.js', `file://${UI_DIR}`), 'utf8');
    assert.doesNotMatch(js, /\b(alert|confirm|prompt)\s*\(|localStorage|sessionStorage|document\.cookie|fetch\(|XMLHttpRequest/);
  });
});
