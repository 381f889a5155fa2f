#!/usr/bin/env bash
# Checks that the demo never destroys data (run by CI after scripts/demo.sh):
# two runs on one file keep a table of the user's and the second run finds
# what the first left; the default run leaves no file behind.
#   scripts/demoCheck.sh DEMO_BINARY
set -euo pipefail
demo=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

TMPDIR=$work "$demo" >/dev/null
if [ -n "$(ls -A "$work")" ]; then
  echo "demoCheck: the default run left files behind: $(ls "$work")" >&2
  exit 1
fi

db=$work/shop.db
sqlite3 "$db" "CREATE TABLE mine (x INTEGER); INSERT INTO mine VALUES (42);"
"$demo" --db "$db" >"$work/first.txt"
"$demo" --db "$db" >"$work/second.txt"
grep -q "left by earlier runs: 2 customers, 2 products, 0 orders" "$work/second.txt" || {
  echo "demoCheck: the second run did not find the first run's objects" >&2
  cat "$work/second.txt" >&2
  exit 1
}
[ "$(sqlite3 "$db" "SELECT x FROM mine")" = 42 ] || { echo "demoCheck: the user's table was changed" >&2; exit 1; }
echo "demoCheck: two runs on one file kept the user's table and the first run's objects"
