# Sourced by the comparison scripts: the bridge, a temporary profile with its environment, and
# helpers for rule files and tree sizes.
# Needs `bench_name` set; leaves `here`, `bridge` and `work` defined, the profile's variables
# (TEMP, LOCALAPPDATA, QUORVANE_RULES_DIR, QUORVANE_REGISTRY, XDG_CONFIG_HOME, XDG_DATA_HOME)
# exported into `work` and the other allowed folders unset. The profile goes at exit.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bridge="${BRIDGE:-$here/build/bin/quorvane-bridge}"
[[ -x "$bridge" ]] || { echo "no bridge at $bridge: build first (scripts/test or cmake --build build)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/qv-${bench_name}-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TEMP="$work/temp" LOCALAPPDATA="$work/local" QUORVANE_RULES_DIR="$work/rules"
export QUORVANE_REGISTRY="$work/registry.db" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
unset TMP APPDATA ProgramData SystemRoot USERPROFILE
mkdir -p "$TEMP" "$LOCALAPPDATA" "$QUORVANE_RULES_DIR/windows"

# bench_rule ID EXPLANATION ACTION: the rule file of rule ID, ACTION given as JSON text.
bench_rule() {
  cat >"$QUORVANE_RULES_DIR/windows/$1.json" <<JSON
{"id": "$1", "name": "Banc d'essai", "category": "systeme", "explanation": "$2",
 "os": ["windows"], "risk": "faible", "requires_admin": false, "restorable": true,
 "action": $3}
JSON
}

# files_rule NAME: the rule bench-NAME, taking the files of %TEMP%\NAME.
files_rule() {
  bench_rule "bench-$1" "arbre généré" "{\"type\": \"delete_files\", \"targets\": [{\"path\": \"%TEMP%\\\\$1\"}]}"
}

# tree_sizes: files, min_kib, max_kib, total_mib and big_mib of the generated trees, from the
# environment (QV_BENCH_FILES, QV_BENCH_MIN_KIB, QV_BENCH_MAX_KIB, QV_BENCH_TOTAL_MIB,
# QV_BENCH_BIG_MIB) or the defaults given as arguments: files total_mib big_mib.
tree_sizes() {
  files="${QV_BENCH_FILES:-$1}"
  min_kib="${QV_BENCH_MIN_KIB:-1}"
  max_kib="${QV_BENCH_MAX_KIB:-1024}"
  total_mib="${QV_BENCH_TOTAL_MIB:-$2}"
  big_mib="${QV_BENCH_BIG_MIB:-$3}"
}
