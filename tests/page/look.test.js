// Layout at the window's default and minimum sizes and the widths between, with the tests' own
// catalogue and with the starter one; reduced motion, keyboard focus, and the screenshots
// (tests/page/artifacts/) that a person looks at after a change of style: these walk every screen
// on the real command bridge, in a sandbox with operations to show.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startBrowser, withPage, firstTour, screenshot, setPosture, eventually } from './harness.js';
import { MockBackend } from './mock-backend.js';
import { requireBridge, withRealPage, withStarterPage } from './bridge.js';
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

// What is wrong with the layout of the bars and the Explorer as drawn: a part that leaves its
// container across (or down, outside a scrolling one), a box whose content is wider or taller
// than itself (cut or spilling), and sibling boxes that overlap. Boxes of `display: contents`
// count as their children; inline runs of text are only checked for staying inside.
function layoutFaults() {
  const faults = [];
  const label = (el) => (el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}${[...el.classList].map((c) => `.${c}`).join('')}`);
  const shown = (el) => {
    const b = el.getBoundingClientRect();
    return b.width > 0 && b.height > 0;
  };
  const contents = (el) => getComputedStyle(el).display === 'contents';
  const holder = (el) => {
    let p = el.parentElement;
    while (p && contents(p)) p = p.parentElement;
    return p;
  };
  const boxes = (el) => [...el.children].flatMap((c) => (contents(c) ? boxes(c) : [c]));
  const scrolls = (el) => /auto|scroll/.test(getComputedStyle(el).overflowY);
  const outOfFlow = (el) => /absolute|fixed/.test(getComputedStyle(el).position);
  const parts = document.querySelectorAll('.barre-haut *, #vue-explorer *, #statut *');
  for (const el of parts) {
    if (contents(el) || !shown(el)) continue;
    const b = el.getBoundingClientRect();
    const p = holder(el);
    const pb = p.getBoundingClientRect();
    if (b.left < pb.left - 0.5 || b.right > pb.right + 0.5) {
      faults.push(`${label(el)} leaves ${label(p)} across: ${b.left}-${b.right} in ${pb.left}-${pb.right}`);
    }
    if (!scrolls(p) && (b.top < pb.top - 0.5 || b.bottom > pb.bottom + 0.5)) {
      faults.push(`${label(el)} leaves ${label(p)} down: ${b.top}-${b.bottom} in ${pb.top}-${pb.bottom}`);
    }
    if (getComputedStyle(el).display === 'inline') continue;
    if (el.scrollWidth > el.clientWidth + 1) faults.push(`${label(el)} is ${el.clientWidth} px wide for ${el.scrollWidth} px of content`);
    if (!scrolls(el) && el.scrollHeight > el.clientHeight + 1) {
      faults.push(`${label(el)} is ${el.clientHeight} px high for ${el.scrollHeight} px of content`);
    }
    const kids = boxes(el).filter((k) => shown(k) && !outOfFlow(k) && getComputedStyle(k).display !== 'inline');
    for (let i = 0; i < kids.length; i += 1) {
      const a = kids[i].getBoundingClientRect();
      for (const other of kids.slice(i + 1)) {
        const o = other.getBoundingClientRect();
        const across = Math.min(a.right, o.right) - Math.max(a.left, o.left);
        const down = Math.min(a.bottom, o.bottom) - Math.max(a.top, o.top);
        if (across > 0.5 && down > 0.5) faults.push(`${label(kids[i])} and ${label(other)} overlap in ${label(el)}`);
      }
    }
  }
  return faults;
}

// The Explorer after the first tour at the page's current size: the page never scrolls, the
// views fill the space between the two bars, the univers are a column from 780 px and a wrapping
// row below, the banners stand side by side from 1180 px, and nothing is cut or overlaps. In one
// column and from 1040 px the first trace shows whole above the action bar without scrolling.
async function checkExplorer(page, viewport) {
  const at = `${viewport.width} × ${viewport.height}`;
  const sizes = await page.evaluate(() => ({
    scroll: document.scrollingElement.scrollHeight,
    vue: document.getElementById('vue-explorer').getBoundingClientRect().height,
    top: document.querySelector('.barre-haut').getBoundingClientRect().height,
    bottom: document.getElementById('statut').getBoundingClientRect().height,
  }));
  assert.deepEqual(sizes, { scroll: viewport.height, vue: viewport.height - 55 - 34, top: 55, bottom: 34 }, at);

  const univers = await box(page, '#univers');
  const traces = await box(page, '.zone-traces');
  if (viewport.width >= 780) {
    assert.equal(univers.width, 270, at);
    assert.ok(traces.left >= univers.right, `${at}: univers column on the left`);
  } else {
    assert.ok(traces.top >= univers.bottom, `${at}: univers row above the traces`);
    const rows = new Set(await page.$$eval('.univers-entree', (els) => els.map((e) => Math.round(e.getBoundingClientRect().top))));
    assert.ok(rows.size > 1, `${at}: the univers row wraps`);
  }
  const blindage = await box(page, '.bandeau-blindage');
  const sessions = await box(page, '.bandeau-sessions');
  if (viewport.width >= 1180) {
    assert.ok(sessions.top === blindage.top && sessions.left >= blindage.right, `${at}: banners side by side`);
  } else {
    assert.ok(sessions.top >= blindage.bottom, `${at}: banners one under the other`);
  }
  assert.deepEqual(await page.evaluate(layoutFaults), [], at);

  if (viewport.width < 780 || viewport.width >= 1040) {
    const first = await box(page, '#traces .trace');
    const action = await box(page, '#barre-action');
    assert.equal(await page.isVisible('#barre-action'), true, at);
    assert.ok(first.bottom <= action.top, `${at}: first card ${first.top}-${first.bottom}, action bar at ${action.top}`);
  }
}

// The catalogues the Explorer is laid out with: the tests' own, and the starter catalogue on the
// traces that the run script's sandbox plants, whose longer texts wrap sooner.
const CATALOGUES = [
  { name: "the tests' catalogue", tag: 'essai', open: (viewport, fn) => withRealPage(env, { viewport }, fn) },
  { name: 'the starter catalogue', tag: 'depart', open: (viewport, fn) => withStarterPage(env, { viewport }, fn) },
];
const WIDTHS = [720, 780, 800, 1040, 1280];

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
  { width: 800, height: 720 },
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

        await checkExplorer(page, viewport);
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

  for (const { name, tag, open } of CATALOGUES) {
    test(`the Explorer fits at every width from the minimum size up, with ${name}`, async () => {
      await open({ width: 720, height: 560 }, async (page) => {
        await firstTour(page);
        await page.clock.runFor(1000);
        // Expert shows every trace, with its badges.
        for (const posture of ['standard', 'expert']) {
          await setPosture(page, posture);
          for (const height of [560, 720]) {
            for (const width of WIDTHS) {
              await page.setViewportSize({ width, height });
              await checkExplorer(page, { width, height });
              if (posture === 'standard') await screenshot(page, `${tag}-${width}x${height}-explorer`);
            }
          }
        }
      });
    });
  }

  test('the top bar holds its four parts in one row inside the window at every width from 780 px', async () => {
    for (const width of [780, 800, 850, 886, 887, 900, 919, 920, 1000, 1040, 1180, 1600]) {
      await withPage(env, richBackend(), { viewport: { width, height: 720 } }, async (page) => {
        const bar = await page.$eval('.barre-haut', (el) => ({ scroll: el.scrollWidth, client: el.clientWidth }));
        assert.ok(bar.scroll <= bar.client, `${width} px: the bar's content is ${bar.scroll} px wide`);
        const parts = [];
        for (const part of ['.marque', '.onglets', '.posture', '.hors-ligne']) parts.push(await box(page, part));
        for (let i = 1; i < parts.length; i += 1) assert.ok(parts[i].left >= parts[i - 1].right, `${width} px: one row, in order`);
        assert.ok(parts.at(-1).right <= width, `${width} px: the offline label ends at ${parts.at(-1).right}`);
        for (const b of parts) assert.ok(b.top >= 0 && b.bottom <= 55, `${width} px: inside the bar`);
        // The offline label stays on one line from 780 px up.
        assert.ok((await box(page, '.hors-ligne')).height < 20, `${width} px: the label wraps`);
      });
    }
  });

  test('selection box: an empty outline at rest, the gold tick when selected', async () => {
    await withPage(env, richBackend(), {}, async (page) => {
      await firstTour(page);
      await setPosture(page, 'expert');
      const look = (id) =>
        page.$eval(`.trace[data-id="${id}"] .case`, (el) => {
          const outline = getComputedStyle(el, '::before');
          const tick = getComputedStyle(el.querySelector('.icone'));
          return {
            outline: `${outline.borderTopStyle} ${outline.borderTopWidth} ${outline.borderTopColor}`,
            tick: tick.visibility,
            tickColour: tick.backgroundColor,
          };
        });
      const boxes = await page.$$eval('#traces .trace .case', (els) =>
        els.map((e) => [e.closest('.trace').dataset.id, e.getAttribute('aria-checked'), e.disabled]),
      );
      const on = boxes.find(([, checked]) => checked === 'true')[0];
      const off = boxes.find(([, checked, disabled]) => checked === 'false' && !disabled)[0];
      assert.deepEqual(await look(off), { outline: 'solid 2px rgb(151, 157, 171)', tick: 'hidden', tickColour: 'rgb(151, 157, 171)' });
      assert.deepEqual(await look(on), { outline: 'solid 2px rgb(230, 179, 78)', tick: 'visible', tickColour: 'rgb(230, 179, 78)' });
      // The two states differ on screen, not only in the markup.
      const unselected = await page.locator(`.trace[data-id="${off}"] .case`).screenshot();
      await page.click(`.trace[data-id="${off}"] .case`);
      await page.mouse.move(0, 0);
      await page.clock.runFor(500);
      assert.deepEqual(await look(off), await look(on));
      assert.notDeepEqual(await page.locator(`.trace[data-id="${off}"] .case`).screenshot(), unselected);
    });
  });

  test('gold and watch tints come from the tokens: changing a token re-tints every rule', async () => {
    await withPage(env, richBackend(), {}, async (page) => {
      const found = await page.evaluate(() => {
        // The literal colours of the gold, watch and caution families, as the sheets serialize them.
        const family = /rgba?\(\s*(230|226|224|244|200),\s*(179|180|138|208|146),\s*(78|92|106|122|49)\b|#(e6b34e|e2b45c|e08a6a|f4d07a|c89231)\b/i;
        const literal = [];
        let glow = 0;
        const walk = (rules) => {
          for (const rule of rules) {
            if (rule.cssRules) walk(rule.cssRules);
            if (!rule.style) continue;
            const text = rule.style.cssText;
            if (text.includes('var(--border-glow)')) glow += 1;
            if (rule.selectorText !== ':root' && family.test(text)) literal.push(`${rule.selectorText} { ${text} }`);
          }
        };
        for (const sheet of document.styleSheets) walk(sheet.cssRules);
        return { literal, glow };
      });
      assert.deepEqual(found.literal, []);
      assert.ok(found.glow >= 3, 'the gold-tinted borders use --border-glow');

      await firstTour(page);
      const tints = () =>
        page.evaluate(() => ({
          choisi: getComputedStyle(document.querySelector('.univers-entree.choisi')).borderTopColor,
          blindage: getComputedStyle(document.querySelector('.bandeau-blindage')).borderTopColor,
          eyebrow: getComputedStyle(document.querySelector('.sourcil')).color,
        }));
      const before = await tints();
      await page.evaluate(() => {
        document.documentElement.style.setProperty('--gold', '#00ff00');
        document.documentElement.style.setProperty('--border-glow', '#0000ff');
      });
      const after = await tints();
      assert.match(after.choisi, /^(rgba\(0, 0, 255, 0\.4\)|color\(srgb 0 0 1 \/ 0\.4\))$/);
      assert.match(after.blindage, /^(rgba\(0, 0, 255, 0\.38\)|color\(srgb 0 0 1 \/ 0\.38\))$/);
      assert.equal(after.eyebrow, 'rgb(0, 255, 0)');
      assert.notDeepEqual(after, before);
    });
  });

  test('wide windows put the two banners side by side', async () => {
    await withPage(env, richBackend(), { viewport: { width: 1280, height: 800 } }, async (page) => {
      await firstTour(page);
      const blindage = await box(page, '.bandeau-blindage');
      const sessions = await box(page, '.bandeau-sessions');
      assert.equal(sessions.top, blindage.top);
      assert.ok(sessions.left >= blindage.right);
    });
  });

  // The logos float by 10 px on a sine ease (6 s on the welcome screen, 4 s on the scan moment),
  // moved a step at a time by a timer: the page is drawn only when a logo lands on a new step.
  test('with reduced motion the logos do not float; otherwise they do, a step at a time', async () => {
    const lift = (page, selector) =>
      page.$eval(selector, (e) => {
        const m = /translateY\((-?[\d.]+)px\)/.exec(e.style.transform);
        return m ? -Number(m[1]) || 0 : 0;
      });
    // A logo's height every 100 ms over two cycles.
    const sample = async (page, selector, period) => {
      const heights = [];
      for (let t = 0; t <= 2 * period; t += 100) {
        heights.push(await lift(page, selector));
        await page.clock.runFor(100);
      }
      return heights;
    };
    // Checks the float whatever its phase: steps of 2 px between 0 and 10, 10 changes a cycle, the
    // top reached once a period and held longest, as on a sine.
    const floats = (heights, period, topSamples) => {
      const seen = heights.join(' ');
      assert.deepEqual(new Set(heights), new Set([0, 2, 4, 6, 8, 10]), seen);
      for (let i = 1; i < heights.length; i += 1) assert.ok(Math.abs(heights[i] - heights[i - 1]) <= 2, seen);
      const changes = heights.filter((h, i) => i > 0 && h !== heights[i - 1]).length;
      assert.ok(changes >= 19 && changes <= 21, `${changes} changes: ${seen}`);
      const tops = heights.map((h, i) => (h === 10 && heights[i - 1] !== 10 && i > 0 ? i : -1)).filter((i) => i >= 0);
      assert.ok(tops.length >= 1 && tops.length <= 2, seen);
      if (tops.length === 2) assert.ok(Math.abs(tops[1] - tops[0] - period / 100) <= 1, seen);
      const run = heights.slice(tops[0]).findIndex((h) => h !== 10);
      assert.ok(run === -1 || Math.abs(run - topSamples) <= 1, `top held ${run} samples: ${seen}`);
    };
    for (const [reducedMotion, floating] of [['reduce', false], ['no-preference', true]]) {
      const backend = richBackend();
      // The scan moment lasts as long as the scan: its answer is held back while the logo is watched.
      const releaseScan = backend.hold('scan_all');
      await withPage(env, backend, { reducedMotion }, async (page) => {
        const names = await page.$$eval('.quorvane-xl, .quorvane-scan', (els) => els.map((e) => getComputedStyle(e).animationName));
        assert.deepEqual(names, ['none', 'none'], 'no animation: it would redraw the window 60 times a second');
        await page.clock.runFor(50);
        const welcome = await sample(page, '.quorvane-xl', 6000);
        if (!floating) {
          assert.deepEqual(new Set(welcome), new Set([0]));
          await page.click('#premier-tour');
          assert.equal(await page.$eval('.scan-ligne', (e) => getComputedStyle(e).animationName), 'none');
          await page.clock.runFor(1000);
          assert.equal(await lift(page, '.quorvane-scan'), 0);
          releaseScan();
          return;
        }
        // 6 s a cycle; above 9 px for 1.2 s.
        floats(welcome, 6000, 12);
        // The scan moment's logo: 4 s a cycle, only while it is shown.
        assert.equal(await lift(page, '.quorvane-scan'), 0);
        await page.click('#premier-tour');
        await page.clock.runFor(20);
        floats(await sample(page, '.quorvane-scan', 4000), 4000, 8);
        releaseScan();
        await firstTour(page, { press: false });
        // Hidden, it rests: the page learns it from its next drawing.
        await eventually(async () => (await lift(page, '.quorvane-scan')) === 0);
        assert.equal(await page.locator('.quorvane-xl').count(), 0);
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
