// A Windows-like profile in temporary folders for one bridge process, with a rule catalogue of
// the tests' own and real traces for it: files of several sizes under TEMP, a download carrying
// its Zone.Identifier mark, a Firefox cookie database, Run-box values in the registry stand-in,
// a trash entry. Also the probes that read these traces back (the tests compare what the page
// says with what happened on disk).
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const rule = (fields) =>
  JSON.stringify(
    {
      version: 1,
      os: ['windows'],
      risk: 'faible',
      requires_admin: false,
      restorable: true,
      explanation: 'Une explication.',
      ...fields,
    },
    null,
    2,
  );

export const RUN_MRU = 'Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\RunMRU';

// One rule for each kind of action, spread over the six univers; a few are hidden in Standard.
export const RULES = {
  'systeme.temp.json': rule({
    id: 'systeme.temp',
    name: 'Fichiers temporaires',
    category: 'systeme',
    explanation: 'Les fichiers que les programmes oublient dans le dossier temporaire.',
    recommended_frequency: 'hebdomadaire',
    action: { type: 'delete_files', targets: [{ path: '%TEMP%', recursive: true, exclude: ['*.lock'] }] },
  }),
  'systeme.corbeille.json': rule({
    id: 'systeme.recycle-bin',
    name: 'Corbeille',
    category: 'systeme',
    risk: 'eleve',
    restorable: false,
    enabled_by_default: false,
    explanation: 'Ce que vous avez déjà jeté.',
    action: { type: 'empty_recycle_bin' },
  }),
  'confidentialite.telechargements.json': rule({
    id: 'confidentialite.zone-identifier',
    name: 'Marques de provenance',
    category: 'confidentialite',
    explanation: "La marque qui note d'où vient chaque fichier téléchargé.",
    action: { type: 'remove_ads', targets: [{ path: '%USERPROFILE%\\Downloads', recursive: true }] },
  }),
  'confidentialite.executer.json': rule({
    id: 'confidentialite.run-mru',
    name: 'Commandes de la boîte Exécuter',
    category: 'confidentialite',
    explanation: 'Les commandes tapées dans la boîte Exécuter.',
    action: { type: 'delete_registry_values', keys: [{ hive: 'HKCU', path: RUN_MRU }] },
  }),
  'confidentialite.telemetrie.json': rule({
    id: 'confidentialite.telemetrie',
    name: 'Rapports de télémétrie',
    category: 'confidentialite',
    risk: 'eleve',
    enabled_by_default: false,
    explanation: 'Les rapports de diagnostic en attente d’envoi.',
    action: { type: 'delete_files', targets: [{ path: '%LOCALAPPDATA%\\Diagnostics', glob: '*.etl' }] },
  }),
  'navigateur.firefox-cache.json': rule({
    id: 'navigateur.firefox-cache',
    name: 'Cache de Firefox',
    category: 'navigateur',
    explanation: 'Les pages et images que Firefox garde pour afficher plus vite les sites déjà visités.',
    action: {
      type: 'delete_files',
      targets: [{ path: '%LOCALAPPDATA%\\Mozilla\\Firefox\\Profiles\\*\\cache2', recursive: true }],
    },
  }),
  'navigateur.firefox-cookies.json': rule({
    id: 'navigateur.firefox-cookies',
    name: 'Cookies de Firefox',
    category: 'navigateur',
    risk: 'moyen',
    peut_deconnecter: true,
    explanation: 'Les cookies qui vous gardent connecté à vos sites.',
    action: {
      type: 'sql_delete',
      targets: [{ path: '%APPDATA%\\Mozilla\\Firefox\\Profiles\\*\\cookies.sqlite', statements: ['DELETE FROM moz_cookies'] }],
    },
  }),
  'explorateur.miniatures.json': rule({
    id: 'explorateur.miniatures',
    name: 'Miniatures',
    category: 'explorateur',
    explanation: "Les aperçus d'images que l'Explorateur garde.",
    action: {
      type: 'delete_files',
      targets: [{ path: '%LOCALAPPDATA%\\Microsoft\\Windows\\Explorer', glob: 'thumbcache_*.db', recursive: false }],
    },
  }),
  'reseau.cache-dns.json': rule({
    id: 'reseau.cache-dns',
    name: 'Cache DNS',
    category: 'reseau',
    restorable: false,
    enabled_by_default: false,
    explanation: 'Les adresses des sites visités récemment.',
    action: { type: 'command', command: { windows: 'ipconfig /flushdns' } },
  }),
  'developpement.vscode-cache.json': rule({
    id: 'developpement.vscode-cache',
    name: 'Cache de VS Code',
    category: 'developpement',
    explanation: 'Les données en cache de l’éditeur de code.',
    action: { type: 'delete_files', targets: [{ path: '%APPDATA%\\Code\\Cache', recursive: true }] },
  }),
};

// Random content, so that "back byte for byte" means something.
const bytes = (n) => crypto.randomBytes(n);

