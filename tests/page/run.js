// Runs every page test file under `node --test` against one Chromium for the whole run: the
// browser is started here once and each test file connects to it (a new context per test). Two
// files at a time: more only makes the pages wait on each other (measured on an 8-core machine).
// Under scripts/test (QUORVANE_TEST_REPORTS set) the run is written as TAP, on the terminal and to
// page.tap in that folder, from which the test command lists skipped tests.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { CHROMIUM, BROWSER_ARGS, SHARED_BROWSER_VARIABLE } from './harness.js';

const here = fileURLToPath(new URL('.', import.meta.url));
const server = await chromium.launchServer({ executablePath: CHROMIUM, headless: true, args: BROWSER_ARGS });
const started = Date.now();
const reports = process.env.QUORVANE_TEST_REPORTS;
const reporters = reports
  ? [
      '--test-reporter=tap',
      '--test-reporter-destination=stdout',
      '--test-reporter=tap',
      `--test-reporter-destination=${path.join(reports, 'page.tap')}`,
    ]
  : [];
const code = await new Promise((resolve) => {
  const child = spawn(process.execPath, ['--test', '--test-concurrency=2', ...reporters, ...process.argv.slice(2), here], {
    stdio: 'inherit',
    env: { ...process.env, [SHARED_BROWSER_VARIABLE]: server.wsEndpoint() },
  });
  child.on('exit', (status, signal) => resolve(status ?? (signal ? 1 : 0)));
});
await server.close();
console.log(`# page tests: ${((Date.now() - started) / 1000).toFixed(1)} s`);
process.exit(code);
