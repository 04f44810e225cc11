// A stand-in for the backend that answers the page's commands with JSON of the documented
// shapes, keeps a little state (catalogue, scan figures, quarantine, journal) and records every
// call. Tests can make a command fail or hold its answer until they release it.

export function rule(fields) {
  return {
    action_type: 'delete_files',
    category: 'systeme',
    enabled_by_default: true,
    explanation: 'Une explication.',
    name: fields.id,
    peut_deconnecter: false,
    recommended_frequency: null,
    requires_admin: false,
    restorable: true,
    risk: 'faible',
    version: 1,
    ...fields,
  };
}

function scanResult(r, fig = {}) {
  return {
    action_type: r.action_type,
    bytes: fig.bytes ?? 0,
    category: r.category,
    errors: [],
    files: fig.files ?? 0,
    id: r.id,
    locked: fig.locked ?? 0,
    name: r.name,
    note: r.action_type === 'delete_files' ? null : 'Aperçu en lecture seule.',
    requires_admin: r.requires_admin,
    restorable: r.restorable,
    risk: r.risk,
    skipped_links: 0,
  };
}

export function journalEntry(fields) {
  return {
    bytes: 0,
    code: 0,
    duration_ms: 12,
    errors: [],
    files: 0,
    kind: 'scan',
    operation_id: null,
    rule_id: null,
    schema_version: 1,
    started_unix: 1767225600,
    status: 'success',
    ...fields,
  };
}

export function quarantineOp(fields) {
  return {
    bytes: 0,
    created_unix: 1767225600,
    en_quarantaine: 0,
    operation_id: 'op-6955b900-0-0',
    rule_id: 'r.test',
    rule_name: 'Règle de test',
    total: 0,
    ...fields,
  };
}

export class MockBackend {
  // figures: rule id -> { files, bytes, locked }
  constructor({ rules = [], figures = {}, quarantine = [], interrupted = [], journal = [] } = {}) {
    this.rules = rules;
    this.figures = figures;
    this.quarantine = quarantine;
    this.interrupted = interrupted;
    this.journal = journal;
    this.calls = [];
    this.failures = new Map();
    this.gates = new Map();
    this.counter = 0;
    this.pending = new Map();
  }

  // Every later call of `cmd` fails with `text` (a function of the args may choose per call).
  fail(cmd, text) {
    this.failures.set(cmd, text);
  }

  // Holds the answers of `cmd` until the returned function is called.
  hold(cmd) {
    let release;
    const gate = new Promise((resolve) => (release = resolve));
    this.gates.set(cmd, gate);
    return () => {
      this.gates.delete(cmd);
      release();
    };
  }

  count(cmd) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  async handle(cmd, args = {}) {
    this.calls.push({ cmd, args });
    const gate = this.gates.get(cmd);
    if (gate) await gate;
    const failure = this.failures.get(cmd);
    if (failure !== undefined) {
      const text = typeof failure === 'function' ? failure(args) : failure;
      if (text !== null) return { err: text };
    }
    const body = this[`cmd_${cmd}`];
    if (!body) return { unhandled: cmd };
    try {
      return { ok: body.call(this, args) };
    } catch (e) {
      return { err: e.message };
    }
  }

  cmd_list_rules() {
    return this.rules;
  }

  cmd_scan_all() {
    this.journal.push(journalEntry({ kind: 'scan' }));
    return this.rules.map((r) => scanResult(r, this.figures[r.id]));
  }

  cmd_plan_rule({ ruleId }) {
    const r = this.rules.find((x) => x.id === ruleId);
    if (!r) throw new Error(`règle inconnue : ${ruleId}`);
    const fig = this.figures[r.id] ?? {};
    const operation_id = `op-6955b900-${(123456 + this.counter).toString(16)}-${this.counter.toString(16)}`;
    this.counter += 1;
    this.pending.set(operation_id, r);
    return {
      dry_run: `${fig.files ?? 0} élément(s) à ranger.`,
      eligible_bytes: fig.bytes ?? 0,
      eligible_count: fig.files ?? 0,
      excluded_count: 0,
      operation_id,
      restorable: r.restorable,
      risk: r.risk,
      rule_id: r.id,
      rule_name: r.name,
    };
  }

  cmd_quarantine_plan({ operationId }) {
    const r = this.pending.get(operationId);
    this.pending.delete(operationId);
    if (!r) {
      throw new Error(
        "aucun dry-run en attente pour cet identifiant — générez-le puis confirmez (rien n'a été supprimé)",
      );
    }
    if (r.action_type === 'empty_recycle_bin' || r.action_type === 'command') {
      return { irreversible: true, operation_id: operationId, resultat: 'RecycleBinEmptied', rule_id: r.id };
    }
    const fig = this.figures[r.id] ?? {};
    this.quarantine.unshift(
      quarantineOp({
        bytes: fig.bytes ?? 0,
        en_quarantaine: fig.files ?? 0,
        operation_id: operationId,
        rule_id: r.id,
        rule_name: r.name,
        total: fig.files ?? 0,
      }),
    );
    this.figures[r.id] = { files: 0, bytes: 0, locked: 0 };
    return {
      annonce_dry_run: fig.files ?? 0,
      ecart: 0,
      op_dir: `/tmp/Quorvane/quarantine/${operationId}`,
      operation_id: operationId,
      quarantined: fig.files ?? 0,
      rule_id: r.id,
    };
  }

  cmd_list_quarantine() {
    return this.quarantine;
  }

  cmd_list_interrupted() {
    return this.interrupted;
  }

  findOp(operationId) {
    const op = this.quarantine.find((o) => o.operation_id === operationId);
    if (!op) throw new Error(`lecture du manifeste impossible : ${operationId}`);
    return op;
  }

  cmd_restore_op({ operationId }) {
    const op = this.findOp(operationId);
    const restored = op.en_quarantaine;
    op.en_quarantaine = 0;
    op.bytes = 0;
    return { conflicts: [], errors: [], integrity_ok: restored, restored };
  }

  cmd_purge_op({ operationId }) {
    const op = this.findOp(operationId);
    this.quarantine = this.quarantine.filter((o) => o !== op);
    return { purged: op.en_quarantaine };
  }

  takeInterrupted(operationId) {
    const op = this.interrupted.find((o) => o.operation_id === operationId);
    if (!op) throw new Error("pas d'opération interrompue ici");
    this.interrupted = this.interrupted.filter((o) => o !== op);
    return op;
  }

  cmd_recover_restore_op({ operationId }) {
    const op = this.takeInterrupted(operationId);
    return { errors: [], kept: 0, op_conservee: false, restored: op.moved };
  }

  cmd_recover_finalize_op({ operationId }) {
    const op = this.takeInterrupted(operationId);
    this.quarantine.unshift(
      quarantineOp({ operation_id: op.operation_id, rule_id: op.rule_id, rule_name: op.rule_id, total: op.moved, en_quarantaine: op.moved }),
    );
    return { entries: op.moved, operation_id: op.operation_id };
  }

  cmd_read_journal() {
    return this.journal.slice(-50);
  }
}