export const ZONE_MARK = '[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://exemple.test/facture-2025.pdf\r\n';

// Traces planted for the catalogue above, relative to the profile folder, with their sizes.
const FILES = {
  'AppData/Local/Temp/setup-7f3a/extract/data.cab': 1_572_864,
  'AppData/Local/Temp/setup-7f3a/install.log': 20_480,
  'AppData/Local/Temp/brouillon~1.tmp': 700,
  'AppData/Local/Temp/vide.tmp': 0,
  'AppData/Local/Temp/session.lock': 12, // excluded by the rule: stays where it is
  'AppData/Local/Diagnostics/rapport-1.etl': 30_000,
  'AppData/Local/Diagnostics/rapport-2.etl': 11_000,
  'AppData/Local/Mozilla/Firefox/Profiles/ab12cd.default-release/cache2/entries/5F3A': 2_300_000,
  'AppData/Local/Mozilla/Firefox/Profiles/ab12cd.default-release/cache2/entries/9C01': 150_000,
  'AppData/Local/Mozilla/Firefox/Profiles/ab12cd.default-release/cache2/index': 4_096,
  'AppData/Local/Microsoft/Windows/Explorer/thumbcache_256.db': 307_200,
  'AppData/Local/Microsoft/Windows/Explorer/thumbcache_idx.db': 5_120,
  'Downloads/facture-2025.pdf': 48_213,
  'Downloads/notes.txt': 300, // no mark: not a trace
};

export const COOKIES_DB = 'AppData/Roaming/Mozilla/Firefox/Profiles/ab12cd.default-release/cookies.sqlite';

// Registry values of the Run box, as REG_SZ (UTF-16LE, terminated).
const utf16z = (s) => Buffer.concat([Buffer.from(s, 'utf16le'), Buffer.alloc(2)]);
const RUN_VALUES = [
  ['a', 'notepad C:\\Users\\u\\Documents\\mots-de-passe.txt\\1'],
  ['b', 'cmd\\1'],
  ['MRUList', 'ba'],
];

const sqlite = (db, sql) => execFileSync('sqlite3', [db], { input: sql, encoding: 'utf8' });
const blob = (s) => `X'${Buffer.from(s).toString('hex')}'`;

// The registry stand-in's store: keys and values with names stored as blobs, folded to upper case.
function seedRegistry(db, keyPath, values) {
  const parts = keyPath.split('\\');
  const keys = parts.map((name, i) => `(${10 + i}, ${i === 0 ? 1 : 9 + i}, ${blob(name)}, ${blob(name.toUpperCase())})`);
  const leaf = 9 + parts.length;
  const rows = values.map(
    ([name, text]) => `(${leaf}, ${blob(name)}, ${blob(name.toUpperCase())}, 1, X'${utf16z(text).toString('hex')}')`,
  );
  sqlite(
    db,
    `CREATE TABLE reg_keys(id INTEGER PRIMARY KEY, parent INTEGER, name BLOB NOT NULL, fold BLOB NOT NULL, UNIQUE(parent, fold));
     CREATE TABLE reg_values(id INTEGER PRIMARY KEY, key_id INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL,
       kind INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(key_id, fold));
     INSERT INTO reg_keys(id, parent, name, fold) VALUES (1, NULL, 'HKCU', 'HKCU'), (2, NULL, 'HKLM', 'HKLM'),
       (3, NULL, 'HKU', 'HKU'), (4, NULL, 'HKCR', 'HKCR');
     INSERT INTO reg_keys(id, parent, name, fold) VALUES ${keys.join(', ')};
     INSERT INTO reg_values(key_id, name, fold, kind, data) VALUES ${rows.join(', ')};
     PRAGMA user_version = 1;`,
  );
}

