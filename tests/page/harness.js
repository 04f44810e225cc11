// Shared set-up of the page tests: Debian's Chromium driven by playwright-core, the page served
// under the window's security policy, and `window.quorvane.invoke` wired to a backend in Node
// (the real command bridge or the mock).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './server.js';

export const CHROMIUM = '/usr/bin/chromium';
export const ARTIFACTS = fileURLToPath(new URL('./artifacts/', import.meta.url));

// Chromium creates a new empty profile folder for every launch (`--user-data-dir`).
export const BROWSER_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Set by run.js: the address of the one browser that every test file of the run shares.
export const SHARED_BROWSER_VARIABLE = 'QUORVANE_PAGE_BROWSER';

// One server per test file, and the run's shared browser (a browser of its own when the file is
// run alone with `node --test FILE`).
export async function startBrowser() {
  const shared = process.env[SHARED_BROWSER_VARIABLE];
  const browser = shared
    ? await chromium.connect(shared)
    : await chromium.launch({ executablePath: CHROMIUM, headless: true, args: BROWSER_ARGS });
  const server = await startServer();
  return {
    browser,
    url: server.url,
    async close() {
      // On a shared browser this only drops this file's connection and contexts.
      await browser.close();
      await server.close();
    },
  };
}

// What the window's shell offers the page: one frozen object whose invoke returns a Promise
// resolved with the answer or rejected with an Error carrying the error text. The status bar's
// successive messages are recorded so that a message replaced quickly can still be checked.
function shellScript() {
  const invoke = (command, args) =>
    window
      .__quorvaneChannel(command, args ?? {}).then((answer) => {
      if (answer && Object.hasOwn(answer, 'ok')) return answer.ok;
      if (answer && Object.hasOwn(answer, 'unhandled')) throw new Error(`command ${answer.unhandled} not found`);
      throw new Error(answer && typeof answer.err === 'string' ? answer.err : 'réponse illisible');
    });
  Object.defineProperty(window, 'quorvane', {
    value: Object.freeze({ invoke }),
    writable: false,
    configurable: false,
  });

  window.__statuts = [];
  document.addEventListener('DOMContentLoaded', () => {
    const bar = document.getElementById('statut');
    const text = document.getElementById('statut-texte');
    if (!bar || !text) return;
    const note = () => {
      const last = window.__statuts[window.__statuts.length - 1];
      const now = { texte: text.textContent, style: bar.dataset.style };
      if (!last || last.texte !== now.texte || last.style !== now.style) window.__statuts.push(now);
    };
    note();
    new MutationObserver(note).observe(bar, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
    });
  });
}

const CLOCK_START = Date.UTC(2026, 0, 15, 9, 0, 0);

// Opens the page on a backend (anything with `handle(cmd, args)`). Motion is reduced unless the
// test asks otherwise: the page behaves the same and its idle animations cost nothing. Its timers run on a
// paused clock that the test moves forward, so the welcome and scan timings are exact and cost
// no real time.
export async function openPage(env, backend, { viewport = { width: 1040, height: 720 }, reducedMotion = 'reduce' } = {}) {
  const context = await env.browser.newContext({ viewport, reducedMotion, locale: 'fr-FR' });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`erreur de script : ${e.message}`));
  page.on('console', (m) => {
    // Failed loads are reported below with their address.
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) {
      problems.push(`console : ${m.text()}`);
    }
  });
  page.on('response', (r) => {
    if (r.status() >= 400 && !r.url().endsWith('/favicon.ico')) problems.push(`${r.status()} ${r.url()}`);
  });
  page.on('requestfailed', (r) => problems.push(`échec ${r.url()}`));
  await page.exposeFunction('__quorvaneChannel', (cmd, args) => backend.handle(cmd, args));
  await page.addInitScript(shellScript);
  await page.clock.install({ time: CLOCK_START });
  await page.goto(env.url);
  // From here the page's time only moves when the test moves it.
  await page.clock.pauseAt(CLOCK_START + 60_000);
  return { page, context, problems, close: () => context.close() };
}

export async function status(page) {
  return page.evaluate(() => ({
    texte: document.getElementById('statut-texte').textContent,
    style: document.getElementById('statut').dataset.style,
  }));
}

export const statusHistory = (page) => page.evaluate(() => window.__statuts.slice());

// Moves the page's clock forward in steps until `ready()` holds, letting backend answers in
// between. Fails after `limit` steps.
export async function advanceUntil(page, { step, limit }, ready) {
  for (let i = 0; i < limit; i += 1) {
    if (await ready()) return;
    await page.clock.runFor(step);
  }
  throw new Error('la page n’a pas atteint l’état attendu');
}

// Presses "Faire un premier tour" (unless already pressed) and waits until the scan moment is over.
export async function firstTour(page, { press = true } = {}) {
  if (press) await page.click('#premier-tour');
  await advanceUntil(page, { step: 1000, limit: 40 }, async () =>
    page.evaluate(
      () =>
        !document.getElementById('accueil') &&
        document.getElementById('scan').hidden &&
        document.getElementById('statut-texte').textContent.startsWith('✓ Premier tour terminé.'),
    ),
  );
}

export async function setPosture(page, posture) {
  await page.click(`.posture-choix[data-posture="${posture}"]`);
}

// Trace cards as the user sees them, in list order.
export async function cards(page) {
  return page.$$eval('#traces .trace', (els) =>
    els.map((el) => ({
      id: el.dataset.id,
      name: el.querySelector('.trace-nom').textContent,
      explication: el.querySelector('.trace-explication').textContent,
      chiffre: el.querySelector('.chiffre-grand').textContent.trim(),
      sous: el.querySelector('.chiffre-petit').textContent.trim(),
      selected: el.querySelector('.case').getAttribute('aria-checked') === 'true',
      disabled: el.querySelector('.case').disabled,
      dimmed: el.classList.contains('inactive'),
      icon: [...el.querySelector('.trace-icone').classList].find((c) => c.startsWith('ic-')).slice(3),
      ligne: el.querySelector('.trace-ligne').textContent.replace(/\s+/g, ' ').trim(),
    })),
  );
}

export const text = (page, selector) =>
  page.$eval(selector, (el) => el.textContent.replace(/\s+/g, ' ').trim());

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
}

// Waits (in real time) until `predicate()` holds; for answers that come from another process.
export async function eventually(predicate, { timeout = 5000 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error('délai dépassé en attendant une condition');
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Runs `fn(page, opened)` on a fresh page and then checks that the page raised no script error
// and loaded every asset it asked for.
export async function withPage(env, backend, options, fn) {
  const opened = await openPage(env, backend, options);
  try {
    await fn(opened.page, opened);
    if (opened.problems.length > 0) throw new Error(`problèmes sur la page :\n${opened.problems.join('\n')}`);
  } finally {
    await opened.close();
  }
}
