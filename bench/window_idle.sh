#!/usr/bin/env bash
# What the window costs while nobody touches it. Opens the program's window under an X server of
# its own (Xvfb) on a seeded sandbox, walks to each screen (welcome, scan moment, Explorer,
# Quarantaine, Journal), lets it settle, then counts for QV_IDLE_SECONDS (10) the CPU clock
# ticks used by every process of the window (the program, WebKit's web and network processes)
# and by the X server, and reads their resident memory. Goal: under 5 % of one core per screen.
#
#   bench/window_idle.sh                     measures every screen, prints one table
#   QV_IDLE_SECONDS=30 bench/window_idle.sh  longer windows of measurement
#
# The scan moment lasts about three seconds in real use; here it is shown again over the
# Explorer once the first tour is over, as it looked at its end, and measured like the others.
# The environment passes through, so a variant can be measured as it is (for instance
# WEBKIT_DISABLE_COMPOSITING_MODE=1 bench/window_idle.sh). Needs xvfb (scripts/setup) and a build.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QUORVANE_BUILD_DIR:-build}
seconds=${QV_IDLE_SECONDS:-10}
settle=${QV_IDLE_SETTLE:-5}
driver=$build/bin/quorvane-window-idle
seed=$build/bin/quorvane-seed  # the sandbox seeder of scripts/run (tools/sandbox)
if [ ! -x "$driver" ] || [ ! -x "$seed" ]; then
  cmake --build "$build" --target quorvane-window-idle quorvane-seed >/dev/null
fi
command -v Xvfb >/dev/null || { echo "window_idle: Xvfb is missing (scripts/setup installs it)" >&2; exit 1; }

work=$(mktemp -d)
xvfb_pid="" driver_pid=""
cleanup() {
  # Only what this script started, by its process id.
  if [ -n "$driver_pid" ]; then kill "$driver_pid" 2>/dev/null || true; wait "$driver_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$seed" "$work/sandbox" >/dev/null
environment=$("$seed" --env "$work/sandbox")

# The X server picks a free display itself and tells which.
Xvfb -displayfd 9 -screen 0 1600x1000x24 -nolisten tcp 9>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "window_idle: Xvfb did not start" >&2; cat "$work/xvfb.err" >&2; exit 1; }
display=":$(head -n 1 "$work/display")"

mkfifo "$work/to-driver" "$work/from-driver"
(
  while IFS= read -r line; do export "${line?}"; done <<<"$environment"
  export DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=disabled: NO_AT_BRIDGE=1
  exec "$driver" <"$work/to-driver" >"$work/from-driver" 2>"$work/driver.err"
) &
driver_pid=$!
exec 7>"$work/to-driver" 8<"$work/from-driver"

# page BODY: runs BODY as an async function in the page and prints its JSON value.
page() {
  local reply
  printf '%s\n' "$1" >&7
  if ! IFS= read -r -t 60 reply <&8; then
    echo "window_idle: no answer from the window" >&2
    cat "$work/driver.err" >&2
    exit 1
  fi
  case "$reply" in
    "ok "*) printf '%s\n' "${reply#ok }" ;;
    *) printf '%s\n' "$reply" >&2; return 1 ;;
  esac
}

# until_true BODY: asks the page until BODY returns true (30 s at most).
until_true() {
  for _ in $(seq 300); do
    [ "$(page "$1" 2>/dev/null || true)" = "true" ] && return 0
    sleep 0.1
  done
  echo "window_idle: the page never reached: $1" >&2
  exit 1
}

# The window's processes: the program and everything it started.
processes() {
  local -a queue=("$driver_pid") all=()
  while [ ${#queue[@]} -gt 0 ]; do
    local p=${queue[0]}
    queue=("${queue[@]:1}")
    all+=("$p")
    local children
    children=$(cat /proc/"$p"/task/*/children 2>/dev/null || true)
    for c in $children; do queue+=("$c"); done
  done
  printf '%s\n' "${all[@]}"
}

ticks_of() {  # user + system ticks of one process (fields 14 and 15, after the command name)
  local stat
  stat=$(cat /proc/"$1"/stat 2>/dev/null) || { echo 0; return; }
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo $((${12} + ${13}))
}

rss_kib() {
  awk '/^VmRSS:/ { print $2; found = 1 } END { if (!found) print 0 }' /proc/"$1"/status 2>/dev/null || echo 0
}

clk_tck=$(getconf CLK_TCK)
declare -A before
rows=()

measure() {  # measure NAME
  sleep "$settle"
  # What still moves on the screen, for the reader of a high figure.
  page "return document.getAnimations().filter((a) => a.playState === 'running').map((a) => (a.animationName || a.transitionProperty || 'animation') + ' on .' + String(a.effect?.target?.className?.baseVal ?? a.effect?.target?.className ?? '').split(' ')[0]).join(', ')" >"$work/moving" || true
  before=()
  local p total=0 window_rss=0 xvfb_rss
  for p in $(processes) "$xvfb_pid"; do before[$p]=$(ticks_of "$p"); done
  sleep "$seconds"
  for p in $(processes) "$xvfb_pid"; do
    total=$((total + $(ticks_of "$p") - ${before[$p]:-0}))
  done
  for p in $(processes); do window_rss=$((window_rss + $(rss_kib "$p"))); done
  xvfb_rss=$(rss_kib "$xvfb_pid")
  local percent met
  percent=$(awk -v t="$total" -v hz="$clk_tck" -v s="$seconds" 'BEGIN { printf "%.1f", 100 * t / hz / s }')
  met=$(awk -v p="$percent" 'BEGIN { print (p < 5 ? "yes" : "no") }')
  rows+=("$(printf '%-12s %8s %9s %12s %10s %5s' "$1" "$total" "$percent" \
    "$((window_rss / 1024))" "$((xvfb_rss / 1024))" "$met")")
  echo "  $1: $total ticks; running animations: $(cat "$work/moving")" >&2
}

until_true "return document.readyState === 'complete' && !!document.getElementById('premier-tour')"
measure welcome

page "document.getElementById('premier-tour').click(); return true" >/dev/null
until_true "return !document.getElementById('accueil') && document.getElementById('scan').hidden && document.getElementById('statut-texte').textContent.startsWith('✓ Premier tour')"
page "document.getElementById('scan').hidden = false; return true" >/dev/null
measure scan
page "document.getElementById('scan').hidden = true; return true" >/dev/null
measure explorer

# Something in the quarantine and the journal: the default selection, stored.
page "document.getElementById('ranger').click(); return true" >/dev/null
until_true "return !document.getElementById('dialogue').hidden"
page "document.getElementById('dialogue-confirmer').click(); return true" >/dev/null
until_true "return document.getElementById('statut-texte').textContent.includes('rangée(s)')"
page "document.querySelector('.onglet[data-vue=\"quarantaine\"]').click(); return true" >/dev/null
until_true "return !!document.querySelector('#operations .operation, #operations .vide')"
measure quarantaine
page "document.querySelector('.onglet[data-vue=\"journal\"]').click(); return true" >/dev/null
until_true "return !!document.querySelector('#journal .journal-ligne, #journal .vide')"
measure journal

echo
echo "Idle window, ${seconds} s per screen, $(nproc) cores, CLK_TCK $clk_tck, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %8s %9s %12s %10s %5s\n' screen ticks "% core" "window MiB" "Xvfb MiB" "<5%"
printf '%s\n' "${rows[@]}"