// `ipconfig`: whether the sandbox's own folder of programs, first on the PATH, holds a stand-in
// for the one white-listed command; it notes each run in `box.ipconfigRuns` (a file).
export function makeSandbox({ rules = RULES, seed = true, ipconfig = true } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-page-'));
  const profile = path.join(root, 'Users', 'u');
  const p = (rel) => path.join(profile, rel);
  const dirs = {
    profile,
    local: p('AppData/Local'),
    roaming: p('AppData/Roaming'),
    temp: p('AppData/Local/Temp'),
    downloads: p('Downloads'),
    rules: path.join(root, 'rules'),
    state: path.join(root, 'state'),
    config: path.join(root, 'config'),
    data: path.join(root, 'data'),
    cache: path.join(root, 'cache'),
    bin: path.join(root, 'bin'),
  };
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true });
  fs.mkdirSync(path.join(dirs.rules, 'windows'));
  for (const [file, text] of Object.entries(rules)) fs.writeFileSync(path.join(dirs.rules, 'windows', file), text);

  const registry = path.join(dirs.state, 'registry.db');
  if (seed) {
    for (const [rel, size] of Object.entries(FILES)) {
      fs.mkdirSync(path.dirname(p(rel)), { recursive: true });
      fs.writeFileSync(p(rel), bytes(size));
    }
    execFileSync('setfattr', ['-n', 'user.Zone.Identifier', '-v', ZONE_MARK, p('Downloads/facture-2025.pdf')]);
    fs.mkdirSync(path.dirname(p(COOKIES_DB)), { recursive: true });
    sqlite(
      p(COOKIES_DB),
      `CREATE TABLE moz_cookies(id INTEGER PRIMARY KEY, host TEXT, name TEXT, value TEXT);
       INSERT INTO moz_cookies(host, name, value) VALUES ('.exemple.test', 'session', 'a1b2c3'),
         ('.banque.test', 'sid', 'zz9'), ('.journal.test', 'consent', 'oui');`,
    );
    seedRegistry(registry, RUN_MRU, RUN_VALUES);
    const trash = path.join(dirs.data, 'Trash');
    fs.mkdirSync(path.join(trash, 'files'), { recursive: true });
    fs.mkdirSync(path.join(trash, 'info'), { recursive: true });
    fs.writeFileSync(path.join(trash, 'files', 'vieux.txt'), bytes(2_000));
    fs.writeFileSync(
      path.join(trash, 'info', 'vieux.txt.trashinfo'),
      `[Trash Info]\nPath=${p('vieux.txt')}\nDeletionDate=2026-01-10T10:00:00\n`,
    );
  }

  const ipconfigRuns = path.join(root, 'ipconfig-runs');
  if (ipconfig) {
    fs.writeFileSync(path.join(dirs.bin, 'ipconfig'), `#!/bin/sh\necho "$*" >> '${ipconfigRuns}'\n`, { mode: 0o755 });
  }

  const env = {
    PATH: `${dirs.bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
    LANG: 'C.UTF-8',
    HOME: profile,
    USERPROFILE: profile,
    LOCALAPPDATA: dirs.local,
    APPDATA: dirs.roaming,
    TEMP: dirs.temp,
    TMP: dirs.temp,
    QUORVANE_RULES_DIR: dirs.rules,
    QUORVANE_REGISTRY: registry,
    XDG_STATE_HOME: dirs.state,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_CACHE_HOME: dirs.cache,
    // The trash stand-in reaches only the sandbox's own trash, never those of the machine's drives.
    QUORVANE_TRASH_DIRS: path.join(dirs.data, 'Trash'),
  };
  return {
    root,
    dirs,
    env,
    registry,
    ipconfigRuns,
    path: p,
    quarantine: path.join(dirs.local, 'Quorvane', 'quarantine'),
    remove: () => fs.rmSync(root, { recursive: true, force: true }),
  };
}

// Every regular file under `dir` (relative path -> content), links not followed.
export function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    if (!fs.existsSync(d)) return;
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, e.name);
      if (e.isDirectory()) walk(full);
      else if (e.isFile()) out[path.relative(dir, full)] = fs.readFileSync(full);
    }
  };
  walk(dir);
  return out;
}

// The file's Zone.Identifier mark, or null without one.
export function zoneMark(file) {
  try {
    return execFileSync('getfattr', ['--only-values', '-n', 'user.Zone.Identifier', file], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
  } catch {
    return null;
  }
}

export const cookieRows = (db) =>
  sqlite(db, 'SELECT host, name, value FROM moz_cookies ORDER BY id;').trim().split('\n').filter(Boolean);

// The values of the Run box key: name=hex data.
export const runValues = (db) =>
  sqlite(
    db,
    `SELECT CAST(v.name AS TEXT) || '=' || hex(v.data) FROM reg_values v JOIN reg_keys k ON k.id = v.key_id
     WHERE CAST(k.fold AS TEXT) = 'RUNMRU' ORDER BY v.id;`,
  )
    .trim()
    .split('\n')
    .filter(Boolean);

export const seededRunValues = () => RUN_VALUES.map(([n, t]) => `${n}=${utf16z(t).toString('hex').toUpperCase()}`);

// Turns a finished quarantine operation into one cut short: the manifest leaves, an in-progress
// marker and the entry log (one compact line per entry) take its place.
export function interrupt(opDir) {
  const manifestPath = path.join(opDir, 'manifest.json');
  const manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  fs.renameSync(manifestPath, path.join(opDir, 'manifest.json.parti'));
  const marker = {
    manifest_version: manifest.manifest_version,
    operation_id: manifest.operation_id,
    rule_id: manifest.rule_id,
    rule_version: manifest.rule_version,
    created_unix: manifest.created_unix,
  };
  fs.writeFileSync(path.join(opDir, 'inprogress.json'), JSON.stringify(marker));
  fs.writeFileSync(path.join(opDir, 'entries.jsonl'), manifest.entries.map((e) => JSON.stringify(e) + '\n').join(''));
  return manifest;
}
