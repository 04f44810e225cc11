// Talks to the real command bridge: one JSON request line in, one answer line out, in order.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { withPage } from './harness.js';
import { makeSandbox } from './sandbox.js';

export const BRIDGE =
  process.env.QUORVANE_BRIDGE ||
  fileURLToPath(new URL('../../build/bin/quorvane-bridge', import.meta.url));

// The seeder of the run script's sandbox, built beside the bridge.
export const SEED = process.env.QUORVANE_SEED || path.join(path.dirname(BRIDGE), 'quorvane-seed');

// The starter catalogue as it stands in the checkout.
export const STARTER_RULES = fileURLToPath(new URL('../../rules/', import.meta.url));

export function requireBridge() {
  for (const program of [BRIDGE, SEED]) {
    try {
      fs.accessSync(program, fs.constants.X_OK);
    } catch {
      throw new Error(`programme introuvable : ${program} (construisez d'abord le projet)`);
    }
  }
}

export class Bridge {
  constructor(env) {
    this.calls = [];
    this.answers = [];
    this.waiting = [];
    this.child = spawn(BRIDGE, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    this.child.on('exit', () => {
      for (const w of this.waiting.splice(0)) w.reject(new Error('le pont de commandes s\'est arrêté'));
    });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const w = this.waiting.shift();
      if (!w) return;
      try {
        w.resolve(JSON.parse(line));
      } catch (e) {
        w.reject(e);
      }
    });
  }

  // Answers {ok}, {err} or {unhandled}, exactly as the bridge wrote it; every call and answer is
  // kept, so a test can hold the page to what the bridge said.
  async handle(cmd, args) {
    this.calls.push({ cmd, args });
    const answer = await new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.child.stdin.write(JSON.stringify({ cmd, args: args ?? {} }) + '\n');
    });
    this.answers.push({ cmd, args, answer });
    return answer;
  }

  // For a test's own set-up: the answer of a command that must succeed.
  async ok(cmd, args) {
    const answer = await this.handle(cmd, args);
    if (!('ok' in answer)) throw new Error(`${cmd} : ${JSON.stringify(answer)}`);
    return answer.ok;
  }

  lastAnswer(cmd) {
    return this.answers.filter((a) => a.cmd === cmd).at(-1)?.answer;
  }

  count(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  async close() {
    this.child.stdin.end();
    await this.exited;
  }
}

// A page on a fresh sandbox and its own bridge. `prepare(bridge, box)` runs before the page
// opens (to lay out quarantine operations, for example); the test gets (page, bridge, box).
export async function withRealPage(env, { sandbox = {}, prepare, ...options } = {}, fn) {
  const box = makeSandbox(sandbox);
  const bridge = new Bridge(box.env);
  try {
    if (prepare) await prepare(bridge, box);
    await withPage(env, bridge, options, (page) => fn(page, bridge, box));
  } finally {
    await bridge.close();
    box.remove();
  }
}

// A page on the starter catalogue and the sample traces that the run script's sandbox plants for
// it, in a temporary folder: the Explorer as a newcomer first sees it.
export async function withStarterPage(env, options, fn) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-starter-'));
  let bridge;
  try {
    execFileSync(SEED, [root], { stdio: ['ignore', 'ignore', 'inherit'] });
    const seeded = Object.fromEntries(
      execFileSync(SEED, ['--env', root], { encoding: 'utf8' })
        .trim()
        .split('\n')
        .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
    );
    bridge = new Bridge({
      ...seeded,
      LANG: 'C.UTF-8',
      HOME: seeded.USERPROFILE,
      XDG_CACHE_HOME: path.join(root, 'cache'),
      QUORVANE_RULES_DIR: STARTER_RULES,
    });
    await withPage(env, bridge, options, (page) => fn(page, bridge));
  } finally {
    await bridge?.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
}
