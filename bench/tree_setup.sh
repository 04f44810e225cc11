# Sourced by the quarantine and restore benchmarks: the bridge, the tree sizes, a temporary
# profile with its environment, and two rules over %TEMP%\tree and %TEMP%\big.
# Needs `bench_name` set; leaves `here`, `bridge`, `work` and the sizes defined.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bridge="${BRIDGE:-$here/build/bin/quorvane-bridge}"
[[ -x "$bridge" ]] || { echo "no bridge at $bridge: build first (scripts/test or cmake --build build)" >&2; exit 1; }
files="${QV_BENCH_FILES:-20000}"
min_kib="${QV_BENCH_MIN_KIB:-1}"
max_kib="${QV_BENCH_MAX_KIB:-1024}"
total_mib="${QV_BENCH_TOTAL_MIB:-2048}"
big_mib="${QV_BENCH_BIG_MIB:-2048}"

work="$(mktemp -d "${TMPDIR:-/tmp}/qv-${bench_name}-bench-XXXXXX")"
trap 'rm -rf "$work"' EXIT
export TEMP="$work/temp" LOCALAPPDATA="$work/local" QUORVANE_RULES_DIR="$work/rules"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
unset TMP APPDATA ProgramData SystemRoot USERPROFILE
mkdir -p "$TEMP" "$LOCALAPPDATA" "$QUORVANE_RULES_DIR/windows"

for name in tree big; do
  cat >"$QUORVANE_RULES_DIR/windows/bench-$name.json" <<JSON
{"id": "bench-$name", "name": "Banc d'essai", "category": "systeme", "explanation": "arbre généré",
 "os": ["windows"], "risk": "faible", "requires_admin": false, "restorable": true,
 "action": {"type": "delete_files", "targets": [{"path": "%TEMP%\\\\$name"}]}}
JSON
done
