// Talks to the real command bridge: one JSON request line in, one answer line out, in order.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

export const BRIDGE =
  process.env.QUORVANE_BRIDGE ||
  fileURLToPath(new URL('../../build/bin/quorvane-bridge', import.meta.url));

export function bridgeAvailable() {
  try {
    fs.accessSync(BRIDGE, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

// A sandbox of temporary folders for one bridge process; rules are written into
// `<root>/rules/windows/` as given (file name -> text).
export function makeSandbox(rules = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-'));
  const dirs = {};
  for (const name of ['local', 'temp', 'rules/windows', 'state', 'config', 'data', 'cache']) {
    dirs[name] = path.join(root, name);
    fs.mkdirSync(dirs[name], { recursive: true });
  }
  for (const [file, text] of Object.entries(rules)) {
    fs.writeFileSync(path.join(dirs['rules/windows'], file), text);
  }
  const env = {
    PATH: process.env.PATH ?? '/usr/bin:/bin',
    HOME: root,
    LOCALAPPDATA: dirs.local,
    TEMP: dirs.temp,
    TMP: dirs.temp,
    QUORVANE_RULES_DIR: path.join(root, 'rules'),
    QUORVANE_REGISTRY: path.join(dirs.state, 'registry.db'),
    XDG_STATE_HOME: dirs.state,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
  };
  return { root, dirs, env, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

export class Bridge {
  constructor(env) {
    this.calls = [];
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

  // Answers {ok}, {err} or {unhandled}, exactly as the bridge wrote it.
  handle(cmd, args) {
    this.calls.push({ cmd, args });
    return new Promise((resolve, reject) => {
      this.waiting.push({ resolve, reject });
      this.child.stdin.write(JSON.stringify({ cmd, args: args ?? {} }) + '\n');
    });
  }

  async close() {
    this.child.stdin.end();
    await this.exited;
  }
}
