#!/usr/bin/env bash
# Makes the Firefox databases kept beside this script (places.sqlite, cookies.sqlite): Debian's
# firefox-esr, run headless on a new profile, visits three small pages served on the loopback
# (three origins, one cookie each) and imports a bookmarks.html that bookmarks one of them and a
# page never visited. Then a few rows that the browser only writes after typing in the address
# bar, annotating or syncing are added, each pointing at a place that the cleaning removes or at
# one that it keeps. The files are checkpointed, rewritten with 4 KiB pages (Firefox uses
# 32 KiB) and left in write-ahead-log mode, as Firefox leaves them. The preferences of user.js
# (beside this script) keep every connection of the browser on the loopback.
#
#   tests/data/firefox/make-profile.sh        (needs firefox-esr, python3 and sqlite3)
#
# Run by hand when the test data is to be made anew; the tests only read its output.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in firefox-esr python3 sqlite3; do
  command -v "$tool" >/dev/null || { echo "make-profile: $tool is missing (apt-get install $tool)" >&2; exit 2; }
done

work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/site" "$work/profile"
ports=(18765 18766 18767)
hosts=("127.0.0.1:${ports[0]}" "localhost:${ports[1]}" "127.0.0.1:${ports[2]}")

# Each page sets a cookie, then goes on to the next origin; the last one stays.
page() {  # page FILE TITLE COOKIE NEXT-URL
  local go=""
  [ -n "$4" ] && go="setTimeout(() => { location.href = '$4'; }, 800);"
  printf '<!doctype html><meta charset="utf-8"><title>%s</title><p>%s</p><script>document.cookie = "%s; max-age=31536000"; %s</script>\n' \
    "$2" "$2" "$3" "$go" >"$work/site/$1"
}
page a.html "Mairie de Lyon" "visite=a" "http://${hosts[1]}/b.html"
page b.html "Résultats d'analyses" "session=b" "http://${hosts[2]}/c.html"
page c.html "Recherche d'emploi" "panier=c" ""

cat >"$work/profile/bookmarks.html" <<HTML
<!DOCTYPE NETSCAPE-Bookmark-file-1>
<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=UTF-8">
<TITLE>Bookmarks</TITLE>
<H1>Bookmarks Menu</H1>
<DL><p>
    <DT><A HREF="http://${hosts[0]}/a.html">Mairie (favori visité)</A>
    <DT><A HREF="http://${hosts[0]}/jamais-vue.html">Favori jamais visité</A>
</DL><p>
HTML
cp "$here/user.js" "$work/profile/user.js"

# One server answers the three ports (loopback only).
cat >"$work/serve.py" <<'PY'
import functools, http.server, sys, threading
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
for port in sys.argv[2:]:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Event().wait()
PY
python3 "$work/serve.py" "$work/site" "${ports[@]}" >"$work/server.log" 2>&1 &
server=$!
sleep 1

# The browser is given time for the three pages, then stopped; what it committed is in the log.
timeout 25 firefox-esr --headless --no-remote --profile "$work/profile" "http://${hosts[0]}/a.html" \
  >"$work/firefox.log" 2>&1 || true
kill "$server" 2>/dev/null || true
server=""

places="$work/profile/places.sqlite"
cookies="$work/profile/cookies.sqlite"
visits=$(sqlite3 "$places" "SELECT count(*) FROM moz_historyvisits")
[ "$visits" -ge 3 ] || { echo "make-profile: only $visits visits recorded" >&2; cat "$work/firefox.log" >&2; exit 1; }

# Rows the browser writes on typing, annotating, syncing and reading: one set on the visited,
# unbookmarked page c (to go), one on the bookmarked page a (to stay).
sqlite3 "$places" <<SQL
BEGIN;
INSERT INTO moz_inputhistory (place_id, input, use_count)
  SELECT id, 'emploi', 1 FROM moz_places WHERE url = 'http://${hosts[2]}/c.html';
INSERT INTO moz_inputhistory (place_id, input, use_count)
  SELECT id, 'mairie', 2 FROM moz_places WHERE url = 'http://${hosts[0]}/a.html';
INSERT OR IGNORE INTO moz_anno_attributes (name) VALUES ('quorvane/test-note');
INSERT INTO moz_annos (place_id, anno_attribute_id, content, dateAdded, lastModified)
  SELECT p.id, a.id, 'note sur ' || p.title, 1, 1 FROM moz_places p, moz_anno_attributes a
  WHERE a.name = 'quorvane/test-note' AND p.url IN ('http://${hosts[2]}/c.html', 'http://${hosts[0]}/a.html');
INSERT INTO moz_places_metadata_search_queries (terms) VALUES ('offres emploi lyon'), ('horaires mairie');
INSERT INTO moz_places_metadata (place_id, created_at, updated_at, total_view_time, search_query_id)
  SELECT p.id, 1700000000000, 1700000001000, 4000, q.id FROM moz_places p, moz_places_metadata_search_queries q
  WHERE p.url = 'http://${hosts[2]}/c.html' AND q.terms = 'offres emploi lyon';
INSERT INTO moz_places_metadata (place_id, created_at, updated_at, total_view_time, search_query_id)
  SELECT p.id, 1700000000000, 1700000001000, 2000, q.id FROM moz_places p, moz_places_metadata_search_queries q
  WHERE p.url = 'http://${hosts[0]}/a.html' AND q.terms = 'horaires mairie';
INSERT INTO moz_places_extra (place_id, sync_json)
  SELECT id, '{"note":"' || title || '"}' FROM moz_places
  WHERE url IN ('http://${hosts[2]}/c.html', 'http://${hosts[0]}/a.html');
INSERT INTO moz_historyvisits_extra (visit_id, sync_json) SELECT id, '{"v":1}' FROM moz_historyvisits;
COMMIT;
SQL

# Compact, 4 KiB pages, back in write-ahead-log mode; no side file left.
for db in "$places" "$cookies"; do
  sqlite3 "$db" "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE; PRAGMA page_size=4096; VACUUM; PRAGMA journal_mode=WAL;" >/dev/null
  rm -f "$db-wal" "$db-shm"
done
cp "$places" "$cookies" "$here/"
echo "make-profile: $(sqlite3 "$here/places.sqlite" "SELECT count(*) FROM moz_places") places," \
  "$visits visits, $(sqlite3 "$here/places.sqlite" "SELECT count(*) FROM moz_origins") origins," \
  "$(sqlite3 "$here/places.sqlite" "SELECT count(*) FROM moz_bookmarks") bookmark rows," \
  "$(sqlite3 "$here/cookies.sqlite" "SELECT count(*) FROM moz_cookies") cookies"
